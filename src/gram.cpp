// gram.cpp: weighted cross-products A' diag(c) A of a persons' design (its
// columns optionally centred and scaled on the fly, so no copy of the
// design is made), for the latent regression's M-step, the checks of the
// designs and the information. Rows are taken a segment of persons at a
// time into panels of four columns interleaved, and each 4 x 4 block of
// the upper triangle is summed over the segment's persons in vectors of
// four doubles: the work is N p^2 / 2 multiply-adds, at the speed of the
// processor's vector units whatever BLAS R was built with.

#include "gram.h"


#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kelvo {

// Persons per segment: the panels of one segment (two of them with
// weights) stay in the processor's second-level cache for p in the
// hundreds.
const R_xlen_t gram_segment = 256;

namespace {

// acc[4 c + c'] += sum_{i < n} a[4 i + c'] b[4 i + c]: the 4 x 4 block of
// the panels a (rows times the weights) and b, each person's term added
// in order.
#define KELVO_BLOCK4_BODY                                     \
  vec4d s0, s1, s2, s3;                                       \
  KELVO_LD4(s0, acc);                                         \
  KELVO_LD4(s1, acc + 4);                                     \
  KELVO_LD4(s2, acc + 8);                                     \
  KELVO_LD4(s3, acc + 12);                                    \
  for (R_xlen_t i = 0; i < n; ++i) {                          \
    vec4d x;                                                  \
    KELVO_LD4(x, a + 4 * i);                                  \
    const double* y = b + 4 * i;                              \
    const vec4d y0 = {y[0], y[0], y[0], y[0]}, y1 = {y[1], y[1], y[1], y[1]}, \
                y2 = {y[2], y[2], y[2], y[2]}, y3 = {y[3], y[3], y[3], y[3]}; \
    s0 += x * y0;                                             \
    s1 += x * y1;                                             \
    s2 += x * y2;                                             \
    s3 += x * y3;                                             \
  }                                                           \
  KELVO_ST4(acc, s0);                                         \
  KELVO_ST4(acc + 4, s1);                                     \
  KELVO_ST4(acc + 8, s2);                                     \
  KELVO_ST4(acc + 12, s3);

void block4_plain(double* acc, const double* a, const double* b, R_xlen_t n) {
  KELVO_BLOCK4_BODY
}
#ifdef KELVO_VEC4_AVX
__attribute__((target("avx"))) void block4_avx(double* acc, const double* a, const double* b,
                                               R_xlen_t n) {
  KELVO_BLOCK4_BODY
}
#endif

}  // namespace

void weighted_gram(double* G, const double* X, R_xlen_t N, R_xlen_t is, R_xlen_t as, R_xlen_t p,
                   const double* c, const double* centre, const double* scale, int threads) {
  std::fill(G, G + p * p, 0.0);
  if (p == 0 || N == 0) return;
  void (*block4)(double*, const double*, const double*, R_xlen_t) = block4_plain;
#ifdef KELVO_VEC4_AVX
  if (cpu_avx()) block4 = block4_avx;
#endif
  const R_xlen_t ng = (p + 3) / 4, S = std::min(gram_segment, N);
  // the blocks (gj <= gk) of the upper triangle, by column group gk; the
  // threads take ranges of gk of about equal work (group gk has gk + 1)
  const R_xlen_t n_pairs = ng * (ng + 1) / 2;
  const int nt = pass_threads(threads, ng, 0.5 * (double)N * p * p, 262144.0);
  std::vector<R_xlen_t> g_at(nt + 1, ng);
  g_at[0] = 0;
  for (int e = 1; e < nt; ++e)
    g_at[e] = std::min<R_xlen_t>(ng, (R_xlen_t)std::ceil(ng * std::sqrt((double)e / nt)));
  std::vector<double> acc(16 * n_pairs, 0.0);
  std::vector<double> panel(4 * ng * S, 0.0), wpanel(c != nullptr ? 4 * ng * S : 0, 0.0);
  double* P = panel.data();
  double* PW = c != nullptr ? wpanel.data() : P;
  auto pack = [&](R_xlen_t g, R_xlen_t i0, R_xlen_t n) {
    double* pg = P + 4 * S * g;
    double* pw = PW + 4 * S * g;
    for (R_xlen_t u = 0; u < 4; ++u) {
      const R_xlen_t a = 4 * g + u;
      if (a >= p) {  // padding columns: zeros, left from the start
        continue;
      }
      const double* x = X + a * as + i0 * is;
      const double m = centre != nullptr ? centre[a] : 0.0, s = scale != nullptr ? scale[a] : 1.0;
      for (R_xlen_t i = 0; i < n; ++i) {
        double v = x[i * is];
        if (centre != nullptr) v -= m;
        if (scale != nullptr) v /= s;
        pg[4 * i + u] = v;
        if (c != nullptr) pw[4 * i + u] = c[i0 + i] * v;
      }
    }
  };
  auto blocks = [&](int e, R_xlen_t n) {
    for (R_xlen_t gk = g_at[e]; gk < g_at[e + 1]; ++gk)
      for (R_xlen_t gj = 0; gj <= gk; ++gj)
        block4(acc.data() + 16 * (gk * (gk + 1) / 2 + gj), PW + 4 * S * gj, P + 4 * S * gk, n);
  };
#ifdef _OPENMP
#pragma omp parallel num_threads(nt)
  {
    const int e = omp_get_thread_num();
    for (R_xlen_t i0 = 0; i0 < N; i0 += S) {
      const R_xlen_t n = std::min(S, N - i0);
#pragma omp for schedule(static)
      for (R_xlen_t g = 0; g < ng; ++g) pack(g, i0, n);
      blocks(e, n);
#pragma omp barrier
    }
  }
#else
  for (R_xlen_t i0 = 0; i0 < N; i0 += S) {
    const R_xlen_t n = std::min(S, N - i0);
    for (R_xlen_t g = 0; g < ng; ++g) pack(g, i0, n);
    blocks(0, n);
  }
#endif
  for (R_xlen_t gk = 0; gk < ng; ++gk)
    for (R_xlen_t gj = 0; gj <= gk; ++gj) {
      const double* t = acc.data() + 16 * (gk * (gk + 1) / 2 + gj);
      for (R_xlen_t u = 0; u < 4; ++u)
        for (R_xlen_t v = 0; v < 4; ++v) {
          const R_xlen_t a = 4 * gj + v, b = 4 * gk + u;
          if (a >= p || b >= p || a > b) continue;
          G[a + b * p] = G[b + a * p] = t[4 * u + v];
        }
    }
}

}  // namespace kelvo

namespace {

// The rows of a design that a product reads: all `ld` rows (n < 0), or the
// n rows from row `first` (0-based), which must be rows of the design.
R_xlen_t row_range(const char* routine, R_xlen_t ld, double first, double n) {
  if (n < 0) return ld;
  if (!(first >= 0 && first <= (double)ld && n <= (double)ld - first))
    Rcpp::stop("%s: rows %.0f to %.0f are not rows of `X` (%d)", routine, first + 1, first + n,
               (int)ld);
  return (R_xlen_t)n;
}

}  // namespace

// The weighted cross-product A' diag(w) A of the design X, its column a
// taken as (X[, a] - centre[a]) / scale[a]: `w`, `centre` and `scale` of
// length 0 stand for weights 1, no centring and no scaling. With `n` of 0
// or more, of the n rows of X from row `first` (0-based) only, `w` one
// entry per row read.
// [[Rcpp::export]]
Rcpp::NumericMatrix gram_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& w,
                             const Rcpp::NumericVector& centre, const Rcpp::NumericVector& scale,
                             int threads, double first = 0, double n = -1) {
  const R_xlen_t ld = X.nrow(), p = X.ncol();
  const R_xlen_t N = row_range("gram_cpp", ld, first, n);
  if (w.size() != 0 && w.size() != N)
    Rcpp::stop("gram_cpp: `w` has %d entries for %d rows", (int)w.size(), (int)N);
  if ((centre.size() != 0 && centre.size() != p) || (scale.size() != 0 && scale.size() != p))
    Rcpp::stop("gram_cpp: `centre` and `scale` must have one entry per column (%d)", (int)p);
  if (threads < 1) Rcpp::stop("gram_cpp: `threads` must be at least 1");
  Rcpp::NumericMatrix G(p, p);
  kelvo::weighted_gram(G.begin(), X.begin() + (n >= 0 ? (R_xlen_t)first : 0), N, 1, ld, p,
                       w.size() ? w.begin() : nullptr, centre.size() ? centre.begin() : nullptr,
                       scale.size() ? scale.begin() : nullptr, threads);
  return G;
}

// Per column of X: the sum of squares of X[, a] - centre[a] (ss, in four
// interleaved partial sums), the largest |X[, a] - centre[a]| (dev) and
// the largest |X[, a]| (top); without `centre` (length 0) the sums of
// squares of the columns themselves and dev, top 0. A NaN anywhere in a
// column makes its dev and top NaN.
// [[Rcpp::export]]
Rcpp::List column_stats_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& centre) {
  const R_xlen_t N = X.nrow(), p = X.ncol();
  const bool centred = centre.size() != 0;
  if (centred && centre.size() != p)
    Rcpp::stop("column_stats_cpp: `centre` must have one entry per column (%d)", (int)p);
  Rcpp::NumericVector ss(p), dev(p), top(p);
  for (R_xlen_t a = 0; a < p; ++a) {
    const double* x = X.begin() + a * N;
    const double m = centred ? centre[a] : 0.0;
    double s4[4] = {0.0, 0.0, 0.0, 0.0}, d = 0.0, t = 0.0;
    bool nan = false;
    for (R_xlen_t i = 0; i < N; ++i) {
      const double v = centred ? x[i] - m : x[i];
      s4[i & 3] += v * v;
      if (centred) {
        const double av = std::fabs(v), ax = std::fabs(x[i]);
        if (std::isnan(av) || std::isnan(ax)) nan = true;
        if (av > d) d = av;
        if (ax > t) t = ax;
      }
    }
    ss[a] = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    dev[a] = nan ? R_NaN : d;
    top[a] = nan ? R_NaN : t;
  }
  return Rcpp::List::create(Rcpp::_["ss"] = ss, Rcpp::_["dev"] = dev, Rcpp::_["top"] = top);
}

// X v for the N x p design X: each person's sum over the columns in
// column order, the persons shared among the threads in segments. With
// `n` of 0 or more, the n rows of X from row `first` (0-based) only.
// [[Rcpp::export]]
Rcpp::NumericVector design_times_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& v,
                                     int threads, double first = 0, double n = -1) {
  const R_xlen_t ld = X.nrow(), p = X.ncol();
  if (v.size() != p)
    Rcpp::stop("design_times_cpp: `v` has %d entries for %d columns", (int)v.size(), (int)p);
  if (threads < 1) Rcpp::stop("design_times_cpp: `threads` must be at least 1");
  const R_xlen_t N = row_range("design_times_cpp", ld, first, n);
  Rcpp::NumericVector out(N);
  double* y = out.begin();
  const double* x = X.begin() + (n >= 0 ? (R_xlen_t)first : 0);
  const double* b = v.begin();
  const R_xlen_t S = kelvo::gram_segment, n_seg = (N + S - 1) / S;
  const int nt = kelvo::pass_threads(threads, n_seg, (double)N * p, 262144.0);
  auto segment = [&](R_xlen_t s) {
    const R_xlen_t i0 = s * S, i1 = std::min(N, i0 + S);
    std::fill(y + i0, y + i1, 0.0);
    for (R_xlen_t a = 0; a < p; ++a) {
      const double* xa = x + a * ld;
      const double ba = b[a];
      for (R_xlen_t i = i0; i < i1; ++i) y[i] += xa[i] * ba;
    }
  };
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
  for (R_xlen_t s = 0; s < n_seg; ++s) segment(s);
  (void)nt;
  return out;
}

// X' v for the N x p design X: each column's sum over the persons in
// order, in four interleaved partial sums, the columns shared among the
// threads (the same bits for any thread count). With `n` of 0 or more, of
// the n rows of X from row `first` (0-based) only, `v` one entry per row
// read.
// [[Rcpp::export]]
Rcpp::NumericVector design_t_times_cpp(const Rcpp::NumericMatrix& X,
                                       const Rcpp::NumericVector& v, int threads,
                                       double first = 0, double n = -1) {
  const R_xlen_t ld = X.nrow(), p = X.ncol();
  const R_xlen_t N = row_range("design_t_times_cpp", ld, first, n);
  if (v.size() != N)
    Rcpp::stop("design_t_times_cpp: `v` has %d entries for %d rows", (int)v.size(), (int)N);
  if (threads < 1) Rcpp::stop("design_t_times_cpp: `threads` must be at least 1");
  Rcpp::NumericVector out(p);
  double* y = out.begin();
  const double* x = X.begin() + (n >= 0 ? (R_xlen_t)first : 0);
  const double* b = v.begin();
  const int nt = kelvo::pass_threads(threads, p, (double)N * p, 262144.0);
  auto column = [&](R_xlen_t a) {
    const double* xa = x + a * ld;
    double s4[4] = {0.0, 0.0, 0.0, 0.0};
    R_xlen_t i = 0;
    for (; i + 4 <= N; i += 4)
      for (int u = 0; u < 4; ++u) s4[u] += xa[i + u] * b[i + u];
    for (; i < N; ++i) s4[i % 4] += xa[i] * b[i];
    y[a] = (s4[0] + s4[1]) + (s4[2] + s4[3]);
  };
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
  for (R_xlen_t a = 0; a < p; ++a) column(a);
  (void)nt;
  return out;
}

// (X[, a] + by[a]) * f[a] for every column a of X, in one new matrix (the
// design moved and scaled without the temporaries of R's arithmetic).
// [[Rcpp::export]]
Rcpp::NumericMatrix affine_design_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& by,
                                      const Rcpp::NumericVector& f) {
  const R_xlen_t N = X.nrow(), p = X.ncol();
  if (by.size() != p || f.size() != p)
    Rcpp::stop("affine_design_cpp: `by` and `f` must have one entry per column (%d)", (int)p);
  Rcpp::NumericMatrix out(N, p);
  for (R_xlen_t a = 0; a < p; ++a) {
    const double* x = X.begin() + a * N;
    double* y = out.begin() + a * N;
    const double b = by[a], s = f[a];
    for (R_xlen_t i = 0; i < N; ++i) y[i] = (x[i] + b) * s;
  }
  return out;
}
