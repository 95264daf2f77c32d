// person_core.h: one person's posterior over the nodes and the posterior
// means of the complete-data derivatives, as the score routine forms them.
//
// scores_cpp and the information accumulator of the pass over the persons
// need, per person, the posterior means of the
// derivatives of the complete-data log-likelihood in the latent
// regression's coefficients and in every item parameter. They take them
// from here, so that the scores of the passes are those of scores_cpp but
// for the posterior, which the passes form by the driver's one rule
// (person_pass.h). Everything here works on raw pointers and calls nothing
// of R's but its math library (dnorm), so it may run on several threads at
// once.

#ifndef KELVO_PERSON_CORE_H
#define KELVO_PERSON_CORE_H

#include "ordinal.h"

#include <Rmath.h>

#include <cfloat>
#include <cmath>

namespace kelvo {

// Smallest sum of a person's posterior terms (prior density times node
// weight times likelihood over its largest node value) taken as it is:
// below it, terms that matter may have lost digits to underflow, and the
// posterior is formed on the log scale instead.
const double min_scaled_sum = 1e-250;

// L(t) and L'(t) from one exponential; bit-identical to logistic() and
// logistic_density(): the infinite bounds give 1 or 0 and a zero density,
// NaN gives L = NaN and a zero density.
inline void logistic_pair(double t, double& L, double& D) {
  if (R_FINITE(t)) {
    const double p = 1.0 / (std::exp(-t) + 1.0);
    L = p;
    D = p * (1.0 - p);
  } else {
    L = logistic(t);
    D = 0.0;
  }
}

// Density of the normal distribution with standard deviation sd at a
// point whose standardised distance from the mean is z, for a finite
// positive sd and |z| < 5: the operations of R's dnorm4(x, mu, sd,
// give_log = 0) on that range, where it forms M_1_SQRT_2PI * exp(-0.5 * x *
// x) / sd from x = |z|. Returns false outside that range, where R's
// function itself is called (it splits x in two there).
inline bool dnorm_central(double z, double sd, double& d) {
  const double x = std::fabs(z);
  if (!(x < 5)) return false;  // NaN included
  d = M_1_SQRT_2PI * std::exp(-0.5 * x * x) / sd;
  return true;
}

// The four posterior sums of one person and item: lower, upper, location
// and slope, each summed over the nodes in order; `cancelled` when the
// probability of some node lost its digits to cancellation (cancels()), so
// that the sums must be formed again by sums_stable().
struct NodeSums {
  double lower, upper, location, slope;
  bool cancelled;
};

// Kept out of line, so that the sums stay in registers.
#if defined(__GNUC__)
#define KELVO_NOINLINE __attribute__((noinline))
#else
#define KELVO_NOINLINE
#endif

// An item without shifts: the rows of the person's category by node (the
// probability, the lower and upper terms and their sum); `z` is scratch of
// K doubles. The divisions come first, two at a time.
inline KELVO_NOINLINE NodeSums sums_from_rows(const double* pp, const double* th,
                                       R_xlen_t K, const double* rp,
                                       const double* rlo, const double* rup,
                                       const double* rs, double* z) {
  R_xlen_t l = 0;
  for (; l + 2 <= K; l += 2) {
    const double z0 = pp[l] / rp[l];
    const double z1 = pp[l + 1] / rp[l + 1];
    z[l] = z0;
    z[l + 1] = z1;
  }
  for (; l < K; ++l) z[l] = pp[l] / rp[l];
  double lower = 0.0, upper = 0.0, location = 0.0, slope = 0.0;
  for (l = 0; l < K; ++l) {
    lower += rlo[l] * z[l];
    upper += rup[l] * z[l];
    location += rs[l] * z[l];
    slope += th[l] * z[l] * rs[l];
  }
  NodeSums out = {lower, upper, location, slope, false};
  return out;
}

#ifdef KELVO_VEC2
// The item sums for W persons at once, person e in element e of every
// vector V (W doubles; I: the matching integer mask): each element gets the
// operations of the one-person sums in node order, and the W chains of
// additions run side by side. Vectors are set through references, so that
// no function takes or returns a wide vector by value outside the code
// compiled for it.
#if defined(__GNUC__)
#define KELVO_INLINE inline __attribute__((always_inline))
#else
#define KELVO_INLINE inline
#endif

// p[0][l], p[s][l], ..., one element per person.
KELVO_INLINE void lanes_at(vec2& v, const double* const* p, int s, R_xlen_t l) {
  const vec2 t = {p[0][l], p[s][l]};
  v = t;
}
KELVO_INLINE void lanes_set(vec2& v, double x) {
  const vec2 t = {x, x};
  v = t;
}
KELVO_INLINE void mask_of(ivec2& m, const bool* on) {
  const ivec2 t = {on[0] ? -1LL : 0LL, on[1] ? -1LL : 0LL};
  m = t;
}

// Four persons at a time, in 256-bit vectors, where the processor has AVX:
// these two are compiled for that target alone (without FMA, so no product
// is contracted into a sum) and called only after a run-time check of the
// processor. Every element gets the same operations, so the width changes
// no bit. Left out on Windows, whose compilers do not keep 256-bit spills
// aligned on the stack.
#if defined(KELVO_VEC2) && defined(__x86_64__) && !defined(_WIN32)
#define KELVO_QUAD 1
#define KELVO_AVX __attribute__((target("avx")))
typedef double vec4 __attribute__((vector_size(32)));
typedef long long ivec4 __attribute__((vector_size(32)));

// Whether the processor (and the system) supports AVX.
inline bool have_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

KELVO_INLINE void lanes_at(vec4& v, const double* const* p, int s, R_xlen_t l) {
  const vec4 t = {p[0][l], p[s][l], p[2 * s][l], p[3 * s][l]};
  v = t;
}
KELVO_INLINE void lanes_set(vec4& v, double x) {
  const vec4 t = {x, x, x, x};
  v = t;
}
KELVO_INLINE void mask_of(ivec4& m, const bool* on) {
  const ivec4 t = {on[0] ? -1LL : 0LL, on[1] ? -1LL : 0LL, on[2] ? -1LL : 0LL,
                   on[3] ? -1LL : 0LL};
  m = t;
}
#endif

// An item without shift rows: pp[e] is the posterior of person e, r[4 e]
// .. r[4 e + 2] the probability, lower and upper rows of their category;
// the sum row is formed as the tables form it, lower plus upper term. The
// location sum, which only shift rows take, is left out (0).
template <typename V, int W>
KELVO_INLINE void rows_lanes(const double* const* pp, const double* th,
                             R_xlen_t K, const double* const* r,
                             NodeSums* out) {
  V lower, upper, slope;
  lanes_set(lower, 0.0);
  upper = lower;
  slope = lower;
  for (R_xlen_t l = 0; l < K; ++l) {
    V p, rp, rlo, rup, t;
    lanes_at(p, pp, 1, l);
    lanes_at(rp, r, 4, l);
    lanes_at(rlo, r + 1, 4, l);
    lanes_at(rup, r + 2, 4, l);
    lanes_set(t, th[l]);
    const V rs = rlo + rup;
    const V z = p / rp;
    lower += rlo * z;
    upper += rup * z;
    slope += t * z * rs;
  }
  for (int e = 0; e < W; ++e) {
    NodeSums a = {lower[e], upper[e], 0.0, slope[e], false};
    out[e] = a;
  }
}

// An item with kept logistic values (see sums_kept()): La[e] and Lb[e] are
// the values of person e, lo[e] and up[e] whether their category has a
// lower and an upper bound.
template <typename V, typename I, int W>
KELVO_INLINE void kept_lanes(const double* const* pp, const double* th,
                             R_xlen_t K, const double* const* La,
                             const double* const* Lb, const bool* lo,
                             const bool* up, NodeSums* out) {
  I lo_on, up_on;
  mask_of(lo_on, lo);
  mask_of(up_on, up);
  V one, lower, upper, location, slope, ratio, tiny;
  lanes_set(one, 1.0);
  lanes_set(ratio, 1024.0);
  lanes_set(tiny, DBL_MIN);
  lanes_set(lower, 0.0);
  upper = lower;
  location = lower;
  slope = lower;
  I bad = (I)lower != (I)lower;  // all clear
  for (R_xlen_t l = 0; l < K; ++l) {
    V la, lb, p, t;
    lanes_at(la, La, 1, l);
    lanes_at(lb, Lb, 1, l);
    lanes_at(p, pp, 1, l);
    lanes_set(t, th[l]);
    const V P_l = la - lb;
    const I m_lo = lo_on & (la == la);
    const I m_up = up_on & (lb == lb);
    const V dl = la * (one - la);
    const V du = -(lb * (one - lb));
    const V D_lo = (V)((I)dl & m_lo);  // +0 where the mask is off
    const V D_up = (V)((I)du & m_up);
    const V z = p / P_l;
    bad |= (P_l * ratio <= la) | (P_l < tiny);  // cancels()
    lower += D_lo * z;
    upper += D_up * z;
    location += (D_lo + D_up) * z;
    slope += t * z * (D_lo + D_up);
  }
  for (int e = 0; e < W; ++e) {
    NodeSums a = {lower[e], upper[e], location[e], slope[e], bad[e] != 0};
    out[e] = a;
  }
}

// Two persons at a time, in 128-bit vectors.
inline KELVO_NOINLINE void sums_from_rows2(const double* const* pp, const double* th,
                                    R_xlen_t K, const double* const* r,
                                    NodeSums* out) {
  rows_lanes<vec2, 2>(pp, th, K, r, out);
}
inline KELVO_NOINLINE void sums_kept2(const double* const* pp, const double* th,
                               R_xlen_t K, const double* const* La,
                               const double* const* Lb, const bool* lo,
                               const bool* up, NodeSums* out) {
  kept_lanes<vec2, ivec2, 2>(pp, th, K, La, Lb, lo, up, out);
}
#endif

#ifdef KELVO_QUAD
inline KELVO_AVX KELVO_NOINLINE void sums_from_rows4(const double* const* pp,
                                              const double* th, R_xlen_t K,
                                              const double* const* r,
                                              NodeSums* out) {
  rows_lanes<vec4, 4>(pp, th, K, r, out);
}
inline KELVO_AVX KELVO_NOINLINE void sums_kept4(const double* const* pp,
                                         const double* th, R_xlen_t K,
                                         const double* const* La,
                                         const double* const* Lb,
                                         const bool* lo, const bool* up,
                                         NodeSums* out) {
  kept_lanes<vec4, ivec4, 4>(pp, th, K, La, Lb, lo, up, out);
}
#endif

// An item with shifts whose logistic values at both bounds were kept from
// the node log-likelihood: La[l] = L(upper + eta_l), Lb[l] = L(lower +
// eta_l). L' = L (1 - L) except at a NaN argument, where it is 0; at an
// infinite argument L is 0 or 1 and the product is 0 as well, so this is
// logistic_pair()'s density bit for bit.
inline KELVO_NOINLINE NodeSums sums_kept(const double* pp, const double* th,
                                  R_xlen_t K, const double* La,
                                  const double* Lb, bool has_lo, bool has_up) {
  double lower = 0.0, upper = 0.0, location = 0.0, slope = 0.0;
  bool bad = false;
  for (R_xlen_t l = 0; l < K; ++l) {
    const double la = La[l], lb = Lb[l];
    const double P_l = la - lb;
    const double D_lo = has_lo && la == la ? la * (1.0 - la) : 0.0;
    const double D_up = has_up && lb == lb ? -(lb * (1.0 - lb)) : 0.0;
    const double z = pp[l] / P_l;
    bad = bad || cancels(P_l, la);
    lower += D_lo * z;
    upper += D_up * z;
    location += (D_lo + D_up) * z;
    slope += th[l] * z * (D_lo + D_up);
  }
  NodeSums out = {lower, upper, location, slope, bad};
  return out;
}

// The sums of an item with shifts where some node's probability cancels:
// at such nodes the derivatives divided by the probability come from
// category_terms() (the posterior weight times the ratio), at the others
// from the logistic values as in sums_kept().
inline KELVO_NOINLINE NodeSums sums_stable(const double* pp, const double* th,
                                    R_xlen_t K, double b_j, double b, double g,
                                    double up, double lo, bool has_lo,
                                    bool has_up) {
  double lower = 0.0, upper = 0.0, location = 0.0, slope = 0.0;
  for (R_xlen_t l = 0; l < K; ++l) {
    const double t = th[l];
    const double eta = b_j * t + b + t * g;
    const double xa = up + eta, xb = lo + eta;
    const double la = logistic(xa), lb = logistic(xb);
    const double P_l = la - lb;
    double D_lo, D_up, z;
    if (cancels(P_l, la)) {
      double u_lo, u_up;
      category_terms(xa, xb, D_lo, D_up, u_lo, u_up);
      if (!has_lo) D_lo = 0.0;
      if (!has_up) D_up = 0.0;
      z = pp[l];
    } else {
      D_lo = has_lo && la == la ? la * (1.0 - la) : 0.0;
      D_up = has_up && lb == lb ? -(lb * (1.0 - lb)) : 0.0;
      z = pp[l] / P_l;
    }
    lower += D_lo * z;
    upper += D_up * z;
    location += (D_lo + D_up) * z;
    slope += t * z * (D_lo + D_up);
  }
  NodeSums out = {lower, upper, location, slope, false};
  return out;
}

// An item with shifts: eta = b_j * theta + b + theta * g per node, L at
// both bounds from one exponential each, in passes over the nodes so that
// the exponentials run back to back; then the sums as for kept values.
// `x` is scratch of 4 K doubles.
inline KELVO_NOINLINE NodeSums sums_shifted(const double* pp, const double* th,
                                     R_xlen_t K, double b_j, double b,
                                     double g, double up, double lo,
                                     bool has_lo, bool has_up, double* x) {
  double* xa = x;
  double* xb = xa + K;
  double* La = xb + K;
  double* Lb = La + K;
  for (R_xlen_t l = 0; l < K; ++l) {
    const double t = th[l];
    const double eta = b_j * t + b + t * g;
    xa[l] = up + eta;
    xb[l] = lo + eta;
  }
  for (R_xlen_t l = 0; l < K; ++l) La[l] = logistic(xa[l]);
  for (R_xlen_t l = 0; l < K; ++l) Lb[l] = logistic(xb[l]);
  return sums_kept(pp, th, K, La, Lb, has_lo, has_up);
}


// The posterior of one person: pp[k] = phi(theta_k; mu_i, sd_i) * w_k *
// exp(lr[k] - m), with lr the node log-likelihood and m its largest value;
// returns the sum of the terms (the person's marginal likelihood over
// exp(m)) and sets m. Where that sum falls below min_scaled_sum, the prior
// density has underflowed where the likelihood lies: the terms are formed
// on the log scale, as the E-step forms them, scaled by their largest
// (taken when that is finite). `lt` is scratch of K doubles. The person's
// log-likelihood is log(sum) + m.
inline double person_posterior(const double* lr, const double* th, const double* nw,
                               R_xlen_t K, double mu_i, double s2_i, double* pp,
                               double* lt, double& m) {
  const double sd = std::sqrt(s2_i);
  m = R_NegInf;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double v = lr[k];
    if (v > m) m = v;
  }
  double sum = 0.0;
  const bool regular = sd > 0.0 && sd < R_PosInf;  // false for NaN
  for (R_xlen_t k = 0; k < K; ++k) {
    double phi;
    if (!(regular && dnorm_central((th[k] - mu_i) / sd, sd, phi)))
      phi = ::Rf_dnorm4(th[k], mu_i, sd, 0);
    pp[k] = phi * nw[k] * std::exp(lr[k] - m);
    sum += pp[k];
  }
  if (sum < min_scaled_sum) {
    double mt = R_NegInf;
    for (R_xlen_t k = 0; k < K; ++k) {
      lt[k] = std::log(nw[k]) + (lr[k] + ::Rf_dnorm4(th[k] - mu_i, 0.0, sd, 1));
      if (lt[k] > mt) mt = lt[k];
    }
    if (R_FINITE(mt)) {
      sum = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) {
        pp[k] = std::exp(lt[k] - mt);
        sum += pp[k];
      }
      m = mt;
    }
  }
  return sum;
}

// The scores of the latent mean and log-variance of a person whose
// posterior terms pp sum to L: M = E[theta - mu] / sigma2 and V = E[(theta -
// mu)^2 / sigma2 - 1] / 2; the score of a mean (log-variance) coefficient
// is its design value times M (V).
inline void latent_scores(const double* pp, const double* th, R_xlen_t K, double mu_i,
                          double s2_i, double L, double& M, double& V) {
  double m = 0.0, v = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double d = th[k] - mu_i;
    m += pp[k] * d;
    v += (pp[k] * 0.5) * (d * d / s2_i - 1.0);
  }
  M = m / (s2_i * L);
  V = v / L;
}

// The same for n <= 4 persons (their terms pp[u], prior means and
// variances, and normalisers L[u]), four persons' sums side by side, each
// in node order: the bits of latent_scores() of each.
inline void latent_scores_side_by_side(const double* const* pp, int n, const double* th,
                                       R_xlen_t K, const double* mu, const double* s2,
                                       const double* L, double* M, double* V) {
  if (n != 4) {
    for (int u = 0; u < n; ++u) latent_scores(pp[u], th, K, mu[u], s2[u], L[u], M[u], V[u]);
    return;
  }
  const double *p0 = pp[0], *p1 = pp[1], *p2 = pp[2], *p3 = pp[3];
  double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
  double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double t = th[k];
    const double d0 = t - mu[0], d1 = t - mu[1], d2 = t - mu[2], d3 = t - mu[3];
    m0 += p0[k] * d0;
    m1 += p1[k] * d1;
    m2 += p2[k] * d2;
    m3 += p3[k] * d3;
    v0 += (p0[k] * 0.5) * (d0 * d0 / s2[0] - 1.0);
    v1 += (p1[k] * 0.5) * (d1 * d1 / s2[1] - 1.0);
    v2 += (p2[k] * 0.5) * (d2 * d2 / s2[2] - 1.0);
    v3 += (p3[k] * 0.5) * (d3 * d3 / s2[3] - 1.0);
  }
  M[0] = m0 / (s2[0] * L[0]);
  M[1] = m1 / (s2[1] * L[1]);
  M[2] = m2 / (s2[2] * L[2]);
  M[3] = m3 / (s2[3] * L[3]);
  V[0] = v0 / L[0];
  V[1] = v1 / L[1];
  V[2] = v2 / L[2];
  V[3] = v3 / L[3];
}

// The node rows of an item without shifts for its categories 1..limit: at
// category c (row c * K of each table), the probability L(a) - L(b), the
// lower term L'(a), the upper term -L'(b) (0 where the category has no
// such bound) and their sum, with a = arow[c - 1] + b_j theta, b = arow[c]
// + b_j theta. Where the probability has lost its digits (cancels()), the
// terms are the ratios of category_terms() and the probability 1, so that
// dividing by it changes nothing. `TL` and `TD` are scratch of (limit + 1)
// K doubles.
inline void item_node_rows(double b_j, const double* arow, int limit, int H,
                           const double* th, R_xlen_t K, double* TL, double* TD,
                           double* RP, double* RLO, double* RUP, double* RS) {
  for (R_xlen_t c = 0; c <= (R_xlen_t)limit; ++c) {
    double* tl = TL + (c * K);
    double* td = TD + (c * K);
    for (R_xlen_t l = 0; l < K; ++l) logistic_pair(b_j * th[l] + arow[c], tl[l], td[l]);
  }
  for (R_xlen_t c = 1; c <= (R_xlen_t)limit; ++c) {
    const double* L0 = TL + ((c - 1) * K);
    const double* L1 = TL + (c * K);
    const double* T0 = TD + ((c - 1) * K);
    const double* T1 = TD + (c * K);
    const bool lo_c = c > 1, up_c = c < H;
    double* rp = RP + c * K;
    double* rlo = RLO + c * K;
    double* rup = RUP + c * K;
    double* rs = RS + c * K;
    for (R_xlen_t l = 0; l < K; ++l) {
      rp[l] = L0[l] - L1[l];
      rlo[l] = lo_c ? T0[l] : 0.0;
      rup[l] = up_c ? -T1[l] : 0.0;
      if (cancels(rp[l], L0[l])) {
        // the terms already divided by the probability, over 1
        const double eta = b_j * th[l];
        double r_lo, r_up, u_lo, u_up;
        category_terms(eta + arow[c - 1], eta + arow[c], r_lo, r_up, u_lo, u_up);
        rp[l] = 1.0;
        rlo[l] = lo_c ? r_lo : 0.0;
        rup[l] = up_c ? r_up : 0.0;
      }
      rs[l] = rlo[l] + rup[l];
    }
  }
}

// A person's scores of one item from its sums, into the person's column
// `col` of the score rows: the item's block starts at row o, its slope row
// is slope_row; with `shift_row` (the person's r shift covariates; null for
// an item without shift coefficients), the intercept-shift rows and, with
// slope shifts, the slope-shift rows follow the thresholds.
inline void put_item_scores(double* col, R_xlen_t o, int c, int H, R_xlen_t slope_row,
                            const NodeSums& sums, double L, const double* shift_row,
                            R_xlen_t r, bool with_slope_shift) {
  if (c > 1) col[o + c - 2] = sums.lower / L;
  if (c < H) col[o + c - 1] = sums.upper / L;
  col[slope_row] = sums.slope / L;
  if (shift_row != nullptr) {
    double* shift_rows = col + o + H - 1;
    for (R_xlen_t l = 0; l < r; ++l) shift_rows[l] = shift_row[l] * sums.location / L;
    if (with_slope_shift)
      for (R_xlen_t l = 0; l < r; ++l) shift_rows[r + l] = shift_row[l] * sums.slope / L;
  }
}

}  // namespace kelvo

#endif
