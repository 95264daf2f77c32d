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

#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kelvo {
namespace {

// Scratch sizes, in doubles: the node tables of one group of unflagged items
// (8 MB, or one item's table when that is larger) and the block of persons'
// running sums (32 KB, at least one person).
const R_xlen_t table_budget = (R_xlen_t)1 << 20;
const R_xlen_t block_budget = 4096;

const double pos_inf = std::numeric_limits<double>::infinity();

// Persons per block when each person carries `per_person` doubles of block
// scratch: the block budget's worth, at least one, at most N.
R_xlen_t block_size(R_xlen_t N, R_xlen_t per_person) {
  const R_xlen_t b = per_person > 0 ? block_budget / per_person : block_budget;
  return std::max<R_xlen_t>(1, std::min<R_xlen_t>(N, b));
}

// a[k] += log P(y = c | eta_k) for k < K, eta_k = (b * th_k + s) + th_k * g,
// with the operations of log_cat_prob() (the infinite bounds decided by
// comparison, against a constant infinity). The work is split into passes
// over the nodes, so that the exponentials and logarithms run back to back.
// On return La[k] holds the logistic value at the upper bound, L(upper +
// eta_k), and with `keep` Lb[k] the one at the lower bound, L(lower +
// eta_k); `tp` is scratch of K doubles.
template <bool keep>
inline void add_log_cat_prob(double* a, const double* th, R_xlen_t K,
                             double b_i, double s, double g, double upper,
                             double lower, double* La, double* Lb,
                             double* tp) {
  for (R_xlen_t k = 0; k < K; ++k) {
    const double eta = (b_i * th[k] + s) + th[k] * g;
    La[k] = upper + eta;
    tp[k] = lower + eta;
  }
  for (R_xlen_t k = 0; k < K; ++k) {
    const double x = La[k];
    La[k] = x == pos_inf ? 1.0 : x == -pos_inf ? 0.0 : 1.0 / (std::exp(-x) + 1.0);
  }
  // p = L(upper + eta) less L(lower + eta): less 1 at +Inf, nothing at -Inf
  for (R_xlen_t k = 0; k < K; ++k) {
    const double x = tp[k];
    if (keep) {
      const double lb = x == pos_inf ? 1.0 : x == -pos_inf ? 0.0
                      : 1.0 / (std::exp(-x) + 1.0);
      Lb[k] = lb;
      tp[k] = x == -pos_inf ? La[k] : La[k] - lb;
    } else {
      tp[k] = x == pos_inf ? La[k] - 1.0
            : x != -pos_inf ? La[k] - 1.0 / (std::exp(-x) + 1.0)
            : La[k];
    }
  }
  for (R_xlen_t k = 0; k < K; ++k) a[k] += std::log(tp[k]);
}

}  // namespace

namespace {

// x[idx] when it lies in the array, otherwise `fallback`; the index has
// been reported already.
inline double read_or(const double* x, R_xlen_t len, R_xlen_t idx,
                      double fallback) {
  return (idx >= 0 && idx < len) ? x[idx] : fallback;
}

}  // namespace

// The items are taken in groups, in order. For each group, a first pass
// reads the item parameters, checks the responses (and, for flagged items,
// the shift elements they need) in the order of item, then person, and
// tabulates the ordinary items. A second pass then runs over blocks of
// persons: each block keeps its running sums, person-major, in a small
// scratch array; the items add to them in item order, an ordinary item one
// table row per person, a flagged item its evaluated log probabilities; the
// block is then written back into the result. Every entry is thus the same
// sum, in the same order, as item by item over the whole result, while the
// result is read and written once per group instead of once per item.
NodeLoglik::NodeLoglik(const Rcpp::IntegerMatrix& y,
                       const Rcpp::NumericMatrix& alpha,
                       const Rcpp::NumericVector& beta,
                       const Rcpp::NumericVector& nodes,
                       const Rcpp::NumericMatrix& intercept_shift,
                       const Rcpp::NumericMatrix& slope_shift,
                       const Rcpp::IntegerVector& shift_items)
    : fixed_(nullptr), fixed_cats_(nullptr), g0_(0), ng_(0), n_shifted_(0) {
  N_ = y.nrow();
  J_ = y.ncol();
  K_ = nodes.size();
  C_ = alpha.ncol();
  R_ = intercept_shift.nrow();
  // The node table holds K x C doubles; its size is a 32-bit count.
  if (K_ > INT_MAX || K_ * C_ > INT_MAX)
    throw std::length_error("cannot create std::vector larger than max_size()");

  py_ = y.begin();
  pa_ = alpha.begin();
  alen_ = alpha.size();
  arows_ = alpha.nrow();
  pbeta_ = beta.begin();
  blen_ = beta.size();
  pth_ = nodes.begin();
  ps_ = intercept_shift.begin();
  slen_ = intercept_shift.size();
  pg_ = slope_shift.begin();
  glen_ = slope_shift.size();
  grows_ = slope_shift.nrow();
  pflag_ = shift_items.begin();
  flen_ = shift_items.size();
  // A response c addresses columns c - 1 and c of alpha: 1 <= c <= C - 1.
  cmax_ = (int)(C_ - 1);

  // Table rows are padded to a multiple of 4 nodes (the padding stays 0);
  // row 0 of every table is all 0, the row of a skipped response.
  Kp_ = (K_ + 3) / 4 * 4;
  const R_xlen_t rows = C_ > 1 ? C_ : 1;
  item_table_ = rows * Kp_;
  G_ = item_table_ > 0 ? std::max<R_xlen_t>(1, std::min<R_xlen_t>(J_, table_budget / item_table_))
                       : std::max<R_xlen_t>(1, J_);
  if (J_ == 0 || K_ == 0) return;  // nothing is evaluated
  tables_.resize(G_ * item_table_);
  arows_g_.resize(G_ * C_);  // the group's rows of alpha
  slope_g_.resize(G_);
  shifted_g_.resize(G_);
  flag_scratch_.resize(2 * K_);  // flagged items: La and scratch by node
}

void NodeLoglik::prepare(R_xlen_t g0, R_xlen_t ng, RangeGuard& guard) {
  g0_ = g0;
  ng_ = ng;
  n_shifted_ = 0;
  const R_xlen_t N = N_, K = K_, C = C_, R = R_;
  for (R_xlen_t gi = 0; gi < ng; ++gi) {
    const R_xlen_t i = g0 + gi;
    bool shifted = false;
    if (R > 0) shifted = guard.get(pflag_, flen_, i, 0) != 0;
    const double b_i = guard.get(pbeta_, blen_, i, NA_REAL);
    double* arow = arows_g_.data() + gi * C;
    for (R_xlen_t c = 0; c < C; ++c)
      arow[c] = guard.get(pa_, alen_, i + c * arows_, NA_REAL);
    shifted_g_[gi] = shifted;
    slope_g_[gi] = b_i;
    if (shifted) ++n_shifted_;

    const int* yi = py_ + i * N;
    for (R_xlen_t n = 0; n < N; ++n) {
      const int c = yi[n];
      if (c == NA_INTEGER || category_ok(c, cmax_)) continue;
      // the bound outside alpha's row: column c (above) or c - 1 (below)
      const R_xlen_t col = c >= 1 ? (R_xlen_t)c : (R_xlen_t)c - 1;
      guard.record(i + col * arows_, alen_);
    }

    if (shifted) {
      // the shift elements of the usable responses, intercept then slope
      // per person; only a shift matrix too small can miss one
      if (N > 0 && ((N - 1) + i * R >= slen_ || (N - 1) + i * grows_ >= glen_)) {
        for (R_xlen_t n = 0; n < N; ++n) {
          if (!category_ok(yi[n], cmax_)) continue;
          guard.ok(n + i * R, slen_);
          guard.ok(n + i * grows_, glen_);
        }
      }
    } else {
      double* T = tables_.data() + gi * item_table_;
      std::fill(T, T + item_table_, 0.0);
      const double* ft = fixed_ != nullptr ? fixed_[i] : nullptr;
      if (ft != nullptr) {
        const R_xlen_t H = std::min<R_xlen_t>(C - 1, fixed_cats_[i]);
        for (R_xlen_t c = 1; c <= H; ++c)
          std::copy(ft + (c - 1) * K, ft + c * K, T + c * Kp_);
      }
      for (R_xlen_t k = 0; ft == nullptr && k < K; ++k) {
        const double b = b_i * pth_[k];
        for (R_xlen_t c = 1; c < C; ++c)
          T[c * Kp_ + k] = log_cat_prob_guarded(arow[c - 1], arow[c], b);
      }
    }
  }
}

void NodeLoglik::accumulate(R_xlen_t n0, R_xlen_t nb, double* acc,
                            double* keep, double* scratch) const {
  const R_xlen_t N = N_, K = K_, Kp = Kp_, C = C_;
  double* La = scratch != nullptr ? scratch : flag_scratch_.data();
  double* tp = La + K;
  R_xlen_t s_idx = 0;
  for (R_xlen_t gi = 0; gi < ng_; ++gi) {
    const R_xlen_t i = g0_ + gi;
    const int* yi = py_ + i * N + n0;
    if (!shifted_g_[gi]) {
      const double* T = tables_.data() + gi * item_table_;
      for (R_xlen_t b = 0; b < nb; ++b) {
        const int c = yi[b];
        const R_xlen_t row = category_ok(c, cmax_) ? (R_xlen_t)c : 0;
        add_to(acc + b * Kp, T + row * Kp, Kp);
      }
    } else {
      const double b_i = slope_g_[gi];
      const double* arow = arows_g_.data() + gi * C;
      for (R_xlen_t b = 0; b < nb; ++b) {
        const int c = yi[b];
        if (!category_ok(c, cmax_)) continue;
        const R_xlen_t n = n0 + b;
        const double s = read_or(ps_, slen_, n + i * R_, NA_REAL);
        const double g = read_or(pg_, glen_, n + i * grows_, NA_REAL);
        if (keep) {
          double* la = keep + (s_idx * nb + b) * 2 * Kp;
          add_log_cat_prob<true>(acc + b * Kp, pth_, K, b_i, s, g,
                                 arow[c - 1], arow[c], la, la + Kp, tp);
        } else {
          add_log_cat_prob<false>(acc + b * Kp, pth_, K, b_i, s, g,
                                  arow[c - 1], arow[c], La, nullptr, tp);
        }
      }
      ++s_idx;
    }
  }
}

void NodeLoglik::run(R_xlen_t J_end, double* res, RangeGuard& guard) {
  const R_xlen_t N = N_, K = K_, Kp = Kp_;
  const R_xlen_t B = block_size(N, Kp);
  std::vector<double> acc(K > 0 ? B * Kp : 0);
  for (R_xlen_t g0 = 0; g0 < J_end; g0 += G_) {
    prepare(g0, std::min(G_, J_end - g0), guard);
    if (K == 0) continue;
    for (R_xlen_t n0 = 0; n0 < N; n0 += B) {
      const R_xlen_t nb = std::min(B, N - n0);
      double* pacc = acc.data();
      if (g0 == 0) {
        std::fill(pacc, pacc + nb * Kp, 0.0);
      } else {
        for (R_xlen_t b = 0; b < nb; ++b) {
          double* a = pacc + b * Kp;
          for (R_xlen_t k = K; k < Kp; ++k) a[k] = 0.0;
        }
        for (R_xlen_t k = 0; k < K; ++k) {
          const double* col = res + k * N + n0;
          for (R_xlen_t b = 0; b < nb; ++b) pacc[b * Kp + k] = col[b];
        }
      }
      accumulate(n0, nb, pacc, nullptr);
      for (R_xlen_t k = 0; k < K; ++k) {
        double* col = res + k * N + n0;
        for (R_xlen_t b = 0; b < nb; ++b) col[b] = pacc[b * Kp + k];
      }
    }
  }
}

Rcpp::NumericMatrix loglik_nk(const Rcpp::IntegerMatrix& y,
                              const Rcpp::NumericMatrix& alpha,
                              const Rcpp::NumericVector& beta,
                              const Rcpp::NumericVector& nodes,
                              const Rcpp::NumericMatrix& intercept_shift,
                              const Rcpp::NumericMatrix& slope_shift,
                              const Rcpp::IntegerVector& shift_items,
                              RangeGuard& guard) {
  NodeLoglik nl(y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items);
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  if (J == 0 || K == 0) return zero_matrix(N, K);
  // every entry is written by the blocks below: no need to fill it first
  Rcpp::NumericMatrix result = new_matrix(N, K);
  nl.run(J, result.begin(), guard);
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

  // every element of w is written below: no need to fill it first
  Rcpp::NumericMatrix w = kelvo::new_matrix(K, N);
  std::vector<double> lw(K);  // log node weights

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
  const double* plw = lw.data();

  // A missing mean or variance reads as NA: reported person by person, the
  // mean first, as the persons are reached.
  if (mulen < N || s2len < N) {
    for (R_xlen_t i = 0; i < N; ++i) {
      guard.ok(i, mulen);
      guard.ok(i, s2len);
    }
  }

  // Blocks of B persons. Each person's terms are kept node-major in a block
  // scratch, so that node_loglik is read down its columns; every person's
  // terms, maximum, sum and weights are formed in node order as for one
  // person alone, and the persons add to loglik in order.
  const R_xlen_t B = kelvo::block_size(N, K);
  std::vector<double> t(K * B);  // terms: t[k * B + b]
  std::vector<double> blk(4 * B);  // per person: mean, sd, log sd, maximum
  std::vector<double> sums(B);
  double* pt = t.data();
  double* bmu = blk.data();
  double* bsd = bmu + B;
  double* blsd = bsd + B;
  double* bm = blsd + B;
  double* bs = sums.data();

  double loglik = 0.0;
  for (R_xlen_t n0 = 0; n0 < N; n0 += B) {
    const R_xlen_t nb = std::min(B, N - n0);
    bool all_regular = true;
    for (R_xlen_t b = 0; b < nb; ++b) {
      const R_xlen_t i = n0 + b;
      bmu[b] = i < mulen ? pmu[i] : NA_REAL;
      const double sd = std::sqrt(i < s2len ? ps2[i] : NA_REAL);
      bsd[b] = sd;
      const bool regular = sd > 0.0 && sd < R_PosInf;  // false for NaN
      blsd[b] = regular ? std::log(sd) : R_NaN;
      all_regular = all_regular && regular;
      bm[b] = R_NegInf;
      bs[b] = 0.0;
    }
    for (R_xlen_t k = 0; k < K; ++k) {
      const double th = pth[k];
      const double lwk = plw[k];
      const double* col = pll + k * N + n0;
      double* tk = pt + k * B;
      if (all_regular) {
        R_xlen_t b = 0;
#ifdef KELVO_VEC2
        // two persons at a time; a pair in which the standardised node is
        // NaN, infinite or beyond 2 sqrt(DBL_MAX) goes the scalar way
        using kelvo::vec2;
        using kelvo::ivec2;
        using kelvo::load2;
        const vec2 thv = {th, th}, lwv = {lwk, lwk};
        const vec2 half = {0.5, 0.5}, c0 = {M_LN_SQRT_2PI, M_LN_SQRT_2PI};
        const vec2 big = {2 * std::sqrt(DBL_MAX), 2 * std::sqrt(DBL_MAX)};
        const ivec2 abs_mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
        for (; b + 2 <= nb; b += 2) {
          const vec2 z = (thv - load2(bmu + b)) / load2(bsd + b);
          const vec2 a = (vec2)((ivec2)z & abs_mask);
          const ivec2 ok = a < big;
          if (!(ok[0] && ok[1])) {
            for (R_xlen_t e = b; e < b + 2; ++e) {
              const double d = kelvo::dnorm_log_mean0(th - bmu[e], bsd[e], blsd[e]);
              const double v = lwk + (col[e] + d);
              tk[e] = v;
              if (v > bm[e]) bm[e] = v;
            }
            continue;
          }
          const vec2 d = -(c0 + half * a * a + load2(blsd + b));
          const vec2 v = lwv + (load2(col + b) + d);
          kelvo::store2(tk + b, v);
          const vec2 m = load2(bm + b);
          kelvo::store2(bm + b, kelvo::select2(v > m, v, m));
        }
#endif
        for (; b < nb; ++b) {
          const double d = kelvo::dnorm_log_mean0(th - bmu[b], bsd[b], blsd[b]);
          const double v = lwk + (col[b] + d);
          tk[b] = v;
          if (v > bm[b]) bm[b] = v;
        }
      } else {
        for (R_xlen_t b = 0; b < nb; ++b) {
          const double x = th - bmu[b];
          const double sd = bsd[b];
          const double d = sd > 0.0 && sd < R_PosInf
                               ? kelvo::dnorm_log_mean0(x, sd, blsd[b])
                               : ::Rf_dnorm4(x, 0.0, sd, 1);
          const double v = lwk + (col[b] + d);
          tk[b] = v;
          if (v > bm[b]) bm[b] = v;
        }
      }
    }
    for (R_xlen_t k = 0; k < K; ++k) {
      double* tk = pt + k * B;
      for (R_xlen_t b = 0; b < nb; ++b) {
        const double e = std::exp(tk[b] - bm[b]);
        tk[b] = e;
        bs[b] = bs[b] + e;
      }
    }
    R_xlen_t b = 0;
#ifdef KELVO_VEC2
    // the weights of two persons at a time
    for (; b + 2 <= nb; b += 2) {
      double* wc0 = pw + (n0 + b) * K;
      double* wc1 = wc0 + K;
      const kelvo::vec2 s = kelvo::load2(bs + b);
      for (R_xlen_t k = 0; k < K; ++k) {
        const kelvo::vec2 q = kelvo::load2(pt + k * B + b) / s;
        wc0[k] = q[0];
        wc1[k] = q[1];
      }
    }
#endif
    for (; b < nb; ++b) {
      double* wc = pw + (n0 + b) * K;
      const double s = bs[b];
      for (R_xlen_t k = 0; k < K; ++k) wc[k] = pt[k * B + b] / s;
    }
    for (b = 0; b < nb; ++b) loglik = loglik + (std::log(bs[b]) + bm[b]);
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

  // The tables, item by item. A count that is missing, negative or NA
  // cannot shape a table: the item gets a K x 0 table, and its responses,
  // all out of range of that, are skipped.
  std::vector<double*> table(J, nullptr);
  std::vector<int> ncat(J, 0);
  bool anomaly = false;  // something to report
  for (R_xlen_t j = 0; j < J; ++j) {
    int h = 0;
    bool usable = j < nclen;
    if (usable) {
      h = pnc[j];
      if (h < 0) {  // NA_integer_ included
        h = 0;
        usable = false;
      }
    }
    anomaly = anomaly || !usable;
    Rcpp::NumericMatrix M = kelvo::zero_matrix(K, h);
    SET_VECTOR_ELT(out, j, M);
    if (usable && K > 0) {
      table[j] = M.begin();
      ncat[j] = h;
    }
  }

  // Blocks of persons: each block's columns of w are added into the
  // tables of all items before the next block is read. Every entry still
  // adds its persons in increasing order. Responses outside the table and
  // persons beyond the columns of w are skipped here, and reported below.
  const R_xlen_t nw = std::min(N, wcols);  // persons with a column of w
  const R_xlen_t B = kelvo::block_size(N, K);
  for (R_xlen_t n0 = 0; n0 < N; n0 += B) {
    const R_xlen_t nb = std::min(B, N - n0);
    for (R_xlen_t j = 0; j < J; ++j) {
      double* pm = table[j];
      if (pm == nullptr) continue;
      const int h = ncat[j];
      const int* yj = py + j * N + n0;
      for (R_xlen_t b = 0; b < nb; ++b) {
        const int c = yj[b];
        if (c == NA_INTEGER) continue;
        if (!kelvo::category_ok(c, h) || n0 + b >= nw) {
          anomaly = true;
          continue;
        }
        kelvo::add_to(pm + ((R_xlen_t)c - 1) * K, pw + (n0 + b) * K, K);
      }
    }
  }

  // The warnings, in the order of item, then person.
  if (anomaly) {
    std::vector<char> w_missing(N, 0);  // column of w already reported missing
    for (R_xlen_t j = 0; j < J; ++j) {
      int h = 0;
      bool usable = guard.ok(j, nclen);
      if (usable) {
        h = pnc[j];
        if (h < 0) {
          guard.record(h, 0);
          usable = false;
        }
      }
      if (!usable || K == 0) continue;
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
        if (n >= wcols && !w_missing[n]) {
          guard.record(n * K, wlen);
          w_missing[n] = 1;
        }
      }
    }
  }

  guard.flush();
  return out;
}
