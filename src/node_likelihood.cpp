// node_likelihood.cpp: the E-step quantities on the quadrature grid.
//
// loglik_nk_cpp: each person's log-likelihood of the observed responses at
// each node. An ordinary item has one linear predictor per node, so its log
// category probabilities are tabulated once per node and looked up per
// person; a flagged (DIF) item has person-specific intercept and slope
// shifts and is evaluated per person and node.
//
// estep_cpp: each person's posterior weights over the nodes and the marginal
// log-likelihood, summed over nodes in log space with the person's largest
// term taken out first (log-sum-exp).
//
// pseudo_tab_cpp: per item, the expected number of persons at each node who
// chose each category, from the posterior weights.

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
        double* slot = table.data() + k * C;
        for (R_xlen_t c = 1; c < C; ++c)
          slot[c] = log_cat_prob_guarded(arow[c - 1], arow[c], b);
      }
      for (R_xlen_t k = 0; k < K; ++k) {
        const double* slot = table.data() + k * C;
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

namespace kelvo {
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
}  // namespace kelvo

//' Posterior node weights and marginal log-likelihood
//'
//' The E-step proper. Person i's latent trait is normal with mean
//' \code{mu[i]} and variance \code{sigma2[i]}; on the quadrature grid its
//' posterior weight at node k is proportional to
//' \code{node_weights[k] * dnorm(nodes[k], mu[i], sqrt(sigma2[i])) *
//' exp(node_loglik[i, k])}. The sum over the nodes is taken in log space
//' with the person's largest term taken out first, so that very negative
//' log-likelihoods do not underflow.
//'
//' @param node_loglik Numeric matrix, N x K: each person's log-likelihood
//'   at each node, as returned by \code{\link{loglik_nk_cpp}}. Its column
//'   count fixes K.
//' @param mu Numeric vector of the N means of the latent trait.
//' @param sigma2 Numeric vector of the N variances of the latent trait.
//' @param nodes Numeric vector of at least K node locations; entries after
//'   the K-th are ignored.
//' @param node_weights Numeric vector of at least K quadrature weights (the
//'   weights of the integration rule: the normal density is applied by the
//'   routine); entries after the K-th are ignored.
//' @return A list of two elements: \code{w}, the K x N matrix whose column
//'   i holds person i's posterior weights over the nodes (each column sums
//'   to 1), and \code{loglik}, the marginal log-likelihood summed over the
//'   persons, \eqn{\sum_i \log \sum_k w_k \phi(\theta_k; \mu_i, \sigma_i)
//'   \exp(l_{ik})}{sum_i log sum_k node_weights[k] * dnorm(nodes[k], mu[i],
//'   sd[i]) * exp(node_loglik[i, k])}. With K = 0 \code{loglik} is
//'   \code{-Inf} (for N > 0); with N = 0 it is 0.
//' @details Non-finite values are no error: a zero node weight gives that
//'   node a posterior weight of 0; a person whose terms are all \code{-Inf},
//'   or one with a \code{NaN} term, gets a \code{NaN} column and makes
//'   \code{loglik} \code{NaN}. A \code{mu}, \code{sigma2} shorter than N or
//'   a \code{nodes}, \code{node_weights} shorter than K gives the warning
//'   "subscript out of bounds (index i >= vector size n)", once per missing
//'   element; the missing value reads as \code{NA}, so the persons (or, for
//'   a node, all persons) that need it get \code{NA} weights and
//'   \code{loglik} is \code{NA}. Nothing outside an array is read.
//' @family kernels
//' @export
// [[Rcpp::export]]
Rcpp::List estep_cpp(const Rcpp::NumericMatrix& node_loglik,
                     const Rcpp::NumericVector& mu,
                     const Rcpp::NumericVector& sigma2,
                     const Rcpp::NumericVector& nodes,
                     const Rcpp::NumericVector& node_weights) {
  kelvo::RangeGuard guard;
  const R_xlen_t N = node_loglik.nrow();
  const R_xlen_t K = node_loglik.ncol();

  Rcpp::NumericMatrix w = kelvo::zero_matrix(K, N);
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

  Rcpp::List out(kelvo::estep_result(w, loglik));
  guard.flush();
  return out;
}

//' Expected category counts per node
//'
//' For every item, the expected number of persons at each quadrature node
//' who chose each category: entry \code{[k, c]} of item j's table is the
//' sum of \code{w[k, n]} over the persons n with \code{y[n, j] == c}.
//' Persons who did not answer the item add to no entry of its table.
//'
//' @param y Integer matrix, N x J: the responses, categories
//'   \code{1..n_cat[j]}, \code{NA} for a missing response.
//' @param w Numeric matrix, K x N: the posterior node weights of the
//'   persons, as returned in \code{w} by \code{\link{estep_cpp}}. Its row
//'   count fixes K.
//' @param n_cat Integer vector of the J numbers of categories.
//' @return An unnamed list of J numeric matrices, in item order; element j
//'   has K rows and \code{n_cat[j]} columns.
//' @details Each entry is summed over the persons in increasing order.
//'   A response outside \code{1..n_cat[j]}, a person beyond the columns of
//'   \code{w} and an item beyond the length of \code{n_cat} give the
//'   warning "subscript out of bounds (index i >= vector size n)" (or
//'   "(index i < 0)") and are skipped; a missing column of \code{w} is
//'   reported once, however many items the person answered. An
//'   \code{n_cat[j]} that is negative or \code{NA} gives the
//'   warning "subscript out of bounds (index h < 0)", with h its value
//'   (\code{NA} shows as -2147483648). An item without a usable
//'   \code{n_cat} gets a K x 0 table, and its responses are skipped without
//'   further warnings. With K = 0 no response is read. Nothing outside an
//'   array is read or written.
//' @family kernels
//' @export
// [[Rcpp::export]]
Rcpp::List pseudo_tab_cpp(const Rcpp::IntegerMatrix& y,
                          const Rcpp::NumericMatrix& w,
                          const Rcpp::IntegerVector& n_cat) {
  kelvo::RangeGuard guard;
  const R_xlen_t N = y.nrow();
  const R_xlen_t J = y.ncol();
  const R_xlen_t K = w.nrow();
  const R_xlen_t wcols = w.ncol();
  const R_xlen_t wlen = w.size();

  Rcpp::List out(kelvo::empty_list(J));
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
    Rcpp::NumericMatrix M = kelvo::zero_matrix(K, h);
    SET_VECTOR_ELT(out, j, M);
    if (!usable || K == 0) continue;  // nothing to add up
    double* pm = M.begin();
    const R_xlen_t mlen = K * (R_xlen_t)h;
    const int* yj = py + j * N;
    for (R_xlen_t n = 0; n < N; ++n) {
      const int c = yj[n];
      if (c == NA_INTEGER) continue;
      if (!kelvo::category_ok(c, h)) {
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
