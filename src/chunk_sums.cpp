// chunk_sums.cpp: sums over a set of persons that one EM iteration needs
// beyond the node likelihood, the posterior and the expected counts:
//   - each person's posterior mean and variance of theta;
//   - for every DIF item, the value, gradient and Hessian of its expected
//     complete-data log-likelihood
//       Q_j(par) = sum_i sum_k w[k, i] log P(y_ij | theta_k, W_i; par)
//     at the current parameters, which its M-step turns into a Newton step.
// Everything here is a sum over persons (or a per-person column), so a set
// of persons can be split into chunks whose results add up.

#include "ordinal.h"

using namespace Rcpp;

// Posterior mean and variance of theta for each column of the K x N
// posterior weights: two passes per person (mean, then the squared
// deviations about it), so a small variance keeps its digits.
// [[Rcpp::export]]
List posterior_moments_cpp(const NumericMatrix& w, const NumericVector& nodes) {
  const R_xlen_t K = w.nrow();
  const R_xlen_t N = w.ncol();
  if (nodes.size() != K)
    stop("posterior_moments_cpp: `w` has %d rows but there are %d nodes",
         (int)K, (int)nodes.size());
  NumericVector mean(N), var(N);
  const double* th = nodes.begin();
  double* pm = mean.begin();
  double* pv = var.begin();
  for (R_xlen_t i = 0; i < N; ++i)
    kelvo::posterior_mean_var(w.begin() + i * K, th, K, pm[i], pv[i]);
  return List::create(_["mean"] = mean, _["var"] = var);
}

namespace {

// Sums of one DIF item over the persons, accumulated person by person.
// The linear predictor of person i at node theta is
//   eta = (beta theta + W_i delta) + theta W_i kappa,
// the design row of the item's cumulative logit is x = (theta, W_i,
// theta W_i) and the parameters are (thresholds, beta, delta, kappa).
// Per person the node sums reduce to a few scalars in 1, theta, theta^2,
// which are then spread over the W_i block: the cost is K exponentials
// plus O(r^2) per person, not O(K m^2).
struct DifItemSums {
  int H, r, m;
  bool slope;
  double value;
  std::vector<double> grad, hess;

  DifItemSums(int H_, int r_, bool slope_)
      : H(H_), r(r_), m(H_ + r_ * (slope_ ? 2 : 1)), slope(slope_), value(0.0),
        grad(m, 0.0), hess((std::size_t)m * m, 0.0) {}

  void add_h(int a, int b, double x) {
    hess[(std::size_t)a + (std::size_t)b * m] += x;
    if (a != b) hess[(std::size_t)b + (std::size_t)a * m] += x;
  }
};

}  // namespace

// Value, gradient and Hessian of Q_j for each DIF item j in `items`
// (1-based), from the K x N posterior weights `w` of the same persons.
// Rows with weight not above `min_wt` are left out, as the item fitter
// leaves them out. A node whose category probability is not positive
// makes the item's value -Inf and its derivatives NaN.
// [[Rcpp::export]]
List dif_sums_cpp(const IntegerMatrix& y, const NumericMatrix& w, const NumericVector& nodes,
                  const NumericMatrix& W, const NumericMatrix& alpha, const NumericVector& beta,
                  const NumericMatrix& delta, const NumericMatrix& kappa,
                  const IntegerVector& n_cat, const IntegerVector& items, bool dif_slope,
                  double min_wt) {
  const R_xlen_t N = y.nrow();
  const int J = y.ncol();
  const R_xlen_t K = nodes.size();
  const int r = W.ncol();
  if (w.nrow() != K || w.ncol() != N)
    stop("dif_sums_cpp: `w` must be %d x %d (nodes x persons)", (int)K, (int)N);
  if (W.nrow() != N)
    stop("dif_sums_cpp: `W` has %d rows for %d persons", W.nrow(), (int)N);
  if (alpha.nrow() != J || beta.size() != J || n_cat.size() != J)
    stop("dif_sums_cpp: `alpha`, `beta` and `n_cat` must describe the %d items", J);
  if (delta.nrow() != J || delta.ncol() != r || (dif_slope && (kappa.nrow() != J || kappa.ncol() != r)))
    stop("dif_sums_cpp: `delta` and `kappa` must be %d x %d", J, r);
  const double* th = nodes.begin();
  const double* wp = w.begin();
  const double* Wp = W.begin();
  List out(items.size());
  std::vector<double> Wi(r);
  for (R_xlen_t e = 0; e < items.size(); ++e) {
    const int j = items[e] - 1;
    if (items[e] == NA_INTEGER || j < 0 || j >= J)
      stop("dif_sums_cpp: item index %d is not in 1..%d", items[e], J);
    const int H = n_cat[j];
    if (H < 2 || alpha.ncol() < H + 1)
      stop("dif_sums_cpp: item %d needs at least 2 categories and %d columns of `alpha`", j + 1, H + 1);
    DifItemSums s(H, r, dif_slope);
    const int pb = H - 1;            // position of beta
    const int pd = H;                // first delta
    const int pk = H + r;            // first kappa
    const double bj = beta[j];
    const int* yj = y.begin() + (R_xlen_t)j * N;
    for (R_xlen_t i = 0; i < N; ++i) {
      const int c = yj[i];
      if (c == NA_INTEGER) continue;
      if (c < 1 || c > H)
        stop("dif_sums_cpp: response %d of item %d is not in 1..%d", c, j + 1, H);
      double ish = 0.0, ssh = 0.0;
      for (int l = 0; l < r; ++l) {
        Wi[l] = Wp[i + (R_xlen_t)l * N];
        ish += Wi[l] * delta(j, l);
        if (dif_slope) ssh += Wi[l] * kappa(j, l);
      }
      const bool has_u = c >= 2, has_v = c <= H - 1;
      const int u = c - 2, v = c - 1;
      const double upper = alpha(j, c - 1), lower = alpha(j, c);
      // node sums: value; gradient of thresholds and of eta (1, theta);
      // Hessian entries and the cross terms with eta (1, theta, theta^2)
      double val = 0, gu = 0, gv = 0, g0 = 0, g1 = 0;
      double huu = 0, hvv = 0, huv = 0, cu0 = 0, cu1 = 0, cv0 = 0, cv1 = 0;
      double d0 = 0, d1 = 0, d2 = 0;
      const double* wi = wp + i * K;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double wt = wi[k];
        if (!(wt > min_wt)) continue;
        const double t = th[k];
        const double eta = (bj * t + ish) + t * ssh;
        const double A = kelvo::logistic(upper + eta), B = kelvo::logistic(lower + eta);
        const double P = A - B;
        if (!(P > 0)) {
          val = R_NegInf;
          gu = gv = g0 = g1 = d0 = R_NaN;
          continue;
        }
        const double Ad = A * (1 - A), Bd = B * (1 - B);
        const double Add = (1 - 2 * A) * Ad, Bdd = (1 - 2 * B) * Bd;
        const double G = (Ad - Bd) / P;
        val += wt * std::log(P);
        const double wg = wt * G;
        g0 += wg;
        g1 += wg * t;
        if (has_u) {
          gu += wt * Ad / P;
          huu += wt * (Add / P - Ad * Ad / (P * P));
          const double cu = wt * (Add / P - Ad * G / P);
          cu0 += cu;
          cu1 += cu * t;
        }
        if (has_v) {
          gv -= wt * Bd / P;
          hvv += wt * (-Bdd / P - Bd * Bd / (P * P));
          const double cv = wt * (Bd * G / P - Bdd / P);
          cv0 += cv;
          cv1 += cv * t;
        }
        if (has_u && has_v) huv += wt * Ad * Bd / (P * P);
        const double cx = wt * ((Add - Bdd) / P - G * G);
        d0 += cx;
        d1 += cx * t;
        d2 += cx * t * t;
      }
      s.value += val;
      // gradient: thresholds, then x = (theta, W_i, theta W_i) times dQ/deta
      if (has_u) s.grad[u] += gu;
      if (has_v) s.grad[v] += gv;
      s.grad[pb] += g1;
      for (int l = 0; l < r; ++l) {
        s.grad[pd + l] += g0 * Wi[l];
        if (dif_slope) s.grad[pk + l] += g1 * Wi[l];
      }
      // Hessian: threshold block, threshold x design, design x design
      if (has_u) s.add_h(u, u, huu);
      if (has_v) s.add_h(v, v, hvv);
      if (has_u && has_v) s.add_h(u, v, huv);
      const int tp[2] = {u, v};
      const bool tin[2] = {has_u, has_v};
      const double c0[2] = {cu0, cv0}, c1[2] = {cu1, cv1};
      for (int q = 0; q < 2; ++q) {
        if (!tin[q]) continue;
        s.add_h(tp[q], pb, c1[q]);
        for (int l = 0; l < r; ++l) {
          s.add_h(tp[q], pd + l, c0[q] * Wi[l]);
          if (dif_slope) s.add_h(tp[q], pk + l, c1[q] * Wi[l]);
        }
      }
      s.add_h(pb, pb, d2);
      for (int l = 0; l < r; ++l) {
        s.add_h(pb, pd + l, d1 * Wi[l]);
        if (dif_slope) s.add_h(pb, pk + l, d2 * Wi[l]);
        for (int q = 0; q <= l; ++q) {
          const double ww = Wi[l] * Wi[q];
          s.add_h(pd + l, pd + q, d0 * ww);
          if (dif_slope) {
            s.add_h(pk + l, pk + q, d2 * ww);
            // delta_l x kappa_q and delta_q x kappa_l
            s.add_h(pd + l, pk + q, d1 * ww);
            if (q != l) s.add_h(pd + q, pk + l, d1 * ww);
          }
        }
      }
    }
    NumericMatrix hess(s.m, s.m);
    std::copy(s.hess.begin(), s.hess.end(), hess.begin());
    out[e] = List::create(_["value"] = s.value,
                          _["gradient"] = NumericVector(s.grad.begin(), s.grad.end()),
                          _["hessian"] = hess);
  }
  return out;
}
