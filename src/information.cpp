// information.cpp: the observed information of the marginal log-likelihood.
//
// By the missing-information identity, with w_ik the posterior weight of
// node k for person i and g_ik, h_ik the first and second derivatives of the
// complete-data log-likelihood log p(y_i, theta_k),
//
//   -d2 loglik = sum_i { -E_i[h] - E_i[g g'] + S_i S_i' },  S_i = E_i[g].
//
// The complete-data log-likelihood is a sum of one term per item and the
// log prior density, so E_i[g g'] splits into blocks:
//   - two ordinary items (no person-specific shifts): their derivatives
//     depend only on their responses and the node, so the block needs only
//     the expected pairwise category counts per node, sum_i w_ik 1[y_ij = c]
//     1[y_ij' = c'];
//   - one ordinary item with itself: E[h + g g'] = E[P'' / P], from the
//     expected category counts per node;
//   - the person-specific coefficients (items with shifts, the latent
//     regression) with anything: per person, from their derivatives at the
//     nodes, each a multiple of one of a few node vectors (four per item
//     with shifts, two of the latent regression), so that their second
//     moments come from those of the node vectors.
// Everything is a sum over the persons given, so the information of a set
// of persons is the sum of the informations of its parts.
//
// Each person's posterior and score come from person_core.h, as scores_cpp
// forms them, except that the posterior's exponentials are taken a person
// at a time by vexp() (person_posterior_vexp()): the scores agree with
// scores_cpp's to about 1e-15 relative.
//
// Threads. The per-person terms are summed over segments of persons fixed
// by N alone (person_segments()), each segment in person order into its own
// partial sums, added in segment order. The sums over persons of the
// ordinary items (their expected counts, the pair counts) and the outer
// products of the scores are split among the threads by what they sum
// into: each item, pair table or column is summed over all persons in order
// by one thread. Either way no sum depends on the thread count, so the
// information is the same to the last bit with any number of threads.
// Threads work on raw pointers only; interrupts are checked on the main
// thread between the parallel regions.

#include "person_core.h"

#include <Rmath.h>

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kelvo {
namespace {

// Doubles of the pairwise count tables held at once (64 MB); more item
// pairs are taken in several passes over the persons.
const R_xlen_t pair_budget = (R_xlen_t)1 << 23;

// Persons per segment at least, segments at most, and the doubles of all
// segments' partial sums (the person-specific coefficients' second moments
// and cross tables; 32 MB); doubles of a thread's block of node
// log-likelihoods (32 KB).
const R_xlen_t info_min_segment = 256;
const R_xlen_t info_max_segments = 64;
const R_xlen_t info_partial_budget = (R_xlen_t)1 << 22;
const R_xlen_t info_block_budget = 4096;
// Work (about one multiply-add per unit, some 1.5 ns) per thread at least,
// in the pass as a whole and in each of its parallel parts (the segments of
// persons, the items' counts, the item pairs' counts, the outer products):
// a smaller part runs on fewer threads, since waking threads and waiting
// for them at its end would cost more than they save; on a machine whose
// other core is busy, a wait can last a time slice of the scheduler.
// (The sums, and so the result, stay the same.)
const double info_min_thread_work = 1048576.0;

// Threads for a parallel part of `work` units: at most `nt` and `most`.
inline int part_threads(int nt, double work, R_xlen_t most) {
  const double by_work = std::floor(work / info_min_thread_work);
  return (int)std::max(1.0, std::min({(double)nt, by_work, (double)most}));
}
// Posterior weights below this fraction of the person's largest weight are
// left out of the expected category counts and pair counts of the ordinary
// items: their share of any count lies far below the rounding of a double
// (2^-53), and the persons' posteriors cover a fraction of the grid, so the
// pair counts take a fraction of the time.
const double info_weight_floor = 1e-20;

std::string at_item(R_xlen_t j) { return "item " + std::to_string((long long)j + 1); }

// L(x), L'(x) = L(x) (1 - L(x)) and 1 - 2 L(x) from one exponential,
// without cancellation in 1 - L(x): from exp(-|x|).
inline void logistic_terms(double x, double& L, double& D, double& T) {
  if (x >= 0) {  // +Inf: L = 1, D = 0
    const double e = std::exp(-x), t = 1.0 / (1.0 + e);
    L = t;
    D = e * t * t;
    T = (e - 1.0) * t;
  } else {  // -Inf: L = 0, D = 0; NaN: NaN
    const double e = std::exp(x), t = 1.0 / (1.0 + e);
    L = e * t;
    D = e * t * t;
    T = (1.0 - e) * t;
  }
}

// The terms of category_terms() (ordinal.h) at a = upper bound + eta and b
// = lower bound + eta, from two exponentials where the probability L(a) -
// L(b) keeps its digits (cancels() is false), else from category_terms()
// itself; they agree to the rounding that cancels() allows.
inline void category_terms_fast(double a, double b, double& rlo, double& rup, double& ulo,
                                double& uup) {
  double La, Da, Ta, Lb, Db, Tb;
  logistic_terms(a, La, Da, Ta);
  logistic_terms(b, Lb, Db, Tb);
  const double P = La - Lb;
  if (cancels(P, La) || !(P > 0.0)) {
    category_terms(a, b, rlo, rup, ulo, uup);
    return;
  }
  rlo = a != R_PosInf ? Da / P : 0.0;
  rup = b != R_NegInf ? -Db / P : 0.0;
  ulo = rlo * Ta;
  uup = rup * Tb;
}

// Element-wise loops over a person's nodes, two nodes at a time where the
// compiler has vector types (each element gets the scalar operation, so
// the bits are those of the plain loops): y = x / L, y = x * v, y += f x.
inline void div_each(const double* x, double L, double* y, R_xlen_t n) {
  R_xlen_t k = 0;
#ifdef KELVO_VEC2
  for (; k + 2 <= n; k += 2) store2(y + k, load2(x + k) / L);
#endif
  for (; k < n; ++k) y[k] = x[k] / L;
}
inline void mul_each(const double* x, const double* v, double* y, R_xlen_t n) {
  R_xlen_t k = 0;
#ifdef KELVO_VEC2
  for (; k + 2 <= n; k += 2) store2(y + k, load2(x + k) * load2(v + k));
#endif
  for (; k < n; ++k) y[k] = x[k] * v[k];
}
inline void add_scaled(double f, const double* x, double* y, R_xlen_t n) {
  R_xlen_t k = 0;
#ifdef KELVO_VEC2
  for (; k + 2 <= n; k += 2) store2(y + k, load2(y + k) + f * load2(x + k));
#endif
  for (; k < n; ++k) y[k] += f * x[k];
}

// sum_k x[k] y[k] for k < n, in four interleaved partial sums.
inline double dot4(const double* x, const double* y, R_xlen_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  R_xlen_t k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += x[k] * y[k];
    s1 += x[k + 1] * y[k + 1];
    s2 += x[k + 2] * y[k + 2];
    s3 += x[k + 3] * y[k + 3];
  }
  for (; k < n; ++k) s0 += x[k] * y[k];
  return (s0 + s1) + (s2 + s3);
}

// Sums that run over many persons, in vectors of four doubles (on x86-64,
// a copy compiled for AVX is taken where the processor has it). `n` is a
// multiple of 4 and the arrays do not overlap.
typedef double vec4d __attribute__((vector_size(32)));

// (memcpy on the vectors: no function outside the code compiled for AVX
// takes or returns a wide vector by value)
#define KELVO_LD4(v, p) std::memcpy(&(v), (p), sizeof(vec4d))
#define KELVO_ST4(p, v) std::memcpy((p), &(v), sizeof(vec4d))

// slots[s][0..n) += w[0..n) for every slot s.
#define KELVO_ADD_ROWS_BODY                                  \
  for (int e = 0; e < ns; ++e) {                             \
    double* t = slots[e];                                    \
    for (R_xlen_t k = 0; k < n; k += 4) {                    \
      vec4d x, y;                                            \
      KELVO_LD4(x, t + k);                                   \
      KELVO_LD4(y, w + k);                                   \
      x += y;                                                \
      KELVO_ST4(t + k, x);                                   \
    }                                                        \
  }

// M[0..a] (column a of the upper triangle of a P x P matrix) += the four
// persons' products, for the columns a0 <= a < a1: upper triangle of
// sum_i c_i S_i S_i' over persons i, four at a time; columns of S are
// padded to a multiple of 4 with zeros.
#define KELVO_SYRK4_BODY                                                  \
  for (R_xlen_t a = a0; a < a1; ++a) {                                    \
    const double f0 = c0 * s0[a], f1 = c1 * s1[a], f2 = c2 * s2[a],       \
                 f3 = c3 * s3[a];                                         \
    if (f0 == 0.0 && f1 == 0.0 && f2 == 0.0 && f3 == 0.0) continue;       \
    const vec4d g0 = {f0, f0, f0, f0}, g1 = {f1, f1, f1, f1},             \
                g2 = {f2, f2, f2, f2}, g3 = {f3, f3, f3, f3};             \
    double* m = M + a * ldm;                                              \
    for (R_xlen_t b = 0; b <= a; b += 4) {                                \
      vec4d x, y0, y1, y2, y3;                                            \
      KELVO_LD4(x, m + b);                                                \
      KELVO_LD4(y0, s0 + b);                                              \
      KELVO_LD4(y1, s1 + b);                                              \
      KELVO_LD4(y2, s2 + b);                                              \
      KELVO_LD4(y3, s3 + b);                                              \
      x += (g0 * y0 + g1 * y1) + (g2 * y2 + g3 * y3);                     \
      KELVO_ST4(m + b, x);                                                \
    }                                                                     \
  }

void add_rows_plain(const double* w, double* const* slots, int ns, R_xlen_t n) {
  KELVO_ADD_ROWS_BODY
}
void syrk4_plain(double* M, R_xlen_t ldm, R_xlen_t a0, R_xlen_t a1, const double* s0,
                 const double* s1, const double* s2, const double* s3, double c0,
                 double c1, double c2, double c3) {
  KELVO_SYRK4_BODY
}
#if defined(__x86_64__) && !defined(_WIN32) && defined(__GNUC__)
#define KELVO_INFO_AVX 1
__attribute__((target("avx"))) void add_rows_avx(const double* w, double* const* slots,
                                                 int ns, R_xlen_t n) {
  KELVO_ADD_ROWS_BODY
}
__attribute__((target("avx"))) void syrk4_avx(double* M, R_xlen_t ldm, R_xlen_t a0, R_xlen_t a1,
                                              const double* s0, const double* s1,
                                              const double* s2, const double* s3,
                                              double c0, double c1, double c2, double c3) {
  KELVO_SYRK4_BODY
}
inline bool cpu_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
#else
inline bool cpu_avx() { return false; }
#endif

struct Kernels {
  void (*add_rows)(const double*, double* const*, int, R_xlen_t);
  void (*syrk4)(double*, R_xlen_t, R_xlen_t, R_xlen_t, const double*, const double*, const double*,
                const double*, double, double, double, double);
  Kernels() : add_rows(add_rows_plain), syrk4(syrk4_plain) {
#ifdef KELVO_INFO_AVX
    if (cpu_avx()) {
      add_rows = add_rows_avx;
      syrk4 = syrk4_avx;
    }
#endif
  }
};

}  // namespace
}  // namespace kelvo

//' Observed information of the marginal log-likelihood
//'
//' Low-level kernel of the standard errors: at the parameters given, the
//' negative Hessian of the marginal log-likelihood, the per-person scores
//' and the log-likelihood, by the missing-information identity over the
//' quadrature nodes: the sum over persons of minus the posterior mean of
//' the complete-data Hessian, minus the posterior covariance of the
//' complete-data score. The arguments are those of
//' \code{\link{scores_cpp}} without \code{with_item_scores}; the rows of the
//' scores, and the rows and columns of the information, are the rows of its
//' \code{s_item}, then \code{gamma}, then \code{lambda}. A flagged item
//' takes its shifts from \code{intercept_shift} and \code{slope_shift}
//' (zero when these have no rows).
//'
//' @inheritParams scores_cpp
//' @param person_weights Numeric vector of N weights c_i (any sign) of the
//'   persons' contributions to the information and the log-likelihood, or
//'   of length 0 (every weight 1).
//' @param threads Threads to use (1 without OpenMP). The result is the same
//'   to the last bit with any number.
//' @return A list: \code{information} (P x P), \code{scores} (P x N),
//'   \code{loglik}, and each person's posterior mean and variance of theta
//'   (\code{mean}, \code{var}). Every element is a sum over persons, or one column per
//'   person: the results of disjoint sets of persons add up. With
//'   \code{person_weights}, \code{information} and \code{loglik} are the
//'   sums of c_i times person i's terms; the scores are not weighted.
//' @details Unlike the other kernels it checks its arguments: inconsistent
//'   dimensions, or a response outside \code{1..n_cat[j]}, are errors.
//' @family kernels
//' @export
// [[Rcpp::export]]
Rcpp::List information_cpp(const Rcpp::IntegerMatrix& y,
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
                           const Rcpp::NumericVector& person_weights,
                           int threads = 1) {
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  const R_xlen_t p = mean_design.ncol(), q = var_design.ncol(), r = shift_design.ncol();
  const R_xlen_t R = intercept_shift.nrow();
  auto fail = [](const std::string& msg) { throw std::invalid_argument(msg); };

  // Arguments.
  if (beta.size() != J || n_cat.size() != J || shift_items.size() != J || alpha.nrow() != J)
    fail("beta, n_cat, shift_items and the rows of alpha must have one entry per item (column of y)");
  if (node_weights.size() != K) fail("nodes and node_weights must have the same length");
  if (K == 0) fail("there must be at least one node");
  if (threads == NA_INTEGER || threads < 1) fail("threads must be at least 1");
  if (mu.size() != N || sigma2.size() != N) fail("mu and sigma2 must have one entry per person (row of y)");
  const bool weighted = person_weights.size() > 0;
  if (weighted && person_weights.size() != N)
    fail("person_weights must have one entry per person (row of y), or none");
  for (R_xlen_t i = 0; weighted && i < N; ++i)
    if (!std::isfinite(person_weights[i])) fail("person_weights must be finite");
  if (mean_design.nrow() != N || var_design.nrow() != N || shift_design.nrow() != N)
    fail("the designs must have one row per person (row of y)");
  if (R > 0 && (R != N || intercept_shift.ncol() != J || slope_shift.nrow() != N ||
                slope_shift.ncol() != J))
    fail("intercept_shift and slope_shift must be N x J, or intercept_shift without rows");
  const int* py = y.begin();
  const int* pnc = n_cat.begin();
  const R_xlen_t C = alpha.ncol();
  for (R_xlen_t j = 0; j < J; ++j) {
    if (pnc[j] == NA_INTEGER || pnc[j] < 1 || pnc[j] > C - 1)
      fail("n_cat of " + kelvo::at_item(j) + " must lie in 1..ncol(alpha) - 1");
    const int* yj = py + j * N;
    for (R_xlen_t i = 0; i < N; ++i)
      if (yj[i] != NA_INTEGER && (yj[i] < 1 || yj[i] > pnc[j]))
        fail("response " + std::to_string(yj[i]) + " of person " +
             std::to_string((long long)i + 1) + " to " + kelvo::at_item(j) +
             " lies outside 1..n_cat");
  }

  // Layout: per item its thresholds, shift coefficients (flagged items),
  // slope; then gamma, lambda. Flagged items and the latent regression are
  // the person-specific coefficients, numbered 0..Ps-1 by `ps_of`.
  const R_xlen_t extra = with_slope_shift ? 2 * r : r;
  std::vector<R_xlen_t> off(J + 1, 0);
  std::vector<char> flag(J, 0);
  for (R_xlen_t j = 0; j < J; ++j) {
    flag[j] = shift_items[j] != 0;
    off[j + 1] = off[j] + pnc[j] + (flag[j] ? extra : 0);
  }
  const R_xlen_t PI = off[J], P = PI + p + q;
  // designs without rows may declare 2^31 - 1 columns at no cost: refused
  // before any scratch is sized by them when the P x P result could not
  // be an R matrix
  if (P > INT_MAX || (double)P * (double)P > (double)R_XLEN_T_MAX)
    fail("the information would have " + std::to_string((long long)P) +
         " rows and columns, more than an R matrix can hold");
  std::vector<R_xlen_t> ps_rows;  // row of each person-specific coefficient
  std::vector<R_xlen_t> ps_start(J, -1);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (!flag[j]) continue;
    ps_start[j] = (R_xlen_t)ps_rows.size();
    for (R_xlen_t e = off[j]; e < off[j + 1]; ++e) ps_rows.push_back(e);
  }
  const R_xlen_t ps_lat = (R_xlen_t)ps_rows.size();
  for (R_xlen_t e = PI; e < P; ++e) ps_rows.push_back(e);
  const R_xlen_t Ps = (R_xlen_t)ps_rows.size();
  std::vector<R_xlen_t> ordinary;
  for (R_xlen_t j = 0; j < J; ++j)
    if (!flag[j]) ordinary.push_back(j);
  const R_xlen_t JO = (R_xlen_t)ordinary.size();

  const double* th = nodes.begin();
  const kelvo::Kernels kern;
  const double* pa = alpha.begin();
  const double* pb = beta.begin();
  const double* nw = node_weights.begin();
  // the logs of the node weights, for the posteriors' exponents
  std::vector<double> lnw(K);
  bool weights_positive = true;
  for (R_xlen_t k = 0; k < K; ++k) {
    weights_positive = weights_positive && nw[k] > 0.0 && nw[k] < R_PosInf;
    lnw[k] = std::log(nw[k]);
  }
  const double* plnw = weights_positive ? lnw.data() : nullptr;
  const double* pmu = mu.begin();
  const double* ps2 = sigma2.begin();
  const double* pcw = weighted ? person_weights.begin() : nullptr;
  const double* md = mean_design.begin();
  const double* vd = var_design.begin();
  const double* sd_ = shift_design.begin();
  const double* pis = intercept_shift.begin();
  const double* pgs = slope_shift.begin();
  auto cw = [pcw](R_xlen_t i) { return pcw != nullptr ? pcw[i] : 1.0; };
  const bool shifts_on = R > 0;
  const R_xlen_t Kp = (K + 3) / 4 * 4;  // stride of a person's weights (zero padded)

  // The node log-likelihood, block by block of persons inside the pass
  // when the node tables of all items fit one group (as they nearly always
  // do), else for all persons at once beforehand.
  kelvo::NodeLoglik nl(y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items);
  const bool ll_run = J > 0 && K > 0;
  const bool ll_blocks = ll_run && nl.group_size() >= J;
  Rcpp::NumericMatrix ll_all;
  {
    kelvo::RangeGuard guard;
    if (ll_blocks)
      nl.prepare(0, J, guard);
    else if (ll_run)
      ll_all = kelvo::loglik_nk(y, alpha, beta, nodes, intercept_shift, slope_shift,
                                shift_items, guard);
    guard.flush();
  }
  const double* pll = ll_blocks || !ll_run ? nullptr : ll_all.begin();

  // Rows of alpha, one item after another.
  std::vector<double> arow_all(J * C);
  for (R_xlen_t j = 0; j < J; ++j)
    for (R_xlen_t c = 0; c < C; ++c) arow_all[j * C + c] = pa[j + c * J];

  // Score tables (person_core.h) of the items evaluated without shifts:
  // rows 1..n_cat of each.
  std::vector<R_xlen_t> t_off(J + 1, 0);
  for (R_xlen_t j = 0; j < J; ++j)
    t_off[j + 1] = t_off[j] + (shifts_on && flag[j] ? 0 : (pnc[j] + 1) * K);
  std::vector<double> RP(t_off[J]), RLO(t_off[J]), RUP(t_off[J]), RS(t_off[J]);
  {
    std::vector<double> TL(C * K), TD(C * K);
    for (R_xlen_t j = 0; j < J; ++j) {
      if (shifts_on && flag[j]) continue;
      kelvo::item_node_rows(pb[j], arow_all.data() + j * C, pnc[j], pnc[j], th, K, TL.data(),
                            TD.data(), RP.data() + t_off[j], RLO.data() + t_off[j],
                            RUP.data() + t_off[j], RS.data() + t_off[j]);
    }
  }

  // Node tables of the ordinary items: per category c (0-based) and node,
  // rlo, rup, ulo, uup and theta * (rlo + rup), from two exponentials where
  // the category's probability keeps its digits.
  std::vector<R_xlen_t> tab_off(J + 1, 0);
  for (R_xlen_t j = 0; j < J; ++j) tab_off[j + 1] = tab_off[j] + (flag[j] ? 0 : pnc[j] * K);
  const R_xlen_t TN = tab_off[J];
  std::vector<double> Tlo(TN), Tup(TN), Ulo(TN), Uup(TN), Tsl(TN);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (flag[j]) continue;
    for (int c = 1; c <= pnc[j]; ++c) {
      const double up = pa[j + (c - 1) * J], lo = pa[j + c * J];
      const R_xlen_t at = tab_off[j] + (c - 1) * K;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = pb[j] * th[k];
        kelvo::category_terms_fast(up + eta, lo + eta, Tlo[at + k], Tup[at + k],
                                   Ulo[at + k], Uup[at + k]);
        Tsl[at + k] = th[k] * (Tlo[at + k] + Tup[at + k]);
      }
    }
  }

  Rcpp::NumericMatrix scores = kelvo::zero_matrix(P, N);
  // each person's posterior mean and variance of theta, from the weights
  // the information is formed with (the fit's last point needs no E-step)
  Rcpp::NumericVector post_mean = kelvo::zero_vector(N), post_var = kelvo::zero_vector(N);
  double* pmean = post_mean.begin();
  double* pvar = post_var.begin();
  double* ps = scores.begin();
  // -(E[h] + E[g g']), summed over persons
  std::vector<double> neg_m(P * P, 0.0);
  double* pneg = neg_m.data();
  auto neg = [pneg, P](R_xlen_t a, R_xlen_t b) -> double& { return pneg[a + b * P]; };

  // Cross tables of the person-specific coefficients with the ordinary
  // items: X[item][category] = sum_i c_i w_ik G_i[k, ] (K x Ps each).
  const R_xlen_t KP = K * Ps;
  std::vector<R_xlen_t> x_off(J + 1, 0);
  for (R_xlen_t j = 0; j < J; ++j)
    x_off[j + 1] = x_off[j] + (Ps > 0 && !flag[j] ? pnc[j] * KP : 0);
  const R_xlen_t XN = x_off[J];

  // Segments, threads, scratch.
  const R_xlen_t PS2 = Ps * Ps;
  // The person-specific coefficients' node derivatives are multiples of NV
  // node vectors per person: four per item with shifts, two of the latent
  // regression (see the segment's loop).
  std::vector<R_xlen_t> vec_at(J, -1);
  R_xlen_t NV = 0;
  for (R_xlen_t j = 0; j < J; ++j)
    if (flag[j]) {
      vec_at[j] = NV;
      NV += 4;
    }
  const R_xlen_t nv_lat = NV;
  NV += 2;
  const R_xlen_t KV = K * NV;
  const kelvo::Segments seg = kelvo::person_segments(
      N, kelvo::info_min_segment, kelvo::info_max_segments, 1 + PS2 + XN,
      kelvo::info_partial_budget);
  const R_xlen_t S = seg.count;
  std::vector<double> part_ll(S, 0.0), part_q(S * PS2, 0.0), part_x(S * XN, 0.0);
  int nt = 1;
#ifdef _OPENMP
  {
    const double per_person = (double)J * K + 0.5 * (double)JO * JO * Kp +
                              0.5 * (double)P * P +
                              (Ps > 0 ? 0.5 * (double)K * NV * NV + (double)PS2 +
                                            (double)JO * K * Ps
                                      : 0.0);
    const double by_work = std::floor((double)N * per_person / kelvo::info_min_thread_work);
    nt = (int)std::max(1.0, std::min((double)std::max(threads, 1), by_work));
  }
#else
  (void)threads;
#endif
  const R_xlen_t B = std::max<R_xlen_t>(1, kelvo::info_block_budget / std::max<R_xlen_t>(Kp, 1));
  const R_xlen_t n_e = 2 * r + 1;  // eta coefficients of a flagged item at most
  // per thread: the block's node log-likelihoods, the flagged items' work
  // space, the block's posteriors, normalisers and shift covariates, log
  // terms, item-sum scratch, the node vectors V and w V, their moments,
  // two node terms, the eta coefficients' factors and each
  // coefficient's factor of its node vector
  const R_xlen_t per_thread = B * Kp + 2 * K + B * K + B + B * r + K + 4 * K + 2 * KV +
                              NV * NV + 2 * K + n_e + Ps;
#ifdef KELVO_QUAD
  const bool use_quad = kelvo::have_avx();
#else
  const bool use_quad = false;
#endif
#ifdef KELVO_VEC2
  const int width = use_quad ? 4 : 2;
#else
  const int width = 1;
#endif
  std::vector<double> scratch((std::size_t)(nt * per_thread), 0.0);
  std::vector<R_xlen_t> ecol_all(nt * n_e);
  std::vector<int> epow_all(nt * n_e);
  std::vector<R_xlen_t> vec_of_all(nt * Ps);
  // posterior weights, one column of Kp per person: each person's K weights
  // are written by the pass, its padding set to 0 there
  std::unique_ptr<double[]> w_store(new double[(std::size_t)std::max<R_xlen_t>(N * Kp, 1)]);
  double* const w = w_store.get();
  // per person, the nodes where its weights reach info_weight_floor of their
  // largest: from w_lo (a multiple of 4) to before w_hi (<= Kp)
  std::vector<R_xlen_t> w_lo(N, 0), w_hi(N, 0);

  // One segment: per person its posterior (into w), score (into its column
  // of the scores) and, for the person-specific coefficients, E[h], E[g g']
  // and the cross tables, into the segment's partial sums.
  auto run_segment = [&](R_xlen_t s, int tid) {
    double* acc = scratch.data() + tid * per_thread;
    double* flag_scratch = acc + B * Kp;
    double* ppb = flag_scratch + 2 * K;
    double* Lb = ppb + B * K;
    double* sdb = Lb + B;
    double* lt = sdb + B * r;
    double* xs = lt + K;
    double* V = xs + 4 * K;
    double* wV = V + KV;
    double* VM = wV + KV;
    double* ulo = VM + NV * NV;
    double* uup = ulo + K;
    double* efac = uup + K;
    double* vfac = efac + n_e;
    R_xlen_t* vec_of = vec_of_all.data() + tid * Ps;
    R_xlen_t* ecol = ecol_all.data() + tid * n_e;
    int* epow = epow_all.data() + tid * n_e;
    double* Q = part_q.data() + s * PS2;
    double* Xs = part_x.data() + s * XN;
    double ll = 0.0;
    const R_xlen_t lo_s = seg.begin(s), hi_s = seg.end(s);
    for (R_xlen_t n0 = lo_s; n0 < hi_s; n0 += B) {
      const R_xlen_t nb = std::min(B, hi_s - n0);
      std::fill(acc, acc + nb * Kp, 0.0);
      if (ll_blocks) {
        nl.accumulate(n0, nb, acc, nullptr, flag_scratch);
      } else if (pll != nullptr) {
        for (R_xlen_t k = 0; k < K; ++k)
          for (R_xlen_t b = 0; b < nb; ++b) acc[b * Kp + k] = pll[n0 + b + k * N];
      }
      // posteriors, log-likelihood, latent regression scores
      for (R_xlen_t b = 0; b < nb; ++b) {
        const R_xlen_t i = n0 + b;
        const double m_i = pmu[i], s2 = ps2[i];
        double* pp = ppb + b * K;
        double mx;
        const double L = kelvo::person_posterior_vexp(acc + b * Kp, th, nw, plnw, K, m_i, s2, pp,
                                                      lt, mx);
        Lb[b] = L;
        ll += cw(i) * (std::log(L) + mx);
        double* wi = w + i * Kp;
        kelvo::div_each(pp, L, wi, K);
        std::fill(wi + K, wi + Kp, 0.0);
        const double w_top = kelvo::max_skip_nan(wi, K);
        const double w_max = w_top > 0.0 ? w_top : 0.0;
        {
          const double floor_i = w_max * kelvo::info_weight_floor;
          R_xlen_t k0 = 0, k1 = K;
          while (k0 < K && !(wi[k0] >= floor_i)) ++k0;
          while (k1 > k0 && !(wi[k1 - 1] >= floor_i)) --k1;
          if (!(w_max > 0.0)) {  // NaN or no weight: every node
            k0 = 0;
            k1 = K;
          }
          w_lo[i] = k0 / 4 * 4;
          w_hi[i] = std::min(Kp, (k1 + 3) / 4 * 4);
        }
        for (R_xlen_t l = 0; l < r; ++l) sdb[b * r + l] = sd_[i + l * N];
      }
      // posterior means and variances and the latent regression's scores,
      // four persons side by side (each in node order: the same bits)
      for (R_xlen_t g0 = 0; g0 < nb; g0 += 4) {
        const int gn = (int)std::min<R_xlen_t>(4, nb - g0);
        const double* wg[4];
        const double* pg[4];
        double Ms[4], Vs[4];
        for (int u = 0; u < gn; ++u) {
          wg[u] = w + (n0 + g0 + u) * Kp;
          pg[u] = ppb + (g0 + u) * K;
        }
        kelvo::posterior_mean_var_side_by_side(wg, gn, th, K, pmean + n0 + g0, pvar + n0 + g0);
        if (p + q == 0) continue;
        kelvo::latent_scores_side_by_side(pg, gn, th, K, pmu + n0 + g0, ps2 + n0 + g0, Lb + g0,
                                          Ms, Vs);
        for (int u = 0; u < gn; ++u) {
          const R_xlen_t i = n0 + g0 + u;
          double* col = ps + i * P;
          for (R_xlen_t l = 0; l < p; ++l) col[PI + l] = md[i + l * N] * Ms[u];
          for (R_xlen_t l = 0; l < q; ++l) col[PI + p + l] = vd[i + l * N] * Vs[u];
        }
      }
      // item scores: the persons of an ordinary item several at a time (the
      // bits of one at a time), the others one by one
      for (R_xlen_t j = 0; j < J; ++j) {
        const int H = pnc[j];
        const double* arow = arow_all.data() + j * C;
        const R_xlen_t slope_row = off[j] + H - 1 + (flag[j] ? extra : 0);
        const int* yj = py + j * N + n0;
        auto put = [&](R_xlen_t b, int c, const kelvo::NodeSums& sums) {
          kelvo::put_item_scores(ps + (n0 + b) * P, off[j], c, H, slope_row, sums, Lb[b],
                                 flag[j] && r > 0 ? sdb + b * r : nullptr, r, with_slope_shift);
        };
        auto rows_at = [&](int c, const double** rw) {
          const R_xlen_t at = t_off[j] + c * K;
          rw[0] = RP.data() + at;
          rw[1] = RLO.data() + at;
          rw[2] = RUP.data() + at;
          rw[3] = RS.data() + at;
        };
        if (flag[j]) {
          for (R_xlen_t b = 0; b < nb; ++b) {
            const int c = yj[b];
            if (c == NA_INTEGER) continue;
            const double* pp = ppb + b * K;
            kelvo::NodeSums sums;
            if (shifts_on) {
              const R_xlen_t i = n0 + b;
              const double bsh = pis[i + j * N], gsh = pgs[i + j * N];
              sums = kelvo::sums_shifted(pp, th, K, pb[j], bsh, gsh, arow[c - 1], arow[c],
                                         c > 1, c < H, xs);
              if (sums.cancelled)
                sums = kelvo::sums_stable(pp, th, K, pb[j], bsh, gsh, arow[c - 1], arow[c],
                                          c > 1, c < H);
            } else {
              const double* rw[4];
              rows_at(c, rw);
              sums = kelvo::sums_from_rows(pp, th, K, rw[0], rw[1], rw[2], rw[3], xs);
            }
            put(b, c, sums);
          }
          continue;
        }
        R_xlen_t qb[4];
        int qc[4], nq = 0;
        auto settle = [&]() {
          kelvo::NodeSums sq[4];
          int e = 0;
#ifdef KELVO_VEC2
          auto lanes = [&](int wd) {
            const double* pq[4];
            const double* rq[16];
            for (int f = 0; f < wd; ++f) {
              pq[f] = ppb + qb[e + f] * K;
              rows_at(qc[e + f], rq + 4 * f);
            }
#ifdef KELVO_QUAD
            if (wd == 4) {
              kelvo::sums_from_rows4(pq, th, K, rq, sq + e);
              return;
            }
#endif
            kelvo::sums_from_rows2(pq, th, K, rq, sq + e);
          };
          if (nq == 4 && use_quad) {
            lanes(4);
            e = 4;
          }
          for (; e + 2 <= nq; e += 2) lanes(2);
#endif
          for (; e < nq; ++e) {
            const double* rw[4];
            rows_at(qc[e], rw);
            sq[e] = kelvo::sums_from_rows(ppb + qb[e] * K, th, K, rw[0], rw[1], rw[2], rw[3],
                                          xs);
          }
          for (e = 0; e < nq; ++e) put(qb[e], qc[e], sq[e]);
          nq = 0;
        };
        for (R_xlen_t b = 0; b < nb; ++b) {
          const int c = yj[b];
          if (c == NA_INTEGER) continue;
          qb[nq] = b;
          qc[nq] = c;
          if (++nq == width) settle();
        }
        settle();
      }
      // person-specific coefficients
      for (R_xlen_t b = 0; Ps > 0 && b < nb; ++b) {
        const R_xlen_t i = n0 + b;
        const double ci = cw(i);
        const double m_i = pmu[i], s2 = ps2[i];
        const double* wi = w + i * Kp;
        const double* sd_row = sdb + b * r;

        // Person-specific coefficients. Each one's complete-data derivative
        // at the nodes is a multiple vfac of one node vector (column vec_of
        // of the K x NV matrix V): per item with shifts, the derivatives in
        // its two bounds (rlo, rup: the thresholds of its response's
        // category), in its linear predictor (rho = rlo + rup: its intercept
        // shifts, times W_il) and in its slope (theta rho: the slope and its
        // shifts, times W_il); of the latent regression, theta - mu (times
        // x_l / sigma^2) and ((theta - mu)^2 / sigma^2 - 1) / 2 (times z_l).
        // So E[g g'] = vfac vfac' (V' diag(w) V)[vec_of, vec_of], from the
        // NV x NV moments of the node vectors instead of Ps x Ps sums over
        // the nodes. Nodes outside the person's window (weights below
        // info_weight_floor of the largest) are left out, as in the counts
        // of the ordinary items (V is written and read there only).
        const R_xlen_t kl = std::min(K, w_lo[i]), kh = std::min(K, w_hi[i]), nk = kh - kl;
        for (R_xlen_t e = 0; e < Ps; ++e) {
          vec_of[e] = -1;  // no derivative (an item without response)
          vfac[e] = 0.0;
        }
        // c_i E[h] goes straight into the segment's sums, lower triangle
        // (every term below comes with its mirror image)
        auto eh = [Q, Ps, ci](R_xlen_t a, R_xlen_t b, double v) {
          if (a >= b) Q[a + b * Ps] += ci * v;
        };
        // items with shifts
        for (R_xlen_t j = 0; j < J; ++j) {
          if (!flag[j]) continue;
          const int c = py[i + j * N];
          if (c == NA_INTEGER) continue;
          const int H = pnc[j];
          const double bsh = shifts_on ? pis[i + j * N] : 0.0;
          const double gsh = shifts_on ? pgs[i + j * N] : 0.0;
          const double up = pa[j + (c - 1) * J], lo = pa[j + c * J];
          const R_xlen_t s0 = ps_start[j];  // local column of the item's first row
          const R_xlen_t v0 = vec_at[j];
          double* rlo = V + v0 * K;
          double* rup = rlo + K;
          double* vrho = rup + K;
          double* vsl = vrho + K;
          double Sll = 0, Suu = 0, Slu = 0, Sle[2] = {0, 0}, Sue[2] = {0, 0},
                 See[3] = {0, 0, 0};
          for (R_xlen_t k = kl; k < kh; ++k) {
            const double t = th[k];
            const double eta = pb[j] * t + bsh + t * gsh;
            kelvo::category_terms_fast(up + eta, lo + eta, rlo[k], rup[k], ulo[k], uup[k]);
            const double rho = rlo[k] + rup[k];
            vrho[k] = rho;
            vsl[k] = t * rho;
            const double wk = wi[k];
            Sll += wk * (ulo[k] - rlo[k] * rlo[k]);
            Suu += wk * (uup[k] - rup[k] * rup[k]);
            Slu -= wk * rlo[k] * rup[k];
            const double hle = wk * (ulo[k] - rlo[k] * rho);
            const double hue = wk * (uup[k] - rup[k] * rho);
            const double hee = wk * (ulo[k] + uup[k] - rho * rho);
            Sle[0] += hle;
            Sle[1] += hle * t;
            Sue[0] += hue;
            Sue[1] += hue * t;
            See[0] += hee;
            See[1] += hee * t;
            See[2] += hee * t * t;
          }
          // thresholds
          if (c > 1) {
            vec_of[s0 + c - 2] = v0;
            vfac[s0 + c - 2] = 1.0;
          }
          if (c < H) {
            vec_of[s0 + c - 1] = v0 + 1;
            vfac[s0 + c - 1] = 1.0;
          }
          // the eta coefficients: local column, power of theta, factor
          R_xlen_t ne = 0;
          for (R_xlen_t l = 0; l < r; ++l) {
            ecol[ne] = s0 + H - 1 + l;
            epow[ne] = 0;
            efac[ne++] = sd_row[l];
            if (with_slope_shift) {
              ecol[ne] = s0 + H - 1 + r + l;
              epow[ne] = 1;
              efac[ne++] = sd_row[l];
            }
          }
          ecol[ne] = s0 + H - 1 + extra;
          epow[ne] = 1;
          efac[ne++] = 1.0;
          for (R_xlen_t e = 0; e < ne; ++e) {
            vec_of[ecol[e]] = v0 + 2 + epow[e];
            vfac[ecol[e]] = efac[e];
          }
          // E[h] of the item
          const R_xlen_t clo = c > 1 ? s0 + c - 2 : -1, cup = c < H ? s0 + c - 1 : -1;
          if (clo >= 0) eh(clo, clo, Sll);
          if (cup >= 0) eh(cup, cup, Suu);
          if (clo >= 0 && cup >= 0) {
            eh(clo, cup, Slu);
            eh(cup, clo, Slu);
          }
          for (R_xlen_t e = 0; e < ne; ++e) {
            if (clo >= 0) {
              eh(clo, ecol[e], efac[e] * Sle[epow[e]]);
              eh(ecol[e], clo, efac[e] * Sle[epow[e]]);
            }
            if (cup >= 0) {
              eh(cup, ecol[e], efac[e] * Sue[epow[e]]);
              eh(ecol[e], cup, efac[e] * Sue[epow[e]]);
            }
            for (R_xlen_t f = 0; f < ne; ++f)
              eh(ecol[e], ecol[f], efac[e] * efac[f] * See[epow[e] + epow[f]]);
          }
        }
        // latent regression
        if (p + q > 0) {
          double E1 = 0, E2 = 0;  // posterior means of (theta - mu) and (theta - mu)^2
          for (R_xlen_t k = 0; k < K; ++k) {
            const double d = th[k] - m_i;
            E1 += wi[k] * d;
            E2 += wi[k] * d * d;
          }
          double* vd1 = V + nv_lat * K;
          double* vd2 = vd1 + K;
          KELVO_ELEMENTWISE
          for (R_xlen_t k = kl; k < kh; ++k) {
            const double d = th[k] - m_i;
            vd1[k] = d;
            vd2[k] = 0.5 * (d * d / s2 - 1.0);
          }
          for (R_xlen_t l = 0; l < p; ++l) {
            vec_of[ps_lat + l] = nv_lat;
            vfac[ps_lat + l] = md[i + l * N] / s2;
          }
          for (R_xlen_t l = 0; l < q; ++l) {
            vec_of[ps_lat + p + l] = nv_lat + 1;
            vfac[ps_lat + p + l] = vd[i + l * N];
          }
          for (R_xlen_t l = 0; l < p; ++l) {
            const double x = md[i + l * N];
            for (R_xlen_t l2 = 0; l2 < p; ++l2)
              eh(ps_lat + l, ps_lat + l2, -(x * md[i + l2 * N] / s2));
            for (R_xlen_t l2 = 0; l2 < q; ++l2) {
              const double v = x * vd[i + l2 * N] * E1 / s2;
              eh(ps_lat + l, ps_lat + p + l2, -v);
              eh(ps_lat + p + l2, ps_lat + l, -v);
            }
          }
          for (R_xlen_t l = 0; l < q; ++l)
            for (R_xlen_t l2 = 0; l2 < q; ++l2)
              eh(ps_lat + p + l, ps_lat + p + l2,
                 -(vd[i + l * N] * vd[i + l2 * N] * 0.5 * E2 / s2));
        }
        // the moments of the node vectors, V' diag(w) V, over the window
        for (R_xlen_t a = 0; a < NV; ++a) {
          const double* va = V + a * K;
          double* wa = wV + a * K;
          kelvo::mul_each(wi + kl, va + kl, wa + kl, nk);
        }
        for (R_xlen_t a = 0; a < NV; ++a) {
          const double* wa = wV + a * K + kl;
          for (R_xlen_t b2 = a; b2 < NV; ++b2) {
            const double m2 = kelvo::dot4(wa, V + b2 * K + kl, nk);
            VM[b2 + a * NV] = m2;
            VM[a + b2 * NV] = m2;
          }
        }
        // the segment's sums: c_i (E[h] + E[g g'])
        for (R_xlen_t f = 0; f < Ps; ++f) {
          const R_xlen_t vf = vec_of[f];
          if (vf < 0) continue;
          for (R_xlen_t e = f; e < Ps; ++e) {
            const R_xlen_t ve = vec_of[e];
            if (ve < 0) continue;
            const double g2 = vfac[e] * vfac[f] * VM[ve + vf * NV];
            Q[e + f * Ps] += ci * g2;
          }
        }
        // cross tables with the ordinary items: c_i w G over the window
        for (R_xlen_t o = 0; o < JO; ++o) {
          const R_xlen_t j = ordinary[o];
          const int c = py[i + j * N];
          if (c == NA_INTEGER) continue;
          double* xt = Xs + x_off[j] + (c - 1) * KP;
          for (R_xlen_t e = 0; e < Ps; ++e) {
            if (vec_of[e] < 0) continue;
            const double f = ci * vfac[e];
            const double* wv = wV + vec_of[e] * K;
            double* xe = xt + e * K;
            kelvo::add_scaled(f, wv + kl, xe + kl, nk);
          }
        }
      }
    }
    part_ll[s] = ll;
  };

  // The segments in waves, with a check for an interrupt between waves on
  // this thread (no R call is made while the threads run).
  const int nt_seg = (int)std::min<R_xlen_t>(nt, S);
  const R_xlen_t wave = std::max<R_xlen_t>(1, 8 * (R_xlen_t)nt_seg);
  for (R_xlen_t s0 = 0; s0 < S; s0 += wave) {
    const R_xlen_t s1 = std::min(S, s0 + wave);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt_seg) schedule(dynamic, 1)
    for (R_xlen_t s = s0; s < s1; ++s) run_segment(s, omp_get_thread_num());
#else
    for (R_xlen_t s = s0; s < s1; ++s) run_segment(s, 0);
#endif
    Rcpp::checkUserInterrupt();
  }

  // The segments' sums, added in segment order.
  double loglik = 0.0;
  for (R_xlen_t s = 0; s < S; ++s) loglik = loglik + part_ll[s];
  if (Ps > 0) {
    std::vector<double> Qt(PS2, 0.0), Xt(XN, 0.0);
    for (R_xlen_t s = 0; s < S; ++s) {
      const double* Q = part_q.data() + s * PS2;
      for (R_xlen_t e = 0; e < PS2; ++e) Qt[e] = Qt[e] + Q[e];
      const double* Xs = part_x.data() + s * XN;
      for (R_xlen_t e = 0; e < XN; ++e) Xt[e] = Xt[e] + Xs[e];
    }
    for (R_xlen_t e = 0; e < Ps; ++e)
      for (R_xlen_t f = 0; f < Ps; ++f)  // Qt holds the lower triangle
        neg(ps_rows[e], ps_rows[f]) -= e >= f ? Qt[e + f * Ps] : Qt[f + e * Ps];
    // contraction of the cross tables
    for (R_xlen_t o = 0; o < JO; ++o) {
      const R_xlen_t j = ordinary[o];
      const int H = pnc[j];
      for (int c = 1; c <= H; ++c) {
        const R_xlen_t at = tab_off[j] + (c - 1) * K;
        const double* xt = Xt.data() + x_off[j] + (c - 1) * KP;
        const R_xlen_t ra[3] = {c > 1 ? off[j] + c - 2 : -1, c < H ? off[j] + c - 1 : -1,
                                off[j] + H - 1};
        for (R_xlen_t e = 0; e < Ps; ++e) {
          const double* xc = xt + e * K;
          double sm[3] = {0, 0, 0};
          for (R_xlen_t k = 0; k < K; ++k) {
            sm[0] += Tlo[at + k] * xc[k];
            sm[1] += Tup[at + k] * xc[k];
            sm[2] += Tsl[at + k] * xc[k];
          }
          for (int u = 0; u < 3; ++u) {
            if (ra[u] < 0) continue;
            neg(ra[u], ps_rows[e]) -= sm[u];
            neg(ps_rows[e], ra[u]) -= sm[u];
          }
        }
      }
    }
  }
  std::vector<double>().swap(part_q);
  std::vector<double>().swap(part_x);

  // Ordinary items, one per thread at a time: the expected category counts
  // per node, sum_i c_i w_ik over the persons with response c, and from them
  // E[P'' / P] of the item.
  std::vector<double> cnt(TN, 0.0);
  auto item_counts = [&](R_xlen_t o) {
    const R_xlen_t j = ordinary[o];
    const int* yj = py + j * N;
    const int H = pnc[j];
    for (R_xlen_t i = 0; i < N; ++i) {
      const int c = yj[i];
      if (c == NA_INTEGER) continue;
      const double* wi = w + i * Kp;
      double* n = cnt.data() + tab_off[j] + (c - 1) * K;
      const double ci = cw(i);
      const R_xlen_t k1 = std::min(K, w_hi[i]);
      for (R_xlen_t k = w_lo[i]; k < k1; ++k) n[k] += ci * wi[k];
    }
    const R_xlen_t sl = off[j] + H - 1;
    for (int c = 1; c <= H; ++c) {
      const R_xlen_t at = tab_off[j] + (c - 1) * K;
      double a_lo = 0, a_up = 0, a_los = 0, a_ups = 0, a_ss = 0;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double n = cnt[at + k];
        a_lo += n * Ulo[at + k];
        a_up += n * Uup[at + k];
        a_los += n * Ulo[at + k] * th[k];
        a_ups += n * Uup[at + k] * th[k];
        a_ss += n * (Ulo[at + k] + Uup[at + k]) * th[k] * th[k];
      }
      if (c > 1) {
        const R_xlen_t e = off[j] + c - 2;
        neg(e, e) -= a_lo;
        neg(e, sl) -= a_los;
        neg(sl, e) -= a_los;
      }
      if (c < H) {
        const R_xlen_t e = off[j] + c - 1;
        neg(e, e) -= a_up;
        neg(e, sl) -= a_ups;
        neg(sl, e) -= a_ups;
      }
      neg(sl, sl) -= a_ss;
    }
  };
  const int nt_items = kelvo::part_threads(nt, (double)N * K * JO, JO);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt_items) schedule(dynamic, 1)
#endif
  for (R_xlen_t o = 0; o < JO; ++o) item_counts(o);
  Rcpp::checkUserInterrupt();

  // Pairs of ordinary items: the counts of (item a, category c; item b,
  // category c') by node for a < b, in passes over groups of first items;
  // within a group, one first item per thread at a time (its tables and its
  // blocks of the information are its own).
  {
    R_xlen_t a0 = 0;
    std::vector<double> tab;
    std::vector<double> cwi_all(pcw != nullptr ? nt * Kp : 0);
    std::vector<double*> slots_all(nt * std::max<R_xlen_t>(JO, 1));
    while (a0 < JO) {
      R_xlen_t a1 = a0, size = 0;
      while (a1 < JO) {
        R_xlen_t add = 0;
        for (R_xlen_t b = a1 + 1; b < JO; ++b)
          add += (R_xlen_t)pnc[ordinary[a1]] * pnc[ordinary[b]] * Kp;
        if (a1 > a0 && size + add > kelvo::pair_budget) break;
        size += add;
        ++a1;
      }
      tab.assign(size, 0.0);
      std::vector<R_xlen_t> base((a1 - a0) * JO, 0);
      {
        R_xlen_t at = 0;
        for (R_xlen_t a = a0; a < a1; ++a)
          for (R_xlen_t b = a + 1; b < JO; ++b) {
            base[(a - a0) * JO + b] = at;
            at += (R_xlen_t)pnc[ordinary[a]] * pnc[ordinary[b]] * Kp;
          }
      }
      auto first_item = [&](R_xlen_t a, int tid) {
        double** slots = slots_all.data() + tid * JO;
        double* cwi = pcw != nullptr ? cwi_all.data() + tid * Kp : nullptr;
        const R_xlen_t ja = ordinary[a];
        const int* ya = py + ja * N;
        for (R_xlen_t i = 0; i < N; ++i) {
          const int ca = ya[i];
          if (ca == NA_INTEGER) continue;
          const double* wi = w + i * Kp;
          const R_xlen_t k0 = w_lo[i], nk = w_hi[i] - k0;
          int ns = 0;
          for (R_xlen_t b = a + 1; b < JO; ++b) {
            const R_xlen_t jb = ordinary[b];
            const int cb = py[i + jb * N];
            if (cb == NA_INTEGER) continue;
            slots[ns++] = tab.data() + base[(a - a0) * JO + b] +
                          ((R_xlen_t)(ca - 1) * pnc[jb] + (cb - 1)) * Kp + k0;
          }
          if (cwi != nullptr) {
            for (R_xlen_t k = 0; k < nk; ++k) cwi[k] = pcw[i] * wi[k0 + k];
            kern.add_rows(cwi, slots, ns, nk);
          } else {
            kern.add_rows(wi + k0, slots, ns, nk);
          }
        }
        // contraction: sum over nodes and categories of count * F_a F_b'
        const int Ha = pnc[ja];
        for (R_xlen_t b = a + 1; b < JO; ++b) {
          const R_xlen_t jb = ordinary[b];
          const int Hb = pnc[jb];
          double blk[9];
          for (int ca = 1; ca <= Ha; ++ca) {
            const R_xlen_t at_a = tab_off[ja] + (ca - 1) * K;
            for (int cb = 1; cb <= Hb; ++cb) {
              const double* t = tab.data() + base[(a - a0) * JO + b] +
                                ((R_xlen_t)(ca - 1) * Hb + (cb - 1)) * Kp;
              const R_xlen_t at_b = tab_off[jb] + (cb - 1) * K;
              // the nine sums in scalars (each over the nodes in order)
              double b00 = 0.0, b01 = 0.0, b02 = 0.0, b10 = 0.0, b11 = 0.0, b12 = 0.0,
                     b20 = 0.0, b21 = 0.0, b22 = 0.0;
              const double *lo_a = Tlo.data() + at_a, *up_a = Tup.data() + at_a,
                           *sl_a = Tsl.data() + at_a;
              const double *lo_b = Tlo.data() + at_b, *up_b = Tup.data() + at_b,
                           *sl_b = Tsl.data() + at_b;
              for (R_xlen_t k = 0; k < K; ++k) {
                const double n = t[k];
                if (n == 0.0) continue;
                const double fa0 = lo_a[k], fa1 = up_a[k], fa2 = sl_a[k];
                const double fb0 = n * lo_b[k], fb1 = n * up_b[k], fb2 = n * sl_b[k];
                b00 += fa0 * fb0;
                b01 += fa0 * fb1;
                b02 += fa0 * fb2;
                b10 += fa1 * fb0;
                b11 += fa1 * fb1;
                b12 += fa1 * fb2;
                b20 += fa2 * fb0;
                b21 += fa2 * fb1;
                b22 += fa2 * fb2;
              }
              blk[0] = b00;
              blk[1] = b01;
              blk[2] = b02;
              blk[3] = b10;
              blk[4] = b11;
              blk[5] = b12;
              blk[6] = b20;
              blk[7] = b21;
              blk[8] = b22;
              const R_xlen_t ra[3] = {ca > 1 ? off[ja] + ca - 2 : -1,
                                      ca < Ha ? off[ja] + ca - 1 : -1, off[ja] + Ha - 1};
              const R_xlen_t rb[3] = {cb > 1 ? off[jb] + cb - 2 : -1,
                                      cb < Hb ? off[jb] + cb - 1 : -1, off[jb] + Hb - 1};
              for (int u = 0; u < 3; ++u) {
                if (ra[u] < 0) continue;
                for (int v = 0; v < 3; ++v) {
                  if (rb[v] < 0) continue;
                  neg(ra[u], rb[v]) -= blk[u * 3 + v];
                  neg(rb[v], ra[u]) -= blk[u * 3 + v];
                }
              }
            }
          }
        }
      };
      const int nt_pairs = kelvo::part_threads(
          nt, (double)N * K * 0.5 * (double)(JO - a0 + JO - a1 - 1) * (a1 - a0), a1 - a0);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt_pairs) schedule(dynamic, 1)
      for (R_xlen_t a = a0; a < a1; ++a) first_item(a, omp_get_thread_num());
#else
      for (R_xlen_t a = a0; a < a1; ++a) first_item(a, 0);
#endif
      Rcpp::checkUserInterrupt();
      a0 = a1;
    }
  }
  w_store.reset();

  // information = -(E[h] + E[g g']) + sum_i c_i S_i S_i'
  // (upper triangle, four persons at a time, then mirrored). The columns are
  // shared among the threads in ranges of about equal work; each column is
  // summed over all persons in order, whatever the ranges.
  const R_xlen_t Pp = (P + 3) / 4 * 4;
  std::vector<double> M(Pp * Pp, 0.0);
  const int nt_cols = kelvo::part_threads(nt, 0.5 * (double)N * P * P, P / 8);
  std::vector<R_xlen_t> col_at(nt_cols + 1, P);
  col_at[0] = 0;
  for (int t = 1; t < nt_cols; ++t)  // column a costs about a + 1
    col_at[t] = std::min<R_xlen_t>(P, (R_xlen_t)std::ceil(P * std::sqrt((double)t / nt_cols)));
  std::vector<double> s4_all(nt_cols * 4 * Pp, 0.0);
  auto outer_columns = [&](int t) {
    double* s4 = s4_all.data() + t * 4 * Pp;
    const R_xlen_t c0 = col_at[t], c1 = col_at[t + 1];
    if (c0 >= c1) return;
    for (R_xlen_t i0 = 0; i0 < N; i0 += 4) {
      const R_xlen_t n4 = std::min<R_xlen_t>(4, N - i0);
      for (R_xlen_t e = 0; e < 4; ++e)
        for (R_xlen_t a = 0; a < c1; ++a) s4[e * Pp + a] = e < n4 ? ps[(i0 + e) * P + a] : 0.0;
      double c4[4];
      for (R_xlen_t e = 0; e < 4; ++e) c4[e] = e < n4 ? cw(i0 + e) : 0.0;
      kern.syrk4(M.data(), Pp, c0, c1, s4, s4 + Pp, s4 + 2 * Pp, s4 + 3 * Pp, c4[0], c4[1],
                 c4[2], c4[3]);
    }
  };
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt_cols) schedule(static, 1)
#endif
  for (int t = 0; t < nt_cols; ++t) outer_columns(t);

  Rcpp::NumericMatrix out = kelvo::new_matrix(P, P);
  double* po = out.begin();
  for (R_xlen_t a = 0; a < P; ++a)
    for (R_xlen_t b = 0; b < P; ++b)
      po[b + a * P] = neg(b, a) + (b <= a ? M[b + a * Pp] : M[a + b * Pp]);
  return Rcpp::List::create(Rcpp::Named("information") = out,
                            Rcpp::Named("scores") = scores,
                            Rcpp::Named("loglik") = loglik,
                            Rcpp::Named("mean") = post_mean, Rcpp::Named("var") = post_var);
}
