// ordinal.h: what every kernel shares.
//
// The logistic function and the ordinal category probability of the graded
// model, P(y = c | eta) = L(alpha[c - 1] + eta) - L(alpha[c] + eta), and the
// checked access to the elements of R objects: an index outside an array is
// never read or written. It is reported as an R warning and the element is
// skipped. The warnings are collected while the kernel runs and raised when
// it has finished its work, under R's unwind protection, so that a warning
// turned into an error (options(warn = 2)) unwinds the C++ frames cleanly.

#ifndef KELVO_ORDINAL_H
#define KELVO_ORDINAL_H

#include <RcppArmadillo.h>
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Before an element-by-element loop (no sums across elements): the
// compiler vectorises it. Each element gets the same operations, so the
// results are those of the plain loop.
#ifdef _OPENMP
#define KELVO_ELEMENTWISE _Pragma("omp simd")
#else
#define KELVO_ELEMENTWISE
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvo {

// Logistic function. The infinite bounds of a category are decided by
// comparison, so they give exact 1 and 0 and evaluate no exponential.
inline double logistic(double t) {
  if (t == R_PosInf) return 1.0;
  if (t == R_NegInf) return 0.0;
  return 1.0 / (std::exp(-t) + 1.0);
}

// Log density of the normal distribution with mean 0 and standard deviation
// sigma at x, with the operations of R's dnorm4(x, 0, sigma, give_log = 1)
// for a sigma that is finite and positive; `log_sigma` is log(sigma). R
// forms (x - 0) / sigma, and x - 0 is x for every x, the zeros' signs
// included. Any other sigma goes to R's function itself.
inline double dnorm_log_mean0(double x, double sigma, double log_sigma) {
  if (std::isnan(x)) return x + 0.0 + sigma;
  x = x / sigma;
  if (!std::isfinite(x)) return R_NegInf;
  x = std::fabs(x);
  if (x >= 2 * std::sqrt(DBL_MAX)) return R_NegInf;
  return -(M_LN_SQRT_2PI + 0.5 * x * x + log_sigma);
}

// Mean and variance of a posterior w over the K nodes th, in node order.
inline void posterior_mean_var(const double* w, const double* th, R_xlen_t K, double& mean,
                               double& var) {
  double m = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) m += w[k] * th[k];
  double v = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double d = th[k] - m;
    v += w[k] * d * d;
  }
  mean = m;
  var = v;
}

// The sums over the K nodes of n <= 4 persons' rows x[0..n), and their
// posterior means and variances (w[u] a posterior): each person's sums in
// node order with the operations of the one-person loops above (the same
// bits). With four persons the four chains of dependent additions run
// interleaved, so that the processor works on them at once instead of
// waiting on each addition in turn.
inline void sums_side_by_side(const double* const* x, int n, R_xlen_t K, double* sum) {
  if (n != 4) {
    for (int u = 0; u < n; ++u) {
      double a = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) a = a + x[u][k];
      sum[u] = a;
    }
    return;
  }
  const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    a0 = a0 + x0[k];
    a1 = a1 + x1[k];
    a2 = a2 + x2[k];
    a3 = a3 + x3[k];
  }
  sum[0] = a0;
  sum[1] = a1;
  sum[2] = a2;
  sum[3] = a3;
}
inline void posterior_mean_var_side_by_side(const double* const* w, int n, const double* th,
                                            R_xlen_t K, double* mean, double* var) {
  if (n != 4) {
    for (int u = 0; u < n; ++u) posterior_mean_var(w[u], th, K, mean[u], var[u]);
    return;
  }
  const double *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
  double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double t = th[k];
    m0 += w0[k] * t;
    m1 += w1[k] * t;
    m2 += w2[k] * t;
    m3 += w3[k] * t;
  }
  double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double t = th[k];
    const double d0 = t - m0, d1 = t - m1, d2 = t - m2, d3 = t - m3;
    v0 += w0[k] * d0 * d0;
    v1 += w1[k] * d1 * d1;
    v2 += w2[k] * d2 * d2;
    v3 += w3[k] * d3 * d3;
  }
  mean[0] = m0;
  mean[1] = m1;
  mean[2] = m2;
  mean[3] = m3;
  var[0] = v0;
  var[1] = v1;
  var[2] = v2;
  var[3] = v3;
}

// Density of the logistic distribution, L'(t) = L(t) (1 - L(t)); zero for a
// non-finite argument (the infinite bounds and NaN alike).
inline double logistic_density(double t) {
  if (!R_FINITE(t)) return 0.0;
  const double p = 1.0 / (1.0 + std::exp(-t));
  return p * (1.0 - p);
}

// Probability of the category bounded by the thresholds `upper` (column
// c - 1 of alpha) and `lower` (column c) at linear predictor `eta`.
// Thresholds out of order give a negative value, NaN thresholds NaN.
inline double cat_prob(double upper, double lower, double eta) {
  const double a = upper + eta;
  const double b = lower + eta;
  double p = logistic(a);
  if (b == R_PosInf) {
    p = p - 1.0;
  } else if (b != R_NegInf) {
    p = p - 1.0 / (std::exp(-b) + 1.0);
  }
  return p;
}

// log P(y = c | eta): -Inf for a probability of 0, NaN for a negative one.
inline double log_cat_prob(double upper, double lower, double eta) {
  return std::log(cat_prob(upper, lower, eta));
}

// The guarded form: a missing (NA or NaN) threshold gives NA_real_ without
// evaluating the probability. Disordered thresholds still give NaN.
inline double log_cat_prob_guarded(double upper, double lower, double eta) {
  if (R_isnancpp(upper) || R_isnancpp(lower)) return NA_REAL;
  return log_cat_prob(upper, lower, eta);
}

// log L(x), without overflow or cancellation.
inline double log_logistic(double x) {
  return x >= 0 ? -std::log1p(std::exp(-x)) : x - std::log1p(std::exp(x));
}

// Derivative terms of the category probability P = L(a) - L(b), a = upper
// bound + eta (column c - 1 of alpha), b = lower bound + eta (column c):
// rlo = L'(a) / P, rup = -L'(b) / P (the derivatives of log P in the two
// bounds), ulo = L''(a) / P, uup = -L''(b) / P (their second derivatives
// of P over P). Formed through L(a) L(-b) (1 - exp(b - a)) = P on the log
// scale, so no difference of two logistic values is taken: finite wherever
// a > b, even where both round to 1 or to 0. An infinite bound gives its
// terms 0 exactly.
inline void category_terms(double a, double b, double& rlo, double& rup,
                           double& ulo, double& uup) {
  const bool lo = a != R_PosInf, up = b != R_NegInf;
  rlo = rup = ulo = uup = 0.0;
  if (lo && up) {
    const double le = std::log(-std::expm1(b - a));
    rlo = std::exp(log_logistic(-a) - log_logistic(-b) - le);
    rup = -std::exp(log_logistic(b) - log_logistic(a) - le);
  } else if (lo) {
    rlo = std::exp(log_logistic(-a));  // P = L(a)
  } else if (up) {
    rup = -std::exp(log_logistic(b));  // P = L(-b)
  }
  // L''(t) / L'(t) = 1 - 2 L(t) = tanh(-t / 2)
  if (lo) ulo = rlo * std::tanh(-0.5 * a);
  if (up) uup = rup * std::tanh(-0.5 * b);
}

// Whether P = L(a) - L(b), formed from the two rounded logistic values
// (La = L(a)), has lost more than 10 of its 53 bits to cancellation, or
// underflowed: then the score routine takes the ratios of category_terms()
// in place of the derivatives divided by P. False for NaN.
inline bool cancels(double P, double La) { return P * 1024.0 <= La || P < DBL_MIN; }

// The largest of x[0..n), NaN skipped (-Inf when nothing is larger): the
// value of `if (x[k] > m) m = x[k]` over k from m = -Inf, in four running
// maxima. Kept out of line, so that the maxima stay in registers instead
// of being spilled by a large caller, which would put a store and a load
// into every step.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
inline double max_skip_nan(const double* x, R_xlen_t n) {
  double m0 = R_NegInf, m1 = R_NegInf, m2 = R_NegInf, m3 = R_NegInf;
  R_xlen_t k = 0;
  for (; k + 4 <= n; k += 4) {
    if (x[k] > m0) m0 = x[k];
    if (x[k + 1] > m1) m1 = x[k + 1];
    if (x[k + 2] > m2) m2 = x[k + 2];
    if (x[k + 3] > m3) m3 = x[k + 3];
  }
  for (; k < n; ++k)
    if (x[k] > m0) m0 = x[k];
  if (m1 > m0) m0 = m1;
  if (m2 > m0) m0 = m2;
  if (m3 > m0) m0 = m3;
  return m0;
}

// Out-of-range element indices met during one kernel call. Each is reported
// by an R warning "subscript out of bounds (index i >= vector size n)" (or
// "(index i < 0)" below the start); the kernel skips the element. R keeps
// at most 50 warnings of a call, so past `max_reported` the rest are
// counted and reported in one closing warning.
class RangeGuard {
 public:
  static const int max_reported = 50;

  RangeGuard() : n_skipped_(0) {}

  // True when 0 <= idx < len; otherwise records the index and returns false.
  bool ok(R_xlen_t idx, R_xlen_t len) {
    if (idx >= 0 && idx < len) return true;
    record(idx, len);
    return false;
  }

  // Reads x[idx], or records the index and returns `fallback`.
  double get(const double* x, R_xlen_t len, R_xlen_t idx, double fallback) {
    return ok(idx, len) ? x[idx] : fallback;
  }
  int get(const int* x, R_xlen_t len, R_xlen_t idx, int fallback) {
    return ok(idx, len) ? x[idx] : fallback;
  }

  void record(R_xlen_t idx, R_xlen_t len) {
    if ((int)seen_.size() < max_reported) {
      seen_.push_back(std::make_pair(idx, len));
    } else {
      ++n_skipped_;
    }
  }

  // Takes over the records of `other` (a guard of a later phase of the same
  // call), as if they had been met here after this guard's own.
  void absorb(const RangeGuard& other) {
    for (std::size_t e = 0; e < other.seen_.size(); ++e)
      record(other.seen_[e].first, other.seen_[e].second);
    n_skipped_ += other.n_skipped_;
  }

  bool empty() const { return seen_.empty(); }

  // Raise the collected warnings. Call once the kernel's work is done.
  // Each warning runs under R's unwind protection: should R turn it into
  // an error, the jump becomes a C++ exception that unwinds this call's
  // frames and is resumed by the generated wrapper.
  void flush() {
    std::vector<std::string> msgs;
    for (std::size_t e = 0; e < seen_.size(); ++e) {
      const long long idx = (long long)seen_[e].first;
      const long long len = (long long)seen_[e].second;
      char buf[128];
      if (idx < 0) {
        std::snprintf(buf, sizeof buf, "subscript out of bounds (index %lld < 0)", idx);
      } else {
        std::snprintf(buf, sizeof buf,
                      "subscript out of bounds (index %lld >= vector size %lld)", idx, len);
      }
      msgs.push_back(buf);
    }
    seen_.clear();
    if (n_skipped_ > 0) {
      msgs.push_back("subscript out of bounds: " + std::to_string(n_skipped_) +
                     " further out-of-range elements were skipped");
      n_skipped_ = 0;
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const char* text = msgs[i].c_str();
      Rcpp::unwindProtect([text]() -> SEXP {
        Rf_warning("%s", text);
        return R_NilValue;
      });
    }
  }

 private:
  std::vector<std::pair<R_xlen_t, R_xlen_t> > seen_;
  long long n_skipped_;
};

// Bytes from which an array gets the huge-page hint: glibc maps an
// allocation this large on its own and unmaps it when it is freed. A
// smaller one lives in the C heap, whose range keeps the hint after R frees
// the array: the vectors R places there later fault 2 MiB pages at a time,
// which stay resident, and a long fit's resident memory creeps up by them.
const double huge_page_min_bytes = 64.0 * 1024 * 1024;

// A large array about to be written page after page: on Linux, ask for
// transparent huge pages over the whole 2 MiB pages inside it, so that it
// takes one page fault per 2 MiB rather than per 4 KiB. Only a hint: the
// memory itself is neither read nor written here.
inline void hint_huge_pages(double* x, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if ((double)n * sizeof(double) < huge_page_min_bytes) return;
  const std::uintptr_t huge = (std::uintptr_t)1 << 21;
  const std::uintptr_t lo = ((std::uintptr_t)x + huge - 1) & ~(huge - 1);
  const std::uintptr_t hi = ((std::uintptr_t)(x + n)) & ~(huge - 1);
  if (n > 0 && hi > lo) madvise((void*)lo, hi - lo, MADV_HUGEPAGE);
#else
  (void)x;
  (void)n;
#endif
}

// Numeric matrix of nrow x ncol doubles (elements not set), allocated by R
// under unwind protection: an allocation failure reaches R as an error after
// the C++ frames (and their scratch memory) have been released.
inline Rcpp::NumericMatrix new_matrix(R_xlen_t nrow, R_xlen_t ncol) {
  SEXP m = Rcpp::unwindProtect([nrow, ncol]() -> SEXP {
    SEXP x = PROTECT(Rf_allocVector(REALSXP, nrow * ncol));
    hint_huge_pages(REAL(x), nrow * ncol);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = (int)nrow;
    INTEGER(dim)[1] = (int)ncol;
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  });
  return Rcpp::NumericMatrix(m);
}

// The same, filled with zeros.
inline Rcpp::NumericMatrix zero_matrix(R_xlen_t nrow, R_xlen_t ncol) {
  Rcpp::NumericMatrix m = new_matrix(nrow, ncol);
  std::fill(m.begin(), m.end(), 0.0);
  return m;
}

// Numeric vector of n zeros (no attributes), allocated the same way.
inline Rcpp::NumericVector zero_vector(R_xlen_t n) {
  SEXP v = Rcpp::unwindProtect([n]() -> SEXP { return Rf_allocVector(REALSXP, n); });
  Rcpp::NumericVector x(v);
  std::fill(x.begin(), x.end(), 0.0);
  return x;
}

// Two doubles as one value, where the compiler has vector types (GCC and
// clang: SSE2 on x86-64, NEON on arm64). Every operation on a vec2 is the
// IEEE operation of each element, so it gives the bits of the scalar code.
#if defined(__GNUC__) || defined(__clang__)
#define KELVO_VEC2 1
typedef double vec2 __attribute__((vector_size(16)));
typedef long long ivec2 __attribute__((vector_size(16)));
inline vec2 load2(const double* p) {
  vec2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, vec2 v) { std::memcpy(p, &v, sizeof v); }
// Elements of a where the mask is set, of b elsewhere.
inline vec2 select2(ivec2 mask, vec2 a, vec2 b) {
  return (vec2)(((ivec2)a & mask) | ((ivec2)b & ~mask));
}
#endif

// a[k] = a[k] + t[k] for k < n (two at a time where the compiler has
// vectors: each sum is the one addition either way).
inline void add_to(double* a, const double* t, R_xlen_t n) {
  R_xlen_t k = 0;
#ifdef KELVO_VEC2
  for (; k + 2 <= n; k += 2) store2(a + k, load2(a + k) + load2(t + k));
#endif
  for (; k < n; ++k) a[k] = a[k] + t[k];
}

// Persons cut into segments for a pass that runs on threads: the number
// and bounds of the segments depend only on N and the size of a segment's
// partial sums, never on the thread count. Each segment is summed in person
// order into its own partial sums, and the partial sums are added in
// segment order, so the pass gives the same bits with any number of
// threads. At least `min_length` persons per segment, at most `max_count`
// segments, and their partial sums (`partial_size` doubles each) within
// `partial_budget` doubles in all; one segment at least.
struct Segments {
  R_xlen_t count, length, N;
  R_xlen_t begin(R_xlen_t s) const { return s * length; }
  R_xlen_t end(R_xlen_t s) const { return std::min(N, (s + 1) * length); }
};
inline Segments person_segments(R_xlen_t N, R_xlen_t min_length, R_xlen_t max_count,
                                R_xlen_t partial_size, R_xlen_t partial_budget) {
  R_xlen_t S = std::min<R_xlen_t>(max_count, (N + min_length - 1) / min_length);
  if (partial_size > 0) S = std::min<R_xlen_t>(S, partial_budget / partial_size);
  S = std::max<R_xlen_t>(1, S);
  const R_xlen_t len = N > 0 ? (N + S - 1) / S : 0;
  if (N > 0) S = (N + len - 1) / len;
  Segments seg = {S, len, N};
  return seg;
}

// Threads for a pass over S segments: at most `threads` and S, and no more
// than the work (node evaluations) gives each at least `min_work`. Without
// OpenMP one.
inline int pass_threads(int threads, R_xlen_t S, double work, double min_work) {
#ifdef _OPENMP
  const double by_work = std::floor(work / min_work);
  return std::max(1, std::min(threads, (int)std::min<double>((double)S, std::max(1.0, by_work))));
#else
  (void)threads; (void)S; (void)work; (void)min_work;
  return 1;
#endif
}

// True when the response c lies in 1 .. limit. The unsigned comparison also
// sends NA_integer_ (the smallest int) and c <= 0 to the skip path.
inline bool category_ok(int c, int limit) {
  return limit > 0 && (unsigned int)c - 1u < (unsigned int)limit;
}

// Argument checks of the passes over persons, their errors prefixed with
// the routine's name. Each item needs a category count of at least 1 whose
// n_cat + 1 bounds lie within the `bound_cols` columns of the bounds, and
// each of its responses must lie in 1..n_cat[j] or be NA. Returns the
// largest category count (1 without items).
inline int check_responses(const char* routine, const Rcpp::IntegerMatrix& y,
                           const Rcpp::IntegerVector& n_cat, R_xlen_t bound_cols) {
  const R_xlen_t N = y.nrow(), J = y.ncol();
  int hmax = 1;
  for (R_xlen_t j = 0; j < J; ++j) {
    const int h = n_cat[j];
    if (h == NA_INTEGER || h < 1)
      Rcpp::stop("%s: `n_cat` of item %d is NA or below 1", routine, (int)j + 1);
    if (bound_cols < (R_xlen_t)h + 1)
      Rcpp::stop("%s: item %d needs `n_cat` >= 1 and %d columns of `alpha`", routine,
                 (int)j + 1, (R_xlen_t)h + 1);
    hmax = std::max(hmax, h);
    const int* yj = y.begin() + j * N;
    for (R_xlen_t i = 0; i < N; ++i)
      if (yj[i] != NA_INTEGER && !category_ok(yj[i], h))
        Rcpp::stop("%s: response %d of person %d to item %d is not in 1..%d", routine, yj[i],
                   (int)i + 1, (int)j + 1, h);
  }
  return hmax;
}

// Every person's variance of theta finite and positive.
inline void check_variances(const char* routine, const Rcpp::NumericVector& sigma2) {
  const R_xlen_t N = sigma2.size();
  for (R_xlen_t i = 0; i < N; ++i) {
    const double s2 = sigma2[i];
    if (!(s2 > 0.0 && s2 < R_PosInf))
      Rcpp::stop("%s: the variance of person %d is not finite and positive", routine,
                 (int)i + 1);
  }
}

// Node log-likelihood (node_likelihood.cpp), shared with the score routine.
// The items are taken in groups whose node tables fit a scratch budget. For
// a group, prepare() reads the item parameters, checks the responses (and
// the shift elements of flagged items) and tabulates the ordinary items;
// accumulate() then adds the group's log probabilities to the running sums
// of a block of persons, item by item in order. Out-of-range elements are
// recorded in the guard given to prepare(); the caller raises them.
class NodeLoglik {
 public:
  NodeLoglik(const Rcpp::IntegerMatrix& y, const Rcpp::NumericMatrix& alpha,
             const Rcpp::NumericVector& beta, const Rcpp::NumericVector& nodes,
             const Rcpp::NumericMatrix& intercept_shift,
             const Rcpp::NumericMatrix& slope_shift,
             const Rcpp::IntegerVector& shift_items);

  // Items whose log probabilities at the nodes are given: for item j,
  // tabs[j] null, or the K x cats[j] table (column-major) of log P(y = c |
  // theta_k), c = 1..cats[j], read by prepare() in place of the graded
  // model (the item must not be flagged; responses above cats[j] must have
  // been refused). Before prepare(); the arrays must outlive the object.
  void fixed_tables(const double* const* tabs, const int* cats) {
    fixed_ = tabs;
    fixed_cats_ = cats;
  }

  // Items per group, and the nodes padded to a multiple of 4: the stride of
  // a person's running sums in a block.
  R_xlen_t group_size() const { return G_; }
  R_xlen_t padded_nodes() const { return Kp_; }

  // First pass over items g0 .. g0 + ng - 1 (ng <= group_size()).
  void prepare(R_xlen_t g0, R_xlen_t ng, RangeGuard& guard);
  // Flagged items of the prepared group that are evaluated with shifts.
  R_xlen_t shifted_in_group() const { return n_shifted_; }
  // Adds the prepared group's items to acc[b * Kp + k] for the persons
  // n0 .. n0 + nb - 1. With `keep`, the logistic values of both bounds of
  // every shifted item are kept: for the s-th shifted item of the group and
  // the b-th person, L(upper + eta_k) at keep[(s * nb + b) * 2 * Kp + k]
  // and L(lower + eta_k) a row of Kp further (left unset for a response
  // that is skipped). `scratch` (2 K doubles) is the flagged items' work
  // space; by default the object's own, so that callers running blocks on
  // several threads at once give each thread its own.
  void accumulate(R_xlen_t n0, R_xlen_t nb, double* acc, double* keep,
                  double* scratch = nullptr) const;
  // All groups of items 0 .. J_end - 1 into res, an N x K column-major
  // array; persons in blocks.
  void run(R_xlen_t J_end, double* res, RangeGuard& guard);

 private:
  const int* py_;
  const double *pa_, *pbeta_, *pth_, *ps_, *pg_;
  const int* pflag_;
  const double* const* fixed_;
  const int* fixed_cats_;
  R_xlen_t N_, J_, K_, C_, R_, alen_, arows_, blen_, slen_, glen_, grows_,
      flen_, Kp_, item_table_, G_;
  int cmax_;
  R_xlen_t g0_, ng_, n_shifted_;
  std::vector<double> tables_, arows_g_, slope_g_;
  mutable std::vector<double> flag_scratch_;
  std::vector<char> shifted_g_;
};

Rcpp::NumericMatrix loglik_nk(const Rcpp::IntegerMatrix& y,
                              const Rcpp::NumericMatrix& alpha,
                              const Rcpp::NumericVector& beta,
                              const Rcpp::NumericVector& nodes,
                              const Rcpp::NumericMatrix& intercept_shift,
                              const Rcpp::NumericMatrix& slope_shift,
                              const Rcpp::IntegerVector& shift_items,
                              RangeGuard& guard);

}  // namespace kelvo

#endif
