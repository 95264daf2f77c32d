// item_mstep.cpp: the M-steps of the ordinary items in one call.
//
// The M-step of an ordinary item fits the cumulative-logit model to the
// item's K x H expected counts: one row per node k and category c, the
// node as covariate, the count as weight (cumlogit_fit_cpp with
// resp = rep(1:H, each = K), X = the nodes, wts = the counts). This routine
// runs that fit for every ordinary item with the same operations in the
// same order, so its results are cumlogit_fit_cpp's to the last bit; it
// differs in two ways that only save time. The logistic values are formed
// once per threshold and node: row (k, c) reads L(tau_c + beta theta_k) as
// its lower bound and row (k, c + 1) the same value as its upper bound.
// And all items go in one call, with no design matrix, response vector or
// copy of the counts per item.

#include "ordinal.h"

#include <cmath>
#include <vector>

namespace kelvo {
namespace {

// One item's fit: counts n (K x H, column-major), nodes th, start par
// (thresholds then slope), as cumlogit_fit_cpp(rep(1:H, each = K), th,
// n, H, par, min_wt, maxit, tol) does it.
class ItemFit {
 public:
  ItemFit(const double* n, const double* th, R_xlen_t K, int H, double min_wt)
      : n_(n), th_(th), K_(K), H_(H), m_((arma::uword)H), L_((std::size_t)K * (H - 1)),
        A_(), B_() {
    // the used rows, category by category, node by node
    for (int c = 1; c <= H; ++c)
      for (R_xlen_t k = 0; k < K; ++k) {
        const double w = n[(R_xlen_t)(c - 1) * K + k];
        if (w > min_wt) {
          row_c_.push_back(c);
          row_k_.push_back(k);
        }
      }
    A_.resize(row_c_.size());
    B_.resize(row_c_.size());
  }

  arma::uword size() const { return m_; }

  // The weighted log-likelihood at par; the logistic values of the used
  // rows are kept for derivs(). -Inf at the first row whose probability
  // is not positive (n_ok_ then counts the rows before it).
  double value(const arma::vec& par) {
    const int H = H_;
    const R_xlen_t K = K_;
    const double* pp = par.memptr();
    const double slope = pp[H - 1];
    n_ok_ = 0;
    const std::size_t n = row_c_.size();
    if (n == 0) return 0.0;
    // L(tau_c + eta_k) for c = 1..H-1 (pp[c - 1]), eta_k = 0 + slope th_k
    for (R_xlen_t k = 0; k < K; ++k) {
      double eta = 0.0;
      eta += slope * th_[k];
      for (int c = 1; c <= H - 1; ++c) L_[(std::size_t)(c - 1) * K + k] = logistic(pp[c - 1] + eta);
    }
    double ll = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const int c = row_c_[r];
      const R_xlen_t k = row_k_[r];
      const double A = c >= 2 ? L_[(std::size_t)(c - 2) * K + k] : 1.0;
      const double B = c <= H - 1 ? L_[(std::size_t)(c - 1) * K + k] : 0.0;
      const double P = A - B;
      if (!(P > 0.0)) {
        n_ok_ = r;
        return R_NegInf;
      }
      A_[r] = A;
      B_[r] = B;
      ll += std::log(P) * n_[(R_xlen_t)(c - 1) * K + k];
    }
    n_ok_ = n;
    return ll;
  }

  // Gradient and observed Hessian from the rows of the last value(), as
  // cumlogit_fit_cpp sums them (lower triangle, then mirrored).
  void derivs(arma::vec& grad, arma::mat& hess) const {
    const int H = H_;
    const R_xlen_t K = K_;
    const arma::uword m = m_;
    grad.zeros(m);
    hess.zeros(m, m);
    double* g = grad.memptr();
    double* h = hess.memptr();
    const std::size_t mm = m;
    const std::size_t t0 = (std::size_t)(H - 1);
    for (std::size_t r = 0; r < n_ok_; ++r) {
      const int c = row_c_[r];
      const R_xlen_t k = row_k_[r];
      const double x = th_[k];
      const bool has_u = c >= 2;
      const bool has_v = c <= H - 1;
      const std::size_t u = has_u ? (std::size_t)(c - 2) : 0;
      const std::size_t v = has_v ? (std::size_t)(c - 1) : 0;
      const double A = A_[r];
      const double B = B_[r];
      const double P = A - B;
      const double w = n_[(R_xlen_t)(c - 1) * K + k];
      double A1 = 0.0, A2 = 0.0, B1 = 0.0, B2 = 0.0;
      if (has_u) {
        A1 = A * (1.0 - A);
        A2 = (1.0 - 2.0 * A) * A1;
      }
      if (has_v) {
        B1 = B * (1.0 - B);
        B2 = (1.0 - 2.0 * B) * B1;
      }
      const double G = (A1 - B1) / P;
      const double P2 = P * P;
      if (has_u) {
        g[u] += w * A1 / P;
        h[u + u * mm] += w * (A2 / P - A1 * A1 / P2);
      }
      if (has_v) {
        g[v] -= w * B1 / P;
        h[v + v * mm] += w * (-B2 / P - B1 * B1 / P2);
      }
      if (has_u && has_v) h[v + u * mm] += w * A1 * B1 / P2;
      const double curv = (A2 - B2) / P - G * G;
      const double cu = A2 / P - A1 * G / P;
      const double cv = B1 * G / P - B2 / P;
      const double wxj = w * x;
      const std::size_t sj = t0;
      g[sj] += wxj * G;
      if (has_u) h[sj + u * mm] += wxj * cu;
      if (has_v) h[sj + v * mm] += wxj * cv;
      h[sj + t0 * mm] += wxj * x * curv;
    }
    for (std::size_t b = 1; b < mm; ++b)
      for (std::size_t a = 0; a < b; ++a) h[a + b * mm] = h[b + a * mm];
  }

 private:
  const double* n_;
  const double* th_;
  R_xlen_t K_;
  int H_;
  arma::uword m_;
  std::vector<double> L_;
  std::vector<double> A_, B_;
  std::vector<int> row_c_;
  std::vector<R_xlen_t> row_k_;
  std::size_t n_ok_ = 0;
};

// Newton's method with step halving from `par` (cumlogit_fit_cpp's
// iteration, default start included); the result in par.
void fit_item(ItemFit& f, arma::vec& par, int maxit, double tol) {
  const arma::uword m = f.size();
  const int H = (int)m;
  arma::mat hess(m, m);
  arma::vec grad(m);
  double ll = f.value(par);
  f.derivs(grad, hess);
  if (!R_FINITE(ll)) {
    const double dd = H >= 3 ? (double)(H - 2) : 1.0;
    for (arma::uword k = 0; k < m; ++k)
      par[k] = k < (arma::uword)(H - 1) ? 1.0 - 2.0 * (double)k / dd : 0.0;
    ll = f.value(par);
    f.derivs(grad, hess);
  }
  arma::vec step;
  arma::vec par_new(m);
  for (int it = 0; it < maxit; ++it) {
    const bool solved = arma::solve(step, -hess, grad, arma::solve_opts::no_approx);
    if (!solved) {
      // the largest absolute diagonal entry, NaN passed over
      double D = R_NegInf;
      for (arma::uword k = 0; k < m; ++k) {
        const double x = std::abs(hess(k, k));
        if (x > D) D = x;
      }
      step = grad / (D + 1.0);
    }
    const double floor_ll = ll - std::abs(ll) * 1e-12;
    double t = 1.0;
    double ll_new = R_NegInf;
    for (int trial = 0; trial < 30; ++trial) {
      for (arma::uword k = 0; k < m; ++k) par_new[k] = par[k] + t * step[k];
      ll_new = f.value(par_new);
      if (R_FINITE(ll_new) && ll_new >= floor_ll) break;
      t = 0.5 * t;
    }
    if (!R_FINITE(ll_new)) break;
    double delta = R_NegInf;
    for (arma::uword k = 0; k < m; ++k) {
      const double x = std::abs(par_new[k] - par[k]);
      if (x > delta) delta = x;
    }
    par.swap(par_new);
    ll = ll_new;
    f.derivs(grad, hess);
    if (tol > delta) break;
  }
}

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
    kelvo::fit_item(f, par, maxit, tol);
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
//' \code{colSums()} and \code{sum()} form them) of the plain-R formula in
//' \code{item_gradients()}: the same numbers, without the K x sum(H)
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
  std::vector<double> up, lo, sl;
  for (R_xlen_t e = 0; e < T; ++e) {
    const int H = n_cat[e];
    const double* t = thr[e];
    const double b_e = beta[e];
    up.assign(H, 0.0);
    lo.assign(H, 0.0);
    sl.assign(H, 0.0);
    for (int c = 0; c < H; ++c) {
      const double upper = c == 0 ? R_PosInf : t[c - 1];
      const double lower = c == H - 1 ? R_NegInf : t[c];
      const double* n = tab[e] + (R_xlen_t)c * K;
      long double s_up = 0.0, s_lo = 0.0, s_sl = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = th[k] * b_e;
        const double a = eta + upper, b = eta + lower;
        // R's log(): -Inf at 0, NaN below
        const double q = -std::expm1(b - a);
        const double lp = q > 0 ? std::log(q) : (q == 0 ? R_NegInf : R_NaN);
        const double ra = std::exp(R::plogis(-a, 0.0, 1.0, 1, 1) - R::plogis(-b, 0.0, 1.0, 1, 1) - lp);
        const double rb = std::exp(R::plogis(b, 0.0, 1.0, 1, 1) - R::plogis(a, 0.0, 1.0, 1, 1) - lp);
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
