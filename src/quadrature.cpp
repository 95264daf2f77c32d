// quadrature.cpp: each person's marginal log-likelihood on a grid and on a
// refinement of it, from one node log-likelihood matrix over the refined
// nodes. The coarse grid's nodes are a subset of the refined grid's, so one
// pass of the item model serves both sums; their difference per person is
// the quadrature error estimate of the coarse grid.

#include <Rcpp.h>
#include <cmath>
#include <algorithm>
#include <vector>

using namespace Rcpp;

namespace {

// For each person i: log sum_k exp(log w_k + ll[i, n_k] + log phi(theta_{n_k};
// mu_i, sigma2_i)) over the nodes n_k of `idx`, in the log-sum-exp form.
// Two column-major passes: the largest term per person, then the sum.
void log_marginal(const NumericMatrix& ll, const std::vector<int>& idx,
                  const std::vector<double>& log_w, const double* th, const double* mu,
                  const double* sigma2, double* out, std::vector<double>& mx) {
  const R_xlen_t N = ll.nrow();
  std::fill(mx.begin(), mx.end(), R_NegInf);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const double* col = ll.begin() + (R_xlen_t)idx[k] * N;
    const double t = th[idx[k]];
    for (R_xlen_t i = 0; i < N; ++i) {
      const double d = t - mu[i];
      const double v = log_w[k] + col[i] - 0.5 * d * d / sigma2[i];
      if (v > mx[i]) mx[i] = v;
    }
  }
  std::fill(out, out + N, 0.0);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const double* col = ll.begin() + (R_xlen_t)idx[k] * N;
    const double t = th[idx[k]];
    for (R_xlen_t i = 0; i < N; ++i) {
      const double d = t - mu[i];
      out[i] += std::exp(log_w[k] + col[i] - 0.5 * d * d / sigma2[i] - mx[i]);
    }
  }
  for (R_xlen_t i = 0; i < N; ++i)
    out[i] = std::isfinite(mx[i]) ? mx[i] + std::log(out[i]) - 0.5 * std::log(2.0 * M_PI * sigma2[i])
                                  : mx[i];
}

}  // namespace

// Per-person marginal log-likelihoods on the fine grid (all columns of
// `node_loglik`, weights `fine_weights`) and on the coarse grid (the
// columns `coarse` of it, 1-based, weights `coarse_weights`).
// [[Rcpp::export]]
List quad_compare_cpp(const NumericMatrix& node_loglik, const NumericVector& mu,
                      const NumericVector& sigma2, const NumericVector& nodes,
                      const NumericVector& fine_weights, const IntegerVector& coarse,
                      const NumericVector& coarse_weights) {
  const R_xlen_t N = node_loglik.nrow();
  const R_xlen_t K = node_loglik.ncol();
  if (nodes.size() != K || fine_weights.size() != K)
    stop("quad_compare_cpp: `node_loglik` has %d columns but there are %d nodes and %d weights",
         (int)K, (int)nodes.size(), (int)fine_weights.size());
  if (mu.size() != N || sigma2.size() != N)
    stop("quad_compare_cpp: `node_loglik` has %d rows but `mu` and `sigma2` have %d and %d",
         (int)N, (int)mu.size(), (int)sigma2.size());
  if (coarse.size() != coarse_weights.size())
    stop("quad_compare_cpp: %d coarse nodes but %d coarse weights",
         (int)coarse.size(), (int)coarse_weights.size());
  std::vector<int> all(K), sub(coarse.size());
  std::vector<double> lw_all(K), lw_sub(coarse.size());
  for (R_xlen_t k = 0; k < K; ++k) {
    all[k] = (int)k;
    lw_all[k] = std::log(fine_weights[k]);
  }
  for (R_xlen_t k = 0; k < coarse.size(); ++k) {
    if (coarse[k] == NA_INTEGER || coarse[k] < 1 || coarse[k] > K)
      stop("quad_compare_cpp: coarse node index %d is outside 1..%d", (int)coarse[k], (int)K);
    sub[k] = coarse[k] - 1;
    lw_sub[k] = std::log(coarse_weights[k]);
  }
  NumericVector fine(N), crude(N);
  std::vector<double> mx(N);
  log_marginal(node_loglik, all, lw_all, nodes.begin(), mu.begin(), sigma2.begin(),
               fine.begin(), mx);
  log_marginal(node_loglik, sub, lw_sub, nodes.begin(), mu.begin(), sigma2.begin(),
               crude.begin(), mx);
  return List::create(_["fine"] = fine, _["coarse"] = crude);
}
