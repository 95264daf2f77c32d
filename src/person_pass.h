// person_pass.h: one pass over the persons, and the accumulators that ride
// on it.
//
// Every sum the fit and its methods take over the persons on the
// quadrature grid (the E-step's counts and moments, the information, the
// scores, the quadrature check, the fitted item scores) needs, per person,
// the same three things: the node log-likelihood of the responses, the
// posterior over the nodes, and a weight. The driver (run_pass()) forms
// them, and an accumulator adds only its own mathematics to them:
//
//   - Persons: the responses, the category counts, the designs of the
//     latent mean (X), log-variance (Z) and item shifts (W), which items
//     shift on W, and one weight per person (none: every weight 1).
//   - Point: the item bounds and slopes, the shift coefficients, each
//     person's prior mean and variance of theta, and the grid.
//   - The driver cuts the persons into segments fixed by N and the size of
//     the accumulators' partial sums, never by the thread count; each
//     segment runs in person order on one thread into its own partial
//     sums, which are added in segment order. Per block of persons it adds
//     the node log-likelihood (NodeLoglik) and forms the posterior, four
//     persons side by side, then hands the block to each accumulator.
//     A pass whose accumulators say windowed() (the penalised path's
//     gradient) takes one person at a time instead, with the node
//     log-likelihood of WindowLoglik and the posterior on its window.
//
// The posterior of person i at node k is
//   w_ik = exp(t_ik - m_i) / L_i,  t_ik = log v_k + (l_ik + log phi(theta_k;
//   mu_i, sigma_i)),
// with v_k the node weight, l_ik the node log-likelihood, m_i the largest
// t_ik (NaN skipped) and L_i the sum of the exponentials, taken at once by
// the array exponential (vexp.h); the person's marginal log-likelihood is
// log(L_i) + m_i. The log prior density has the operations of R's
// dnorm(log = TRUE), so the terms are those of the E-step kernel (estep_cpp)
// and no term can underflow before its exponential: the log scale is the
// only form. Weights below posterior_floor times a person's largest may be
// left out of sums over the nodes (the one cut-off of the package: the
// windowed node log-likelihood, the information's sums).
//
// Threads run on raw pointers only: a pass of up to about a second runs in
// one parallel region, a longer one in waves of segments with a check for
// interrupts between them, and everything that talks to R happens before
// or after the parallel regions.

#ifndef KELVO_PERSON_PASS_H
#define KELVO_PERSON_PASS_H

#include "ordinal.h"
#include "vexp.h"

#include <Rmath.h>

#include <cmath>
#include <vector>

namespace kelvo {

// Posterior weights below posterior_floor = e^posterior_log_floor (9.4e-14)
// times a person's largest weight are negligible in any sum over the
// nodes: the nodes left out move a person's log-likelihood and its sums by
// about 1e-13 relative, below the 1e-11 to which the penalised path's line
// search compares log-likelihoods, and far below what an information or a
// score is needed to.
const double posterior_log_floor = -30.0;
const double posterior_floor = 9.357622968840175e-14;

// The nodes [lo, hi) of a person's posterior w (K weights) outside of which
// every weight lies below posterior_floor times the largest; all nodes
// when no weight is positive (or some is NaN).
inline void posterior_window(const double* w, R_xlen_t K, R_xlen_t& lo, R_xlen_t& hi) {
  const double top = max_skip_nan(w, K);
  lo = 0;
  hi = K;
  if (!(top > 0.0)) return;
  const double floor = top * posterior_floor;
  while (lo < K && !(w[lo] >= floor)) ++lo;
  while (hi > lo && !(w[hi - 1] >= floor)) --hi;
}

// Persons per segment of a pass at least, unless its accumulators ask for
// fewer (Accumulator::min_segment()).
const R_xlen_t pass_min_segment = 256;

// Threads for a parallel region of `tasks` independent parts and `work`
// units (about one node evaluation each): at most `threads` and `tasks`,
// and few enough that each thread has at least min_thread_work, since
// waking threads and waiting for them costs more than a smaller share
// saves. Every parallel region of the passes takes its count from here.
const double min_thread_work = 262144.0;
inline int region_threads(int threads, R_xlen_t tasks, double work) {
  return pass_threads(threads, tasks, work, min_thread_work);
}

// The persons of a pass (raw views; see PassData for their owners).
struct Persons {
  R_xlen_t N, J, p, q, r;
  const int* y;          // N x J, categories 1..n_cat[j] or NA
  const int* n_cat;      // J
  // the designs' element (i, a) at X[i + a * ldx] and Z[i + a * ldz]: the
  // persons' rows of matrices that may hold more persons (a chunk reads
  // its rows of the model's designs in place)
  const double* X;       // N x p, design of the latent mean
  const double* Z;       // N x q, design of the latent log-variance
  R_xlen_t ldx, ldz;
  const double* W;       // N x r, design of the item shifts
  const int* dif;        // J flags: the item's intercept (and slope) shift on W
  bool dif_slope;        // the shifting items' slopes shift too
  const int* fixed;      // J flags: the item enters by its node table alone
  const double* weight;  // N weights, or null: every weight 1
  double weight_of(R_xlen_t i) const { return weight != nullptr ? weight[i] : 1.0; }
};

// The point at which a pass is taken.
struct Point {
  R_xlen_t K, C;
  const double* alpha;         // J x C bounds: +Inf, thresholds, -Inf
  const double* beta;          // J slopes
  const double* delta;         // J x r intercept shifts on W
  const double* kappa;         // J x r slope shifts on W
  const double* mu;            // N prior means of theta
  const double* sigma2;        // N prior variances of theta
  const double* nodes;         // K
  const double* node_weights;  // K
  // J: a fixed item's K x n_cat[j] table of log P(y = c | theta_k), null
  // for the others
  const double* const* fixed_table;
};

// The R objects behind a pass's Persons and Point, read from the lists
//   persons: y, n_cat, X, Z, W, dif (J flags), dif_slope, weights (N or
//            length 0), optionally fixed (indices of the fixed items) and
//            rows (the 0-based row of X and Z at which the N persons'
//            rows begin; without it X and Z have N rows);
//   point:   alpha, beta, delta, kappa, mu, sigma2, nodes, node_weights and,
//            in place of the shifts W delta_j and W kappa_j, optionally
//            intercept_shift and slope_shift (N x J); with fixed items,
//            fixed_tables: one K x n_cat[j] matrix of log P(y = c |
//            theta_k) per fixed item, in the order of `fixed`;
// with the checks every pass needs (errors prefixed with `routine`). The
// node log-likelihood evaluates an item person by person where its shifts
// are not all zero (`shifted`), from node tables otherwise.
//
// A fixed item has no parameters: its likelihood enters the posterior
// from its table (NodeLoglik), as any item's, and the accumulators give
// it no sums of its own (no counts, no rows of the information or the
// scores, nothing in the path's gradient); its rows of alpha and beta are
// not read. It may not shift.
class PassData {
 public:
  PassData(const char* routine, const Rcpp::List& persons, const Rcpp::List& point,
           int threads);
  Persons persons;
  Point point;
  // The person-specific shifts of the node log-likelihood (N x J, or no
  // rows when no item is shifted) and the items they apply to.
  Rcpp::NumericMatrix intercept_shift, slope_shift;
  Rcpp::IntegerVector shifted;
  int max_cat;  // the largest category count
  int threads;  // threads of the pass and of the accumulators' own regions
  Rcpp::IntegerMatrix y;
  Rcpp::NumericMatrix alpha;
  Rcpp::NumericVector beta, nodes;

 private:
  Rcpp::IntegerVector n_cat_, dif_, fixed_;
  Rcpp::List fixed_tables_;
  std::vector<const double*> fixed_table_;
  Rcpp::NumericMatrix X_, Z_, W_, delta_, kappa_;
  Rcpp::NumericVector weights_, mu_, sigma2_, node_weights_;
};

// The log prior density of theta at the nodes and the log node weights lw,
// added into person i's node log-likelihood x (K of them): x[k] = lw[k] +
// (x[k] + log phi(theta_k; mu_i, sigma_i)), with the operations of R's
// dnorm(log = TRUE).
inline void add_log_prior(double* x, const Point& pt, const double* lw, R_xlen_t i) {
  const R_xlen_t K = pt.K;
  const double* th = pt.nodes;
  const double m_i = pt.mu[i];
  const double sd = std::sqrt(pt.sigma2[i]);
  if (sd > 0.0 && sd < R_PosInf) {  // false for NaN
    // dnorm_log_mean0()'s arithmetic without its tests: an infinite or
    // overflowing square gives -Inf as they do, a NaN NaN
    const double lsd = std::log(sd);
    KELVO_ELEMENTWISE
    for (R_xlen_t k = 0; k < K; ++k) {
      const double z = (th[k] - m_i) / sd;
      x[k] = lw[k] + (x[k] + -(M_LN_SQRT_2PI + 0.5 * z * z + lsd));
    }
  } else {
    for (R_xlen_t k = 0; k < K; ++k) x[k] = lw[k] + (x[k] + ::Rf_dnorm4(th[k] - m_i, 0.0, sd, 1));
  }
}

// The posterior of n <= 4 persons from their node terms (add_log_prior()'s)
// on the nodes [lo, hi) of the rows t[u]: turned into their weights in
// place, or with `normalise` false into the terms exp(t_ik - m_i) (m_i the
// largest term, NaN skipped, taken out before the array exponential),
// with the sums of those terms L[u] and the marginal log-likelihoods
// log(L[u]) + m_i in ll[u]; the persons' sums over the nodes side by side.
inline void posterior_group(double* const* t, int n, R_xlen_t lo, R_xlen_t hi, bool normalise,
                            double* L, double* ll) {
  const R_xlen_t nk = hi - lo;
  double mx[4], sum[4];
  double* x4[4];
  for (int u = 0; u < n; ++u) {
    double* x = t[u] + lo;
    const double m = max_skip_nan(x, nk);
    KELVO_ELEMENTWISE
    for (R_xlen_t k = 0; k < nk; ++k) x[k] = x[k] - m;
    vexp(x, x, nk);
    mx[u] = m;
    x4[u] = x;
  }
  sums_side_by_side(x4, n, nk, sum);
  for (int u = 0; u < n; ++u) {
    double* x = x4[u];
    const double s = sum[u];
    if (normalise) {
      KELVO_ELEMENTWISE
      for (R_xlen_t k = 0; k < nk; ++k) x[k] = x[k] / s;
    }
    L[u] = s;
    ll[u] = std::log(s) + mx[u];
  }
}

// What a category of an item contributes to category_log_terms_one():
// which of its bounds are finite and, with both, C = e^(upper - lower),
// 1 / (C - 1) and log(C - 1) (C - 1 from expm1: no cancellation for a
// narrow category).
struct CategoryConst {
  int kind;  // 0: both bounds finite; 1: upper infinite (first category);
             // 2: lower infinite (last category); 3: neither (one category)
  double C, inv_cm1, C_inv_cm1, log_cm1;
};

// A shifted item's terms at several nodes at once (window_loglik.cpp).
typedef R_xlen_t (*ShiftedLanes)(R_xlen_t, R_xlen_t, const double*, double, double, double,
                                 double, const CategoryConst&, double*, double*, double*,
                                 double*);

// The node log-likelihood of a pass whose items shift person by person,
// on the window of the posterior (window_loglik.cpp), in place of
// NodeLoglik and the whole grid for accumulators that say windowed(): for
// each person the node terms of add_log_prior() and the items', final on
// the nodes [lo, hi) outside of which every term lies more than
// -log(posterior_floor) below the largest (judged before the logarithms of
// the shifted items are taken), the log probabilities in a form without
// cancellation (the path's line search compares log-likelihoods to
// 1e-11), and per item the derivatives of its response's log probability
// in the category's upper and lower bound at the nodes.
class WindowLoglik {
 public:
  explicit WindowLoglik(const PassData& data);
  // doubles of scratch per thread
  R_xlen_t scratch_size() const { return pt_.K * (1 + 2 * n_shifted_); }
  // Person i's terms into t (K doubles; lw the log node weights), their
  // window [lo, hi), and per item j the derivative terms in the two bounds
  // at the nodes (dlo[j], dup[j], valid on the window; null for a missing
  // response and a fixed item), in `scratch` or the tables.
  void person(R_xlen_t i, const double* lw, double* t, double* scratch, const double** dlo,
              const double** dup, R_xlen_t& lo, R_xlen_t& hi) const;

 private:
  void exponentials(R_xlen_t klo, R_xlen_t khi, double b_i, double ish, double bound,
                    const double* ex, double beta, double* e) const;
  const Persons& ps_;
  const Point& pt_;
  const double *is_, *gs_;  // the persons' shifts (N x J)
  const int* shifted_;
  ShiftedLanes lanes_;
  int hmax_;
  R_xlen_t stride_, n_shifted_;
  std::vector<CategoryConst> cat_const_;
  std::vector<double> tab_lp_, tab_lo_, tab_up_, exp_tab_, gaps_;
  std::vector<int> shift_pos_, gap_class_;
  std::vector<R_xlen_t> class_end_;
};

// One block of persons as the driver hands it to the accumulators.
struct Block {
  R_xlen_t n0, nb;    // persons n0 .. n0 + nb - 1
  R_xlen_t Kp;        // stride of a person's row (K nodes, padded)
  // nb rows of Kp: the posterior weights (K of them), or with `normalised`
  // false their terms exp(t_ik - m_i), which sum to L_i
  const double* w;
  bool normalised;
  const double* L;    // nb sums of the terms, L_i
  const double* ll;   // nb marginal log-likelihoods, log(L_i) + m_i
  // With keeps(): the logistic values of the shifted items (see
  // NodeLoglik::accumulate(); null when the node tables came in several
  // groups and the node log-likelihood was formed beforehand).
  const double* keep;
  // With windowed() (one person per block): the weights are the
  // posterior's on the window [*lo, *hi) only, and per item the derivative
  // terms of WindowLoglik::person().
  const R_xlen_t *lo, *hi;
  const double *const *dlo, *const *dup;
};

// What a pass adds to the driver. partial_size() doubles of partial sums
// per segment (zero on entry, added in segment order into `total` for
// finish()), thread_scratch() doubles of scratch per thread, and the work
// per person beyond the node log-likelihood (in node evaluations) for the
// thread count. block() runs on any thread: raw pointers only.
class Accumulator {
 public:
  virtual ~Accumulator() {}
  virtual R_xlen_t partial_size() const { return 0; }
  virtual R_xlen_t thread_scratch(R_xlen_t block_persons) const {
    (void)block_persons;
    return 0;
  }
  virtual double work_per_person() const { return 0.0; }
  virtual bool keeps() const { return false; }
  // Whether it needs the posterior weights themselves; without, the driver
  // leaves the terms undivided when no accumulator of the pass needs them.
  virtual bool normalised() const { return true; }
  // Whether it takes the posterior on its window with the items'
  // derivative terms (WindowLoglik); a pass is windowed for all of its
  // accumulators or none.
  virtual bool windowed() const { return false; }
  // The fewest persons per segment it wants (the pass takes the smallest
  // of its accumulators'): more, shorter segments share the persons
  // better among many threads where the partial sums are small.
  virtual R_xlen_t min_segment() const { return pass_min_segment; }
  virtual void block(const Block& b, double* partial, double* scratch) const = 0;
  // On the main thread, after the pass: the partial sums added over the
  // segments; then the accumulator's results as an R list.
  virtual void finish(const double* total) { (void)total; }
  virtual Rcpp::List result() = 0;
};

// The accumulators, each made from its entry of the `wants` list of
// person_pass_cpp() (see the files named):
//   estep        E-step sums (pass_estep.cpp)
//   quadrature   log marginals on the grid and sub-grids (pass_quadrature.cpp)
//   information  information and per-person scores (information.cpp)
//   item_moments posterior moments of the item scores (pass_item_moments.cpp)
//   path         the penalised path's log-likelihood and gradient (dif_path.cpp)
Accumulator* estep_accumulator(const PassData& data, const Rcpp::List& want);
Accumulator* quadrature_accumulator(const PassData& data, const Rcpp::List& want);
Accumulator* information_accumulator(const PassData& data, const Rcpp::List& want);
Accumulator* item_moments_accumulator(const PassData& data, const Rcpp::List& want);
Accumulator* path_accumulator(const PassData& data, const Rcpp::List& want);

// The pass: the persons of `data` in segments, the node log-likelihood and
// posterior per block, every accumulator per block; then each
// accumulator's finish(). Errors (as R errors) for item parameters that do
// not match the responses.
void run_pass(const char* routine, const PassData& data,
              const std::vector<Accumulator*>& accs, int threads);

}  // namespace kelvo

#endif
