// cumlogit.cpp: the weighted cumulative-logit (proportional-odds) fitter.
//
// One ordinal response with H categories on the columns of a design X.
// The parameter vector holds the H - 1 thresholds tau[1] > ... > tau[H-1]
// followed by one slope per column of X; with eta = x'b,
//   P(y >= c) = L(tau[c-1] + eta),  tau[0] = +Inf, tau[H] = -Inf,
// and P(y = c) is the difference of two consecutive such values. The
// weighted log-likelihood is maximised by Newton's method with the exact
// observed Hessian and a step-halving line search.

#include "ordinal.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kelvo_base {

namespace {

// The rows of one fit. `used_rows` holds the indices of the rows that take
// part, checked once by the fitter: each is a valid index of `resp` and of
// `wts`, and each response is at most H (a response below 1 is allowed and
// contributes nothing). Row indices of `x` are checked as the rows are
// reached, since a row beyond the design is an error only when the design
// has columns.
struct CumlogitRows {
  const int* resp;
  const double* x;        // column-major nx x p
  R_xlen_t nx;
  R_xlen_t p;
  const double* wts;
  std::vector<R_xlen_t> used_rows;
  int H;
};

// Weighted log-likelihood at `par`; with `grad` and `hess` (both or
// neither) also its gradient and exact observed Hessian. Returns -Inf at
// the first used row whose category probability is not positive; the
// derivatives then hold the sums of the rows visited before.
double cumlogit_loglik(const arma::vec& par, const CumlogitRows& d,
                       arma::vec* grad, arma::mat* hess) {
  const int H = d.H;
  const R_xlen_t p = d.p;
  const arma::uword m = (arma::uword)(H - 1) + (arma::uword)p;
  if (grad != nullptr) {
    grad->zeros(m);
    hess->zeros(m, m);
  }
  if (d.used_rows.empty()) return 0.0;

  const double* pp = par.memptr();
  const double* slope = pp + (H - 1);
  double* g = grad != nullptr ? grad->memptr() : nullptr;
  double* h = hess != nullptr ? hess->memptr() : nullptr;
  const std::size_t mm = m;

  double ll = 0.0;
  for (std::size_t r = 0; r < d.used_rows.size(); ++r) {
    const R_xlen_t i = d.used_rows[r];
    const int c = d.resp[i];
    if (p > 0 && i >= d.nx)
      throw std::out_of_range("Mat::operator(): index out of bounds");
    const double* xi = d.x + i;  // X[i, j] at xi[j * nx]

    double eta = 0.0;
    for (R_xlen_t j = 0; j < p; ++j) eta += slope[j] * xi[j * d.nx];

    // upper bound tau[c-1] at position u = c - 2, lower bound tau[c] at
    // position v = c - 1
    const bool has_u = c >= 2;
    const bool has_v = c >= 1 && c <= H - 1;
    const std::size_t u = has_u ? (std::size_t)(c - 2) : 0;
    const std::size_t v = has_v ? (std::size_t)(c - 1) : 0;
    const double A = has_u ? logistic(pp[u] + eta) : 1.0;
    const double B = has_v ? logistic(pp[v] + eta) : 0.0;
    const double P = A - B;
    if (!(P > 0.0)) return R_NegInf;

    const double w = d.wts[i];
    ll += std::log(P) * w;
    if (g == nullptr) continue;

    // logistic density and its derivative at each bound
    double A1 = 0.0, A2 = 0.0, B1 = 0.0, B2 = 0.0;
    if (has_u) {
      A1 = A * (1.0 - A);
      A2 = (1.0 - 2.0 * A) * A1;
    }
    if (has_v) {
      B1 = B * (1.0 - B);
      B2 = (1.0 - 2.0 * B) * B1;
    }
    const double G = (A1 - B1) / P;  // d log P / d eta
    const double P2 = P * P;

    if (has_u) {
      g[u] += w * A1 / P;
      h[u + u * mm] += w * (A2 / P - A1 * A1 / P2);
    }
    if (has_v) {
      g[v] -= w * B1 / P;
      h[v + v * mm] += w * (-B2 / P - B1 * B1 / P2);
    }
    if (has_u && has_v) {
      const double val = w * A1 * B1 / P2;
      h[u + v * mm] += val;
      h[v + u * mm] += val;
    }
    const double curv = (A2 - B2) / P - G * G;  // d2 log P / d eta2
    for (R_xlen_t j = 0; j < p; ++j) {
      const double xj = xi[j * d.nx];
      const std::size_t sj = (std::size_t)(H - 1) + (std::size_t)j;
      g[sj] += xj * w * G;
      if (has_u) {
        const double val = w * xj * (A2 / P - A1 * G / P);
        h[u + sj * mm] += val;
        h[sj + u * mm] += val;
      }
      if (has_v) {
        const double val = w * xj * (B1 * G / P - B2 / P);
        h[v + sj * mm] += val;
        h[sj + v * mm] += val;
      }
      for (R_xlen_t l = 0; l <= j; ++l) {
        const double xl = xi[l * d.nx];
        const std::size_t sl = (std::size_t)(H - 1) + (std::size_t)l;
        const double val = w * xj * xl * curv;
        h[sj + sl * mm] += val;
        if (l != j) h[sl + sj * mm] += val;
      }
    }
  }
  return ll;
}

// Largest of n values, NaN passed over; -Inf when all are NaN. Like
// Armadillo's max(), it refuses an empty set.
template <typename F>
double max_skip_nan(std::size_t n, F value) {
  if (n == 0) throw std::logic_error("max(): object has no elements");
  double best = R_NegInf;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = value(k);
    if (x > best) best = x;
  }
  return best;
}

// A numeric vector of length n allocated by R under unwind protection.
Rcpp::NumericVector new_numeric(R_xlen_t n) {
  SEXP x = Rcpp::unwindProtect([n]() -> SEXP {
    return Rf_allocVector(REALSXP, n);
  });
  return Rcpp::NumericVector(x);
}

}  // namespace

}  // namespace kelvo_base

// [[Rcpp::export]]
Rcpp::NumericVector cumlogit_fit_base(const Rcpp::IntegerVector& resp,
                                     const Rcpp::NumericMatrix& X,
                                     const Rcpp::NumericVector& wts,
                                     int n_cat, Rcpp::NumericVector start,
                                     double min_wt, int maxit, double tol) {
  // n_cat is the count of categories; a value below 1 (NA included) leaves
  // the threshold positions undefined.
  if (n_cat < 1) {
    throw std::invalid_argument(
        n_cat == NA_INTEGER ? "n_cat must be at least 1, not NA"
                            : "n_cat must be at least 1, not " + std::to_string(n_cat));
  }
  kelvo_base::RangeGuard guard;

  kelvo_base::CumlogitRows d;
  d.H = n_cat;
  d.resp = resp.begin();
  d.x = X.begin();
  d.nx = X.nrow();
  d.p = X.ncol();
  d.wts = wts.begin();
  // (H - 1) + p < 2^32: it fits Armadillo's 32-bit index word.
  const arma::uword m = (arma::uword)(n_cat - 1) + (arma::uword)d.p;

  // Row selection, once per call. A response above H has no threshold to
  // read: warned about and left out like a missing one.
  const R_xlen_t n = resp.size();
  const R_xlen_t wlen = wts.size();
  for (R_xlen_t i = 0; i < n; ++i) {
    const int c = d.resp[i];
    if (c == NA_INTEGER) continue;
    const double w = guard.get(d.wts, wlen, i, NA_REAL);
    if (!(w > min_wt)) continue;
    if (c > n_cat) {
      guard.record((R_xlen_t)c - 1, n_cat);
      continue;
    }
    d.used_rows.push_back(i);
  }

  // The m x m Hessian is the largest array of the call: sized first, so
  // that a count of parameters beyond Armadillo's limit fails at once.
  arma::mat hess(m, m);
  arma::vec grad(m);

  // Start: the first m entries of `start`; the default start when the
  // objective there is not finite.
  arma::vec par(m);
  const double* ps = start.begin();
  const R_xlen_t slen = start.size();
  for (arma::uword k = 0; k < m; ++k) par[k] = guard.get(ps, slen, k, NA_REAL);

  double ll = kelvo_base::cumlogit_loglik(par, d, &grad, &hess);
  if (!R_FINITE(ll)) {
    const double dd = n_cat >= 3 ? (double)(n_cat - 2) : 1.0;
    for (arma::uword k = 0; k < m; ++k)
      par[k] = k < (arma::uword)(n_cat - 1) ? 1.0 - 2.0 * (double)k / dd : 0.0;
    ll = kelvo_base::cumlogit_loglik(par, d, &grad, &hess);
  }

  arma::vec step;
  arma::vec par_new(m);
  for (int it = 0; it < maxit; ++it) {
    // Newton direction; a singular or ill-conditioned system is not
    // approximated but replaced by a scaled gradient step.
    const bool solved = arma::solve(step, -hess, grad, arma::solve_opts::no_approx);
    if (!solved) {
      const double* ph = hess.memptr();
      const double D = kelvo_base::max_skip_nan(
          m, [ph, m](std::size_t k) { return std::abs(ph[k + k * (std::size_t)m]); });
      step = grad / (D + 1.0);
    }

    // Step halving: 30 trials, t = 1, 1/2, ..., 2^-29. Without an accepted
    // trial the last one stands.
    const double floor_ll = ll - std::abs(ll) * 1e-12;
    double t = 1.0;
    double ll_new = R_NegInf;
    for (int trial = 0; trial < 30; ++trial) {
      for (arma::uword k = 0; k < m; ++k) par_new[k] = par[k] + t * step[k];
      ll_new = kelvo_base::cumlogit_loglik(par_new, d, nullptr, nullptr);
      if (R_FINITE(ll_new) && ll_new >= floor_ll) break;
      t = 0.5 * t;
    }
    if (!R_FINITE(ll_new)) break;

    const double* pn = par_new.memptr();
    const double* po = par.memptr();
    const double delta = kelvo_base::max_skip_nan(
        m, [pn, po](std::size_t k) { return std::abs(pn[k] - po[k]); });
    par.swap(par_new);
    ll = kelvo_base::cumlogit_loglik(par, d, &grad, &hess);
    if (tol > delta) break;
  }

  Rcpp::NumericVector result = kelvo_base::new_numeric((R_xlen_t)m);
  double* out = result.begin();
  for (arma::uword k = 0; k < m; ++k) out[k] = par[k];
  guard.flush();
  return result;
}
