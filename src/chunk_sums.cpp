// chunk_sums.cpp: sums over a set of persons that one EM iteration needs
// beyond the node likelihood, the posterior and the expected counts:
//   - each person's posterior mean and variance of theta;
//   - for every DIF item, the value, gradient and Hessian of its expected
//     complete-data log-likelihood
//       Q_j(par) = sum_i sum_k w[k, i] log P(y_ij | theta_k, W_i; par)
//     at the current parameters, which its M-step turns into a Newton step.
// Everything here is a sum over persons (or a per-person column), so a set
// of persons can be split into chunks whose results add up.

#include "dif_sums.h"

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
    if (items[e] == NA_INTEGER || items[e] < 1 || items[e] > J)
      stop("dif_sums_cpp: item index %d is not in 1..%d", items[e], J);
    const int j = items[e] - 1;
    const int H = n_cat[j];
    if (H < 2 || (R_xlen_t)alpha.ncol() < (R_xlen_t)H + 1)
      stop("dif_sums_cpp: item %d needs at least 2 categories and %d columns of `alpha`", j + 1,
           (R_xlen_t)H + 1);
    if (!kelvo::dif_item_size_ok(H, r, dif_slope))
      stop("dif_sums_cpp: item %d has more parameters than a matrix can hold", j + 1);
    const int m = kelvo::dif_item_size(H, r, dif_slope);
    double value = 0.0;
    std::vector<double> grad(m, 0.0), hs((std::size_t)m * m, 0.0);
    const double bj = beta[j];
    const int* yj = y.begin() + (R_xlen_t)j * N;
    for (R_xlen_t i = 0; i < N; ++i) {
      const int c = yj[i];
      if (c == NA_INTEGER) continue;
      if (c < 1 || c > H)
        stop("dif_sums_cpp: response %d of item %d is not in 1..%d", c, j + 1, H);
      double ish, ssh;
      kelvo::dif_person_shifts(Wp, N, i, r, delta.begin(), kappa.begin(), J, j, dif_slope,
                               Wi.data(), ish, ssh);
      kelvo::dif_person_add(wp + i * K, th, K, c, H, r, dif_slope, Wi.data(), ish, ssh,
                            alpha(j, c - 1), alpha(j, c), bj, min_wt, &value, grad.data(),
                            hs.data());
    }
    NumericMatrix hess(m, m);
    std::copy(hs.begin(), hs.end(), hess.begin());
    out[e] = List::create(_["value"] = value,
                          _["gradient"] = NumericVector(grad.begin(), grad.end()),
                          _["hessian"] = hess);
  }
  return out;
}
