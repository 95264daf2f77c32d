// node_likelihood.cpp: the E-step quantities on the quadrature grid.
//
// loglik_nk_cpp: each person's log-likelihood of the observed responses at
// each node. An ordinary item has one linear predictor per node, so its log
// category probabilities are tabulated once per node and looked up per
// person; a flagged (DIF) item has person-specific intercept and slope
// shifts and is evaluated per person and node.

#include "ordinal.h"

#include <climits>
#include <stdexcept>

namespace kelvo {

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

}  // namespace kelvo

//' Node log-likelihood of the responses
//'
//' Low-level kernel of the E-step. For every person and quadrature node it
//' sums, over the items the person answered, the log probability of the
//' observed category, \eqn{\log[L(\alpha_{j,c-1} + \eta) - L(\alpha_{j,c} +
//' \eta)]}{log(L(alpha[j, c-1] + eta) - L(alpha[j, c] + eta))}, with
//' \eqn{L} the logistic function. For an ordinary item \eqn{\eta = \beta_j
//' \theta_k}{eta = beta[j] * theta[k]}; for a flagged item \eqn{\eta =
//' \beta_j\theta_k + s_{ij} + \theta_k g_{ij}}{eta = beta[j] * theta[k] +
//' s[i, j] + theta[k] * g[i, j]} with the person's intercept shift
//' \eqn{s} and slope shift \eqn{g}.
//'
//' @param y Integer matrix, N x J: the responses, categories \code{1..H_j},
//'   \code{NA} for a missing response. Doubles are truncated to integers.
//' @param alpha Numeric matrix, J x C with \code{C >= max(H_j) + 1}: row j
//'   holds \code{Inf}, the \code{H_j - 1} decreasing thresholds of item j
//'   and \code{-Inf}; later columns are not used.
//' @param beta Numeric vector of the J item slopes.
//' @param nodes Numeric vector of the K quadrature nodes.
//' @param intercept_shift Numeric matrix, N x J, of person-specific
//'   intercept shifts; a matrix with no rows switches all shifts off.
//' @param slope_shift Numeric matrix, N x J, of person-specific slope shifts
//'   (read only for flagged items).
//' @param shift_items Integer vector of J flags; nonzero marks an item that
//'   carries shifts. Not read when \code{intercept_shift} has no rows.
//' @return Numeric matrix, N x K: entry \code{[i, k]} is person i's
//'   log-likelihood at node k (0 for a person without responses). A missing
//'   threshold gives \code{NA} for an ordinary item and \code{NaN} for a
//'   flagged one.
//' @details A response outside \code{1..ncol(alpha) - 1}, and any element
//'   that would be read outside its array (for example a \code{beta} shorter
//'   than J), gives the warning "subscript out of bounds (index i >= vector
//'   size n)": the response is skipped, an unreadable value reads as
//'   \code{NA}. Nothing outside an array is ever read or written.
//' @family kernels
//' @export
// [[Rcpp::export]]
Rcpp::NumericMatrix loglik_nk_cpp(const Rcpp::IntegerMatrix& y,
                                  const Rcpp::NumericMatrix& alpha,
                                  const Rcpp::NumericVector& beta,
                                  const Rcpp::NumericVector& nodes,
                                  const Rcpp::NumericMatrix& intercept_shift,
                                  const Rcpp::NumericMatrix& slope_shift,
                                  const Rcpp::IntegerVector& shift_items) {
  kelvo::RangeGuard guard;
  Rcpp::NumericMatrix result = kelvo::loglik_nk(
      y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items, guard);
  guard.flush();
  return result;
}
