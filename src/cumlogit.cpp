// cumlogit.cpp: the weighted cumulative-logit (proportional-odds) fitter.
//
// One ordinal response with H categories on the columns of a design X.
// The parameter vector holds the H - 1 thresholds tau[1] > ... > tau[H-1]
// followed by one slope per column of X; with eta = x'b,
//   P(y >= c) = L(tau[c-1] + eta),  tau[0] = +Inf, tau[H] = -Inf,
// and P(y = c) is the difference of two consecutive such values. The
// weighted log-likelihood is maximised by Newton's method with the exact
// observed Hessian and a step-halving line search.

#include "cumlogit.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kelvo {

// Weighted log-likelihood at `par`, the logistic values of every row
// stored in `cache`. Returns -Inf at the first used row whose category
// probability is not positive; `cache.n_ok` then counts the rows before it.
double cumlogit_value(const arma::vec& par, const CumlogitRows& d,
                      CumlogitCache& cache) {
  const int H = d.H;
  const R_xlen_t p = d.p;
  const std::size_t n = d.used_rows.size();
  cache.n_ok = 0;
  cache.ll = 0.0;
  if (n == 0) return 0.0;
  if (cache.A.size() != n) {
    cache.A.resize(n);
    cache.B.resize(n);
  }
  double* ca = cache.A.data();
  double* cb = cache.B.data();
  const double* pp = par.memptr();
  const double* slope = pp + (H - 1);
  const R_xlen_t nx = d.nx;

  double ll = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const R_xlen_t i = d.used_rows[r];
    const int c = d.resp[i];
    if (p > 0 && i >= nx)
      throw std::out_of_range("Mat::operator(): index out of bounds");
    const double* xi = d.x + i;  // X[i, j] at xi[j * nx]

    double eta = 0.0;
    for (R_xlen_t j = 0; j < p; ++j) eta += slope[j] * xi[j * nx];

    // upper bound tau[c-1] at position c - 2, lower bound tau[c] at c - 1
    const double A = c >= 2 ? logistic(pp[c - 2] + eta) : 1.0;
    const double B = (c >= 1 && c <= H - 1) ? logistic(pp[c - 1] + eta) : 0.0;
    const double P = A - B;
    if (!(P > 0.0)) {
      cache.n_ok = r;
      cache.ll = R_NegInf;
      return R_NegInf;
    }
    ca[r] = A;
    cb[r] = B;
    ll += std::log(P) * d.wts[i];
  }
  cache.n_ok = n;
  cache.ll = ll;
  return ll;
}

// Gradient and exact observed Hessian from the logistic values of the
// last evaluation, summed over its first `cache.n_ok` rows in row order.
// Every entry is accumulated in the lower triangle only and copied to the
// upper one at the end: the same value added to both in the same order
// gives the same sums.
void cumlogit_derivs(const CumlogitRows& d, const CumlogitCache& cache,
                     arma::vec& grad, arma::mat& hess) {
  const int H = d.H;
  const R_xlen_t p = d.p;
  const arma::uword m = (arma::uword)(H - 1) + (arma::uword)p;
  grad.zeros(m);
  hess.zeros(m, m);
  double* g = grad.memptr();
  double* h = hess.memptr();
  const std::size_t mm = m;
  const std::size_t t0 = (std::size_t)(H - 1);
  const R_xlen_t nx = d.nx;
  const double* ca = cache.A.data();
  const double* cb = cache.B.data();
  std::vector<double> wx(p > 0 ? p : 0);
  double* wxp = wx.data();

  for (std::size_t r = 0; r < cache.n_ok; ++r) {
    const R_xlen_t i = d.used_rows[r];
    const int c = d.resp[i];
    const double* xi = d.x + i;
    const bool has_u = c >= 2;
    const bool has_v = c >= 1 && c <= H - 1;
    const std::size_t u = has_u ? (std::size_t)(c - 2) : 0;
    const std::size_t v = has_v ? (std::size_t)(c - 1) : 0;
    const double A = ca[r];
    const double B = cb[r];
    const double P = A - B;
    const double w = d.wts[i];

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
    if (has_u && has_v) h[v + u * mm] += w * A1 * B1 / P2;  // v > u
    const double curv = (A2 - B2) / P - G * G;  // d2 log P / d eta2
    const double cu = A2 / P - A1 * G / P;
    const double cv = B1 * G / P - B2 / P;
    for (R_xlen_t j = 0; j < p; ++j) wxp[j] = w * xi[j * nx];
    for (R_xlen_t j = 0; j < p; ++j) {
      const double wxj = wxp[j];  // w * X[i, j]; X[i, j] * w is the same product
      const std::size_t sj = t0 + (std::size_t)j;
      g[sj] += wxj * G;
      if (has_u) h[sj + u * mm] += wxj * cu;
      if (has_v) h[sj + v * mm] += wxj * cv;
      double* hj = h + sj;  // row sj, column t0 + l at hj[(t0 + l) * mm]
      for (R_xlen_t l = 0; l <= j; ++l)
        hj[(t0 + (std::size_t)l) * mm] += wxj * xi[l * nx] * curv;
    }
  }
  for (std::size_t b = 1; b < mm; ++b)
    for (std::size_t a = 0; a < b; ++a) h[a + b * mm] = h[b + a * mm];
}

namespace {

// A numeric vector of length n allocated by R under unwind protection.
Rcpp::NumericVector new_numeric(R_xlen_t n) {
  SEXP x = Rcpp::unwindProtect([n]() -> SEXP {
    return Rf_allocVector(REALSXP, n);
  });
  return Rcpp::NumericVector(x);
}

}  // namespace

}  // namespace kelvo

//' Weighted cumulative-logit fit
//'
//' Low-level fitter of the M-step. Maximises the weighted log-likelihood
//' \eqn{\sum_i w_i \log P(y_i \mid x_i)}{sum(w[i] * log P(y[i] | x[i]))} of a
//' proportional-odds model for one ordinal response with \code{n_cat}
//' categories by Newton's method with the exact observed Hessian and a
//' step-halving line search.
//'
//' @section Parameterisation:
//' The parameter vector has \eqn{m = H - 1 + p} entries: the \eqn{H - 1}
//' thresholds \eqn{\tau_1 > \dots > \tau_{H-1}}{tau[1] > ... > tau[H-1]}
//' (decreasing), then one slope \eqn{b_j} per column of \code{X}. With
//' \eqn{\eta = x'b}{eta = x'b}, \eqn{\tau_0 = +\infty}{tau[0] = Inf} and
//' \eqn{\tau_H = -\infty}{tau[H] = -Inf},
//' \deqn{P(y \ge c) = L(\tau_{c-1} + \eta), \quad P(y = c) = L(\tau_{c-1} +
//' \eta) - L(\tau_c + \eta)}{P(y >= c) = L(tau[c-1] + eta), P(y = c) =
//' L(tau[c-1] + eta) - L(tau[c] + eta)}
//' with \eqn{L} the logistic function. The usual proportional-odds form,
//' as fitted by \code{ordinal::clm}, is \eqn{\mathrm{logit}\, P(y \le c) =
//' \theta_c - x'\beta}{logit P(y <= c) = theta[c] - x'beta}. Since
//' \eqn{P(y \le c) = 1 - L(\tau_c + \eta) = L(-\tau_c - x'b)}{P(y <= c) = 1 -
//' L(tau[c] + eta) = L(-tau[c] - x'b)}, the two agree with \eqn{\theta_c =
//' -\tau_c}{theta[c] = -tau[c]} and \eqn{\beta = b}{beta = b}: the
//' thresholds change sign, the slopes keep theirs.
//'
//' @section Algorithm:
//' Rows with an \code{NA} response, or whose weight is not greater than
//' \code{min_wt} (a \code{NaN} weight never is), are left out. When the
//' log-likelihood at \code{start} is not finite, the whole start, slopes
//' included, is replaced by the default: thresholds evenly spaced from 1
//' down to -1 (1 alone for \code{n_cat = 2}) and zero slopes. Each
//' iteration solves \eqn{-H s = g}{-hess s = grad}; when the Hessian is
//' singular or too ill-conditioned, the direction is \eqn{g / (D + 1)}{grad /
//' (D + 1)} with \eqn{D} the largest absolute diagonal entry of the Hessian.
//' The step \eqn{t s} is tried for \eqn{t = 1, 1/2, \dots, 2^{-29}}{t = 1,
//' 1/2, ..., 2^-29} until the log-likelihood is finite and no lower than its
//' current value less a relative \eqn{10^{-12}}{1e-12}. The iteration stops
//' after \code{maxit} iterations, when the largest absolute change of a
//' parameter is below \code{tol}, or when no trial step has a finite
//' log-likelihood. Convergence is not reported: the result is the last
//' iterate.
//'
//' @param resp Integer vector of the responses, categories \code{1..n_cat};
//'   \code{NA} leaves the row out. A response below 1 contributes nothing.
//'   Doubles are truncated to integers.
//' @param X Numeric matrix, one row per element of \code{resp}, one column
//'   per slope; it may have no columns (thresholds only).
//' @param wts Numeric vector of row weights, at least as long as \code{resp}.
//' @param n_cat The number of categories H, at least 1.
//' @param start Numeric vector of starting values, laid out as the result;
//'   entries after the first m are ignored.
//' @param min_wt A row is used only when its weight is greater than this.
//' @param maxit The largest number of Newton iterations; 0 or less returns
//'   the start (or the default start, see Algorithm).
//' @param tol Convergence tolerance on the largest absolute change of a
//'   parameter; 0 or less runs \code{maxit} iterations.
//' @return Numeric vector of length \code{n_cat - 1 + ncol(X)} without
//'   attributes: the thresholds, then the slopes.
//' @details A response c above \code{n_cat} in a row that would be used
//'   gives the warning "subscript out of bounds (index c - 1 >= vector size
//'   n_cat)" and the row is left out;
//'   a \code{wts} or \code{start} too short gives the same warning for each
//'   missing element, which reads as \code{NA} (the row is left out, the
//'   start is then not finite). \code{n_cat} below 1 is an error, as is a
//'   used row beyond the rows of a design with columns ("Mat::operator():
//'   index out of bounds"). With no parameters (\code{n_cat = 1} and no
//'   columns) and \code{maxit >= 1} the call fails with "max(): object has
//'   no elements".
//' @family kernels
//' @examples
//' set.seed(1)
//' x <- rnorm(200)
//' y <- findInterval(x + rlogis(200), c(-1, 1)) + 1L
//' cumlogit_fit_cpp(y, cbind(x), rep(1, 200), 3L, c(1, -1, 0), 0, 50L, 1e-8)
//' @export
// [[Rcpp::export]]
Rcpp::NumericVector cumlogit_fit_cpp(const Rcpp::IntegerVector& resp,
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
  kelvo::RangeGuard guard;

  kelvo::CumlogitRows d;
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

  kelvo::CumlogitFit fit(d);
  kelvo::cumlogit_newton(fit, par, grad, hess, n_cat, maxit, tol);

  Rcpp::NumericVector result = kelvo::new_numeric((R_xlen_t)m);
  double* out = result.begin();
  for (arma::uword k = 0; k < m; ++k) out[k] = par[k];
  guard.flush();
  return result;
}
