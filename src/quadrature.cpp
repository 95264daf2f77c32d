// quadrature.cpp: each person's marginal log-likelihood on a grid and on a
// refinement of it, from one node log-likelihood matrix over the refined
// nodes. The coarse grid's nodes are a subset of the refined grid's, so one
// pass of the item model serves both sums; their difference per person is
// the quadrature error estimate of the coarse grid.
//
// quad_error_sums_cpp forms the same per-person values from the responses
// a small block of persons at a time (the node log-likelihoods of the
// block only, as loglik_nk_cpp sums them) and returns their sums over
// persons: no persons x nodes matrix is formed.

#include "ordinal.h"
#include "vexp.h"

#include <Rcpp.h>
#include <cmath>
#include <algorithm>
#include <vector>

using namespace Rcpp;

namespace {

// For each person i: log sum_k exp(log w_k + ll[i, n_k] + log phi(theta_{n_k};
// mu_i, sigma2_i)) over the nodes n_k of `idx`, in the log-sum-exp form.
// Two column-major passes: the largest term per person, then the sum, the
// exponentials of a node's terms taken at once by vexp(). `mx` and `e` are
// scratch of N doubles.
void log_marginal(const NumericMatrix& ll, const std::vector<int>& idx,
                  const std::vector<double>& log_w, const double* th, const double* mu,
                  const double* sigma2, double* out, std::vector<double>& mx,
                  std::vector<double>& e) {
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
      e[i] = log_w[k] + col[i] - 0.5 * d * d / sigma2[i] - mx[i];
    }
    kelvo::vexp(e.data(), e.data(), N);
    for (R_xlen_t i = 0; i < N; ++i) out[i] += e[i];
  }
  for (R_xlen_t i = 0; i < N; ++i)
    out[i] = std::isfinite(mx[i]) ? mx[i] + std::log(out[i]) - 0.5 * std::log(2.0 * M_PI * sigma2[i])
                                  : mx[i];
}

// The log marginals of gn <= 4 persons over the nodes idx[k] of the node
// log-likelihoods t[u] (rows of the refined grid's nodes), means mu[u] and
// variances s2[u], into out[u]: for each person the operations of
// log_marginal() in the same order, so the same value to the last bit; the
// persons' terms are formed one after the other, their running maxima and
// sums side by side. With `identity`, idx[k] is k and
// the terms are read in place (a loop the compiler vectorises). `e` is
// scratch of 4 n doubles.
void log_marginal_group(const double* const* t, int gn, const int* idx, bool identity,
                        R_xlen_t n, const double* log_w, const double* th, const double* mu,
                        const double* s2, double* e, double* out) {
  double* eu[4] = {e, e + n, e + 2 * n, e + 3 * n};
  for (int u = 0; u < gn; ++u) {
    double* x = eu[u];
    const double* tu = t[u];
    const double m = mu[u], v = s2[u];
    if (identity) {
      KELVO_ELEMENTWISE
      for (R_xlen_t k = 0; k < n; ++k) {
        const double d = th[k] - m;
        x[k] = log_w[k] + tu[k] - 0.5 * d * d / v;
      }
    } else {
      for (R_xlen_t k = 0; k < n; ++k) {
        const double d = th[idx[k]] - m;
        x[k] = log_w[k] + tu[idx[k]] - 0.5 * d * d / v;
      }
    }
  }
  double mx[4] = {R_NegInf, R_NegInf, R_NegInf, R_NegInf};
  if (gn == 4) {
    const double *x0 = eu[0], *x1 = eu[1], *x2 = eu[2], *x3 = eu[3];
    double m0 = R_NegInf, m1 = R_NegInf, m2 = R_NegInf, m3 = R_NegInf;
    for (R_xlen_t k = 0; k < n; ++k) {
      if (x0[k] > m0) m0 = x0[k];
      if (x1[k] > m1) m1 = x1[k];
      if (x2[k] > m2) m2 = x2[k];
      if (x3[k] > m3) m3 = x3[k];
    }
    mx[0] = m0;
    mx[1] = m1;
    mx[2] = m2;
    mx[3] = m3;
  } else {
    for (int u = 0; u < gn; ++u)
      for (R_xlen_t k = 0; k < n; ++k)
        if (eu[u][k] > mx[u]) mx[u] = eu[u][k];
  }
  for (int u = 0; u < gn; ++u) {
    double* x = eu[u];
    const double m = mx[u];
    KELVO_ELEMENTWISE
    for (R_xlen_t k = 0; k < n; ++k) x[k] = x[k] - m;
    kelvo::vexp(x, x, n);
  }
  double sum[4];
  kelvo::sums_side_by_side(eu, gn, n, sum);
  for (int u = 0; u < gn; ++u)
    out[u] = std::isfinite(mx[u])
                 ? mx[u] + std::log(sum[u]) - 0.5 * std::log(2.0 * M_PI * s2[u])
                 : mx[u];
}

// Doubles of one block of persons' node log-likelihoods.
const R_xlen_t quad_block_budget = 4096;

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
  std::vector<double> mx(N), e(N);
  log_marginal(node_loglik, all, lw_all, nodes.begin(), mu.begin(), sigma2.begin(),
               fine.begin(), mx, e);
  log_marginal(node_loglik, sub, lw_sub, nodes.begin(), mu.begin(), sigma2.begin(),
               crude.begin(), mx, e);
  return List::create(_["fine"] = fine, _["coarse"] = crude);
}

// Sums over persons of the marginal log-likelihoods on the refined grid
// (`nodes`, `fine_weights`) and, for each coarse grid l (the columns
// coarse[[l]] of the refined grid, 1-based, weights coarse_weights[[l]]),
// of the marginal log-likelihoods on it and of their absolute differences
// from the refined grid's: the sums of quad_compare_cpp's results over the
// node log-likelihoods of loglik_nk_cpp, person by person the same values,
// formed a block of persons at a time. The items' node tables must fit the
// node likelihood's scratch budget in one group (`fits` in the result says
// whether they did; if not, nothing is summed and the caller forms the
// node log-likelihoods itself).
// [[Rcpp::export]]
List quad_error_sums_cpp(const IntegerMatrix& y, const NumericMatrix& alpha,
                         const NumericVector& beta, const NumericVector& nodes,
                         const NumericMatrix& intercept_shift, const NumericMatrix& slope_shift,
                         const IntegerVector& shift_items, const NumericVector& mu,
                         const NumericVector& sigma2, const NumericVector& fine_weights,
                         const List& coarse, const List& coarse_weights) {
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  if (fine_weights.size() != K)
    stop("quad_error_sums_cpp: %d nodes but %d weights", (int)K, (int)fine_weights.size());
  if (mu.size() != N || sigma2.size() != N)
    stop("quad_error_sums_cpp: `y` has %d rows but `mu` and `sigma2` have %d and %d",
         (int)N, (int)mu.size(), (int)sigma2.size());
  const R_xlen_t L = coarse.size();
  if (coarse_weights.size() != L)
    stop("quad_error_sums_cpp: %d coarse grids but %d sets of weights", (int)L,
         (int)coarse_weights.size());
  std::vector<int> all(K);
  std::vector<double> lw_all(K);
  for (R_xlen_t k = 0; k < K; ++k) {
    all[k] = (int)k;
    lw_all[k] = std::log(fine_weights[k]);
  }
  std::vector<std::vector<int>> sub(L);
  std::vector<std::vector<double>> lw_sub(L);
  for (R_xlen_t l = 0; l < L; ++l) {
    if (TYPEOF(coarse[l]) != INTSXP || TYPEOF(coarse_weights[l]) != REALSXP)
      stop("quad_error_sums_cpp: coarse grid %d needs integer node indices and double weights",
           (int)l + 1);
    const IntegerVector idx = coarse[l];
    const NumericVector cw = coarse_weights[l];
    if (idx.size() != cw.size())
      stop("quad_error_sums_cpp: coarse grid %d has %d nodes but %d weights", (int)l + 1,
           (int)idx.size(), (int)cw.size());
    sub[l].resize(idx.size());
    lw_sub[l].resize(idx.size());
    for (R_xlen_t k = 0; k < idx.size(); ++k) {
      if (idx[k] == NA_INTEGER)
        stop("quad_error_sums_cpp: coarse node index NA in coarse grid %d", (int)l + 1);
      if (idx[k] < 1 || idx[k] > K)
        stop("quad_error_sums_cpp: coarse node index %d is outside 1..%d", (int)idx[k], (int)K);
      sub[l][k] = idx[k] - 1;
      lw_sub[l][k] = std::log(cw[k]);
    }
  }

  kelvo::NodeLoglik nl(y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items);
  if (J > 0 && nl.group_size() < J)
    return List::create(_["fits"] = false);
  kelvo::RangeGuard guard;
  if (J > 0 && K > 0) nl.prepare(0, J, guard);
  if (!guard.empty()) {
    guard.flush();
    stop("quad_error_sums_cpp: the item parameters do not match the responses");
  }
  const R_xlen_t Kp = nl.padded_nodes();
  const R_xlen_t B = std::max<R_xlen_t>(1, quad_block_budget / std::max<R_xlen_t>(1, Kp));
  std::vector<double> acc(B * std::max<R_xlen_t>(1, Kp));
  // exponents of one person's terms on any of the grids
  R_xlen_t n_most = K;
  for (R_xlen_t l = 0; l < L; ++l) n_most = std::max(n_most, (R_xlen_t)sub[l].size());
  std::vector<double> e(4 * std::max<R_xlen_t>(1, n_most));
  // sums in long double, as R's sum() adds
  long double fine_sum = 0.0L;
  std::vector<long double> coarse_sum(L, 0.0L), abs_sum(L, 0.0L);
  std::vector<double> cs_group((std::size_t)std::max<R_xlen_t>(L, 1) * 4);
  const double* th = nodes.begin();
  const double* pmu = mu.begin();
  const double* ps2 = sigma2.begin();
  for (R_xlen_t n0 = 0; n0 < N; n0 += B) {
    const R_xlen_t nb = std::min(B, N - n0);
    std::fill(acc.begin(), acc.begin() + nb * Kp, 0.0);
    if (J > 0 && K > 0) nl.accumulate(n0, nb, acc.data(), nullptr);
    // persons four at a time; the sums over persons in person order
    for (R_xlen_t g0 = 0; g0 < nb; g0 += 4) {
      const int gn = (int)std::min<R_xlen_t>(4, nb - g0);
      const double* t[4];
      for (int u = 0; u < gn; ++u) t[u] = acc.data() + (g0 + u) * Kp;
      const double* mu_g = pmu + n0 + g0;
      const double* s2_g = ps2 + n0 + g0;
      double f[4];
      log_marginal_group(t, gn, all.data(), true, K, lw_all.data(), th, mu_g, s2_g, e.data(), f);
      if (L == 0) {
        for (int u = 0; u < gn; ++u) fine_sum += f[u];
        continue;
      }
      double c[4];
      for (R_xlen_t l = 0; l < L; ++l) {
        log_marginal_group(t, gn, sub[l].data(), false, (R_xlen_t)sub[l].size(),
                           lw_sub[l].data(), th, mu_g, s2_g, e.data(), c);
        for (int u = 0; u < gn; ++u) cs_group[(std::size_t)l * 4 + u] = c[u];
      }
      for (int u = 0; u < gn; ++u) {
        fine_sum += f[u];
        for (R_xlen_t l = 0; l < L; ++l) {
          const double cu = cs_group[(std::size_t)l * 4 + u];
          coarse_sum[l] += cu;
          abs_sum[l] += std::fabs(f[u] - cu);
        }
      }
    }
    if ((n0 / B) % 256 == 255) Rcpp::checkUserInterrupt();
  }
  NumericVector cs(L), as(L);
  for (R_xlen_t l = 0; l < L; ++l) {
    cs[l] = (double)coarse_sum[l];
    as[l] = (double)abs_sum[l];
  }
  return List::create(_["fits"] = true, _["fine"] = (double)fine_sum, _["coarse"] = cs,
                      _["abs_diff"] = as);
}
