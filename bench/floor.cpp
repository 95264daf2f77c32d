// The calls to the C library that the node log-likelihood of flagged items
// cannot avoid: for every flagged item, answering person and node, the
// exponentials at the two category bounds (none at an infinite bound) and
// one logarithm, with the kernel's arguments, in passes over the nodes, and
// nothing else: no divisions, tables or result matrix (the logarithms are
// only summed, of exp(-a) * exp(-b), a positive number like the category
// probability). Its time is what the exact results cost in exp and log
// alone on a workload with flagged items. Compiled by bench/run.R with
// Rcpp::sourceCpp.

#include <Rcpp.h>

#include <cmath>
#include <vector>

// [[Rcpp::export]]
double flagged_floor(const Rcpp::IntegerMatrix& y,
                     const Rcpp::NumericMatrix& alpha,
                     const Rcpp::NumericVector& beta,
                     const Rcpp::NumericVector& nodes,
                     const Rcpp::NumericMatrix& ishift,
                     const Rcpp::NumericMatrix& sshift,
                     const Rcpp::IntegerVector& flags) {
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  const R_xlen_t A = alpha.nrow();
  const double* th = nodes.begin();
  double total = 0.0;
  std::vector<double> ea(K), eb(K);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (ishift.nrow() == 0 || flags[j] == 0) continue;
    for (R_xlen_t n = 0; n < N; ++n) {
      const int c = y[n + j * N];
      if (c == NA_INTEGER) continue;
      const double up = alpha[j + (c - 1) * A], lo = alpha[j + c * A];
      const double s = ishift[n + j * N], g = sshift[n + j * N];
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = (beta[j] * th[k] + s) + th[k] * g;
        ea[k] = up + eta;
        eb[k] = lo + eta;
      }
      for (R_xlen_t k = 0; k < K; ++k)
        ea[k] = std::isfinite(ea[k]) ? std::exp(-ea[k]) : 1.0;
      for (R_xlen_t k = 0; k < K; ++k)
        eb[k] = std::isfinite(eb[k]) ? std::exp(-eb[k]) : 1.0;
      for (R_xlen_t k = 0; k < K; ++k) total += std::log(ea[k] * eb[k]);
    }
  }
  return total;
}
