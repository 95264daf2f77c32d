// window_loglik.cpp: the node log-likelihood of a pass whose items shift
// person by person, on the window of nodes where the posterior lives (see
// WindowLoglik in person_pass.h).
//
// An item with shifts has the linear predictor (beta_j + g_ij) theta_k +
// s_ij at node k, with person i's intercept and slope shifts s_ij and g_ij.
// Items without shifts (and fixed items) take their log-probabilities and
// derivative terms from node tables built once per pass; items with shifts
// evaluate them per person (category_log_terms_e()) from one exponential
// each, with one logarithm per node for all of them. The exponentials are
// cheap products: an item without a slope shift for the person multiplies
// a per-person factor into a node table, an item with one steps from node
// to node by a ratio per stretch of evenly spaced nodes. From the
// exponentials, the terms of four nodes (two without AVX) are formed at
// once, element by element as one node's (the same bits). And they are
// formed only on the nodes that can carry posterior weight: the terms of
// the items are log-probabilities (<= 0), so a node whose partial term
// already lies further below the complete term of some node than the
// posterior's floor stays below it (see WindowLoglik::person()).

#include "person_pass.h"

#include <Rmath.h>

#include <cfloat>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kelvo {
namespace {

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

// A product of factors above window_fac_max is taken into the log terms at
// once; a factor above window_fac_one on its own (a node far out for the
// item), so that a product times a factor stays finite.
const double window_fac_max = 1e250;
const double window_fac_one = 1e50;

// A slope-shifted item's exponentials along the nodes are products of the
// one before and a ratio per class of gaps, recomputed every this many
// nodes. Gaps within window_gap_tol of the nodes' size share a class: a
// product then differs from the exponential by about b_i times that
// tolerance times the nodes' size per node since the last recomputation
// (about 1e-12 relative after 32 nodes for b_i = 1 on nodes up to 10:
// log-probabilities off by as little, below the 1e-11 relative error of
// the log-likelihood the path's line search allows for), besides its
// roundings.
const int window_exp_resync = 32;
const double window_gap_tol = 16.0 * DBL_EPSILON;

// One node of a shifted item: its terms from the exponential e (in dlo[k]
// on entry), added into the node's term and factor as WindowLoglik::person() adds
// them (a factor above window_fac_one into the term at once, a product above
// window_fac_max settled into it).
inline void shifted_node(R_xlen_t k, const double* th, double b_i, double ish, double upper,
                         double lower, const CategoryConst& cc, double* t, double* fp,
                         double* dlo, double* dup) {
  const double eta = b_i * th[k] + ish;
  const double a = upper + eta, b = lower + eta;
  const double e = dlo[k];
  double lin, fac;
  category_log_terms_e(a, b, e, cc, lin, fac, dlo[k], dup[k]);
  if (fac > window_fac_one) {
    t[k] += lin - std::log(fac);
  } else {
    t[k] += lin;
    fp[k] *= fac;
    if (fp[k] > window_fac_max) {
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
#define KELVO_WINDOW_INLINE inline __attribute__((always_inline))

template <typename V, typename M, int W>
KELVO_WINDOW_INLINE R_xlen_t shifted_lanes(R_xlen_t klo, R_xlen_t khi, const double* th,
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
    const M ok = (fac < R_PosInf) & (fac <= window_fac_one) & (fn <= window_fac_max);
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
#define KELVO_WINDOW_AVX 1
typedef double window_vec4 __attribute__((vector_size(32)));
typedef long long window_ivec4 __attribute__((vector_size(32)));
__attribute__((target("avx"))) R_xlen_t shifted_lanes_4(
    R_xlen_t klo, R_xlen_t khi, const double* th, double b_i, double ish, double upper,
    double lower, const CategoryConst& cc, double* t, double* fp, double* dlo, double* dup) {
  return shifted_lanes<window_vec4, window_ivec4, 4>(klo, khi, th, b_i, ish, upper, lower, cc, t, fp,
                                                 dlo, dup);
}
inline bool window_cpu_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
#endif
#endif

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

// The widest of the above this processor runs (none without vector types).
inline ShiftedLanes shifted_lanes_for_cpu() {
#ifdef KELVO_WINDOW_AVX
  if (window_cpu_avx()) return shifted_lanes_4;
#endif
#ifdef KELVO_VEC2
  return shifted_lanes_2;
#else
  return nullptr;
#endif
}

}  // namespace

WindowLoglik::WindowLoglik(const PassData& data)
    : ps_(data.persons), pt_(data.point), is_(data.intercept_shift.begin()),
      gs_(data.slope_shift.begin()), shifted_(data.shifted.begin()),
      lanes_(shifted_lanes_for_cpu()) {
  const R_xlen_t J = ps_.J, K = pt_.K;
  const double* pa = pt_.alpha;
  const double* th = pt_.nodes;
  hmax_ = data.max_cat;
  // per item and category, the constants of category_log_terms_e()
  cat_const_.resize(J * hmax_);
  for (R_xlen_t j = 0; j < J; ++j)
    for (int c = 1; c <= ps_.n_cat[j]; ++c)
      cat_const_[j * hmax_ + c - 1] = category_const(pa[j + (c - 1) * J], pa[j + c * J]);
  // node tables of the items without shifts: per category and node, log P
  // and the derivatives in the upper and lower bound; a fixed item's log P
  // from its table
  stride_ = (R_xlen_t)hmax_ * K;
  tab_lp_.assign(J * stride_, 0.0);
  tab_lo_.assign(J * stride_, 0.0);
  tab_up_.assign(J * stride_, 0.0);
  shift_pos_.assign(J, -1);
  n_shifted_ = 0;
  for (R_xlen_t j = 0; j < J; ++j) {
    if (shifted_[j]) {
      shift_pos_[j] = (int)n_shifted_++;
      continue;
    }
    const double* ft = pt_.fixed_table[j];
    for (int c = 1; c <= ps_.n_cat[j]; ++c) {
      const R_xlen_t off = j * stride_ + (R_xlen_t)(c - 1) * K;
      if (ft != nullptr) {
        std::copy(ft + (c - 1) * K, ft + c * K, tab_lp_.begin() + off);
        continue;
      }
      const double upper = pa[j + (c - 1) * J], lower = pa[j + c * J];
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = pt_.beta[j] * th[k];
        category_log_terms(upper + eta, lower + eta, tab_lp_[off + k], tab_lo_[off + k],
                           tab_up_[off + k]);
      }
    }
  }
  // The gap from node k - 1 to node k as a class of gaps (the first gap of
  // the class stands for them all): consecutive gaps that differ by no
  // more than the rounding of the nodes themselves (window_gap_tol times
  // their size) share one. -1 for node 0 and after a gap that is not a
  // positive finite number.
  gap_class_.assign(K, -1);
  for (R_xlen_t k = 1; k < K; ++k) {
    const double gap = th[k] - th[k - 1];
    if (!(gap > 0 && gap < R_PosInf)) continue;
    const double tol = window_gap_tol * std::max(std::fabs(th[k]), std::fabs(th[k - 1]));
    if (gap_class_[k - 1] < 0 || !(std::fabs(gap - gaps_.back()) <= tol)) gaps_.push_back(gap);
    gap_class_[k] = (int)gaps_.size() - 1;
  }
  // the last node of the stretch of node k's class of gaps
  class_end_.assign(K, 0);
  for (R_xlen_t k = K - 1; k >= 1; --k)
    class_end_[k] = k + 1 < K && gap_class_[k] >= 0 && gap_class_[k + 1] == gap_class_[k]
                        ? class_end_[k + 1]
                        : k;
  // per shifted item, e^-(beta theta_k) at the nodes
  exp_tab_.resize(n_shifted_ * K);
  for (R_xlen_t j = 0; j < J; ++j)
    if (shifted_[j])
      for (R_xlen_t k = 0; k < K; ++k)
        exp_tab_[shift_pos_[j] * K + k] = std::exp(-pt_.beta[j] * th[k]);
}

void WindowLoglik::person(R_xlen_t i, const double* lw, double* t, double* scratch,
                          const double** dlo_of, const double** dup_of, R_xlen_t& lo,
                          R_xlen_t& hi) const {
  const R_xlen_t N = ps_.N, J = ps_.J, K = pt_.K;
  const double* th = pt_.nodes;
  const double* pa = pt_.alpha;
  double* fp = scratch;
  double* dterms = fp + K;
  // node terms: the node weight and log prior, then each item's log P
  std::fill(t, t + K, 0.0);
  add_log_prior(t, pt_, lw, i);
  for (R_xlen_t j = 0; j < J; ++j) {
    const int c = ps_.y[j * N + i];
    dlo_of[j] = dup_of[j] = nullptr;
    if (c == NA_INTEGER || shifted_[j]) continue;
    const R_xlen_t off = j * stride_ + (R_xlen_t)(c - 1) * K;
    add_to(t, tab_lp_.data() + off, K);
    if (pt_.fixed_table[j] != nullptr) continue;
    dlo_of[j] = tab_lo_.data() + off;
    dup_of[j] = tab_up_.data() + off;
  }
  // The shifted items, on the nodes that can carry posterior weight: their
  // terms are log-probabilities (<= 0), so a node whose partial term is
  // below the complete term of some node by more than the floor stays
  // below it. The complete term at the node with the largest partial one
  // sets the bar; the window of nodes above it (contiguous: the terms are
  // concave in theta) shrinks as items are added.
  R_xlen_t kstar = 0;
  for (R_xlen_t k = 1; k < K; ++k)
    if (t[k] > t[kstar]) kstar = k;
  double bar = t[kstar], bar_fac = 1.0;
  for (R_xlen_t j = 0; j < J; ++j) {
    const int c = ps_.y[j * N + i];
    if (c == NA_INTEGER || !shifted_[j]) continue;
    const double ish = is_[i + j * N], b_i = pt_.beta[j] + gs_[i + j * N];
    const double eta = b_i * th[kstar] + ish;
    double lin, fac, dl, du;
    category_log_terms_one(pa[j + (c - 1) * J] + eta, pa[j + c * J] + eta,
                           cat_const_[j * hmax_ + c - 1], lin, fac, dl, du);
    // the factors multiplied (one logarithm for them all), as in the
    // nodes' terms below
    bar += lin;
    if (fac > window_fac_one) {
      bar -= std::log(fac);
    } else {
      bar_fac *= fac;
      if (bar_fac > window_fac_max) {
        bar -= std::log(bar_fac);
        bar_fac = 1.0;
      }
    }
  }
  bar -= std::log(bar_fac) - posterior_log_floor;
  R_xlen_t klo = 0, khi = K - 1;
  if (bar == bar) {  // not NaN
    while (klo < kstar && !(t[klo] >= bar)) ++klo;
    while (khi > kstar && !(t[khi] >= bar)) --khi;
  }
  // The node's term is t[k] - log(fp[k]): the items' factors are
  // multiplied into fp (one logarithm per node instead of one per item and
  // node); t[k] alone bounds the term from above, and the window's ends are
  // judged on the whole term.
  for (R_xlen_t k = klo; k <= khi; ++k) fp[k] = 1.0;
  auto settle = [&](R_xlen_t k) {
    t[k] -= std::log(fp[k]);
    fp[k] = 1.0;
  };
  for (R_xlen_t j = 0; j < J; ++j) {
    const int c = ps_.y[j * N + i];
    if (c == NA_INTEGER || !shifted_[j]) continue;
    const int pos = shift_pos_[j];
    const double ish = is_[i + j * N], b_i = pt_.beta[j] + gs_[i + j * N];
    const double upper = pa[j + (c - 1) * J], lower = pa[j + c * J];
    const CategoryConst& cc = cat_const_[j * hmax_ + c - 1];
    double* dlo = dterms + 2 * K * pos;
    double* dup = dlo + K;
    dlo_of[j] = dlo;
    dup_of[j] = dup;
    exponentials(klo, khi, b_i, ish, cc.kind == 1 ? lower : upper, exp_tab_.data() + pos * K,
                 pt_.beta[j], dlo);
    // the terms from the exponentials (kept in dlo), several nodes at a
    // time where the processor allows
    const R_xlen_t kdone =
        lanes_ ? lanes_(klo, khi, th, b_i, ish, upper, lower, cc, t, fp, dlo, dup) : klo;
    for (R_xlen_t k = kdone; k <= khi; ++k)
      shifted_node(k, th, b_i, ish, upper, lower, cc, t, fp, dlo, dup);
    // the window's ends: a node whose term is clearly above the bar or
    // below it (by the bounds of its factor's logarithm) is judged without
    // the logarithm, the others settled first
    if (bar == bar) {
      while (klo < kstar) {
        const int side = node_side(t[klo], fp[klo], bar);
        if (side > 0) break;
        if (side == 0) {
          settle(klo);
          if (t[klo] >= bar) break;
        }
        ++klo;
      }
      while (khi > kstar) {
        const int side = node_side(t[khi], fp[khi], bar);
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
  lo = klo;
  hi = khi + 1;
}

// e^-(bound + b_i theta_k + ish) into e[k] for the nodes klo..khi, bound
// the category's upper bound (its lower one for a first category).
void WindowLoglik::exponentials(R_xlen_t klo, R_xlen_t khi, double b_i, double ish,
                                double bound, const double* ex, double beta, double* e) const {
  const double* th = pt_.nodes;
  const int* gap_class = gap_class_.data();
  const double* gaps = gaps_.data();
  double ratio = 0.0;
  int ratio_class = -1;
  // Without a slope shift for this person (b_i the item's own slope), the
  // exponential at node k is e^-(bound + shift) times the table's
  // e^-(beta theta_k): one exponential per person and item instead of one
  // per node (where both factors are normal numbers).
  const double e0 = b_i == beta ? std::exp(-(bound + ish)) : 0.0;
  if (normal_positive(e0)) {
    double e_run = 0.0;
    int since = window_exp_resync;
    for (R_xlen_t k = klo; k <= khi; ++k) {
      double x;
      if (normal_positive(ex[k])) {
        x = e0 * ex[k];
      } else if (since < window_exp_resync && gap_class[k] >= 0 && normal_positive(e_run)) {
        if (gap_class[k] != ratio_class) {
          ratio_class = gap_class[k];
          ratio = std::exp(-b_i * gaps[ratio_class]);
        }
        x = e_run * ratio;
        ++since;
      } else {
        x = std::exp(-(bound + (b_i * th[k] + ish)));
        since = 0;
      }
      e_run = x;
      e[k] = x;
    }
    return;
  }
  // With a slope shift, the exponential at node k is the one at the node
  // before times e^-(b_i gap): runs of products from an exponential
  // computed afresh, at most window_exp_resync products, one stretch of a
  // class of gaps at a time; a run is monotone, so its values are normal
  // numbers when its first and last are (else it is cut before the first
  // that is not, as a test at every node would)
  R_xlen_t k = klo;
  while (k <= khi) {
    double x = std::exp(-(bound + (b_i * th[k] + ish)));
    e[k] = x;
    R_xlen_t m = k + 1;
    const R_xlen_t stop = std::min(khi, k + (R_xlen_t)window_exp_resync);
    while (m <= stop && gap_class[m] >= 0 && normal_positive(x)) {
      if (gap_class[m] != ratio_class) {
        ratio_class = gap_class[m];
        ratio = std::exp(-b_i * gaps[ratio_class]);
      }
      const R_xlen_t m0 = m, end = std::min(stop, class_end_[m]);
      for (; m <= end; ++m) {
        x *= ratio;
        e[m] = x;
      }
      if (!normal_positive(e[end - 1])) {
        m = m0;
        while (normal_positive(e[m - 1])) ++m;
        x = e[m - 1];
      }
    }
    k = m;
  }
}

}  // namespace kelvo
