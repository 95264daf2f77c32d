// node_likelihood.cpp: the E-step quantities on the quadrature grid.
//
// loglik_nk_base: each person's log-likelihood of the observed responses at
// each node. An ordinary item has one linear predictor per node, so its log
// category probabilities are tabulated once per node and looked up per
// person; a flagged (DIF) item has person-specific intercept and slope
// shifts and is evaluated per person and node.
//
// estep_base: each person's posterior weights over the nodes and the marginal
// log-likelihood, summed over nodes in log space with the person's largest
// term taken out first (log-sum-exp).
//
// pseudo_tab_base: per item, the expected number of persons at each node who
// chose each category, from the posterior weights.

#include "ordinal.h"

#include <climits>
#include <stdexcept>

namespace kelvo_base {

Rcpp::NumericMatrix loglik_nk(const Rcpp::IntegerMatrix& y,
                              const Rcpp::NumericMatrix& alpha,
                              const Rcpp::NumericVector& beta,
                              const Rcpp::NumericVector& nodes,
                              const Rcpp::NumericMatrix& intercept_shift,
                              const Rcpp::NumericMatrix& slope_shift,
                              const Rcpp::IntegerVector& shift_items,
                              RangeGuard& guard) {
  const R_xlen_t N = y.nrow();
  const R_xlen_t J = y.ncol();
  const R_xlen_t K = nodes.size();
  const R_xlen_t C = alpha.ncol();
  const R_xlen_t R = intercept_shift.nrow();

  // The node table holds K x C doubles; its size is a 32-bit count.
  if (K > INT_MAX || K * C > INT_MAX)
    throw std::length_error("cannot create std::vector larger than max_size()");

  Rcpp::NumericMatrix result = zero_matrix(N, K);
  if (J == 0 || K == 0) return result;

  std::vector<double> table(K * C, 0.0);
  std::vector<double> arow(C);   // the current item's row of alpha
  std::vector<int> resp(N);      // its usable responses, 0 where skipped

  const int* py = y.begin();
  const R_xlen_t ylen = y.size();
  const double* pa = alpha.begin();
  const R_xlen_t alen = alpha.size();
  const R_xlen_t arows = alpha.nrow();
  const double* pth = nodes.begin();
  double* res = result.begin();
  // A response c addresses columns c - 1 and c of alpha: 1 <= c <= C - 1.
  const int cmax = (int)(C - 1);

  for (R_xlen_t i = 0; i < J; ++i) {
    bool shifted = false;
    if (R > 0) {
      shifted = guard.get(shift_items.begin(), shift_items.size(), i, 0) != 0;
    }
    const double b_i = guard.get(beta.begin(), beta.size(), i, NA_REAL);
    for (R_xlen_t c = 0; c < C; ++c)
      arow[c] = guard.get(pa, alen, i + c * arows, NA_REAL);

    for (R_xlen_t n = 0; n < N; ++n) {
      const int c = guard.get(py, ylen, n + i * N, NA_INTEGER);
      if (c == NA_INTEGER) {
        resp[n] = 0;
      } else if (category_ok(c, cmax)) {
        resp[n] = c;
      } else {
        // the bound outside alpha's row: column c (above) or c - 1 (below)
        const R_xlen_t col = c >= 1 ? (R_xlen_t)c : (R_xlen_t)c - 1;
        guard.record(i + col * arows, alen);
        resp[n] = 0;
      }
    }

    if (shifted) {
      const double* ps = intercept_shift.begin();
      const R_xlen_t slen = intercept_shift.size();
      const double* pg = slope_shift.begin();
      const R_xlen_t glen = slope_shift.size();
      const R_xlen_t grows = slope_shift.nrow();
      for (R_xlen_t n = 0; n < N; ++n) {
        const int c = resp[n];
        if (c == 0) continue;
        const double s = guard.get(ps, slen, n + i * R, NA_REAL);
        const double g = guard.get(pg, glen, n + i * grows, NA_REAL);
        const double up = arow[c - 1], lo = arow[c];
        for (R_xlen_t k = 0; k < K; ++k) {
          const double th = pth[k];
          const double eta = (b_i * th + s) + th * g;
          res[n + k * N] += log_cat_prob(up, lo, eta);
        }
      }
    } else {
      for (R_xlen_t k = 0; k < K; ++k) {
        const double b = b_i * pth[k];
        double* slot = &table[k * C];
        for (R_xlen_t c = 1; c < C; ++c)
          slot[c] = log_cat_prob_guarded(arow[c - 1], arow[c], b);
      }
      for (R_xlen_t k = 0; k < K; ++k) {
        const double* slot = &table[k * C];
        double* col = res + k * N;
        for (R_xlen_t n = 0; n < N; ++n) {
          const int c = resp[n];
          if (c != 0) col[n] += slot[c];
        }
      }
    }
  }
  return result;
}

}  // namespace kelvo_base

// [[Rcpp::export]]
Rcpp::NumericMatrix loglik_nk_base(const Rcpp::IntegerMatrix& y,
                                  const Rcpp::NumericMatrix& alpha,
                                  const Rcpp::NumericVector& beta,
                                  const Rcpp::NumericVector& nodes,
                                  const Rcpp::NumericMatrix& intercept_shift,
                                  const Rcpp::NumericMatrix& slope_shift,
                                  const Rcpp::IntegerVector& shift_items) {
  kelvo_base::RangeGuard guard;
  Rcpp::NumericMatrix result = kelvo_base::loglik_nk(
      y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items, guard);
  guard.flush();
  return result;
}

namespace kelvo_base {
namespace {

// The list ("w", "loglik"), allocated under unwind protection.
SEXP estep_result(SEXP w, double loglik) {
  return Rcpp::unwindProtect([w, loglik]() -> SEXP {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, w);
    SET_VECTOR_ELT(res, 1, Rf_ScalarReal(loglik));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(nm, 0, Rf_mkChar("w"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("loglik"));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(2);
    return res;
  });
}

// An unnamed list of n NULLs, allocated under unwind protection.
SEXP empty_list(R_xlen_t n) {
  return Rcpp::unwindProtect([n]() -> SEXP { return Rf_allocVector(VECSXP, n); });
}

}  // namespace
}  // namespace kelvo_base

// [[Rcpp::export]]
Rcpp::List estep_base(const Rcpp::NumericMatrix& node_loglik,
                     const Rcpp::NumericVector& mu,
                     const Rcpp::NumericVector& sigma2,
                     const Rcpp::NumericVector& nodes,
                     const Rcpp::NumericVector& node_weights) {
  kelvo_base::RangeGuard guard;
  const R_xlen_t N = node_loglik.nrow();
  const R_xlen_t K = node_loglik.ncol();

  Rcpp::NumericMatrix w = kelvo_base::zero_matrix(K, N);
  std::vector<double> lw(K);  // log node weights
  std::vector<double> t(K);   // the current person's terms

  // log weights once per call; a missing weight reads as NA
  const double* pnw = node_weights.begin();
  const R_xlen_t nwlen = node_weights.size();
  for (R_xlen_t k = 0; k < K; ++k)
    lw[k] = std::log(guard.get(pnw, nwlen, k, NA_REAL));

  // node locations: read in place when all K are there, otherwise from a
  // copy in which each missing node, reported once, reads as NA
  const double* pth = nodes.begin();
  std::vector<double> th;
  if (nodes.size() < K) {
    th.resize(K);
    for (R_xlen_t k = 0; k < K; ++k)
      th[k] = guard.get(pth, nodes.size(), k, NA_REAL);
    pth = th.data();
  }

  const double* pll = node_loglik.begin();
  const double* pmu = mu.begin();
  const double* ps2 = sigma2.begin();
  const R_xlen_t mulen = mu.size(), s2len = sigma2.size();
  double* pw = w.begin();
  double* pt = t.data();
  const double* plw = lw.data();

  double loglik = 0.0;
  for (R_xlen_t i = 0; i < N; ++i) {
    const double mu_i = guard.get(pmu, mulen, i, NA_REAL);
    const double sd = std::sqrt(guard.get(ps2, s2len, i, NA_REAL));
    double m = R_NegInf;
    for (R_xlen_t k = 0; k < K; ++k) {
      const double d = ::Rf_dnorm4(pth[k] - mu_i, 0.0, sd, 1);
      pt[k] = plw[k] + (pll[i + k * N] + d);
      if (pt[k] > m) m = pt[k];
    }
    double s = 0.0;
    for (R_xlen_t k = 0; k < K; ++k) {
      pt[k] = std::exp(pt[k] - m);
      s = s + pt[k];
    }
    double* wc = pw + i * K;
    for (R_xlen_t k = 0; k < K; ++k) wc[k] = pt[k] / s;
    loglik = loglik + (std::log(s) + m);
  }

  Rcpp::List out(kelvo_base::estep_result(w, loglik));
  guard.flush();
  return out;
}

// [[Rcpp::export]]
Rcpp::List pseudo_tab_base(const Rcpp::IntegerMatrix& y,
                          const Rcpp::NumericMatrix& w,
                          const Rcpp::IntegerVector& n_cat) {
  kelvo_base::RangeGuard guard;
  const R_xlen_t N = y.nrow();
  const R_xlen_t J = y.ncol();
  const R_xlen_t K = w.nrow();
  const R_xlen_t wcols = w.ncol();
  const R_xlen_t wlen = w.size();

  Rcpp::List out(kelvo_base::empty_list(J));
  const int* py = y.begin();
  const double* pw = w.begin();
  const int* pnc = n_cat.begin();
  const R_xlen_t nclen = n_cat.size();
  std::vector<char> w_missing(N, 0);  // column of w already reported missing

  for (R_xlen_t j = 0; j < J; ++j) {
    // A count that is missing, negative or NA cannot shape a table: the
    // item gets a K x 0 table, and its responses, all out of range of
    // that, are skipped without a warning of their own.
    int h = 0;
    bool usable = guard.ok(j, nclen);
    if (usable) {
      h = pnc[j];
      if (h < 0) {  // NA_integer_ included
        guard.record(h, 0);
        h = 0;
        usable = false;
      }
    }
    Rcpp::NumericMatrix M = kelvo_base::zero_matrix(K, h);
    SET_VECTOR_ELT(out, j, M);
    if (!usable || K == 0) continue;  // nothing to add up
    double* pm = M.begin();
    const R_xlen_t mlen = K * (R_xlen_t)h;
    const int* yj = py + j * N;
    for (R_xlen_t n = 0; n < N; ++n) {
      const int c = yj[n];
      if (c == NA_INTEGER) continue;
      if (!kelvo_base::category_ok(c, h)) {
        // the first element of the column c - 1 that is not there
        guard.record(((R_xlen_t)c - 1) * K, mlen);
        continue;
      }
      if (n >= wcols) {
        if (!w_missing[n]) {
          guard.record(n * K, wlen);
          w_missing[n] = 1;
        }
        continue;
      }
      const double* wn = pw + n * K;
      double* mc = pm + ((R_xlen_t)c - 1) * K;
      for (R_xlen_t k = 0; k < K; ++k) mc[k] = mc[k] + wn[k];
    }
  }

  guard.flush();
  return out;
}
