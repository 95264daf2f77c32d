// item_mstep.cpp: the M-steps of the ordinary items in one call.
//
// The M-step of an ordinary item fits the cumulative-logit model to the
// item's K x H expected counts: one row per node k and category c, the
// node as covariate, the count as weight (cumlogit_fit_cpp with
// resp = rep(1:H, each = K), X = the nodes, wts = the counts). This routine
// runs that fit for every ordinary item, through the fitter's own
// derivatives and Newton iteration (cumlogit.h), so its results are
// cumlogit_fit_cpp's to the last bit; it differs in two ways that only
// save time. The logistic values are formed once per threshold and node:
// row (k, c) reads L(tau_c + beta theta_k) as its lower bound and row
// (k, c + 1) the same value as its upper bound. And all items go in one
// call, reading the counts where they are.

#include "cumlogit.h"

#include <cmath>
#include <vector>

namespace kelvo {
namespace {

// One item's fit: counts n (K x H, column-major), nodes th, as
// cumlogit_fit_cpp(rep(1:H, each = K), th, n, H, par, min_wt, maxit, tol)
// does it: the same rows (row (k, c) at index (c - 1) K + k, the node as
// its one covariate, its count as weight), the same derivatives; only the
// logistic values come from one table per evaluation.
class ItemFit {
 public:
  ItemFit(const double* n, const double* th, R_xlen_t K, int H, double min_wt)
      : K_(K), L_((std::size_t)K * (H - 1)), resp_((std::size_t)K * H), x_((std::size_t)K * H) {
    rows_.resp = resp_.data();
    rows_.x = x_.data();
    rows_.nx = K * H;
    rows_.p = 1;
    rows_.wts = n;
    rows_.H = H;
    for (int c = 1; c <= H; ++c)
      for (R_xlen_t k = 0; k < K; ++k) {
        const R_xlen_t i = (R_xlen_t)(c - 1) * K + k;
        resp_[i] = c;
        x_[i] = th[k];
        if (n[i] > min_wt) rows_.used_rows.push_back(i);
      }
    cache_.A.resize(rows_.used_rows.size());
    cache_.B.resize(rows_.used_rows.size());
  }

  // cumlogit_value() at par, with L(tau_c + slope theta_k) formed once for
  // both rows that read it: row (k, c) as its lower bound, row (k, c + 1)
  // as its upper one.
  double value(const arma::vec& par) {
    const int H = rows_.H;
    const R_xlen_t K = K_;
    const double* pp = par.memptr();
    const double slope = pp[H - 1];
    cache_.n_ok = 0;
    cache_.ll = 0.0;
    const std::size_t n = rows_.used_rows.size();
    if (n == 0) return 0.0;
    for (R_xlen_t k = 0; k < K; ++k) {
      double eta = 0.0;
      eta += slope * x_[k];
      for (int c = 1; c <= H - 1; ++c) L_[(std::size_t)(c - 1) * K + k] = logistic(pp[c - 1] + eta);
    }
    double ll = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const R_xlen_t i = rows_.used_rows[r];
      const int c = resp_[i];
      const R_xlen_t k = i - (R_xlen_t)(c - 1) * K;
      const double A = c >= 2 ? L_[(std::size_t)(c - 2) * K + k] : 1.0;
      const double B = c <= H - 1 ? L_[(std::size_t)(c - 1) * K + k] : 0.0;
      const double P = A - B;
      if (!(P > 0.0)) {
        cache_.n_ok = r;
        cache_.ll = R_NegInf;
        return R_NegInf;
      }
      cache_.A[r] = A;
      cache_.B[r] = B;
      ll += std::log(P) * rows_.wts[i];
    }
    cache_.n_ok = n;
    cache_.ll = ll;
    return ll;
  }

  void derivs(arma::vec& grad, arma::mat& hess) const {
    cumlogit_derivs(rows_, cache_, grad, hess);
  }

 private:
  R_xlen_t K_;
  std::vector<double> L_;
  std::vector<int> resp_;
  std::vector<double> x_;
  CumlogitRows rows_;
  CumlogitCache cache_;
};

}  // namespace
}  // namespace kelvo

//' M-steps of the ordinary items
//'
//' For each ordinary item, the weighted cumulative-logit fit of its
//' expected category counts on the nodes, from its current thresholds and
//' slope: the result of \code{cumlogit_fit_cpp(rep(seq_len(H), each = K),
//' matrix(nodes), as.vector(tabs[[e]]), H, c(tau[[e]], beta[e]), min_wt,
//' maxit, tol)} for each item, to the last bit, in one call.
//'
//' @param tabs List of K x H matrices of expected counts, one per item.
//' @param nodes The K nodes.
//' @param tau List of the items' current thresholds (H - 1 each).
//' @param beta The items' current slopes.
//' @param min_wt,maxit,tol As for \code{cumlogit_fit_cpp}.
//' @return List of numeric vectors, per item its thresholds then slope.
//' @keywords internal
//' @noRd
// [[Rcpp::export]]
Rcpp::List item_mstep_cpp(const Rcpp::List& tabs, const Rcpp::NumericVector& nodes,
                          const Rcpp::List& tau, const Rcpp::NumericVector& beta,
                          double min_wt, int maxit, double tol) {
  using namespace Rcpp;
  const R_xlen_t T = tabs.size();
  const R_xlen_t K = nodes.size();
  if (tau.size() != T || beta.size() != T)
    stop("item_mstep_cpp: `tau` and `beta` must describe the %d items", (int)T);
  // (a node that is not finite would end each fit at the rows before it)
  for (R_xlen_t k = 0; k < K; ++k)
    if (!R_FINITE(nodes[k])) stop("item_mstep_cpp: node %d is not finite", (int)k + 1);
  // checked and read before anything is fitted (the list elements stay
  // protected by the lists)
  std::vector<const double*> tab(T), start(T);
  std::vector<int> n_cat(T);
  for (R_xlen_t e = 0; e < T; ++e) {
    SEXP te = tabs[e], se = tau[e];
    if (TYPEOF(te) != REALSXP || !Rf_isMatrix(te))
      stop("item_mstep_cpp: `tabs[[%d]]` must be a numeric matrix", (int)e + 1);
    if (TYPEOF(se) != REALSXP) stop("item_mstep_cpp: `tau[[%d]]` must be numeric", (int)e + 1);
    const int rows = Rf_nrows(te), H = Rf_ncols(te);
    if (rows != K || H < 2 || Rf_xlength(se) != H - 1)
      stop("item_mstep_cpp: item %d has %d x %d counts and %d thresholds for %d nodes",
           (int)e + 1, rows, H, (int)Rf_xlength(se), (int)K);
    tab[e] = REAL(te);
    start[e] = REAL(se);
    n_cat[e] = H;
  }
  List out(T);
  for (R_xlen_t e = 0; e < T; ++e) {
    const int H = n_cat[e];
    kelvo::ItemFit f(tab[e], nodes.begin(), K, H, min_wt);
    arma::vec par(H);
    for (int c = 0; c < H - 1; ++c) par[c] = start[e][c];
    par[H - 1] = beta[e];
    arma::vec grad(H);
    arma::mat hess(H, H);
    kelvo::cumlogit_newton(f, par, grad, hess, H, maxit, tol);
    NumericVector r(H);
    for (int c = 0; c < H; ++c) r[c] = par[c];
    out[e] = r;
  }
  return out;
}

//' Gradients of the ordinary items' expected complete-data log-likelihoods
//'
//' For each item, the derivatives of \eqn{\sum_k \sum_c n_{kc} \log
//' P_c(\theta_k)} in its thresholds and slope from its K x H expected
//' counts, with the operations (and sums in long double, as
//' \code{colSums()} and \code{sum()} form them) of the plain-R formula
//' over a K x sum(H) matrix of all categories (with the logarithms of
//' \code{plogis()} against cancellation): the same numbers, without its
//' temporaries.
//'
//' @param tabs List of K x H matrices of expected counts, one per item.
//' @param nodes The K nodes.
//' @param tau List of the items' thresholds (H - 1 each).
//' @param beta The items' slopes.
//' @return List of two: \code{tau}, per item the H - 1 threshold
//'   derivatives; \code{beta}, the slope derivatives.
//' @keywords internal
//' @noRd
// [[Rcpp::export]]
Rcpp::List item_gradients_cpp(const Rcpp::List& tabs, const Rcpp::NumericVector& nodes,
                              const Rcpp::List& tau, const Rcpp::NumericVector& beta) {
  using namespace Rcpp;
  const R_xlen_t T = tabs.size();
  const R_xlen_t K = nodes.size();
  if (tau.size() != T || beta.size() != T)
    stop("item_gradients_cpp: `tau` and `beta` must describe the %d items", (int)T);
  std::vector<const double*> tab(T), thr(T);
  std::vector<int> n_cat(T);
  for (R_xlen_t e = 0; e < T; ++e) {
    SEXP te = tabs[e], se = tau[e];
    if (TYPEOF(te) != REALSXP || !Rf_isMatrix(te))
      stop("item_gradients_cpp: `tabs[[%d]]` must be a numeric matrix", (int)e + 1);
    if (TYPEOF(se) != REALSXP) stop("item_gradients_cpp: `tau[[%d]]` must be numeric", (int)e + 1);
    const int H = (int)Rf_xlength(se) + 1;
    if (Rf_nrows(te) != K || Rf_ncols(te) != H)
      stop("item_gradients_cpp: item %d has %d x %d counts for %d nodes and %d thresholds",
           (int)e + 1, Rf_nrows(te), Rf_ncols(te), (int)K, H - 1);
    tab[e] = REAL(te);
    thr[e] = REAL(se);
    n_cat[e] = H;
  }
  const double* th = nodes.begin();
  List g_tau(T);
  NumericVector g_beta(T);
  std::vector<double> up, lo, sl, lpos, lneg;
  for (R_xlen_t e = 0; e < T; ++e) {
    const int H = n_cat[e];
    const double* t = thr[e];
    const double b_e = beta[e];
    up.assign(H, 0.0);
    lo.assign(H, 0.0);
    sl.assign(H, 0.0);
    // log L(x) and log L(-x) at each bound x = tau_c + eta_k (rows 0 and H
    // for the infinite bounds): a threshold is the lower bound of one
    // category and the upper bound of the next, which read the same two
    // values
    lpos.assign((std::size_t)(H + 1) * K, 0.0);
    lneg.assign((std::size_t)(H + 1) * K, 0.0);
    for (int c = 0; c <= H; ++c) {
      const double bound = c == 0 ? R_PosInf : (c == H ? R_NegInf : t[c - 1]);
      double* lp_c = lpos.data() + (std::size_t)c * K;
      double* ln_c = lneg.data() + (std::size_t)c * K;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double x = th[k] * b_e + bound;
        lp_c[k] = R::plogis(x, 0.0, 1.0, 1, 1);
        ln_c[k] = R::plogis(-x, 0.0, 1.0, 1, 1);
      }
    }
    for (int c = 0; c < H; ++c) {
      const double upper = c == 0 ? R_PosInf : t[c - 1];
      const double lower = c == H - 1 ? R_NegInf : t[c];
      const double* n = tab[e] + (R_xlen_t)c * K;
      const double* lpa = lpos.data() + (std::size_t)c * K;        // log L(a)
      const double* lna = lneg.data() + (std::size_t)c * K;        // log L(-a)
      const double* lpb = lpos.data() + (std::size_t)(c + 1) * K;  // log L(b)
      const double* lnb = lneg.data() + (std::size_t)(c + 1) * K;  // log L(-b)
      long double s_up = 0.0, s_lo = 0.0, s_sl = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = th[k] * b_e;
        const double a = eta + upper, b = eta + lower;
        // R's log(): -Inf at 0, NaN below
        const double q = -std::expm1(b - a);
        const double lp = q > 0 ? std::log(q) : (q == 0 ? R_NegInf : R_NaN);
        const double ra = std::exp(lna[k] - lnb[k] - lp);
        const double rb = std::exp(lpb[k] - lpa[k] - lp);
        s_up += n[k] * ra;
        s_lo += n[k] * rb;
        s_sl += th[k] * (n[k] * (ra - rb));
      }
      up[c] = (double)s_up;
      lo[c] = (double)s_lo;
      sl[c] = (double)s_sl;
    }
    NumericVector gt(H - 1);
    for (int c = 1; c < H; ++c) gt[c - 1] = up[c] - lo[c - 1];
    g_tau[e] = gt;
    long double s = 0.0;
    for (int c = 0; c < H; ++c) s += sl[c];
    g_beta[e] = (double)s;
  }
  return List::create(_["tau"] = g_tau, _["beta"] = g_beta);
}
