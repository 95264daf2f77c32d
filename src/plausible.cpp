// plausible.cpp: exact draws of each person's latent trait from their
// continuous posterior (plausible values).
//
// Person i's unnormalised log posterior is
//   h(theta) = -(theta - mu_i)^2 / (2 sigma2_i) + sum_j log P(y_ij | theta),
// the item terms of the graded model with the person's DIF shifts (their
// linear predictor is linear in theta). Each term is log-concave in theta:
// a category's probability is the mass of an interval under a logistic
// density whose location moves linearly with theta. So h is concave, and
// rejection sampling with the envelope of derivative-free adaptive
// rejection sampling draws from the posterior exactly:
//   - h is known at a few points x_1 < ... < x_M (the fit's quadrature
//     nodes around the posterior mode, found by bisection over the nodes,
//     plus points placed where the envelope is loose);
//   - on [x_k, x_k+1] the chord of h lies below h (the squeeze), and the
//     chords of the neighbouring intervals, extended, lie above it: their
//     minimum is the envelope; beyond x_1 and x_M the extended outer chords
//     bound the tails (rising on the left, falling on the right, since the
//     outer points lie well below the mode);
//   - a proposal is drawn from exp(envelope), piecewise exponential, by
//     inverse CDF, and accepted with probability exp(h - envelope): at once
//     when the uniform falls below exp(squeeze - envelope), otherwise after
//     one evaluation of h; a proposal rejected after that evaluation
//     becomes a point of the envelope (adaptive rejection sampling).
// The envelope is refined before any draw until its mass is within
// pv_envelope_ratio of the squeeze's, so a draw costs about one proposal
// and rarely an evaluation of h: a person costs a bisection over the nodes,
// a walk over the nodes within pv_window of the mode, and a few points
// more, in all fewer evaluations than one pass over the nodes.
//
// Uniforms come from R's generator, person after person and draw after
// draw, so set.seed() reproduces the values whatever the persons' chunks.

#include "ordinal.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo {
namespace {

// Points of the envelope lie within this much of the largest log density
// found at the nodes, except the two outer ones, which lie below it.
const double pv_window = 10.0;
// The envelope is refined until its mass is at most this multiple of the
// squeeze's (the acceptance rate is at least its inverse).
const double pv_envelope_ratio = 1.05;
// Most points added to refine one person's envelope, and most steps of the
// search for an outer point beyond the nodes.
const int pv_max_refine = 64;
const int pv_max_reach = 200;
// Most proposals for one draw: far beyond any envelope refined as above
// (acceptance at least 1 / pv_envelope_ratio); reached only if the density
// were not log-concave.
const long pv_max_proposals = 1000000;
// Most points of one person's envelope (rejected proposals join it).
const int pv_max_points = 512;
// Persons between two checks for an interrupt.
const R_xlen_t pv_interrupt_every = 1000;

// One observed item of a person: its category's bounds and the linear
// predictor's intercept and slope in theta.
struct PvItem {
  double upper, lower, offset, slope;
};

// log P(y = c | theta) = log(L(a) - L(b)), a = upper + eta, b = lower +
// eta, as log L(a) + log L(-b) + log(1 - exp(b - a)): no difference of two
// logistic values, so it keeps its digits where both round to 1 or to 0.
inline double log_item(const PvItem& it, double theta) {
  const double eta = it.offset + it.slope * theta;
  const double a = it.upper + eta, b = it.lower + eta;
  if (it.upper == R_PosInf) return log_logistic(-b);
  if (it.lower == R_NegInf) return log_logistic(a);
  return log_logistic(a) + log_logistic(-b) + std::log(-std::expm1(b - a));
}

// An observed generalized partial credit item (held at given parameters):
// log P(y = c | theta) = s_c - log sum_k exp(s_k), s_k = k slope theta +
// terms[k], k = 0..H-1, c the category. Concave in theta (a linear term
// less a log-sum-exp of linear terms).
struct PvPoly {
  const double* terms;
  double slope;
  int H, c;
};

inline double log_poly(const PvPoly& it, double theta) {
  double top = R_NegInf;
  for (int k = 0; k < it.H; ++k) top = std::max(top, k * it.slope * theta + it.terms[k]);
  double sum = 0.0;
  for (int k = 0; k < it.H; ++k) sum += std::exp(k * it.slope * theta + it.terms[k] - top);
  return it.c * it.slope * theta + it.terms[it.c] - top - std::log(sum);
}

// A correct response to a three-parameter logistic item: P = g + (1 - g)
// L(offset + slope theta), not log-concave in theta. It is no term of h:
// a draw from the rest of the posterior is accepted with probability P
// (at most 1), which leaves the draws exact.
struct PvGuess {
  double offset, slope, g;
};

// The unnormalised log posterior of one person (without its correct
// responses to three-parameter logistic items).
struct LogPost {
  const std::vector<PvItem>* items;
  double mu, sigma2;
  const std::vector<PvPoly>* poly;
  double operator()(double theta) const {
    const double d = theta - mu;
    double h = -0.5 * (d * d) / sigma2;
    for (std::size_t j = 0; j < items->size(); ++j) h += log_item((*items)[j], theta);
    for (std::size_t j = 0; j < poly->size(); ++j) h += log_poly((*poly)[j], theta);
    return h;
  }
};

// (1 - exp(d)) / -d for d <= 0: the mean of exp over [d, 0], 1 at d = 0.
inline double exp_average(double d) { return d == 0.0 ? 1.0 : -std::expm1(d) / -d; }

// A piece of the envelope: on [a, b] (a = -Inf or b = +Inf for the tails)
// the log density c + s (theta - a) (theta - b for the left tail), with its
// mass relative to exp(top), and the interval k whose chord is the squeeze
// there (-1 in the tails).
struct Piece {
  double a, b, c, s, mass;
  int k;
};

// Mass of exp(c + s (t - a)) over t in [a, b], relative to exp(top).
inline double line_mass(double a, double b, double c, double s, double top) {
  const double w = b - a;
  if (!(w > 0)) return 0.0;
  const double z = s * w;
  return w * std::exp(std::max(c, c + z) - top) * exp_average(-std::fabs(z));
}

// The envelope and squeeze of the points (x, h): the pieces in increasing
// order with their masses, the chord slopes, and the squeeze's mass.
struct Envelope {
  std::vector<Piece> pieces;
  std::vector<double> slope;
  double total, squeeze;

  void build(const std::vector<double>& x, const std::vector<double>& h, double top) {
    const int M = (int)x.size();
    slope.assign(M - 1, 0.0);
    for (int k = 0; k < M - 1; ++k) slope[k] = (h[k + 1] - h[k]) / (x[k + 1] - x[k]);
    pieces.clear();
    squeeze = 0.0;
    // the left tail: h(x_1) + slope_1 (t - x_1) for t <= x_1, slope_1 > 0
    pieces.push_back(Piece{R_NegInf, x[0], h[0], slope[0], std::exp(h[0] - top) / slope[0], -1});
    for (int k = 0; k < M - 1; ++k) {
      const bool has_a = k >= 1, has_b = k + 1 <= M - 2;
      // line A: the chord of the interval to the left, extended; line B:
      // that of the interval to the right, extended back
      const double ca = h[k], sa = has_a ? slope[k - 1] : 0.0;
      const double sb = has_b ? slope[k + 1] : 0.0;
      const double cb = has_b ? h[k + 1] + sb * (x[k] - x[k + 1]) : 0.0;
      double cross = x[k + 1];
      if (has_a && has_b) {
        // A rises faster (concavity): A below B left of the crossing
        const double den = sa - sb;
        if (den > 0) {
          cross = x[k] + (cb - ca) / den;
          cross = std::min(std::max(cross, x[k]), x[k + 1]);
        }
      } else if (!has_a) {
        cross = x[k];
      }
      if (cross > x[k])
        pieces.push_back(Piece{x[k], cross, ca, sa, line_mass(x[k], cross, ca, sa, top), k});
      if (cross < x[k + 1]) {
        const double c0 = cb + sb * (cross - x[k]);
        pieces.push_back(Piece{cross, x[k + 1], c0, sb, line_mass(cross, x[k + 1], c0, sb, top), k});
      }
      squeeze += line_mass(x[k], x[k + 1], h[k], slope[k], top);
    }
    // the right tail: h(x_M) + slope_M-1 (t - x_M) for t >= x_M, slope < 0
    pieces.push_back(Piece{x[M - 1], R_PosInf, h[M - 1], slope[M - 2],
                           std::exp(h[M - 1] - top) / -slope[M - 2], -1});
    total = 0.0;
    for (std::size_t p = 0; p < pieces.size(); ++p) total += pieces[p].mass;
  }

  // The envelope's log density within piece p at t.
  double at(const Piece& q, double t) const {
    return q.c + q.s * (t - (q.a == R_NegInf ? q.b : q.a));
  }
};

// Insert the point (t, v) into the sorted points.
inline void insert_point(std::vector<double>& x, std::vector<double>& h, double t, double v) {
  const std::size_t at = std::upper_bound(x.begin(), x.end(), t) - x.begin();
  x.insert(x.begin() + at, t);
  h.insert(h.begin() + at, v);
}

// Whether t lies clear of the points x (sorted): a point much closer to
// another would give a chord slope made of rounding.
inline bool room_for(const std::vector<double>& x, double t) {
  const std::size_t at = std::upper_bound(x.begin(), x.end(), t) - x.begin();
  const double gap = 1e-10 * (1.0 + std::fabs(t));
  return (at == 0 || t - x[at - 1] > gap) && (at == x.size() || x[at] - t > gap);
}

// The points of one person's envelope: the nodes around the mode, then
// outer points below the window, then refinement. False when h is not
// finite where it must be (the posterior is not defined).
bool person_points(const LogPost& f, const double* nodes, int K, std::vector<double>& x,
                   std::vector<double>& h, std::vector<double>& hn, std::vector<char>& done,
                   Envelope& env, double& top, bool refine) {
  std::fill(done.begin(), done.end(), 0);
  auto node_h = [&](int k) {
    if (!done[k]) {
      hn[k] = f(nodes[k]);
      done[k] = 1;
    }
    return hn[k];
  };
  // the largest h over the nodes: h is concave, so its values at the
  // nodes rise and then fall, and bisection on the sign of their
  // differences finds the top
  int lo = 0, hi = K - 1;
  while (lo < hi) {
    const int m = lo + (hi - lo) / 2;
    if (node_h(m) < node_h(m + 1)) lo = m + 1; else hi = m;
  }
  top = node_h(lo);
  if (!std::isfinite(top)) return false;
  const double floor = top - pv_window;
  int left = lo, right = lo;
  while (left > 0 && node_h(left) >= floor) --left;
  while (right < K - 1 && node_h(right) >= floor) ++right;
  x.assign(nodes + left, nodes + right + 1);
  h.clear();
  for (int k = left; k <= right; ++k) {
    const double v = node_h(k);
    if (!std::isfinite(v)) return false;
    h.push_back(v);
  }
  // beyond the nodes while the outer point is still within the window:
  // steps doubling from the outer gap (h falls at least quadratically)
  double step = K > 1 ? nodes[1] - nodes[0] : 1.0;
  for (int r = 0; h.front() >= floor; ++r, step *= 2) {
    if (r >= pv_max_reach) return false;
    const double t = x.front() - step, v = f(t);
    if (!std::isfinite(v)) return false;
    x.insert(x.begin(), t);
    h.insert(h.begin(), v);
  }
  step = K > 1 ? nodes[K - 1] - nodes[K - 2] : 1.0;
  for (int r = 0; h.back() >= floor; ++r, step *= 2) {
    if (r >= pv_max_reach) return false;
    const double t = x.back() + step, v = f(t);
    if (!std::isfinite(v)) return false;
    x.push_back(t);
    h.push_back(v);
  }
  // refine where the envelope exceeds the squeeze most: the midpoint of
  // that interval (the tails hold less than exp(-pv_window) of the mass)
  env.build(x, h, top);
  // (an envelope whose mass overflows, far above a very narrow posterior,
  // is refined in any case, up to pv_max_points)
  for (int r = 0; !std::isfinite(env.total) ? (int)x.size() < pv_max_points
                  : refine && r < pv_max_refine && env.total > pv_envelope_ratio * env.squeeze;
       ++r) {
    const int M = (int)x.size();
    std::vector<double> excess(M - 1, 0.0);
    for (std::size_t p = 0; p < env.pieces.size(); ++p)
      if (env.pieces[p].k >= 0) excess[env.pieces[p].k] += env.pieces[p].mass;
    int worst = 0;
    double most = R_NegInf;
    for (int k = 0; k < M - 1; ++k) {
      const double e = excess[k] - line_mass(x[k], x[k + 1], h[k], env.slope[k], top);
      if (e > most) {
        most = e;
        worst = k;
      }
    }
    const double t = 0.5 * (x[worst] + x[worst + 1]);
    if (!(t > x[worst] && t < x[worst + 1])) break;
    const double v = f(t);
    if (!std::isfinite(v)) return false;
    insert_point(x, h, t, v);
    // masses are relative to the largest value of h found (a posterior far
    // narrower than the node gaps peaks well above its nodes)
    top = std::max(top, v);
    env.build(x, h, top);
  }
  return std::isfinite(env.total) && env.total > 0;
}

// The envelope's pieces' cumulative masses.
void cumulate(const Envelope& env, std::vector<double>& cum) {
  cum.resize(env.pieces.size());
  double run = 0.0;
  for (std::size_t p = 0; p < env.pieces.size(); ++p) {
    run += env.pieces[p].mass;
    cum[p] = run;
  }
}

// One draw from the envelope's pieces (cumulative masses `cum`), accepted
// against h. A proposal rejected after an evaluation of h joins the points
// (adaptive rejection sampling: the envelope tightens where it was loose,
// and every draw is still exact). `bad` when h is NaN at a proposal or no
// proposal is accepted in pv_max_proposals.
double draw_one(const LogPost& f, Envelope& env, std::vector<double>& x, std::vector<double>& h,
                std::vector<double>& cum, double& top, bool& bad) {
  for (long r = 0; r < pv_max_proposals; ++r) {
    const std::size_t P = env.pieces.size();
    const double u = unif_rand() * cum[P - 1], v = unif_rand(), w = unif_rand();
    std::size_t p = std::upper_bound(cum.begin(), cum.end(), u) - cum.begin();
    if (p >= P) p = P - 1;
    const Piece& q = env.pieces[p];
    double t;
    if (q.a == R_NegInf) {
      t = q.b + std::log(v) / q.s;            // exp(s (t - b)), t <= b, s > 0
    } else if (q.b == R_PosInf) {
      t = q.a + std::log(v) / q.s;            // exp(s (t - a)), t >= a, s < 0
    } else {
      // inverse distribution function of exp(s (t - a)) on [a, b]
      const double dx = q.b - q.a, z = q.s * dx;
      if (std::fabs(z) <= 1e-10) t = q.a + v * dx;
      else if (z < 0) t = q.a + dx * std::log1p(v * std::expm1(z)) / z;
      else t = q.b + dx * std::log1p((1 - v) * std::expm1(-z)) / z;
      t = std::min(std::max(t, q.a), q.b);
    }
    const double env_t = env.at(q, t);
    const double lw = std::log(w);
    // below the chord of the interval, h is certainly above: no evaluation
    if (q.k >= 0 && lw <= h[q.k] + env.slope[q.k] * (t - x[q.k]) - env_t) return t;
    const double ht = f(t);
    if (std::isnan(ht)) break;
    if (lw <= ht - env_t) return t;
    if (std::isfinite(ht) && (int)x.size() < pv_max_points && room_for(x, t)) {
      insert_point(x, h, t, ht);
      top = std::max(top, ht);
      env.build(x, h, top);
      cumulate(env, cum);
    }
  }
  bad = true;
  return NA_REAL;
}

}  // namespace
}  // namespace kelvo

//' Exact draws from each person's posterior of theta
//'
//' Internal. \code{n} draws of each person's latent trait from the
//' continuous posterior of the graded model with normal prior
//' N(\code{mu}, \code{sigma2}) and the person's responses, by rejection
//' sampling from a piecewise exponential envelope of the log-concave
//' posterior. Uses R's random number generator (one person after another).
//'
//' @param y,alpha,beta,intercept_shift,slope_shift,shift_items As for
//'   \code{\link{loglik_nk_cpp}}; the responses must lie in
//'   \code{1..n_cat[j]} or be \code{NA}.
//' @param nodes Increasing points where the posterior is first evaluated
//'   (the fit's quadrature nodes).
//' @param mu,sigma2 The N means and variances of the prior of theta.
//' @param n_cat Categories of each of the J items.
//' @param n Draws per person.
//' @param refine Refine the envelope before drawing (without, the draws are
//'   still exact, with more proposals rejected).
//' @param fixed_ Items held at given parameters (their rows of alpha and
//'   beta are not read): a list of lists, one per item, with item (1-based
//'   column of y), kind (0: cumulative bounds, as graded and two-parameter
//'   items; 1: generalized partial credit; 2: three-parameter logistic),
//'   slope (D a), values (kind 0: the H + 1 bounds +Inf, D d_1, ..., -Inf;
//'   kind 1: the H terms D sum_{v < k} d_v; kind 2: D d_1 and g), columns
//'   (the category of the item's full set of each code 1..n_cat).
//' @return A list: \code{values}, N x n; \code{bad}, the first person (1-based)
//'   whose posterior is not finite (no values drawn for the persons from
//'   there), 0 when there is none.
//' @noRd
// [[Rcpp::export]]
Rcpp::List pv_draws_cpp(const Rcpp::IntegerMatrix& y, const Rcpp::NumericMatrix& alpha,
                        const Rcpp::NumericVector& beta, const Rcpp::NumericVector& nodes,
                        const Rcpp::NumericVector& mu, const Rcpp::NumericVector& sigma2,
                        const Rcpp::NumericMatrix& intercept_shift,
                        const Rcpp::NumericMatrix& slope_shift,
                        const Rcpp::IntegerVector& shift_items,
                        const Rcpp::IntegerVector& n_cat, int n, bool refine = true,
                        Rcpp::Nullable<Rcpp::List> fixed_ = R_NilValue) {
  using namespace Rcpp;
  const R_xlen_t N = y.nrow(), J = y.ncol();
  const int K = (int)nodes.size();
  if (K < 2) stop("pv_draws_cpp: there must be at least two nodes");
  for (int k = 0; k < K; ++k)
    if (!std::isfinite(nodes[k]) || (k > 0 && !(nodes[k] > nodes[k - 1])))
      stop("pv_draws_cpp: the nodes must be finite and increasing");
  if (alpha.nrow() != J || beta.size() != J || n_cat.size() != J || shift_items.size() != J)
    stop("pv_draws_cpp: `alpha`, `beta`, `n_cat` and `shift_items` must describe the %d items",
         (int)J);
  if (mu.size() != N || sigma2.size() != N)
    stop("pv_draws_cpp: `mu` and `sigma2` must have one element per person (%d)", (int)N);
  bool shifted = false;
  for (R_xlen_t j = 0; j < J; ++j) shifted = shifted || shift_items[j] != 0;
  if (shifted && (intercept_shift.nrow() != N || intercept_shift.ncol() != J ||
                  slope_shift.nrow() != N || slope_shift.ncol() != J))
    stop("pv_draws_cpp: the shifts must be %d x %d matrices", (int)N, (int)J);
  if (n < 1) stop("pv_draws_cpp: `n` must be at least 1");
  for (R_xlen_t j = 0; j < J; ++j)
    if (n_cat[j] == NA_INTEGER || n_cat[j] < 1 || (R_xlen_t)n_cat[j] + 1 > alpha.ncol())
      stop("pv_draws_cpp: item %d has %d categories but `alpha` has %d columns", (int)j + 1,
           n_cat[j], (int)alpha.ncol());

  // the fixed items, checked once
  struct FixedItem {
    int kind;
    double slope;
    std::vector<double> values;
    std::vector<int> columns;
  };
  const List fixed = fixed_.isNull() ? List() : List(fixed_.get());
  std::vector<FixedItem> fx;
  std::vector<int> fixed_of(J, -1);
  for (R_xlen_t f = 0; f < fixed.size(); ++f) {
    const List e = fixed[f];
    const int j = as<int>(e["item"]) - 1;
    FixedItem it{as<int>(e["kind"]), as<double>(e["slope"]),
                 as<std::vector<double>>(e["values"]), as<std::vector<int>>(e["columns"])};
    if (j < 0 || j >= J || fixed_of[j] >= 0 || it.kind < 0 || it.kind > 2 ||
        (R_xlen_t)it.columns.size() != n_cat[j])
      stop("pv_draws_cpp: fixed item %d does not describe an item of `y`", (int)f + 1);
    if ((it.kind == 2 && it.values.size() != 2) || (it.kind != 2 && it.values.size() < 2))
      stop("pv_draws_cpp: fixed item %d has too few values", (int)f + 1);
    const int H = it.kind == 0 ? (int)it.values.size() - 1
                  : it.kind == 1 ? (int)it.values.size() : 2;
    for (int c : it.columns)
      if (c < 1 || c > H)
        stop("pv_draws_cpp: fixed item %d has a category outside 1..%d", (int)f + 1, H);
    fixed_of[j] = (int)f;
    fx.push_back(it);
  }
  std::vector<kelvo::PvPoly> poly;
  std::vector<kelvo::PvGuess> guess;

  // allocated under unwind protection: a result too large for memory is an
  // R error that still releases the converted arguments
  NumericMatrix values = kelvo::new_matrix(N, n);
  std::fill(values.begin(), values.end(), NA_REAL);
  int bad_person = 0;
  std::vector<kelvo::PvItem> items;
  items.reserve(J);
  std::vector<double> x, h, hn(K), cum;
  std::vector<char> done(K);
  kelvo::Envelope env;
  RNGScope rng;
  for (R_xlen_t i = 0; i < N && !bad_person; ++i) {
    if (i % kelvo::pv_interrupt_every == 0) checkUserInterrupt();
    items.clear();
    poly.clear();
    guess.clear();
    for (R_xlen_t j = 0; j < J; ++j) {
      const int c = y(i, j);
      if (c == NA_INTEGER) continue;
      if (c < 1 || c > n_cat[j])
        stop("pv_draws_cpp: response %d of person %d to item %d is outside 1..%d", c,
             (int)i + 1, (int)j + 1, n_cat[j]);
      if (fixed_of[j] >= 0) {
        const FixedItem& it = fx[fixed_of[j]];
        const int k = it.columns[c - 1];  // 1-based category of the full set
        if (it.kind == 0) {
          items.push_back(kelvo::PvItem{it.values[k - 1], it.values[k], 0.0, it.slope});
        } else if (it.kind == 1) {
          poly.push_back(kelvo::PvPoly{it.values.data(), it.slope, (int)it.values.size(), k - 1});
        } else if (k == 1) {
          // (1 - g) L(-z): the lower category's graded form, up to a constant
          items.push_back(kelvo::PvItem{R_PosInf, it.values[0], 0.0, it.slope});
        } else {
          guess.push_back(kelvo::PvGuess{it.values[0], it.slope, it.values[1]});
        }
        continue;
      }
      const bool sh = shift_items[j] != 0;
      items.push_back(kelvo::PvItem{alpha(j, c - 1), alpha(j, c), sh ? intercept_shift(i, j) : 0.0,
                                    beta[j] + (sh ? slope_shift(i, j) : 0.0)});
    }
    const kelvo::LogPost f{&items, mu[i], sigma2[i], &poly};
    double top = 0.0;
    if (!std::isfinite(mu[i]) || !std::isfinite(sigma2[i]) || !(sigma2[i] > 0) ||
        !kelvo::person_points(f, nodes.begin(), K, x, h, hn, done, env, top, refine)) {
      bad_person = (int)i + 1;
      break;
    }
    kelvo::cumulate(env, cum);
    for (int m = 0; m < n; ++m) {
      bool bad = false;
      double t = NA_REAL;
      for (long r = 0;; ++r) {
        t = kelvo::draw_one(f, env, x, h, cum, top, bad);
        if (bad || guess.empty()) break;
        // the correct responses to three-parameter items: accepted with
        // probability prod_j (g_j + (1 - g_j) L(z_j))
        double lp = 0.0;
        for (const kelvo::PvGuess& q : guess)
          lp += std::log(q.g + (1 - q.g) * std::exp(kelvo::log_logistic(q.offset + q.slope * t)));
        if (std::log(unif_rand()) <= lp) break;
        if (r >= kelvo::pv_max_proposals) {
          bad = true;
          break;
        }
      }
      if (bad) {
        bad_person = (int)i + 1;
        break;
      }
      values(i, m) = t;
    }
  }
  return List::create(_["values"] = values, _["bad"] = bad_person);
}
