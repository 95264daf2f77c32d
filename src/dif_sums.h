// dif_sums.h: one person's terms of a DIF item's M-step sums, shared by
// dif_sums_cpp (from a posterior matrix) and the fit's fused E-step pass
// (from the posterior of the person in hand).
//
// The item's expected complete-data log-likelihood is
//   Q_j(par) = sum_i sum_k w[k, i] log P(y_ij | theta_k, W_i; par),
// with linear predictor eta = (beta theta + W_i delta) + theta W_i kappa,
// design row x = (theta, W_i, theta W_i) and parameters (thresholds, beta,
// delta, kappa). Per person the node sums reduce to a few scalars in 1,
// theta, theta^2, which are then spread over the W_i block: the cost is K
// pairs of logistic values plus O(r^2) per person, not O(K m^2).

#ifndef KELVO_DIF_SUMS_H
#define KELVO_DIF_SUMS_H

#include "ordinal.h"

#include <climits>

namespace kelvo {

// Parameters of a DIF item with H categories on r shift columns: H - 1
// thresholds, the slope, r intercept shifts and (with slope shifts) r
// slope shifts.
inline int dif_item_size(int H, int r, bool slope) { return H + r * (slope ? 2 : 1); }

// Whether that count, and so the side of the item's Hessian, fits an int:
// a design of shift columns may declare 2^31 - 1 columns at no cost when
// it has no rows.
inline bool dif_item_size_ok(int H, int r, bool slope) {
  return H >= 0 && r >= 0 && (long long)H + (long long)r * (slope ? 2 : 1) <= INT_MAX;
}

// The person's row of W into Wi and the item's shifts of eta: intercept
// W_i delta_j and slope W_i kappa_j (delta and kappa J x r, column-major).
inline void dif_person_shifts(const double* Wp, R_xlen_t N, R_xlen_t i, int r,
                              const double* delta, const double* kappa, R_xlen_t J, int j,
                              bool slope, double* Wi, double& ish, double& ssh) {
  ish = 0.0;
  ssh = 0.0;
  for (int l = 0; l < r; ++l) {
    Wi[l] = Wp[i + (R_xlen_t)l * N];
    ish += Wi[l] * delta[j + (R_xlen_t)l * J];
    if (slope) ssh += Wi[l] * kappa[j + (R_xlen_t)l * J];
  }
}

// Adds the terms of one person with response c (1..H) and posterior wi over
// the K nodes th to the item's value, gradient (m) and Hessian (m x m,
// column-major), m = dif_item_size(H, r, slope). Nodes with weight not above
// min_wt are left out, as the item fitter leaves them out. A node whose
// category probability is not positive makes the value -Inf and the
// gradient NaN. The person's terms are added times `pw`, the person's
// weight (1 leaves them as they are).
inline void dif_person_add(const double* wi, const double* th, R_xlen_t K, int c, int H, int r,
                           bool slope, const double* Wi, double ish, double ssh, double upper,
                           double lower, double bj, double min_wt, double* value, double* grad,
                           double* hess, double pw = 1.0) {
  const int m = dif_item_size(H, r, slope);
  auto add_h = [&](int a, int b, double x) {
    x = pw * x;
    hess[(std::size_t)a + (std::size_t)b * m] += x;
    if (a != b) hess[(std::size_t)b + (std::size_t)a * m] += x;
  };
  const int pb = H - 1;            // position of beta
  const int pd = H;                // first delta
  const int pk = H + r;            // first kappa
  const bool has_u = c >= 2, has_v = c <= H - 1;
  const int u = c - 2, v = c - 1;
  // node sums: value; gradient of thresholds and of eta (1, theta);
  // Hessian entries and the cross terms with eta (1, theta, theta^2)
  double val = 0, gu = 0, gv = 0, g0 = 0, g1 = 0;
  double huu = 0, hvv = 0, huv = 0, cu0 = 0, cu1 = 0, cv0 = 0, cv1 = 0;
  double d0 = 0, d1 = 0, d2 = 0;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double wt = wi[k];
    if (!(wt > min_wt)) continue;
    const double t = th[k];
    const double eta = (bj * t + ish) + t * ssh;
    const double A = logistic(upper + eta), B = logistic(lower + eta);
    const double P = A - B;
    if (!(P > 0)) {
      val = R_NegInf;
      gu = gv = g0 = g1 = d0 = R_NaN;
      continue;
    }
    const double Ad = A * (1 - A), Bd = B * (1 - B);
    const double Add = (1 - 2 * A) * Ad, Bdd = (1 - 2 * B) * Bd;
    const double G = (Ad - Bd) / P;
    val += wt * std::log(P);
    const double wg = wt * G;
    g0 += wg;
    g1 += wg * t;
    if (has_u) {
      gu += wt * Ad / P;
      huu += wt * (Add / P - Ad * Ad / (P * P));
      const double cu = wt * (Add / P - Ad * G / P);
      cu0 += cu;
      cu1 += cu * t;
    }
    if (has_v) {
      gv -= wt * Bd / P;
      hvv += wt * (-Bdd / P - Bd * Bd / (P * P));
      const double cv = wt * (Bd * G / P - Bdd / P);
      cv0 += cv;
      cv1 += cv * t;
    }
    if (has_u && has_v) huv += wt * Ad * Bd / (P * P);
    const double cx = wt * ((Add - Bdd) / P - G * G);
    d0 += cx;
    d1 += cx * t;
    d2 += cx * t * t;
  }
  *value += pw * val;
  // gradient: thresholds, then x = (theta, W_i, theta W_i) times dQ/deta
  if (has_u) grad[u] += pw * gu;
  if (has_v) grad[v] += pw * gv;
  grad[pb] += pw * g1;
  for (int l = 0; l < r; ++l) {
    grad[pd + l] += pw * (g0 * Wi[l]);
    if (slope) grad[pk + l] += pw * (g1 * Wi[l]);
  }
  // Hessian: threshold block, threshold x design, design x design
  if (has_u) add_h(u, u, huu);
  if (has_v) add_h(v, v, hvv);
  if (has_u && has_v) add_h(u, v, huv);
  const int tp[2] = {u, v};
  const bool tin[2] = {has_u, has_v};
  const double c0[2] = {cu0, cv0}, c1[2] = {cu1, cv1};
  for (int q = 0; q < 2; ++q) {
    if (!tin[q]) continue;
    add_h(tp[q], pb, c1[q]);
    for (int l = 0; l < r; ++l) {
      add_h(tp[q], pd + l, c0[q] * Wi[l]);
      if (slope) add_h(tp[q], pk + l, c1[q] * Wi[l]);
    }
  }
  add_h(pb, pb, d2);
  for (int l = 0; l < r; ++l) {
    add_h(pb, pd + l, d1 * Wi[l]);
    if (slope) add_h(pb, pk + l, d2 * Wi[l]);
    for (int q = 0; q <= l; ++q) {
      const double ww = Wi[l] * Wi[q];
      add_h(pd + l, pd + q, d0 * ww);
      if (slope) {
        add_h(pk + l, pk + q, d2 * ww);
        // delta_l x kappa_q and delta_q x kappa_l
        add_h(pd + l, pk + q, d1 * ww);
        if (q != l) add_h(pd + q, pk + l, d1 * ww);
      }
    }
  }
}

}  // namespace kelvo

#endif
