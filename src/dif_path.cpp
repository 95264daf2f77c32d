// dif_path.cpp: the gradient pass of the penalised DIF path.
//
// The path's model lets every item shift its intercept and slope on every
// column of W: person i answers item j with the linear predictor
//   eta_ijk = (beta_j + W_i kappa_j) theta_k + W_i delta_j
// at node k. The score of a shift coefficient is W_il times the person's
// score of a common shift of the item's linear predictor (times theta for
// the slope), so one pass over the persons gives the marginal
// log-likelihood and the gradient of every coefficient, the shifts of the
// items that do not shift yet included, without per-person score vectors:
// per person the posterior over the nodes, then per item the posterior
// means of the derivatives of log P(y_ij | theta) in the two bounds of the
// response's category (and in the slope), added into the sums.
//
// Items without shifts take their log-probabilities and derivative terms
// from node tables built once per call; items with shifts evaluate them per
// person (category_log_terms_e()) from one exponential each, with one
// logarithm per node for all of them. The exponentials are cheap products:
// an item without a slope shift multiplies a per-person factor into a node
// table, an item with one steps from node to node by a ratio per stretch
// of evenly spaced nodes. From the exponentials, the terms of four nodes
// (two without AVX) are formed at once, element by element as one node's
// (the same bits). The persons are cut into segments fixed by N
// alone, each summed in person order by one thread into its own partial
// sums, which are added in segment order afterwards: the result does not
// depend on the thread count. Threads work on raw pointers only.

#include "person_pass.h"

#include <Rmath.h>

#include <cfloat>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kelvo {
namespace {

// Persons per segment at least, and segments at most (as in the fused
// E-step pass).
const R_xlen_t path_min_segment = 64;
const R_xlen_t path_max_segments = 64;
// Node evaluations (persons x items x nodes) at most in a pass made in one
// parallel region (about a second's work).
const double path_one_region_work = 268435456.0;
// A node whose log posterior weight lies this far below the largest
// (weight below 9.4e-14 times the largest) is left out of a person's sums:
// the nodes left out move a person's log-likelihood by about 1e-13, below
// the rounding the path's line search allows for (loglik_noise, 1e-11
// relative), and its scores by as little.
const double path_node_cut = 30.0;

// log P(y = c) and its derivatives in the two bounds, a = upper + eta,
// b = lower + eta (category_terms() for the derivatives; the log
// probability in the same cancellation-free form).
inline void category_log_terms(double a, double b, double& lp, double& rlo, double& rup) {
  double ulo, uup;
  category_terms(a, b, rlo, rup, ulo, uup);
  const bool lo = a != R_PosInf, up = b != R_NegInf;
  if (lo && up) {
    lp = log_logistic(a) + log_logistic(-b) + std::log(-std::expm1(b - a));
  } else if (lo) {
    lp = log_logistic(a);
  } else if (up) {
    lp = log_logistic(-b);
  } else {
    lp = 0.0;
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

inline CategoryConst category_const(double upper, double lower) {
  CategoryConst cc = {3, 0.0, 0.0, 0.0, 0.0};
  const bool lo = upper != R_PosInf, up = lower != R_NegInf;
  if (lo && up) {
    const double cm1 = std::expm1(upper - lower);
    cc.kind = 0;
    cc.C = 1.0 + cm1;
    cc.inv_cm1 = 1.0 / cm1;
    cc.C_inv_cm1 = cc.C / cm1;
    cc.log_cm1 = std::log(cm1);
  } else if (up) {
    cc.kind = 1;
  } else if (lo) {
    cc.kind = 2;
  }
  return cc;
}

// category_log_terms() from one exponential e, log P as lin - log(fac)
// with fac >= 1, so that the logarithms of several items' factors can be
// taken at once. With ea = e^-a, u = 1 + ea, and e^-b = C ea (a - b =
// upper - lower), v = 1 + C ea:
//   P = L(a) - L(b) = ea (C - 1) / (u v),
//   d log P / da = v / ((C - 1) u),  d log P / db = -C u / ((C - 1) v),
// products and quotients of positive numbers (no cancellation; one
// division, 1 / (u v), serves both quotients). A first category has
// P = 1 - L(b) = e^-b / (1 + e^-b), a last one P = L(a). The caller gives
// e = e^-a (e^-b for a first category; any value for an item of one
// category): computed, or a product of exponentials it holds. Where an
// exponential or u v overflows, or for NaN, and for an item of one
// category, category_log_terms() (fac = 1).
inline void category_log_terms_e(double a, double b, double e, const CategoryConst& cc,
                                 double& lin, double& fac, double& rlo, double& rup) {
  if (cc.kind == 0) {
    const double ea = e;
    const double u = 1.0 + ea, v = 1.0 + cc.C * ea, uv = u * v;
    if (uv < R_PosInf) {
      const double r = 1.0 / uv;
      lin = -a + cc.log_cm1;
      fac = uv;
      rlo = cc.inv_cm1 * v * (v * r);
      rup = -cc.C_inv_cm1 * u * (u * r);
      return;
    }
  } else if (cc.kind == 1) {
    const double eb = e;
    if (eb < R_PosInf) {
      lin = -b;
      fac = 1.0 + eb;
      rlo = 0.0;
      rup = -1.0 / fac;
      return;
    }
  } else if (cc.kind == 2) {
    const double ea = e;
    if (ea < R_PosInf) {
      lin = 0.0;
      fac = 1.0 + ea;
      rlo = ea / fac;
      rup = 0.0;
      return;
    }
  }
  fac = 1.0;
  category_log_terms(a, b, lin, rlo, rup);
}

// category_log_terms_e() with its exponential computed.
inline void category_log_terms_one(double a, double b, const CategoryConst& cc, double& lin,
                                   double& fac, double& rlo, double& rup) {
  category_log_terms_e(a, b, std::exp(cc.kind == 1 ? -b : -a), cc, lin, fac, rlo, rup);
}

// Whether x is a normal finite positive double. A product of two such
// numbers is within a rounding of the exact product, or overflows (caught
// by category_log_terms_e()'s checks), or falls below the normal range
// (where it is negligible beside 1); a subnormal factor would carry too
// few digits into a product that is not small.
inline bool normal_positive(double x) {
  return x >= std::numeric_limits<double>::min() && x <= std::numeric_limits<double>::max();
}

// A product of factors above path_fac_max is taken into the log terms at
// once; a factor above path_fac_one on its own (a node far out for the
// item), so that a product times a factor stays finite.
const double path_fac_max = 1e250;
const double path_fac_one = 1e50;

// A slope-shifted item's exponentials along the nodes are products of the
// one before and a ratio per class of gaps, recomputed every this many
// nodes. Gaps within path_gap_tol of the nodes' size share a class: a
// product then differs from the exponential by about b_i times that
// tolerance times the nodes' size per node since the last recomputation
// (about 1e-12 relative after 32 nodes for b_i = 1 on nodes up to 10:
// log-probabilities off by as little, below the 1e-11 relative error of
// the log-likelihood the path's line search allows for), besides its
// roundings.
const int path_exp_resync = 32;
const double path_gap_tol = 16.0 * DBL_EPSILON;

// One node of a shifted item: its terms from the exponential e (in dlo[k]
// on entry), added into the node's term and factor as the path's pass adds
// them (a factor above path_fac_one into the term at once, a product above
// path_fac_max settled into it).
inline void shifted_node(R_xlen_t k, const double* th, double b_i, double ish, double upper,
                         double lower, const CategoryConst& cc, double* t, double* fp,
                         double* dlo, double* dup) {
  const double eta = b_i * th[k] + ish;
  const double a = upper + eta, b = lower + eta;
  const double e = dlo[k];
  double lin, fac;
  category_log_terms_e(a, b, e, cc, lin, fac, dlo[k], dup[k]);
  if (fac > path_fac_one) {
    t[k] += lin - std::log(fac);
  } else {
    t[k] += lin;
    fp[k] *= fac;
    if (fp[k] > path_fac_max) {
      t[k] -= std::log(fp[k]);
      fp[k] = 1.0;
    }
  }
}

// shifted_node() for W nodes at a time, from k = klo while the W nodes lie
// within khi, in vectors of W doubles (the operations of
// category_log_terms_e()'s usual branch, element by element: the same
// bits); a group in which some node leaves that branch (an overflow, a
// factor to settle) goes node by node. Returns the first node not done.
#ifdef KELVO_VEC2
#define KELVO_PATH_INLINE inline __attribute__((always_inline))

template <typename V, typename M, int W>
KELVO_PATH_INLINE R_xlen_t shifted_lanes(R_xlen_t klo, R_xlen_t khi, const double* th,
                                         double b_i, double ish, double upper, double lower,
                                         const CategoryConst& cc, double* t, double* fp,
                                         double* dlo, double* dup) {
  R_xlen_t k = klo;
  if (cc.kind > 2) return k;
  const V zero = {};
  for (; k + W - 1 <= khi; k += W) {
    V e, x, tk, f;
    std::memcpy(&e, dlo + k, sizeof e);
    std::memcpy(&x, th + k, sizeof x);
    const V eta = b_i * x + ish;
    V lin, fac, rlo, rup;
    if (cc.kind == 0) {
      const V a = upper + eta;
      const V u = 1.0 + e, v = 1.0 + cc.C * e;
      fac = u * v;
      const V r = 1.0 / fac;
      lin = -a + cc.log_cm1;
      rlo = cc.inv_cm1 * v * (v * r);
      rup = -cc.C_inv_cm1 * u * (u * r);
    } else if (cc.kind == 1) {
      const V b = lower + eta;
      fac = 1.0 + e;
      lin = -b;
      rlo = zero;
      rup = -1.0 / fac;
    } else {
      fac = 1.0 + e;
      lin = zero;
      rlo = e / fac;
      rup = zero;
    }
    std::memcpy(&f, fp + k, sizeof f);
    const V fn = f * fac;
    const M ok = (fac < R_PosInf) & (fac <= path_fac_one) & (fn <= path_fac_max);
    bool all = true;
    for (int l = 0; l < W; ++l) all = all && ok[l] != 0;
    if (!all) {
      for (int l = 0; l < W; ++l) shifted_node(k + l, th, b_i, ish, upper, lower, cc, t, fp, dlo, dup);
      continue;
    }
    std::memcpy(&tk, t + k, sizeof tk);
    tk += lin;
    std::memcpy(t + k, &tk, sizeof tk);
    std::memcpy(fp + k, &fn, sizeof fn);
    std::memcpy(dlo + k, &rlo, sizeof rlo);
    std::memcpy(dup + k, &rup, sizeof rup);
  }
  return k;
}

R_xlen_t shifted_lanes_2(R_xlen_t klo, R_xlen_t khi, const double* th, double b_i, double ish,
                         double upper, double lower, const CategoryConst& cc, double* t,
                         double* fp, double* dlo, double* dup) {
  return shifted_lanes<vec2, ivec2, 2>(klo, khi, th, b_i, ish, upper, lower, cc, t, fp,
                                                 dlo, dup);
}

// Four at a time where the processor has AVX (compiled for that target
// alone, without FMA, so no product is contracted into a sum: the same
// bits as two at a time).
#if defined(__x86_64__) && !defined(_WIN32)
#define KELVO_PATH_AVX 1
typedef double path_vec4 __attribute__((vector_size(32)));
typedef long long path_ivec4 __attribute__((vector_size(32)));
__attribute__((target("avx"))) R_xlen_t shifted_lanes_4(
    R_xlen_t klo, R_xlen_t khi, const double* th, double b_i, double ish, double upper,
    double lower, const CategoryConst& cc, double* t, double* fp, double* dlo, double* dup) {
  return shifted_lanes<path_vec4, path_ivec4, 4>(klo, khi, th, b_i, ish, upper, lower, cc, t, fp,
                                                 dlo, dup);
}
inline bool path_cpu_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
#endif
#endif

// The posterior means over the window [klo, khi] of the derivative terms
// in the two bounds and of theta times their sum: two partial sums each
// (nodes of even and odd offset from klo, for the pipeline; one vector of
// two where the compiler has them, the same bits), added at the end.
inline void window_means(R_xlen_t klo, R_xlen_t khi, const double* t, const double* tth,
                         const double* dlo, const double* dup, double& s_lo, double& s_up,
                         double& s_th) {
  R_xlen_t k = klo;
#ifdef KELVO_VEC2
  vec2 lo = {}, up = {}, tm = {};
  for (; k < khi; k += 2) {
    const vec2 w = load2(t + k), wt = load2(tth + k), a = load2(dlo + k), b = load2(dup + k);
    lo += w * a;
    up += w * b;
    tm += wt * (a + b);
  }
  double lo0 = lo[0], up0 = up[0], th0 = tm[0];
  const double lo1 = lo[1], up1 = up[1], th1 = tm[1];
#else
  double lo0 = 0.0, up0 = 0.0, th0 = 0.0, lo1 = 0.0, up1 = 0.0, th1 = 0.0;
  for (; k < khi; k += 2) {
    lo0 += t[k] * dlo[k];
    up0 += t[k] * dup[k];
    th0 += tth[k] * (dlo[k] + dup[k]);
    lo1 += t[k + 1] * dlo[k + 1];
    up1 += t[k + 1] * dup[k + 1];
    th1 += tth[k + 1] * (dlo[k + 1] + dup[k + 1]);
  }
#endif
  if (k == khi) {
    lo0 += t[k] * dlo[k];
    up0 += t[k] * dup[k];
    th0 += tth[k] * (dlo[k] + dup[k]);
  }
  s_lo = lo0 + lo1;
  s_up = up0 + up1;
  s_th = th0 + th1;
}

// Where a node's term t - log(fp) lies against the bar, from the binary
// exponent of its factor fp (1 <= fp < 2^1024: fp in [2^x, 2^(x + 1)) puts
// log(fp) in [x log 2, (x + 1) log 2)): 1 above the bar, -1 below it, 0
// too close to tell (within a margin far above the roundings), or for a
// term or factor that is not an ordinary number.
inline int node_side(double t, double fp, double bar) {
  if (!(fp >= 1.0 && fp <= std::numeric_limits<double>::max() && t == t)) return 0;
  std::uint64_t u;
  std::memcpy(&u, &fp, sizeof u);
  const double x = (double)((int)((u >> 52) & 0x7ff) - 1023);
  const double margin = 1e-9 * (std::fabs(bar) + std::fabs(t) + 1.0);
  if (t - (x + 1.0) * M_LN2 >= bar + margin) return 1;
  if (t - x * M_LN2 < bar - margin) return -1;
  return 0;
}

// t[k] = lw[k] + log dnorm(th[k]; m, sd) at the K nodes (sd finite and
// positive, lsd its logarithm), two at a time where the compiler has
// vectors: dnorm_log_mean0()'s arithmetic, whose infinite or overflowing
// squares give -Inf as its tests do (NaN for a NaN mean either way).
inline void prior_terms(double* t, const double* lw, const double* th, R_xlen_t K, double m,
                        double sd, double lsd) {
  R_xlen_t k = 0;
#ifdef KELVO_VEC2
  for (; k + 1 < K; k += 2) {
    const vec2 x = (load2(th + k) - m) / sd;
    store2(t + k, load2(lw + k) + -(M_LN_SQRT_2PI + 0.5 * x * x + lsd));
  }
#endif
  for (; k < K; ++k) t[k] = lw[k] + dnorm_log_mean0(th[k] - m, sd, lsd);
}

typedef R_xlen_t (*ShiftedLanes)(R_xlen_t, R_xlen_t, const double*, double, double, double,
                                 double, const CategoryConst&, double*, double*, double*,
                                 double*);

// The widest of the above this processor runs (none without vector types).
inline ShiftedLanes shifted_lanes_for_cpu() {
#ifdef KELVO_PATH_AVX
  if (path_cpu_avx()) return shifted_lanes_4;
#endif
#ifdef KELVO_VEC2
  return shifted_lanes_2;
#else
  return nullptr;
#endif
}


// One segment of the gradient pass: its persons in order, each person's
// node terms, window of nodes, posterior and scores added into the
// segment's partial sums (ppart + s * len), in the thread's scratch (pscr
// + tid * per_thread). The fields are path_gradient_cpp()'s tables and
// sizes.
struct PathSegments {
  const int* py;
  const int* pncat;
  const double* pbeta;
  const double* pmu;
  const double* ps2;
  const double* pX;
  const double* pZ;
  const double* pW;
  const double* pdelta;
  const double* pkappa;
  const double* plw;
  const double* plp;
  const double* plo;
  const double* pup;
  const double* pexp;
  const double* pgap;
  const int* pgap_class;
  const R_xlen_t* pclass_end;
  const int* pshifted;
  const int* pshift_pos;
  const CategoryConst* pcc;
  double* ppart;
  double* pscr;
  ShiftedLanes lanes;
  const double* th;
  const double* pa;
  R_xlen_t arows;
  int hmax;
  R_xlen_t tab_stride;
  R_xlen_t K;
  R_xlen_t J;
  R_xlen_t N;
  R_xlen_t p;
  R_xlen_t q;
  R_xlen_t r;
  R_xlen_t n_shifted;
  R_xlen_t per_thread;
  R_xlen_t len;
  R_xlen_t seg_len;
  R_xlen_t o_thr;
  R_xlen_t o_beta;
  R_xlen_t o_delta;
  R_xlen_t o_kappa;
  R_xlen_t o_gamma;
  R_xlen_t o_lambda;
  void run(R_xlen_t s, int tid) const;
};

void PathSegments::run(R_xlen_t s, int tid) const {
  double* t = pscr + tid * per_thread;
  double* fp = t + K;
  double* dterms = fp + K;
  double* ishift = dterms + 2 * K * n_shifted;
  double* sslope = ishift + n_shifted;
  double* acc = ppart + s * len;
  const R_xlen_t lo = s * seg_len, hi = std::min(N, lo + seg_len);
  for (R_xlen_t i = lo; i < hi; ++i) {
    // node terms: log prior, log weight, each item's log P
    const double m_i = pmu[i];
    const double sd = std::sqrt(ps2[i]);
    const double lsd = std::log(sd);
    kelvo::prior_terms(t, plw, th, K, m_i, sd, lsd);
    for (R_xlen_t j = 0; j < J; ++j) {
      const int c = py[j * N + i];
      if (c == NA_INTEGER || pshifted[j]) continue;
      kelvo::add_to(t, plp + j * tab_stride + (R_xlen_t)(c - 1) * K, K);
    }
    // The shifted items, on the nodes that can carry posterior weight:
    // their terms are log-probabilities (<= 0), so a node whose partial
    // term is below the complete term of some node by more than the cut
    // stays below it. The complete term at the node with the largest
    // partial one sets the bar; the window of nodes above it (contiguous:
    // the terms are concave in theta) shrinks as items are added.
    R_xlen_t kstar = 0;
    for (R_xlen_t k = 1; k < K; ++k)
      if (t[k] > t[kstar]) kstar = k;
    double bar = t[kstar], bar_fac = 1.0;
    for (R_xlen_t j = 0; j < J; ++j) {
      const int c = py[j * N + i];
      if (c == NA_INTEGER || !pshifted[j]) continue;
      double ish = 0.0, ssh = 0.0;
      for (R_xlen_t l = 0; l < r; ++l) {
        const double w = pW[l * N + i];
        ish += w * pdelta[l * J + j];
        ssh += w * pkappa[l * J + j];
      }
      ishift[pshift_pos[j]] = ish;
      sslope[pshift_pos[j]] = pbeta[j] + ssh;
      const double eta = sslope[pshift_pos[j]] * th[kstar] + ish;
      double lin, fac, dl, du;
      kelvo::category_log_terms_one(pa[j + (c - 1) * arows] + eta, pa[j + c * arows] + eta,
                                    pcc[j * hmax + c - 1], lin, fac, dl, du);
      // the factors multiplied (one logarithm for them all), as in
      // the nodes' terms below
      bar += lin;
      if (fac > kelvo::path_fac_one) {
        bar -= std::log(fac);
      } else {
        bar_fac *= fac;
        if (bar_fac > kelvo::path_fac_max) {
          bar -= std::log(bar_fac);
          bar_fac = 1.0;
        }
      }
    }
    bar -= std::log(bar_fac) + kelvo::path_node_cut;
    R_xlen_t klo = 0, khi = K - 1;
    if (bar == bar) {  // not NaN
      while (klo < kstar && !(t[klo] >= bar)) ++klo;
      while (khi > kstar && !(t[khi] >= bar)) --khi;
    }
    // The node's term is t[k] - log(fp[k]): the items' factors are
    // multiplied into fp (one logarithm per node instead of one per item
    // and node); t[k] alone bounds the term from above, and the window's
    // ends are judged on the whole term.
    for (R_xlen_t k = klo; k <= khi; ++k) fp[k] = 1.0;
    auto settle = [&](R_xlen_t k) {
      t[k] -= std::log(fp[k]);
      fp[k] = 1.0;
    };
    for (R_xlen_t j = 0; j < J; ++j) {
      const int c = py[j * N + i];
      if (c == NA_INTEGER || !pshifted[j]) continue;
      const double b_i = sslope[pshift_pos[j]], ish = ishift[pshift_pos[j]];
      const double upper = pa[j + (c - 1) * arows], lower = pa[j + c * arows];
      const kelvo::CategoryConst& cc = pcc[j * hmax + c - 1];
      double* dlo = dterms + 2 * K * pshift_pos[j];
      double* dup = dlo + K;
      // Without a slope shift for this person (b_i the item's own slope),
      // the exponential at node k is e^-(bound + shift) times the table's
      // e^-(beta theta_k): one exponential per person and item instead of
      // one per node (where both factors are normal numbers).
      const bool first = cc.kind == 1;
      const double* ex = pexp + (R_xlen_t)pshift_pos[j] * K;
      const double e0 = b_i == pbeta[j] ? std::exp(-((first ? lower : upper) + ish)) : 0.0;
      const bool tab = kelvo::normal_positive(e0);
      // With a slope shift, the exponential at node k is the one at the
      // node before times e^-(b_i gap): one exponential per class of
      // gaps (the nodes are evenly spaced in stretches), the exponential
      // itself recomputed every path_exp_resync nodes and wherever the
      // running product is not a normal number.
      double ratio = 0.0;
      int ratio_class = -1;
      if (tab) {
        double e_run = 0.0;
        int since = kelvo::path_exp_resync;
        for (R_xlen_t k = klo; k <= khi; ++k) {
          double e;
          if (kelvo::normal_positive(ex[k])) {
            e = e0 * ex[k];
          } else if (since < kelvo::path_exp_resync && pgap_class[k] >= 0 &&
                     kelvo::normal_positive(e_run)) {
            if (pgap_class[k] != ratio_class) {
              ratio_class = pgap_class[k];
              ratio = std::exp(-b_i * pgap[ratio_class]);
            }
            e = e_run * ratio;
            ++since;
          } else {
            const double eta = b_i * th[k] + ish;
            e = std::exp(-((first ? lower : upper) + eta));
            since = 0;
          }
          e_run = e;
          dlo[k] = e;
        }
      } else {
        // runs of products: from an exponential computed afresh, at most
        // path_exp_resync products, one stretch of a class of gaps at a
        // time; a run is monotone, so its values are normal numbers when
        // its first and last are (else it is cut before the first that is
        // not, as a test at every node would)
        R_xlen_t k = klo;
        while (k <= khi) {
          const double eta = b_i * th[k] + ish;
          double x = std::exp(-((first ? lower : upper) + eta));
          dlo[k] = x;
          R_xlen_t m = k + 1;
          const R_xlen_t stop = std::min(khi, k + (R_xlen_t)kelvo::path_exp_resync);
          while (m <= stop && pgap_class[m] >= 0 && kelvo::normal_positive(x)) {
            if (pgap_class[m] != ratio_class) {
              ratio_class = pgap_class[m];
              ratio = std::exp(-b_i * pgap[ratio_class]);
            }
            const R_xlen_t m0 = m, end = std::min(stop, pclass_end[m]);
            for (; m <= end; ++m) {
              x *= ratio;
              dlo[m] = x;
            }
            if (!kelvo::normal_positive(dlo[end - 1])) {
              m = m0;
              while (kelvo::normal_positive(dlo[m - 1])) ++m;
              x = dlo[m - 1];
            }
          }
          k = m;
        }
      }
      // the terms from the exponentials (kept in dlo), several nodes at a
      // time where the processor allows
      const R_xlen_t kdone =
          lanes ? lanes(klo, khi, th, b_i, ish, upper, lower, cc, t, fp, dlo, dup) : klo;
      for (R_xlen_t k = kdone; k <= khi; ++k)
        kelvo::shifted_node(k, th, b_i, ish, upper, lower, cc, t, fp, dlo, dup);
      // the window's ends: a node whose term is clearly above the bar or
      // below it (by the bounds of its factor's logarithm) is judged
      // without the logarithm, the others settled first
      if (bar == bar) {
        while (klo < kstar) {
          const int side = kelvo::node_side(t[klo], fp[klo], bar);
          if (side > 0) break;
          if (side == 0) {
            settle(klo);
            if (t[klo] >= bar) break;
          }
          ++klo;
        }
        while (khi > kstar) {
          const int side = kelvo::node_side(t[khi], fp[khi], bar);
          if (side > 0) break;
          if (side == 0) {
            settle(khi);
            if (t[khi] >= bar) break;
          }
          --khi;
        }
      }
    }
    for (R_xlen_t k = klo; k <= khi; ++k) settle(k);
    // posterior over the window's nodes (the others' weights are below
    // exp(-cut) times the largest: 0 here)
    double mx = R_NegInf;
    for (R_xlen_t k = klo; k <= khi; ++k)
      if (t[k] > mx) mx = t[k];
    double sum = 0.0;
    for (R_xlen_t k = klo; k <= khi; ++k) {
      const double e = std::exp(t[k] - mx);
      t[k] = e;
      sum += e;
    }
    for (R_xlen_t k = klo; k <= khi; ++k) t[k] /= sum;
    acc[0] += std::log(sum) + mx;
    const R_xlen_t nk = khi - klo + 1;
    double m, v;
    kelvo::posterior_mean_var(t + klo, th + klo, nk, m, v);
    // the posterior times theta, in the factors' scratch (settled above)
    double* tth = fp;
    for (R_xlen_t k = klo; k <= khi; ++k) tth[k] = t[k] * th[k];
    // the latent regression's scores
    const double dm = m - m_i;
    const double gm = dm / ps2[i];
    const double gl = 0.5 * ((v + dm * dm) / ps2[i] - 1.0);
    for (R_xlen_t a = 0; a < p; ++a) acc[o_gamma + a] += pX[a * N + i] * gm;
    for (R_xlen_t a = 0; a < q; ++a) acc[o_lambda + a] += pZ[a * N + i] * gl;
    // the items' scores
    for (R_xlen_t j = 0; j < J; ++j) {
      const int c = py[j * N + i];
      if (c == NA_INTEGER) continue;
      const double *dlo, *dup;
      if (pshifted[j]) {
        dlo = dterms + 2 * K * pshift_pos[j];
        dup = dlo + K;
      } else {
        dlo = plo + j * tab_stride + (R_xlen_t)(c - 1) * K;
        dup = pup + j * tab_stride + (R_xlen_t)(c - 1) * K;
      }
      // posterior means over the window, two partial sums each (nodes
      // of even and odd offset) for the pipeline
      double s_lo, s_up, s_th;
      kelvo::window_means(klo, khi, t, tth, dlo, dup, s_lo, s_up, s_th);
      const double s_eta = s_lo + s_up;
      // bound c - 1 is threshold c - 1, bound c threshold c (bounds 0
      // and H are the infinite ends)
      if (c >= 2) acc[o_thr + j + (R_xlen_t)(c - 2) * J] += s_lo;
      if (c <= pncat[j] - 1) acc[o_thr + j + (R_xlen_t)(c - 1) * J] += s_up;
      acc[o_beta + j] += s_th;
      for (R_xlen_t l = 0; l < r; ++l) {
        const double w = pW[l * N + i];
        acc[o_delta + j + l * J] += w * s_eta;
        acc[o_kappa + j + l * J] += w * s_th;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo

//' Log-likelihood and gradient of the penalised DIF model
//'
//' Internal. At items with thresholds \code{alpha} (J x (max H + 1), as
//' for \code{\link{loglik_nk_cpp}}), slopes \code{beta} and shifts
//' \code{delta}, \code{kappa} (J x r, intercept and slope, on the columns
//' of \code{W}), and the latent regression's means \code{mu} and variances
//' \code{sigma2}, the marginal log-likelihood and its gradient in every
//' coefficient, the shifts of every item on every column of \code{W}
//' included.
//'
//' @param y N x J responses in \code{1..n_cat[j]} or \code{NA}.
//' @param alpha,beta,nodes,node_weights Item bounds, slopes, quadrature.
//' @param mu,sigma2 Means and (finite, positive) variances of theta.
//' @param X,Z N x p and N x q designs of the mean and log-variance.
//' @param W N x r design of the shifts.
//' @param delta,kappa J x r shift coefficients.
//' @param n_cat Categories of each item.
//' @param threads Threads to use (1 without OpenMP).
//' @return A list: \code{loglik}; \code{alpha}, J x (max H - 1), the
//'   derivatives in the thresholds (column m: threshold m); \code{beta};
//'   \code{delta} and \code{kappa}, J x r; \code{gamma}; \code{lambda}.
//' @noRd
// [[Rcpp::export]]
Rcpp::List path_gradient_cpp(const Rcpp::IntegerMatrix& y, const Rcpp::NumericMatrix& alpha,
                             const Rcpp::NumericVector& beta, const Rcpp::NumericVector& nodes,
                             const Rcpp::NumericVector& node_weights,
                             const Rcpp::NumericVector& mu, const Rcpp::NumericVector& sigma2,
                             const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& Z,
                             const Rcpp::NumericMatrix& W, const Rcpp::NumericMatrix& delta,
                             const Rcpp::NumericMatrix& kappa, const Rcpp::IntegerVector& n_cat,
                             int threads) {
  using namespace Rcpp;
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  const R_xlen_t p = X.ncol(), q = Z.ncol(), r = W.ncol();
  if (K < 1) stop("path_gradient_cpp: there must be at least one node");
  if (node_weights.size() != K)
    stop("path_gradient_cpp: %d nodes but %d weights", (int)K, (int)node_weights.size());
  // a node or weight that is not a finite number would leave the window of
  // nodes below (which compares log terms) silently
  for (R_xlen_t k = 0; k < K; ++k)
    if (!std::isfinite(nodes[k]) || !(node_weights[k] >= 0.0 && node_weights[k] < R_PosInf))
      stop("path_gradient_cpp: node %d or its weight is not finite (or the weight is negative)",
           (int)k + 1);
  if (threads == NA_INTEGER || threads < 1)
    stop("path_gradient_cpp: `threads` must be at least 1");
  if (alpha.nrow() != J || beta.size() != J || n_cat.size() != J || delta.nrow() != J ||
      kappa.nrow() != J)
    stop("path_gradient_cpp: `alpha`, `beta`, `delta`, `kappa` and `n_cat` must describe the %d items",
         (int)J);
  if (mu.size() != N || sigma2.size() != N || X.nrow() != N || Z.nrow() != N || W.nrow() != N)
    stop("path_gradient_cpp: `mu`, `sigma2`, `X`, `Z` and `W` must have one row per person (%d)",
         (int)N);
  if (delta.ncol() != r || kappa.ncol() != r)
    stop("path_gradient_cpp: `delta` and `kappa` must have one column per column of `W` (%d)",
         (int)r);
  const int hmax = kelvo::check_responses("path_gradient_cpp", y, n_cat, alpha.ncol());
  kelvo::check_variances("path_gradient_cpp", sigma2);

  // Items with a nonzero shift coefficient are evaluated per person; the
  // others from node tables: per item, category and node, log P and the
  // derivatives in the upper and lower bound.
  const double* pa = alpha.begin();
  const R_xlen_t arows = alpha.nrow();
  const double* th = nodes.begin();
  std::vector<int> shifted(J, 0);
  std::vector<int> shift_pos(J, -1);
  R_xlen_t n_shifted = 0;
  for (R_xlen_t j = 0; j < J; ++j) {
    for (R_xlen_t l = 0; l < r; ++l)
      if (delta(j, l) != 0.0 || kappa(j, l) != 0.0) shifted[j] = 1;
    if (shifted[j]) shift_pos[j] = (int)n_shifted++;
  }
  // per item and category, the constants of category_log_terms_one()
  std::vector<kelvo::CategoryConst> cat_const(J * hmax);
  for (R_xlen_t j = 0; j < J; ++j)
    for (int c = 1; c <= n_cat[j]; ++c)
      cat_const[j * hmax + c - 1] = kelvo::category_const(pa[j + (c - 1) * arows], pa[j + c * arows]);
  const R_xlen_t tab_stride = (R_xlen_t)hmax * K;
  std::vector<double> tab_lp(J * tab_stride, 0.0), tab_lo(J * tab_stride, 0.0),
      tab_up(J * tab_stride, 0.0);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (shifted[j]) continue;
    for (int c = 1; c <= n_cat[j]; ++c) {
      const double upper = pa[j + (c - 1) * arows], lower = pa[j + c * arows];
      const R_xlen_t off = j * tab_stride + (R_xlen_t)(c - 1) * K;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = beta[j] * th[k];
        kelvo::category_log_terms(upper + eta, lower + eta, tab_lp[off + k], tab_lo[off + k],
                                  tab_up[off + k]);
      }
    }
  }

  // Partial sums per segment: loglik, thresholds (J x (hmax - 1)), slopes,
  // intercept and slope shifts (J x r each), gamma, lambda.
  const R_xlen_t nthr = std::max(0, hmax - 1);
  const R_xlen_t o_thr = 1, o_beta = o_thr + J * nthr, o_delta = o_beta + J,
                 o_kappa = o_delta + J * r, o_gamma = o_kappa + J * r, o_lambda = o_gamma + p,
                 len = o_lambda + q;
  const kelvo::Segments seg =
      kelvo::person_segments(N, kelvo::path_min_segment, kelvo::path_max_segments, 0, 0);
  const R_xlen_t S = seg.count, seg_len = seg.length;
  std::vector<double> partial((std::size_t)(S * len), 0.0);

  const int nt = kelvo::region_threads(threads, S,
                                       (double)N * (double)std::max<R_xlen_t>(1, J) * (double)K);
  // per-thread scratch: the person's node terms and their factors (2 K)
  // and, per shifted item, its derivative terms in the two bounds (2 K) and
  // its person's intercept shift and slope
  const R_xlen_t per_thread = 2 * K + (2 * K + 2) * n_shifted;
  std::vector<double> scratch((std::size_t)(nt * per_thread));
  std::vector<double> lw(K);
  for (R_xlen_t k = 0; k < K; ++k) lw[k] = std::log(node_weights[k]);
  // The gap from node k - 1 to node k as a class of gaps (the first gap of
  // the class stands for them all): consecutive gaps that differ by no
  // more than the rounding of the nodes themselves (path_gap_tol times
  // their size) share one. -1 for node 0 and after a gap that is not a
  // positive finite number.
  std::vector<int> gap_class(K, -1);
  std::vector<double> gaps;
  for (R_xlen_t k = 1; k < K; ++k) {
    const double gap = th[k] - th[k - 1];
    if (!(gap > 0 && gap < R_PosInf)) continue;
    const double tol = kelvo::path_gap_tol * std::max(std::fabs(th[k]), std::fabs(th[k - 1]));
    if (gap_class[k - 1] < 0 || !(std::fabs(gap - gaps.back()) <= tol)) gaps.push_back(gap);
    gap_class[k] = (int)gaps.size() - 1;
  }
  // the last node of the stretch of node k's class of gaps
  std::vector<R_xlen_t> class_end(K, 0);
  for (R_xlen_t k = K - 1; k >= 1; --k)
    class_end[k] = k + 1 < K && gap_class[k] >= 0 && gap_class[k + 1] == gap_class[k]
                       ? class_end[k + 1]
                       : k;
  // per shifted item, e^-(beta theta_k) at the nodes
  std::vector<double> exp_tab(n_shifted * K);
  for (R_xlen_t j = 0; j < J; ++j)
    if (shifted[j])
      for (R_xlen_t k = 0; k < K; ++k) exp_tab[shift_pos[j] * K + k] = std::exp(-beta[j] * th[k]);

  const int* py = y.begin();
  const int* pncat = n_cat.begin();
  const double *pbeta = beta.begin(), *pmu = mu.begin(), *ps2 = sigma2.begin(),
               *pX = X.begin(), *pZ = Z.begin(), *pW = W.begin(), *pdelta = delta.begin(),
               *pkappa = kappa.begin(), *plw = lw.data(), *plp = tab_lp.data(),
               *plo = tab_lo.data(), *pup = tab_up.data(), *pexp = exp_tab.data(), *pgap = gaps.data();
  const int* pgap_class = gap_class.data();
  const R_xlen_t* pclass_end = class_end.data();
  const int *pshifted = shifted.data(), *pshift_pos = shift_pos.data();
  const kelvo::CategoryConst* pcc = cat_const.data();
  double* ppart = partial.data();
  double* pscr = scratch.data();

  const kelvo::ShiftedLanes lanes = kelvo::shifted_lanes_for_cpu();
  kelvo::PathSegments segs;
  segs.py = py;
  segs.pncat = pncat;
  segs.pbeta = pbeta;
  segs.pmu = pmu;
  segs.ps2 = ps2;
  segs.pX = pX;
  segs.pZ = pZ;
  segs.pW = pW;
  segs.pdelta = pdelta;
  segs.pkappa = pkappa;
  segs.plw = plw;
  segs.plp = plp;
  segs.plo = plo;
  segs.pup = pup;
  segs.pexp = pexp;
  segs.pgap = pgap;
  segs.pgap_class = pgap_class;
  segs.pclass_end = pclass_end;
  segs.pshifted = pshifted;
  segs.pshift_pos = pshift_pos;
  segs.pcc = pcc;
  segs.ppart = ppart;
  segs.pscr = pscr;
  segs.lanes = lanes;
  segs.th = th;
  segs.pa = pa;
  segs.arows = arows;
  segs.hmax = hmax;
  segs.tab_stride = tab_stride;
  segs.K = K;
  segs.J = J;
  segs.N = N;
  segs.p = p;
  segs.q = q;
  segs.r = r;
  segs.n_shifted = n_shifted;
  segs.per_thread = per_thread;
  segs.len = len;
  segs.seg_len = seg_len;
  segs.o_thr = o_thr;
  segs.o_beta = o_beta;
  segs.o_delta = o_delta;
  segs.o_kappa = o_kappa;
  segs.o_gamma = o_gamma;
  segs.o_lambda = o_lambda;
  auto run_segment = [&segs](R_xlen_t s, int tid) { segs.run(s, tid); };

  // Segments per parallel region: a pass of up to path_one_region_work
  // node evaluations in one region (each region ends in a barrier, which
  // costs dearly when other work shares the cores), a longer one in waves
  // with a check for interrupts between them.
  const double work = (double)N * (double)std::max<R_xlen_t>(1, J) * (double)K;
  const R_xlen_t wave = work <= kelvo::path_one_region_work
                            ? std::max<R_xlen_t>(1, S)
                            : std::max<R_xlen_t>(1, 8 * (R_xlen_t)nt);
  for (R_xlen_t s0 = 0; s0 < S; s0 += wave) {
    const R_xlen_t s1 = std::min(S, s0 + wave);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
    for (R_xlen_t s = s0; s < s1; ++s) run_segment(s, omp_get_thread_num());
#else
    for (R_xlen_t s = s0; s < s1; ++s) run_segment(s, 0);
#endif
    if (s1 < S) Rcpp::checkUserInterrupt();
  }

  std::vector<double> total(len, 0.0);
  for (R_xlen_t s = 0; s < S; ++s)
    for (R_xlen_t e = 0; e < len; ++e) total[e] += ppart[s * len + e];
  auto block = [&](R_xlen_t off, R_xlen_t nr, R_xlen_t nc) {
    NumericMatrix M = kelvo::zero_matrix(nr, nc);
    std::copy(total.begin() + off, total.begin() + off + nr * nc, M.begin());
    return M;
  };
  NumericVector g_beta = kelvo::zero_vector(J), g_gamma = kelvo::zero_vector(p),
                g_lambda = kelvo::zero_vector(q);
  std::copy(total.begin() + o_beta, total.begin() + o_beta + J, g_beta.begin());
  std::copy(total.begin() + o_gamma, total.begin() + o_gamma + p, g_gamma.begin());
  std::copy(total.begin() + o_lambda, total.begin() + o_lambda + q, g_lambda.begin());
  return List::create(_["loglik"] = total[0], _["alpha"] = block(o_thr, J, nthr),
                      _["beta"] = g_beta, _["delta"] = block(o_delta, J, r),
                      _["kappa"] = block(o_kappa, J, r), _["gamma"] = g_gamma,
                      _["lambda"] = g_lambda);
}

namespace kelvo {
namespace {

// Exact minimiser over x of a / 2 (x - z)^2 + pen(|x|), a > 0: the soft
// threshold for the lasso; for the MCP the best of its candidates on the
// side of z (0, the stationary point inside [0, gamma lambda] when
// a > 1 / gamma, gamma lambda, and z beyond it).
inline double penalised_threshold(double a, double z, double lambda, bool mcp, double gamma) {
  const double az = std::fabs(z);
  const double sg = z > 0 ? 1.0 : (z < 0 ? -1.0 : 0.0);
  if (!mcp) return sg * std::max(az - lambda / a, 0.0);
  const double gl = gamma * lambda;
  auto f = [&](double x) {
    return a / 2 * (x - az) * (x - az) + (x <= gl ? lambda * x - x * x / (2 * gamma)
                                                  : gl * lambda / 2);
  };
  double best = 0.0, fb = f(0.0);
  double cand[3];
  int nc = 0;
  if (a > 1 / gamma) cand[nc++] = std::min(std::max(a * az - lambda, 0.0) / (a - 1 / gamma), gl);
  cand[nc++] = gl;
  cand[nc++] = std::max(az, gl);
  for (int e = 0; e < nc; ++e) {
    const double fx = f(cand[e]);
    if (fx < fb) {
      best = cand[e];
      fb = fx;
    }
  }
  return sg * best;
}

}  // namespace
}  // namespace kelvo

//' Coordinate descent of the penalised quadratic model
//'
//' Internal. Minimises over x
//' \deqn{-\tilde g'(x - b) / N + (x - b)' S (x - b) / (2N) + \sum_k
//' \mathrm{pen}_\lambda(|x_k|)}{-gt'(x - b) / N + (x - b)' S (x - b) / (2N)
//' + sum_k pen(|x_k|)}
//' by cyclic coordinate descent with exact one-dimensional solutions, each
//' coordinate kept within \code{step_max} of \code{b}: sweeps over the
//' nonzero coordinates until they settle, then one over all, until that
//' one changes nothing (relative \code{tol}) or \code{maxit} sweeps.
//'
//' @param S Symmetric p x p curvature (the Schur complement).
//' @param gt,b Gradient and current point, length p.
//' @param N Persons (the scale of the loss).
//' @param lambda Penalty weight.
//' @param mcp MCP (else lasso), with \code{gamma}.
//' @param step_max Largest change of a coordinate.
//' @param maxit,tol Sweeps at most; the change that ends them.
//' @return The minimiser x.
//' @noRd
// [[Rcpp::export]]
Rcpp::NumericVector path_cd_cpp(const Rcpp::NumericMatrix& S, const Rcpp::NumericVector& gt,
                                const Rcpp::NumericVector& b, double N, double lambda, bool mcp,
                                double gamma, double step_max, int maxit, double tol) {
  const R_xlen_t p = b.size();
  if (S.nrow() != p || S.ncol() != p || gt.size() != p)
    Rcpp::stop("path_cd_cpp: `S` must be %d x %d and `gt` of length %d", (int)p, (int)p, (int)p);
  // A NaN coordinate would fall through the threshold as 0: refused, as are
  // settings outside the penalties' domain.
  if (!std::all_of(S.begin(), S.end(), [](double v) { return std::isfinite(v); }) ||
      !std::all_of(gt.begin(), gt.end(), [](double v) { return std::isfinite(v); }) ||
      !std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); }))
    Rcpp::stop("path_cd_cpp: `S`, `gt` and `b` must be finite");
  if (!(N > 0 && N < R_PosInf)) Rcpp::stop("path_cd_cpp: `N` must be a positive number");
  if (!(lambda >= 0 && lambda < R_PosInf))
    Rcpp::stop("path_cd_cpp: `lambda` must be a non-negative number");
  if (mcp && !(gamma > 1 && gamma < R_PosInf))
    Rcpp::stop("path_cd_cpp: the MCP's `gamma` must be a number above 1");
  if (!(step_max > 0)) Rcpp::stop("path_cd_cpp: `step_max` must be positive");
  if (maxit == NA_INTEGER || maxit < 0) Rcpp::stop("path_cd_cpp: `maxit` must be at least 0");
  if (!(tol >= 0)) Rcpp::stop("path_cd_cpp: `tol` must be at least 0");
  Rcpp::NumericVector x = Rcpp::clone(b);
  std::vector<double> res(p, 0.0), a(p);  // res = S (x - b)
  const double* pS = S.begin();
  for (R_xlen_t k = 0; k < p; ++k) a[k] = pS[k * p + k] / N;
  double* px = x.begin();
  auto sweep = [&](bool active_only) {
    double big = 0.0, xmax = 1.0;
    for (R_xlen_t k = 0; k < p; ++k) {
      xmax = std::max(xmax, std::fabs(px[k]));
      if (active_only && px[k] == 0.0) continue;
      if (!(a[k] > 0)) continue;
      const double z = px[k] - (res[k] - gt[k]) / N / a[k];
      double xn = kelvo::penalised_threshold(a[k], z, lambda, mcp, gamma);
      // a trust region: the model is flat along the directions in which
      // shifts and latent regression nearly trade off, where the bounded
      // MCP would let a coordinate run off
      xn = std::min(std::max(xn, b[k] - step_max), b[k] + step_max);
      const double dx = xn - px[k];
      if (dx != 0.0) {
        const double* Sk = pS + k * p;
        for (R_xlen_t m = 0; m < p; ++m) res[m] += Sk[m] * dx;
        px[k] = xn;
        big = std::max(big, std::fabs(dx));
        xmax = std::max(xmax, std::fabs(xn));
      }
    }
    return big <= tol * xmax;
  };
  int sweeps = 0;
  while (sweeps < maxit) {
    ++sweeps;
    if (sweep(false)) break;
    while (sweeps < maxit) {
      ++sweeps;
      if ((sweeps & 63) == 0) Rcpp::checkUserInterrupt();
      bool any = false;
      for (R_xlen_t k = 0; k < p; ++k) any = any || px[k] != 0.0;
      if (!any || sweep(true)) break;
    }
    if ((sweeps & 63) == 0) Rcpp::checkUserInterrupt();
  }
  return x;
}
