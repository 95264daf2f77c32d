// persons_data.cpp: passes over the persons' raw data for input checking,
// in memory that does not grow with the number of persons beyond the
// result: the distinct values of a numeric item with their counts and its
// category codes, and which persons answered at least one item. The R
// equivalents (unique(), table(), match(), is.na() per column) each leave
// a few vectors of length N to the garbage collector per item.

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Rcpp;

namespace {

// Distinct values of x (NA left out) in increasing order with their counts,
// or false when there are more than `cap` of them. `bad` is the 1-based
// index of the first value that is not NA and not a finite whole number
// (0 when there is none); the values are then not collected.
template <typename T>
bool distinct_values(const T* x, R_xlen_t n, R_xlen_t cap, std::vector<double>& values,
                     std::vector<double>& counts, double& bad,
                     bool (*is_na)(T), double (*as_double)(T)) {
  bad = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (is_na(x[i])) continue;
    const double v = as_double(x[i]);
    if (!std::isfinite(v) || v != std::nearbyint(v)) {
      bad = (double)(i + 1);
      return true;
    }
    std::vector<double>::iterator at = std::lower_bound(values.begin(), values.end(), v);
    if (at != values.end() && *at == v) {
      counts[at - values.begin()] += 1;
      continue;
    }
    if ((R_xlen_t)values.size() >= cap) return false;
    counts.insert(counts.begin() + (at - values.begin()), 1.0);
    values.insert(at, v);
  }
  return true;
}

bool int_na(int v) { return v == NA_INTEGER; }
double int_value(int v) { return (double)v; }
bool real_na(double v) { return ISNAN(v); }
double real_value(double v) { return v; }

}  // namespace

// A numeric item (integer or double vector) -> list(values, counts, codes,
// bad): its distinct observed values in increasing order, how often each
// occurs, each person's code 1..length(values) (NA where x is NA), and the
// 1-based index of the first value that is not a whole number (0 if none;
// values, counts and codes are then NULL). NA and NaN are missing, as
// is.na() has them; Inf is not a whole number. With more than `cap`
// distinct values, NULL: the
// caller checks such an item its own way (it is refused or has a code per
// person).
// [[Rcpp::export]]
SEXP numeric_item_codes_cpp(SEXP x, double cap) {
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
    stop("numeric_item_codes_cpp: `x` must be an integer or double vector");
  if (ISNAN(cap)) stop("numeric_item_codes_cpp: `cap` must be a number");
  const R_xlen_t n = XLENGTH(x);
  const R_xlen_t kcap = cap >= (double)R_XLEN_T_MAX ? R_XLEN_T_MAX : (R_xlen_t)std::max(cap, 0.0);
  std::vector<double> values, counts;
  double bad = 0;
  const bool ok = TYPEOF(x) == INTSXP
    ? distinct_values<int>(INTEGER(x), n, kcap, values, counts, bad, int_na, int_value)
    : distinct_values<double>(REAL(x), n, kcap, values, counts, bad, real_na, real_value);
  if (!ok) return R_NilValue;
  if (bad > 0)
    return List::create(_["values"] = R_NilValue, _["counts"] = R_NilValue,
                        _["codes"] = R_NilValue, _["bad"] = bad);
  IntegerVector codes(n);
  int* pc = codes.begin();
  const std::vector<double>::const_iterator b = values.begin(), e = values.end();
  if (TYPEOF(x) == INTSXP) {
    const int* px = INTEGER(x);
    for (R_xlen_t i = 0; i < n; ++i)
      pc[i] = px[i] == NA_INTEGER ? NA_INTEGER
                                  : (int)(std::lower_bound(b, e, (double)px[i]) - b) + 1;
  } else {
    const double* px = REAL(x);
    for (R_xlen_t i = 0; i < n; ++i)
      pc[i] = ISNAN(px[i]) ? NA_INTEGER : (int)(std::lower_bound(b, e, px[i]) - b) + 1;
  }
  return List::create(_["values"] = NumericVector(values.begin(), values.end()),
                      _["counts"] = NumericVector(counts.begin(), counts.end()),
                      _["codes"] = codes, _["bad"] = 0.0);
}

// Which rows of the N x J integer matrix y hold at least one response
// (a value that is not NA): one pass down the columns.
// [[Rcpp::export]]
LogicalVector has_response_cpp(const IntegerMatrix& y) {
  const R_xlen_t N = y.nrow();
  const R_xlen_t J = y.ncol();
  LogicalVector out(N);
  int* po = out.begin();
  std::fill(po, po + N, 0);
  const int* py = y.begin();
  for (R_xlen_t j = 0; j < J; ++j) {
    const int* col = py + j * N;
    for (R_xlen_t i = 0; i < N; ++i)
      if (col[i] != NA_INTEGER) po[i] = 1;
  }
  return out;
}
