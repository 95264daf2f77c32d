// scores.cpp: per-person score contributions of the marginal log-likelihood.
//
// scores_cpp rebuilds each person's (unnormalised) posterior over the
// quadrature nodes from the node log-likelihood, and returns the posterior
// means of the derivatives of the complete-data log-likelihood: with respect
// to the coefficients of the latent mean and log-variance models and, on
// request, with respect to every item parameter (inner thresholds, shift
// coefficients of flagged items, slopes). The per-person posterior and
// item sums live in person_core.h, shared with the information.

#include "person_core.h"

#include <Rmath.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

// Doubles of block scratch for the persons of one block (256 KB): their
// node log-likelihood, posterior and the kept logistic values.
const R_xlen_t person_budget = (R_xlen_t)1 << 15;

// The out-of-range indices of one phase of the computation are kept in a
// guard of their own and handed to the call's guard at the end, so that
// the warnings come in the order of the phases.
typedef RangeGuard PhaseLog;

// Read x[idx] when it lies in the array. Otherwise NA, and the index is
// recorded unless the node log-likelihood has already reported this very
// element (`reported`), so that every element is warned about once.
inline double read_once(PhaseLog& guard, const double* x, R_xlen_t len,
                        R_xlen_t idx, bool reported) {
  if (idx >= 0 && idx < len) return x[idx];
  if (!reported) guard.record(idx, len);
  return NA_REAL;
}

std::string item_label(R_xlen_t j) {
  return "n_cat[" + std::to_string((long long)j + 1) + "]";
}

}  // namespace
}  // namespace kelvo

//' Per-person scores of the marginal log-likelihood
//'
//' Low-level kernel of the standard errors. From the node log-likelihood of
//' the responses (as \code{\link{loglik_nk_cpp}} computes it) and each
//' person's normal prior of the latent trait, discretised on the nodes, it
//' forms the person's posterior over the nodes and returns, for every
//' person, the posterior mean of the derivative of the log-likelihood with
//' respect to each parameter: the person's contribution to the gradient of
//' the marginal log-likelihood.
//'
//' The latent trait of person i is normal with mean \code{mu[i]} and
//' variance \code{sigma2[i]}, modelled as \code{mu = mean_design \%*\% gamma}
//' and \code{log(sigma2) = var_design \%*\% lambda}. A flagged item j
//' (\code{shift_items[j] != 0}) has the intercept shift \code{shift_design
//' \%*\% delta_j} and, with \code{with_slope_shift}, the slope shift
//' \code{shift_design \%*\% kappa_j}. The scores are those of \code{gamma},
//' \code{lambda}, the inner thresholds and slopes of every item, and
//' \code{delta_j} (and \code{kappa_j}) of the flagged items, evaluated at
//' the values given (\code{intercept_shift} and \code{slope_shift} hold the
//' current shifts; a matrix without rows evaluates every item without shifts,
//' which is the point \code{delta_j = kappa_j = 0}).
//'
//' @param y Integer matrix, N x J: the responses, categories
//'   \code{1..n_cat[j]}, \code{NA} for a missing response.
//' @param alpha Numeric matrix, J x C with \code{C >= max(n_cat) + 1}: row j
//'   holds \code{Inf}, the \code{n_cat[j] - 1} decreasing thresholds of item
//'   j and \code{-Inf}.
//' @param beta Numeric vector of the J item slopes.
//' @param nodes Numeric vector of the K quadrature nodes.
//' @param node_weights Numeric vector of the K quadrature weights.
//' @param mu Numeric vector of the N means of the latent trait.
//' @param sigma2 Numeric vector of the N variances of the latent trait.
//' @param mean_design Numeric matrix, N x p: design of the mean model.
//' @param var_design Numeric matrix, N x q: design of the log-variance model.
//' @param intercept_shift Numeric matrix, N x J, of person-specific intercept
//'   shifts; a matrix with no rows switches all shifts off.
//' @param slope_shift Numeric matrix, N x J, of person-specific slope shifts
//'   (read only for flagged items while shifts are on).
//' @param shift_design Numeric matrix, N x r: person covariates of the item
//'   shifts.
//' @param shift_items Integer vector of J flags; nonzero marks a flagged item.
//' @param with_slope_shift Logical: flagged items also carry slope-shift
//'   coefficients (rows in \code{s_item}).
//' @param n_cat Integer vector of the J category counts (read only with
//'   \code{with_item_scores}).
//' @param with_item_scores Logical: also return the item-parameter scores
//'   \code{s_item}.
//' @return A named list: \code{s_item} (only with \code{with_item_scores}),
//'   \code{s_gamma}, \code{s_lambda}, \code{loglik}, \code{Li}, in this
//'   order.
//'   \describe{
//'     \item{\code{s_item}}{P x N matrix of item-parameter scores, one column
//'       per person (details below).}
//'     \item{\code{s_gamma}}{p x N matrix; row l belongs to column l of
//'       \code{mean_design}.}
//'     \item{\code{s_lambda}}{q x N matrix; row l belongs to column l of
//'       \code{var_design}.}
//'     \item{\code{loglik}}{The marginal log-likelihood, a number.}
//'     \item{\code{Li}}{Numeric vector of length N: person i's marginal
//'       likelihood divided by \code{exp(max(node_loglik[i, ]))}, the
//'       normaliser of the person's posterior. Where that quotient falls
//'       below 1e-250 (the prior density underflows where the likelihood
//'       lies), the posterior is formed on the log scale as
//'       \code{\link{estep_cpp}} forms it, and \code{Li} is the marginal
//'       likelihood divided by \code{exp} of the largest log term (log
//'       prior density + log node weight + node log-likelihood), a number
//'       between 1 and K.}
//'   }
//'   Summing a score matrix over its columns (\code{rowSums}) gives the
//'   gradient of \code{loglik}.
//' @section Rows of s_item:
//'   The rows come in one block per item, items in order. Let \code{H =
//'   n_cat[j]}, \code{r = ncol(shift_design)} and \code{e = 2 * r} with
//'   \code{with_slope_shift}, \code{e = r} without. The block of item j has
//'   \code{H + e} rows when the item is flagged and \code{H} rows otherwise;
//'   block j starts after the rows of items \code{1..j-1}. Within a block, in
//'   order:
//'   \enumerate{
//'     \item \code{H - 1} rows: the inner thresholds \code{alpha[j, 2]},
//'       ..., \code{alpha[j, H]} (R's column numbers);
//'     \item flagged items only, \code{r} rows: the intercept-shift
//'       coefficients \code{delta_j}, one per column of \code{shift_design};
//'     \item flagged items with \code{with_slope_shift} only, \code{r} rows:
//'       the slope-shift coefficients \code{kappa_j}, one per column of
//'       \code{shift_design};
//'     \item 1 row: the slope \code{beta[j]}.
//'   }
//'   The layout does not depend on whether the shifts are switched on. A
//'   missing response leaves the person's entries of that item at 0.
//'   Shift rows are filled for flagged items even when
//'   \code{intercept_shift} has no rows.
//' @details A response outside \code{1..ncol(alpha) - 1} or (with
//'   \code{with_item_scores}) above \code{n_cat[j]}, and any element that
//'   would be read outside its array (for example an \code{mu} shorter than
//'   N or a \code{mean_design} with fewer rows), gives the warning
//'   "subscript out of bounds (index i >= vector size n)", once per element:
//'   the response is skipped, an unreadable value reads as \code{NA}.
//'   For a response c above \code{n_cat[j]} the warning names the bound
//'   column c of the item's \code{n_cat[j] + 1} bounds. Nothing outside an
//'   array is ever read or written. An \code{NA} or negative \code{n_cat},
//'   or more item parameters than an R matrix has rows, is an error.
//'
//'   The derivative of a category probability is divided by the
//'   probability, L(a) - L(b), where it keeps its digits; where the two
//'   logistic values cancel (the difference below 2^-10 of L(a), both
//'   rounding to 1 for example) the ratios are formed without the
//'   difference, as L(-a) / (L(-b) (1 - exp(b - a))) and L(b) / (L(a) (1 -
//'   exp(b - a))) on the log scale, so the scores stay finite wherever the
//'   log-likelihood is.
//'
//'   On x86-64 processors with AVX the item sums are formed for four
//'   persons at a time, otherwise for two; \code{options(kelvo.avx = FALSE)}
//'   keeps them to two. The results are the same bits either way.
//' @family kernels
//' @export
// [[Rcpp::export]]
Rcpp::List scores_cpp(const Rcpp::IntegerMatrix& y,
                      const Rcpp::NumericMatrix& alpha,
                      const Rcpp::NumericVector& beta,
                      const Rcpp::NumericVector& nodes,
                      const Rcpp::NumericVector& node_weights,
                      const Rcpp::NumericVector& mu,
                      const Rcpp::NumericVector& sigma2,
                      const Rcpp::NumericMatrix& mean_design,
                      const Rcpp::NumericMatrix& var_design,
                      const Rcpp::NumericMatrix& intercept_shift,
                      const Rcpp::NumericMatrix& slope_shift,
                      const Rcpp::NumericMatrix& shift_design,
                      const Rcpp::IntegerVector& shift_items,
                      bool with_slope_shift,
                      const Rcpp::IntegerVector& n_cat,
                      bool with_item_scores) {
  using kelvo::RangeGuard;

  // Dimensions, all read before anything is computed.
  const R_xlen_t N = y.nrow();
  const R_xlen_t J = y.ncol();
  const R_xlen_t K = nodes.size();
  const R_xlen_t p = mean_design.ncol();
  const R_xlen_t q = var_design.ncol();
  const R_xlen_t r = shift_design.ncol();

  RangeGuard guard;

  // options(kelvo.avx = FALSE) keeps the item sums to two persons at a time
  // on processors with AVX; the results are the same bits either way.
  const SEXP avx_opt = Rcpp::unwindProtect(
      []() -> SEXP { return Rf_GetOption1(Rf_install("kelvo.avx")); });
  const bool avx_allowed = !(TYPEOF(avx_opt) == LGLSXP && XLENGTH(avx_opt) == 1 &&
                             LOGICAL(avx_opt)[0] == FALSE);

  // The node log-likelihood is formed block by block of persons, together
  // with the posterior. The items come in groups whose node tables fit the
  // scratch budget (usually one group): the groups before the last are
  // summed over all persons first, into `head` (N x K, column-major); the
  // last group is added per block, and the logistic values of its items
  // with shifts are kept for their item scores.
  kelvo::NodeLoglik nl(y, alpha, beta, nodes, intercept_shift, slope_shift,
                       shift_items);
  const bool ll_run = J > 0 && K > 0;
  R_xlen_t g_last = 0;
  std::vector<double> head;
  if (ll_run) {
    g_last = (J - 1) / nl.group_size() * nl.group_size();
    if (g_last > 0) {
      head.resize(N * K);
      nl.run(g_last, head.data(), guard);
    }
    nl.prepare(g_last, J - g_last, guard);
  }
  const R_xlen_t Kp = nl.padded_nodes();
  // (kept only for the item scores)
  const R_xlen_t n_kept = ll_run && with_item_scores ? nl.shifted_in_group() : 0;
  const double* th = nodes.begin();

  // Node weights, each read (and, when short, warned about) once.
  std::vector<double> nw(K);
  for (R_xlen_t k = 0; k < K; ++k)
    nw[k] = guard.get(node_weights.begin(), node_weights.size(), k, NA_REAL);

  // Out-of-range elements met below are logged by phase and handed to
  // `guard` at the end in the order of the phases, so that the warnings
  // come in the same order as when each phase ran over all persons before
  // the next: the posterior (mu, sigma2), the mean and variance designs,
  // the item layout, then per item its parameters and its persons.
  kelvo::PhaseLog log_post, log_design, log_layout;

  // Item layout (only with item scores): block of rows of every item,
  // offsets and P checked against the int range of an R matrix dimension.
  const bool ll_read = K > 0;
  const R_xlen_t C = alpha.ncol();
  const R_xlen_t arows = alpha.nrow();
  const R_xlen_t alen = alpha.size();
  const double* pa = alpha.begin();
  const R_xlen_t R = intercept_shift.nrow();
  const int* py = y.begin();
  const R_xlen_t JI = with_item_scores ? J : 0;
  std::vector<int> H(JI, 0);
  std::vector<char> known(JI, 0), flagged(JI, 0);
  std::vector<R_xlen_t> off(JI, 0);
  const long long extra = with_slope_shift ? 2LL * r : (long long)r;
  long long P = 0;
  bool any_flagged = false;
  if (with_item_scores) {
    // The node log-likelihood has read beta, the columns 0 .. C - 1 of
    // alpha, the shifts of the valid responses of shifted items and, with
    // shifts on, shift_items for every item, and has reported responses
    // outside 1 .. C - 1; all of that only when there are nodes. Those
    // elements are not reported a second time.
    const int* pnc = n_cat.begin();
    const int* psi = shift_items.begin();
    for (R_xlen_t j = 0; j < J; ++j) {
      if (j < n_cat.size()) {
        const int h = pnc[j];
        if (h == NA_INTEGER)
          throw std::invalid_argument(kelvo::item_label(j) +
                                      " is NA: category counts must be known");
        if (h < 0)
          throw std::invalid_argument(kelvo::item_label(j) + " is " +
                                      std::to_string(h) +
                                      ": category counts cannot be negative");
        H[j] = h;
        known[j] = 1;
      } else {
        log_layout.record(j, n_cat.size());  // the item gets no rows of its own
      }
      if (j < shift_items.size()) {
        flagged[j] = psi[j] != 0;
      } else if (!(R > 0 && ll_read)) {
        log_layout.record(j, shift_items.size());
      }
      off[j] = (R_xlen_t)P;
      if (known[j]) P += (long long)H[j] + (flagged[j] ? extra : 0LL);
      if (P > INT_MAX)
        throw std::length_error(
            "too many item parameters: s_item would need more than "
            "2147483647 rows (reached at item " +
            std::to_string((long long)j + 1) + ")");
      if (flagged[j] && known[j]) any_flagged = true;
    }
  }

  // Items with shifts in the last group: their place among the group's
  // items with shifts, whose logistic values are kept.
  std::vector<R_xlen_t> kept(JI, -1);
  if (n_kept > 0) {
    const int* psi = shift_items.begin();
    R_xlen_t s_idx = 0;
    for (R_xlen_t j = g_last; j < J; ++j) {
      if (j < shift_items.size() && psi[j] != 0) {
        if (j < JI) kept[j] = s_idx;
        ++s_idx;
      }
    }
    if (s_idx != n_kept) throw std::logic_error("scores_cpp: shifted items miscounted");
  }

  // Per item: its parameters as read, and for an item without shifts the
  // node tables, per category c (by node): the probability T(c-1) - T(c),
  // the lower and upper derivative terms and their sum.
  std::vector<kelvo::PhaseLog> log_item(JI), log_persons(JI);
  std::vector<double> b_item(JI, 0.0);
  std::vector<R_xlen_t> a_off(JI + 1, 0), t_off(JI + 1, 0);
  std::vector<int> limit_v(JI, 0);
  for (R_xlen_t j = 0; j < JI; ++j) {
    R_xlen_t ncol = 0, tcols = 0;
    if (known[j]) {
      const int limit = (int)std::min<R_xlen_t>(H[j], C - 1);
      limit_v[j] = limit;
      ncol = limit >= 0 ? (R_xlen_t)limit + 1 : 0;
      if (!(R > 0 && flagged[j]) && K > 0) tcols = ncol;
    }
    a_off[j + 1] = a_off[j] + ncol;
    t_off[j + 1] = t_off[j] + tcols * K;
  }
  std::vector<double> arow_all(a_off[JI]);
  std::vector<double> RP(t_off[JI]), RLO(t_off[JI]), RUP(t_off[JI]), RS(t_off[JI]);
  {
    R_xlen_t max_cols = 0;
    for (R_xlen_t j = 0; j < JI; ++j)
      max_cols = std::max(max_cols, (t_off[j + 1] - t_off[j]) / std::max<R_xlen_t>(K, 1));
    std::vector<double> TL(max_cols * K), TD(max_cols * K);
    for (R_xlen_t j = 0; j < JI; ++j) {
      if (!known[j]) continue;
      kelvo::PhaseLog& lg = log_item[j];
      const int Hj = H[j];
      const int limit = limit_v[j];
      const R_xlen_t ncol = a_off[j + 1] - a_off[j];
      const bool shifted = R > 0 && flagged[j];
      b_item[j] = kelvo::read_once(lg, beta.begin(), beta.size(), j, ll_read);
      double* arow = arow_all.data() + a_off[j];
      for (R_xlen_t c = 0; c < ncol; ++c)
        arow[c] = kelvo::read_once(lg, pa, alen, j + c * arows, ll_read);
      if (shifted || K == 0) continue;
      // Bound columns beyond alpha, which the tables of an item of H
      // categories would read; no valid response uses them.
      for (R_xlen_t c = C; c <= Hj; ++c) lg.record(j + c * arows, alen);
      kelvo::item_node_rows(b_item[j], arow, limit, Hj, th, K, TL.data(), TD.data(),
                            RP.data() + t_off[j], RLO.data() + t_off[j], RUP.data() + t_off[j],
                            RS.data() + t_off[j]);
    }
  }

  // Results. s_item is filled block by block of persons, each block's
  // columns set to zero just before they are filled.
  Rcpp::NumericVector Li = kelvo::zero_vector(N);
  double* li = Li.begin();
  Rcpp::NumericMatrix s_gamma = kelvo::zero_matrix(p, N);
  Rcpp::NumericMatrix s_lambda = kelvo::zero_matrix(q, N);
  Rcpp::RObject s_item;  // R's NULL unless the item scores are asked for
  double* si = nullptr;
  if (with_item_scores) {
    Rcpp::NumericMatrix s_item_m = kelvo::new_matrix((R_xlen_t)P, N);
    s_item = s_item_m;
    si = s_item_m.begin();
  }

  const double* md = mean_design.begin();
  const R_xlen_t mdlen = mean_design.size(), mdrows = mean_design.nrow();
  const double* vd = var_design.begin();
  const R_xlen_t vdlen = var_design.size(), vdrows = var_design.nrow();
  double* sg = s_gamma.begin();
  double* sl = s_lambda.begin();
  const double* psd = shift_design.begin();
  const R_xlen_t sdlen = shift_design.size(), sdrows = shift_design.nrow();
  const double* pis = intercept_shift.begin();
  const R_xlen_t islen = intercept_shift.size();
  const double* pgs = slope_shift.begin();
  const R_xlen_t gslen = slope_shift.size(), gsrows = slope_shift.nrow();

  // Persons in blocks. Per block: the node log-likelihood, person-major
  // (rows of Kp), then the unnormalised posterior, person-major,
  // post[b * K + k] = phi(theta_k; mu_i, sd_i) * w_k * exp(node_loglik[i, k]
  // - m_i), with m_i the largest node log-likelihood of person i; then the
  // scores of the block's persons.
  double loglik = 0.0;
  const R_xlen_t per_person = Kp + K + 2 * n_kept * Kp;
  const R_xlen_t B = per_person > 0
      ? std::max<R_xlen_t>(1, std::min<R_xlen_t>(N, kelvo::person_budget / per_person))
      : 1;
  std::vector<double> rows(B * Kp), post(B * K), mu_v(B), s2_v(B);
  std::vector<double> keep(n_kept * B * 2 * Kp);
  std::vector<double> xs(4 * K);  // scratch of the per-person node sums
  std::vector<double> lt(K);      // a person's log posterior terms
  std::vector<double> sd_rows(any_flagged ? B * r : 0);
  std::vector<char> sd_done(any_flagged ? B : 0, 0);
#ifdef KELVO_QUAD
  const bool use_quad = avx_allowed && kelvo::have_avx();
#else
  const bool use_quad = false;
  (void)avx_allowed;
#endif
  for (R_xlen_t n0 = 0; n0 < N; n0 += B) {
    const R_xlen_t nb = std::min(B, N - n0);
    if (g_last == 0) {
      std::fill(rows.begin(), rows.begin() + nb * Kp, 0.0);
    } else {
      for (R_xlen_t b = 0; b < nb; ++b)
        for (R_xlen_t k = K; k < Kp; ++k) rows[b * Kp + k] = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double* col = head.data() + k * N + n0;
        for (R_xlen_t b = 0; b < nb; ++b) rows[b * Kp + k] = col[b];
      }
    }
    if (ll_run) nl.accumulate(n0, nb, rows.data(), n_kept > 0 ? keep.data() : nullptr);
    for (R_xlen_t b = 0; b < nb; ++b) {
      const R_xlen_t i = n0 + b;
      const double* lr = rows.data() + (b * Kp);
      const double mu_i = log_post.get(mu.begin(), mu.size(), i, NA_REAL);
      const double s2_i = log_post.get(sigma2.begin(), sigma2.size(), i, NA_REAL);
      mu_v[b] = mu_i;
      s2_v[b] = s2_i;
      double* pp = post.data() + (b * K);
      double m;
      const double sum = kelvo::person_posterior(lr, th, nw.data(), K, mu_i, s2_i, pp,
                                                 lt.data(), m);
      li[i] = sum;
      loglik += std::log(sum) + m;
    }

    // Scores of the mean and log-variance coefficients.
    for (R_xlen_t b = 0; b < nb; ++b) {
      const R_xlen_t i = n0 + b;
      const double mu_i = mu_v[b], s2_i = s2_v[b];
      const double* pp = post.data() + (b * K);
      double M, V;
      kelvo::latent_scores(pp, th, K, mu_i, s2_i, li[i], M, V);
      for (R_xlen_t j = 0; j < p; ++j)
        sg[j + i * p] = log_design.get(md, mdlen, i + j * mdrows, NA_REAL) * M;
      for (R_xlen_t j = 0; j < q; ++j)
        sl[j + i * q] = log_design.get(vd, vdlen, i + j * vdrows, NA_REAL) * V;
    }

    if (!with_item_scores) continue;
    {
      double* blk = si + n0 * (R_xlen_t)P;
      for (R_xlen_t e = 0, ne = nb * (R_xlen_t)P; e < ne; ++e) blk[e] = 0.0;
    }
    if (any_flagged) std::fill(sd_done.begin(), sd_done.end(), 0);
    for (R_xlen_t j = 0; j < J; ++j) {
      if (!known[j]) continue;
      kelvo::PhaseLog& lg = log_persons[j];
      const int Hj = H[j];
      const R_xlen_t o = off[j];
      const bool flag = flagged[j] != 0;
      const bool shifted = R > 0 && flag;
      const bool from_keep = shifted && kept[j] >= 0;
      const int limit = limit_v[j];
      const R_xlen_t slope_row = o + Hj - 1 + (flag ? extra : 0);
      const double b_j = b_item[j];
      const double* arow = arow_all.data() + a_off[j];
      const R_xlen_t to = t_off[j];
      const int* yj = py + j * N;

      // The entries of person b (of the block) with response c.
      auto put = [&](R_xlen_t b, int c, const kelvo::NodeSums& sums) {
        const R_xlen_t k = n0 + b;
        double* col = si + k * (R_xlen_t)P;
        const double* row = nullptr;
        if (flag && r > 0) {
          double* rw = sd_rows.data() + (b * r);
          if (!sd_done[b]) {
            for (R_xlen_t l = 0; l < r; ++l)
              rw[l] = lg.get(psd, sdlen, k + l * sdrows, NA_REAL);
            sd_done[b] = 1;
          }
          row = rw;
        }
        kelvo::put_item_scores(col, o, c, Hj, slope_row, sums, li[k], row, r, with_slope_shift);
      };
      // The node tables of category c of an item without shifts.
      auto rows_of = [&](int c, const double** rows) {
        const R_xlen_t at = to + c * K;
        rows[0] = RP.data() + at;
        rows[1] = RLO.data() + at;
        rows[2] = RUP.data() + at;
        rows[3] = RS.data() + at;
      };
      auto kept_of = [&](R_xlen_t b) {
        return keep.data() + (kept[j] * nb + b) * 2 * Kp;
      };
      // The sums of one person.
      // The sums of a person of an item with shifts whose probability
      // cancels at some node.
      auto stable_of = [&](R_xlen_t b, int c) {
        const double* pp = post.data() + (b * K);
        const R_xlen_t k = n0 + b;
        const double bs = kelvo::read_once(lg, pis, islen, k + j * R, ll_read);
        const double g = kelvo::read_once(lg, pgs, gslen, k + j * gsrows, ll_read);
        return kelvo::sums_stable(pp, th, K, b_j, bs, g, arow[c - 1], arow[c], c > 1,
                                  c < Hj);
      };
      auto sums_of = [&](R_xlen_t b, int c) {
        const double* pp = post.data() + (b * K);
        if (from_keep) {
          const double* La = kept_of(b);
          const kelvo::NodeSums sk = kelvo::sums_kept(pp, th, K, La, La + Kp, c > 1, c < Hj);
          return sk.cancelled ? stable_of(b, c) : sk;
        }
        if (shifted) {
          const R_xlen_t k = n0 + b;
          const double bs = kelvo::read_once(lg, pis, islen, k + j * R, ll_read);
          const double g = kelvo::read_once(lg, pgs, gslen, k + j * gsrows, ll_read);
          const kelvo::NodeSums sh = kelvo::sums_shifted(pp, th, K, b_j, bs, g, arow[c - 1],
                                                         arow[c], c > 1, c < Hj, xs.data());
          return sh.cancelled ? stable_of(b, c) : sh;
        }
        const double* rw[4];
        rows_of(c, rw);
        return kelvo::sums_from_rows(pp, th, K, rw[0], rw[1], rw[2], rw[3], xs.data());
      };

      // Persons whose sums need no further reads (an ordinary item, or one
      // with kept logistic values) are taken several at a time: they wait
      // in a queue until it holds four (with AVX) or two, and the queue is
      // settled before anything is recorded in between, so that the
      // warnings keep the order of the persons. A flagged item without
      // shift rows needs the location sum, which the pair and quad sums of
      // ordinary items leave out: its persons go one by one.
#ifdef KELVO_VEC2
      const bool many = from_keep || !flag;
#else
      const bool many = false;
#endif
      const int width = !many ? 1 : use_quad ? 4 : 2;
      R_xlen_t qb[4];
      int qc[4];
      int nq = 0;
      auto settle = [&]() {
        kelvo::NodeSums sq[4];
        int e = 0;
#ifdef KELVO_VEC2
        // w persons of the queue from e on, four (with AVX) or two
        auto lanes = [&](int w) {
          const double* pq[4];
          for (int f = 0; f < w; ++f) pq[f] = post.data() + qb[e + f] * K;
          if (from_keep) {
            const double* La[4];
            const double* Lb[4];
            bool lo[4], up[4];
            for (int f = 0; f < w; ++f) {
              La[f] = kept_of(qb[e + f]);
              Lb[f] = La[f] + Kp;
              lo[f] = qc[e + f] > 1;
              up[f] = qc[e + f] < Hj;
            }
#ifdef KELVO_QUAD
            if (w == 4) {
              kelvo::sums_kept4(pq, th, K, La, Lb, lo, up, sq + e);
              return;
            }
#endif
            kelvo::sums_kept2(pq, th, K, La, Lb, lo, up, sq + e);
          } else {
            const double* rq[16];
            for (int f = 0; f < w; ++f) rows_of(qc[e + f], rq + 4 * f);
#ifdef KELVO_QUAD
            if (w == 4) {
              kelvo::sums_from_rows4(pq, th, K, rq, sq + e);
              return;
            }
#endif
            kelvo::sums_from_rows2(pq, th, K, rq, sq + e);
          }
        };
        if (nq == 4 && use_quad) {
          lanes(4);
          e = 4;
        }
        for (; e + 2 <= nq; e += 2) lanes(2);
#endif
        for (; e < nq; ++e) sq[e] = sums_of(qb[e], qc[e]);
        for (e = 0; e < nq; ++e)
          if (sq[e].cancelled) sq[e] = stable_of(qb[e], qc[e]);
        for (e = 0; e < nq; ++e) put(qb[e], qc[e], sq[e]);
        nq = 0;
      };
      for (R_xlen_t b = 0; b < nb; ++b) {
        const int c = yj[n0 + b];
        if (c == NA_INTEGER) continue;
        if (!kelvo::category_ok(c, limit)) {
          if (c >= 1 && c <= C - 1) {
            settle();
            lg.record(c, (R_xlen_t)Hj + 1);  // above n_cat[j]
          } else if (!ll_read) {
            settle();
            const R_xlen_t col = c >= 1 ? (R_xlen_t)c : (R_xlen_t)c - 1;
            lg.record(j + col * arows, alen);
          }
          continue;
        }
        if (width == 1) {
          put(b, c, sums_of(b, c));
          continue;
        }
        qb[nq] = b;
        qc[nq] = c;
        if (++nq == width) settle();
      }
      settle();
    }
  }

  // The warnings, in the order of the phases.
  guard.absorb(log_post);
  guard.absorb(log_design);
  guard.absorb(log_layout);
  for (R_xlen_t j = 0; j < JI; ++j) {
    guard.absorb(log_item[j]);
    guard.absorb(log_persons[j]);
  }

  // The result list, allocated under unwind protection.
  const int n_el = with_item_scores ? 5 : 4;
  SEXP item_sexp = s_item;
  SEXP g_sexp = s_gamma, l_sexp = s_lambda, li_sexp = Li;
  SEXP out = Rcpp::unwindProtect([&]() -> SEXP {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, n_el));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n_el));
    int e = 0;
    if (n_el == 5) {
      SET_VECTOR_ELT(res, e, item_sexp);
      SET_STRING_ELT(names, e++, Rf_mkChar("s_item"));
    }
    SET_VECTOR_ELT(res, e, g_sexp);
    SET_STRING_ELT(names, e++, Rf_mkChar("s_gamma"));
    SET_VECTOR_ELT(res, e, l_sexp);
    SET_STRING_ELT(names, e++, Rf_mkChar("s_lambda"));
    SET_VECTOR_ELT(res, e, Rf_ScalarReal(loglik));
    SET_STRING_ELT(names, e++, Rf_mkChar("loglik"));
    SET_VECTOR_ELT(res, e, li_sexp);
    SET_STRING_ELT(names, e++, Rf_mkChar("Li"));
    Rf_setAttrib(res, R_NamesSymbol, names);
    UNPROTECT(2);
    return res;
  });
  Rcpp::List result(out);
  guard.flush();
  return result;
}
