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
//     regression) with anything: per person, from the K x Ps matrix of
//     their derivatives at the nodes.
// Everything is a sum over the persons given, so the information of a set
// of persons is the sum of the informations of its parts.

#include "ordinal.h"

#include <Rmath.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Doubles of the pairwise count tables held at once (64 MB); more item
// pairs are taken in several passes over the persons.
const R_xlen_t pair_budget = (R_xlen_t)1 << 23;

std::string at_item(R_xlen_t j) { return "item " + std::to_string((long long)j + 1); }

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
// persons' products: upper triangle of sum_i c_i S_i S_i' over persons i,
// four at a time; columns of S are padded to a multiple of 4 with zeros.
#define KELVO_SYRK4_BODY                                                  \
  for (R_xlen_t a = 0; a < P; ++a) {                                      \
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
void syrk4_plain(double* M, R_xlen_t ldm, R_xlen_t P, const double* s0,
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
__attribute__((target("avx"))) void syrk4_avx(double* M, R_xlen_t ldm, R_xlen_t P,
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
  void (*syrk4)(double*, R_xlen_t, R_xlen_t, const double*, const double*, const double*,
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
//' @return A list: \code{information} (P x P), \code{scores} (P x N) and
//'   \code{loglik}. Every element is a sum over persons, or one column per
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
                           const Rcpp::NumericVector& person_weights) {
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  const R_xlen_t p = mean_design.ncol(), q = var_design.ncol(), r = shift_design.ncol();
  const R_xlen_t R = intercept_shift.nrow();
  auto fail = [](const std::string& msg) { throw std::invalid_argument(msg); };

  // Arguments.
  if (beta.size() != J || n_cat.size() != J || shift_items.size() != J || alpha.nrow() != J)
    fail("beta, n_cat, shift_items and the rows of alpha must have one entry per item (column of y)");
  if (node_weights.size() != K) fail("nodes and node_weights must have the same length");
  if (mu.size() != N || sigma2.size() != N) fail("mu and sigma2 must have one entry per person (row of y)");
  const bool weighted = person_weights.size() > 0;
  if (weighted && person_weights.size() != N)
    fail("person_weights must have one entry per person (row of y), or none");
  for (R_xlen_t i = 0; weighted && i < N; ++i)
    if (!std::isfinite(person_weights[i])) fail("person_weights must be finite");
  auto cw = [&](R_xlen_t i) { return weighted ? person_weights[i] : 1.0; };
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

  // Posterior weights, one column of K per person, and the log-likelihood,
  // as the E-step forms them.
  kelvo::RangeGuard guard;
  Rcpp::NumericMatrix ll = kelvo::loglik_nk(y, alpha, beta, nodes, intercept_shift,
                                            slope_shift, shift_items, guard);
  guard.flush();
  const double* pll = ll.begin();
  std::vector<double> lw(K);
  for (R_xlen_t k = 0; k < K; ++k) lw[k] = std::log(node_weights[k]);
  const R_xlen_t Kp = (K + 3) / 4 * 4;  // stride of a person's weights (zero padded)
  std::vector<double> w(N * Kp, 0.0);
  double loglik = 0.0;
  {
    std::vector<double> t(K);
    for (R_xlen_t i = 0; i < N; ++i) {
      const double sd = std::sqrt(sigma2[i]);
      double m = R_NegInf;
      for (R_xlen_t k = 0; k < K; ++k) {
        t[k] = lw[k] + (pll[i + k * N] + ::Rf_dnorm4(th[k] - mu[i], 0.0, sd, 1));
        if (t[k] > m) m = t[k];
      }
      double s = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) {
        t[k] = std::exp(t[k] - m);
        s += t[k];
      }
      double* wi = w.data() + i * Kp;
      for (R_xlen_t k = 0; k < K; ++k) wi[k] = t[k] / s;
      loglik += cw(i) * (std::log(s) + m);
    }
  }

  // Node tables of the ordinary items: per category c (0-based) and node,
  // rlo, rup, ulo, uup and theta * (rlo + rup).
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
        kelvo::category_terms(up + eta, lo + eta, Tlo[at + k], Tup[at + k], Ulo[at + k],
                              Uup[at + k]);
        Tsl[at + k] = th[k] * (Tlo[at + k] + Tup[at + k]);
      }
    }
  }

  Rcpp::NumericMatrix scores = kelvo::zero_matrix(P, N);
  double* ps = scores.begin();
  arma::mat neg(P, P, arma::fill::zeros);  // -(E[h] + E[g g']), summed over persons

  // Ordinary items: scores and the expected category counts per node.
  std::vector<double> cnt(TN, 0.0);
  for (R_xlen_t o = 0; o < JO; ++o) {
    const R_xlen_t j = ordinary[o];
    const int* yj = py + j * N;
    const int H = pnc[j];
    for (R_xlen_t i = 0; i < N; ++i) {
      const int c = yj[i];
      if (c == NA_INTEGER) continue;
      const double* wi = w.data() + i * Kp;
      const R_xlen_t at = tab_off[j] + (c - 1) * K;
      double slo = 0.0, sup = 0.0, ssl = 0.0;
      double* n = cnt.data() + at;
      const double ci = cw(i);
      for (R_xlen_t k = 0; k < K; ++k) {
        slo += wi[k] * Tlo[at + k];
        sup += wi[k] * Tup[at + k];
        ssl += wi[k] * Tsl[at + k];
        n[k] += ci * wi[k];
      }
      double* col = ps + i * P + off[j];
      if (c > 1) col[c - 2] = slo;
      if (c < H) col[c - 1] = sup;
      col[H - 1] = ssl;
    }
    // E[P'' / P] of the item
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
  }

  // Pairs of ordinary items: the counts of (item a, category c; item b,
  // category c') by node for a < b, in passes over groups of first items.
  {
    std::vector<R_xlen_t> pair_off(JO + 1, 0);  // within a group, per first item
    R_xlen_t a0 = 0;
    std::vector<double> tab, cwi(weighted ? Kp : 0);
    std::vector<double*> slots(JO);
    while (a0 < JO) {
      R_xlen_t a1 = a0, size = 0;
      std::vector<R_xlen_t> row_off;  // per (a, b): offset in tab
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
      for (R_xlen_t a = a0; a < a1; ++a) {
        const R_xlen_t ja = ordinary[a];
        const int* ya = py + ja * N;
        for (R_xlen_t i = 0; i < N; ++i) {
          const int ca = ya[i];
          if (ca == NA_INTEGER) continue;
          const double* wi = w.data() + i * Kp;
          int ns = 0;
          for (R_xlen_t b = a + 1; b < JO; ++b) {
            const R_xlen_t jb = ordinary[b];
            const int cb = py[i + jb * N];
            if (cb == NA_INTEGER) continue;
            slots[ns++] = tab.data() + base[(a - a0) * JO + b] +
                          ((R_xlen_t)(ca - 1) * pnc[jb] + (cb - 1)) * Kp;
          }
          if (weighted) {
            for (R_xlen_t k = 0; k < Kp; ++k) cwi[k] = person_weights[i] * wi[k];
            kern.add_rows(cwi.data(), slots.data(), ns, Kp);
          } else {
            kern.add_rows(wi, slots.data(), ns, Kp);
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
              for (int e = 0; e < 9; ++e) blk[e] = 0.0;
              for (R_xlen_t k = 0; k < K; ++k) {
                const double n = t[k];
                if (n == 0.0) continue;
                const double fa[3] = {Tlo[at_a + k], Tup[at_a + k], Tsl[at_a + k]};
                const double fb[3] = {n * Tlo[at_b + k], n * Tup[at_b + k], n * Tsl[at_b + k]};
                for (int u = 0; u < 3; ++u)
                  for (int v = 0; v < 3; ++v) blk[u * 3 + v] += fa[u] * fb[v];
              }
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
      }
      a0 = a1;
    }
  }

  // Person-specific coefficients: per person the K x Ps matrix G of their
  // complete-data derivatives at the nodes; E[g g'] of them from the rows
  // sqrt(w_ik) G[k, ], the cross terms with the ordinary items from the
  // tables X[item][category] += w_ik G[k, ] (K x Ps each), and E[h] per
  // person.
  if (Ps > 0) {
    const double* md = mean_design.begin();
    const double* vd = var_design.begin();
    const double* sd_ = shift_design.begin();
    const double* pis = intercept_shift.begin();
    const double* pgs = slope_shift.begin();
    const R_xlen_t KP = K * Ps;
    std::vector<R_xlen_t> x_off(J + 1, 0);
    for (R_xlen_t j = 0; j < J; ++j) x_off[j + 1] = x_off[j] + (flag[j] ? 0 : pnc[j] * KP);
    std::vector<double> X(x_off[J], 0.0);
    const R_xlen_t B = std::max<R_xlen_t>(1, std::min<R_xlen_t>(N, 4096 / std::max<R_xlen_t>(K, 1)));
    arma::mat A(B * K, Ps), cA(weighted ? B * K : 0, Ps);
    arma::mat GG(Ps, Ps, arma::fill::zeros);
    std::vector<double> G(KP), wG(KP), rlo(K), rup(K), ulo(K), uup(K);
    arma::mat Eh(Ps, Ps);
    for (R_xlen_t n0 = 0; n0 < N; n0 += B) {
      const R_xlen_t nb = std::min(B, N - n0);
      if (nb < B) {
        A.zeros();
        cA.zeros();
      }
      for (R_xlen_t bb = 0; bb < nb; ++bb) {
        const R_xlen_t i = n0 + bb;
        const double* wi = w.data() + i * Kp;
        const double ci = cw(i);
        std::fill(G.begin(), G.end(), 0.0);
        Eh.zeros();
        // items with shifts
        for (R_xlen_t j = 0; j < J; ++j) {
          if (!flag[j]) continue;
          const int c = py[i + j * N];
          if (c == NA_INTEGER) continue;
          const int H = pnc[j];
          const double bsh = R > 0 ? pis[i + j * N] : 0.0;
          const double gsh = R > 0 ? pgs[i + j * N] : 0.0;
          const double up = pa[j + (c - 1) * J], lo = pa[j + c * J];
          const R_xlen_t s0 = ps_start[j];  // local column of the item's first row
          double Sll = 0, Suu = 0, Slu = 0, Sle[2] = {0, 0}, Sue[2] = {0, 0},
                 See[3] = {0, 0, 0};
          for (R_xlen_t k = 0; k < K; ++k) {
            const double t = th[k];
            const double eta = pb[j] * t + bsh + t * gsh;
            kelvo::category_terms(up + eta, lo + eta, rlo[k], rup[k], ulo[k], uup[k]);
            const double rho = rlo[k] + rup[k];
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
          // columns of G: thresholds, intercept shifts, slope shifts, slope
          double* Gc;
          if (c > 1) {
            Gc = G.data() + (s0 + c - 2) * K;
            for (R_xlen_t k = 0; k < K; ++k) Gc[k] = rlo[k];
          }
          if (c < H) {
            Gc = G.data() + (s0 + c - 1) * K;
            for (R_xlen_t k = 0; k < K; ++k) Gc[k] = rup[k];
          }
          // the eta coefficients: local column, power of theta, factor
          std::vector<R_xlen_t> ecol;
          std::vector<int> epow;
          std::vector<double> efac;
          for (R_xlen_t l = 0; l < r; ++l) {
            const double x = sd_[i + l * N];
            ecol.push_back(s0 + H - 1 + l);
            epow.push_back(0);
            efac.push_back(x);
            if (with_slope_shift) {
              ecol.push_back(s0 + H - 1 + r + l);
              epow.push_back(1);
              efac.push_back(x);
            }
          }
          ecol.push_back(s0 + H - 1 + extra);
          epow.push_back(1);
          efac.push_back(1.0);
          for (std::size_t e = 0; e < ecol.size(); ++e) {
            Gc = G.data() + ecol[e] * K;
            for (R_xlen_t k = 0; k < K; ++k)
              Gc[k] = efac[e] * (epow[e] ? th[k] : 1.0) * (rlo[k] + rup[k]);
          }
          // E[h] of the item
          const R_xlen_t clo = c > 1 ? s0 + c - 2 : -1, cup = c < H ? s0 + c - 1 : -1;
          if (clo >= 0) Eh(clo, clo) += Sll;
          if (cup >= 0) Eh(cup, cup) += Suu;
          if (clo >= 0 && cup >= 0) {
            Eh(clo, cup) += Slu;
            Eh(cup, clo) += Slu;
          }
          for (std::size_t e = 0; e < ecol.size(); ++e) {
            if (clo >= 0) {
              Eh(clo, ecol[e]) += efac[e] * Sle[epow[e]];
              Eh(ecol[e], clo) += efac[e] * Sle[epow[e]];
            }
            if (cup >= 0) {
              Eh(cup, ecol[e]) += efac[e] * Sue[epow[e]];
              Eh(ecol[e], cup) += efac[e] * Sue[epow[e]];
            }
            for (std::size_t f = 0; f < ecol.size(); ++f)
              Eh(ecol[e], ecol[f]) += efac[e] * efac[f] * See[epow[e] + epow[f]];
          }
        }
        // latent regression
        if (p + q > 0) {
          const double m_i = mu[i], s2 = sigma2[i];
          double E1 = 0, E2 = 0;  // posterior means of (theta - mu) and (theta - mu)^2
          for (R_xlen_t k = 0; k < K; ++k) {
            const double d = th[k] - m_i;
            E1 += wi[k] * d;
            E2 += wi[k] * d * d;
          }
          for (R_xlen_t l = 0; l < p; ++l) {
            const double x = md[i + l * N];
            double* Gc = G.data() + (ps_lat + l) * K;
            for (R_xlen_t k = 0; k < K; ++k) Gc[k] = x * (th[k] - m_i) / s2;
          }
          for (R_xlen_t l = 0; l < q; ++l) {
            const double z = vd[i + l * N];
            double* Gc = G.data() + (ps_lat + p + l) * K;
            for (R_xlen_t k = 0; k < K; ++k) {
              const double d = th[k] - m_i;
              Gc[k] = z * 0.5 * (d * d / s2 - 1.0);
            }
          }
          for (R_xlen_t l = 0; l < p; ++l) {
            const double x = md[i + l * N];
            for (R_xlen_t l2 = 0; l2 < p; ++l2)
              Eh(ps_lat + l, ps_lat + l2) -= x * md[i + l2 * N] / s2;
            for (R_xlen_t l2 = 0; l2 < q; ++l2) {
              const double v = x * vd[i + l2 * N] * E1 / s2;
              Eh(ps_lat + l, ps_lat + p + l2) -= v;
              Eh(ps_lat + p + l2, ps_lat + l) -= v;
            }
          }
          for (R_xlen_t l = 0; l < q; ++l)
            for (R_xlen_t l2 = 0; l2 < q; ++l2)
              Eh(ps_lat + p + l, ps_lat + p + l2) -=
                  vd[i + l * N] * vd[i + l2 * N] * 0.5 * E2 / s2;
        }
        // scores, weighted rows, E[h]
        double* col = ps + i * P;
        for (R_xlen_t e = 0; e < Ps; ++e) {
          const double* Gc = G.data() + e * K;
          double* wc = wG.data() + e * K;
          double s = 0.0;
          for (R_xlen_t k = 0; k < K; ++k) {
            wc[k] = wi[k] * Gc[k];
            s += wc[k];
            A(bb * K + k, e) = std::sqrt(wi[k]) * Gc[k];
            if (weighted) cA(bb * K + k, e) = ci * A(bb * K + k, e);
          }
          col[ps_rows[e]] = s;
        }
        for (R_xlen_t e = 0; e < Ps; ++e)
          for (R_xlen_t f = 0; f < Ps; ++f) neg(ps_rows[e], ps_rows[f]) -= ci * Eh(e, f);
        // cross tables with the ordinary items
        for (R_xlen_t o = 0; o < JO; ++o) {
          const R_xlen_t j = ordinary[o];
          const int c = py[i + j * N];
          if (c == NA_INTEGER) continue;
          double* xt = X.data() + x_off[j] + (c - 1) * KP;
          for (R_xlen_t e = 0; e < KP; ++e) xt[e] += ci * wG[e];
        }
      }
      if (weighted)
        GG += cA.t() * A;
      else
        GG += A.t() * A;
    }
    for (R_xlen_t e = 0; e < Ps; ++e)
      for (R_xlen_t f = 0; f < Ps; ++f) neg(ps_rows[e], ps_rows[f]) -= GG(e, f);
    // contraction of the cross tables
    for (R_xlen_t o = 0; o < JO; ++o) {
      const R_xlen_t j = ordinary[o];
      const int H = pnc[j];
      for (int c = 1; c <= H; ++c) {
        const R_xlen_t at = tab_off[j] + (c - 1) * K;
        const double* xt = X.data() + x_off[j] + (c - 1) * KP;
        const R_xlen_t ra[3] = {c > 1 ? off[j] + c - 2 : -1, c < H ? off[j] + c - 1 : -1,
                                off[j] + H - 1};
        for (R_xlen_t e = 0; e < Ps; ++e) {
          const double* xc = xt + e * K;
          double s[3] = {0, 0, 0};
          for (R_xlen_t k = 0; k < K; ++k) {
            s[0] += Tlo[at + k] * xc[k];
            s[1] += Tup[at + k] * xc[k];
            s[2] += Tsl[at + k] * xc[k];
          }
          for (int u = 0; u < 3; ++u) {
            if (ra[u] < 0) continue;
            neg(ra[u], ps_rows[e]) -= s[u];
            neg(ps_rows[e], ra[u]) -= s[u];
          }
        }
      }
    }
  }

  // information = -(E[h] + E[g g']) + sum_i c_i S_i S_i'
  // (upper triangle, four persons at a time, then mirrored)
  const R_xlen_t Pp = (P + 3) / 4 * 4;
  std::vector<double> M(Pp * Pp, 0.0), s4(4 * Pp, 0.0);
  for (R_xlen_t i0 = 0; i0 < N; i0 += 4) {
    const R_xlen_t n4 = std::min<R_xlen_t>(4, N - i0);
    for (R_xlen_t e = 0; e < 4; ++e)
      for (R_xlen_t a = 0; a < P; ++a) s4[e * Pp + a] = e < n4 ? ps[(i0 + e) * P + a] : 0.0;
    double c4[4];
    for (R_xlen_t e = 0; e < 4; ++e) c4[e] = e < n4 ? cw(i0 + e) : 0.0;
    kern.syrk4(M.data(), Pp, P, s4.data(), s4.data() + Pp, s4.data() + 2 * Pp,
               s4.data() + 3 * Pp, c4[0], c4[1], c4[2], c4[3]);
  }
  Rcpp::NumericMatrix out = kelvo::new_matrix(P, P);
  double* po = out.begin();
  for (R_xlen_t a = 0; a < P; ++a)
    for (R_xlen_t b = 0; b < P; ++b)
      po[b + a * P] = neg(b, a) + (b <= a ? M[b + a * Pp] : M[a + b * Pp]);
  return Rcpp::List::create(Rcpp::Named("information") = out,
                            Rcpp::Named("scores") = scores,
                            Rcpp::Named("loglik") = loglik);
}
