// information.cpp: the observed information of the marginal log-likelihood
// and the per-person scores, an accumulator of the pass over the persons
// (person_pass.h).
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
//   - the person-specific coefficients (items with shifts) with the items:
//     per person, from their derivatives at the nodes, each a multiple of
//     one of a few node vectors (four per item with shifts), so that their
//     second moments come from those of the node vectors;
//   - the latent regression's coefficients: their derivatives are x_i or
//     z_i times one of two node vectors, so their blocks are weighted
//     cross-products of the designs' rows, x_i x_i' times a per-person
//     factor (and x_i z_i', z_i z_i'), and with an item coefficient a
//     per-person moment times x_i or z_i: sums over the persons of
//     products of rows, as the outer products of the scores are. No work
//     per person grows with the square of the number of covariates.
// Everything is a sum over the persons, each person's terms times its
// weight c_i (any sign: dif_scan's multipliers, or a person counted c_i
// times), so the information of a set of persons is the sum of the
// informations of its parts. The scores S_i are per person and unweighted.
//
// The per-person terms are summed in the pass's segments. The sums over
// persons of the ordinary items (their expected counts, the pair counts),
// the products of rows (the latent regression's blocks and the outer
// products of the scores by weighted_gram(), gram.h; the item coefficients
// with the designs by rank_sums()) come after the pass, split among the threads
// by what they sum into: each item, pair table or column is summed over all
// persons in order by one thread. Either way no sum depends on the thread
// count.

#include "gram.h"
#include "person_core.h"
#include "person_pass.h"

#include <Rmath.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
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

// Sums over many persons in vectors of four doubles (gram.h): `n` is a
// multiple of 4 and the arrays do not overlap.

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

// Column a of M, for the columns a0 <= a < a1, += sum over four persons u
// of f_u s_u with f_u = c_u t_u[a]: rows 0..a of it (with `upper`: the
// upper triangle of sum_u c_u s_u s_u', s the same rows as t) or rows
// 0..nb - 1. The persons' rows s_u are padded to a multiple of 4 with
// zeros (nb too), and the rows of M to as many.
#define KELVO_RANK4_BODY                                                  \
  for (R_xlen_t a = a0; a < a1; ++a) {                                    \
    const double f0 = c0 * t0[a], f1 = c1 * t1[a], f2 = c2 * t2[a],       \
                 f3 = c3 * t3[a];                                         \
    if (f0 == 0.0 && f1 == 0.0 && f2 == 0.0 && f3 == 0.0) continue;       \
    const vec4d g0 = {f0, f0, f0, f0}, g1 = {f1, f1, f1, f1},             \
                g2 = {f2, f2, f2, f2}, g3 = {f3, f3, f3, f3};             \
    double* m = M + a * ldm;                                              \
    const R_xlen_t bend = upper ? a + 1 : nb;                             \
    for (R_xlen_t b = 0; b < bend; b += 4) {                              \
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

#define KELVO_RANK4_ARGS                                                            \
  double *M, R_xlen_t ldm, R_xlen_t a0, R_xlen_t a1, bool upper, R_xlen_t nb,       \
      const double *t0, const double *t1, const double *t2, const double *t3,       \
      const double *s0, const double *s1, const double *s2, const double *s3,       \
      double c0, double c1, double c2, double c3

void add_rows_plain(const double* w, double* const* slots, int ns, R_xlen_t n) {
  KELVO_ADD_ROWS_BODY
}
void rank4_plain(KELVO_RANK4_ARGS) { KELVO_RANK4_BODY }
#ifdef KELVO_VEC4_AVX
__attribute__((target("avx"))) void add_rows_avx(const double* w, double* const* slots,
                                                 int ns, R_xlen_t n) {
  KELVO_ADD_ROWS_BODY
}
__attribute__((target("avx"))) void rank4_avx(KELVO_RANK4_ARGS) { KELVO_RANK4_BODY }
#endif

struct Kernels {
  void (*add_rows)(const double*, double* const*, int, R_xlen_t);
  void (*rank4)(KELVO_RANK4_ARGS);
  Kernels() : add_rows(add_rows_plain), rank4(rank4_plain) {
#ifdef KELVO_VEC4_AVX
    if (cpu_avx()) {
      add_rows = add_rows_avx;
      rank4 = rank4_avx;
    }
#endif
  }
};


// The rows of the persons in a matrix: element a of person i at base[i * is
// + a * as], n of them per person.
struct PersonRows {
  const double* base;
  R_xlen_t is, as, n;
  double at(R_xlen_t i, R_xlen_t a) const { return base[i * is + a * as]; }
};

// M += sum_i c_i s_i t_i' over the persons i < N (c null: every c_i 1):
// column a < t.n of M (ldm rows, at least s.n rounded up to a multiple of
// 4) gains sum_i c_i t_i[a] s_i, in its rows b <= a with `upper` (s and t
// the same rows: the upper triangle of a weighted cross-product), in all
// s.n rows otherwise. Four persons at a time; the columns are shared among
// the threads in ranges of about equal work, and each column is summed
// over all persons in order, whatever the ranges.
void rank_sums(double* M, R_xlen_t ldm, const PersonRows& s, const PersonRows& t, bool upper,
               const double* c, R_xlen_t N, int threads, const Kernels& kern) {
  const R_xlen_t ns = s.n, nc = t.n, nsp = (ns + 3) / 4 * 4;
  if (ns == 0 || nc == 0 || N == 0) return;
  const int nt = region_threads(threads, std::max<R_xlen_t>(1, nc / 8),
                                (upper ? 0.5 : 1.0) * (double)N * ns * nc);
  std::vector<R_xlen_t> col_at(nt + 1, nc);
  col_at[0] = 0;
  for (int e = 1; e < nt; ++e)  // an upper column a costs about a + 1
    col_at[e] = std::min<R_xlen_t>(nc, upper ? (R_xlen_t)std::ceil(nc * std::sqrt((double)e / nt))
                                             : nc * e / nt);
  const R_xlen_t per = 4 * nsp + (upper ? 0 : 4 * nc);
  std::vector<double> buf_all(nt * per, 0.0);
  auto columns = [&](int e) {
    double* s4 = buf_all.data() + e * per;
    double* t4 = upper ? s4 : s4 + 4 * nsp;
    const R_xlen_t ldt = upper ? nsp : nc;
    const R_xlen_t c0 = col_at[e], c1 = col_at[e + 1];
    if (c0 >= c1) return;
    // rows of s past what the columns read stay 0, as does the padding
    const R_xlen_t s_end = upper ? c1 : ns;
    for (R_xlen_t i0 = 0; i0 < N; i0 += 4) {
      const R_xlen_t n4 = std::min<R_xlen_t>(4, N - i0);
      double c4[4];
      for (R_xlen_t u = 0; u < 4; ++u) {
        const bool in = u < n4;
        double* su = s4 + u * nsp;
        if (!in)
          std::fill(su, su + s_end, 0.0);
        else if (s.as == 1)  // a person's row in one piece
          std::copy(s.base + (i0 + u) * s.is, s.base + (i0 + u) * s.is + s_end, su);
        else
          for (R_xlen_t a = 0; a < s_end; ++a) su[a] = s.at(i0 + u, a);
        if (!upper)
          for (R_xlen_t a = c0; a < c1; ++a) t4[u * ldt + a] = in ? t.at(i0 + u, a) : 0.0;
        c4[u] = !in ? 0.0 : c != nullptr ? c[i0 + u] : 1.0;
      }
      kern.rank4(M, ldm, c0, c1, upper, nsp, t4, t4 + ldt, t4 + 2 * ldt, t4 + 3 * ldt, s4,
                 s4 + nsp, s4 + 2 * nsp, s4 + 3 * nsp, c4[0], c4[1], c4[2], c4[3]);
    }
  };
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static, 1)
#endif
  for (int e = 0; e < nt; ++e) columns(e);
}

// The information (with the per-person scores), or the scores alone.
//
// Coefficients: per item its thresholds, shift coefficients (an item that
// shifts on W: r intercept shifts, and r slope shifts with dif_slope),
// slope (none for a fixed item); then the latent regression's mean and
// log-variance coefficients.
// The coefficients of the items that shift are the person-specific
// coefficients, numbered 0..Ps-1 (ps_rows_ gives their rows); the latent
// regression's blocks come from per-person factors (latent_blocks()).
class InformationSums : public Accumulator {
 public:
  InformationSums(const PassData& data, const Rcpp::List& want);
  R_xlen_t partial_size() const override { return 1 + (info_ ? PS2_ + XN_ : 0); }
  R_xlen_t thread_scratch(R_xlen_t B) const override {
    return B * ps_.r + 4 * pt_.K + 2 * KV_ + NV_ * NV_ + 2 * pt_.K + 3 * n_e_ + 2 * Ps_;
  }
  double work_per_person() const override {
    const double K = (double)pt_.K;
    return (double)ps_.J * K +
           (info_ ? 0.5 * K * NV_ * NV_ + (double)PS2_ + (double)JO_ * K * Ps_ +
                        (lat_ ? 6.0 * JO_ * K + (double)PI_ * (ps_.p + ps_.q) : 0.0)
                  : 0.0);
  }
  bool keeps() const override { return true; }
  void block(const Block& b, double* partial, double* scratch) const override;
  void finish(const double* total) override;
  Rcpp::List result() override { return out_; }

 private:
  void layout();
  void tables();
  void keep_posterior(R_xlen_t i, const double* w) const;
  void item_scores(const Block& b, R_xlen_t j, const double* sdb, double* xs) const;
  void person_terms(R_xlen_t i, const double* w, const double* sd_row, double* Q, double* Xs,
                    double* scratch) const;
  void contract_segments(const double* Q, const double* X);
  void item_counts();
  void pair_counts();
  std::vector<double> outer_scores(bool squared) const;
  Rcpp::NumericVector score_sums() const;

  const Persons& ps_;
  const Point& pt_;
  const double *pis_, *pgs_;  // shifts of the node log-likelihood (N x J)
  const int* shifted_;        // items evaluated with those shifts
  int threads_;
  bool info_, want_scores_;
  int outer_;  // sum of c_i^outer_ S_i S_i' (0: none)
  R_xlen_t J_, K_, Kp_, C_, P_, PI_, PIp_, extra_, Ps_, JO_, PS2_, XN_, KP_, NV_, nv_lat_,
      KV_, n_e_, TN_;
  // The latent regression's part of the information (lat_): per person the
  // factors of x x', x z' and z z' in -(E[h] + E[g g']) (lat3_, 3 per
  // person), and the rows (PIp_ each) of -E[g g_mu] / sigma^2 and
  // -E[g g_logvar] over the item coefficients g, the derivatives of the
  // log prior density in theta's mean and log-variance being g_mu =
  // (theta - mu) / sigma^2 and g_logvar = ((theta - mu)^2 / sigma^2 - 1) / 2
  // (times x and z: see latent_blocks()).
  bool lat_;
  // (each person's row written by person_terms(): no zeros first)
  mutable std::vector<double> lat3_;
  std::unique_ptr<double[]> lat_x_, lat_z_;
  void latent_blocks();
  std::vector<R_xlen_t> off_, ps_rows_, ps_start_, ordinary_, t_off_, tab_off_, x_off_, vec_at_,
      kept_at_;
  std::vector<char> flag_;
  std::vector<double> arow_all_, RP_, RLO_, RUP_, RS_, Tlo_, Tup_, Ulo_, Uup_, Tsl_, neg_;
  bool use_quad_;
  int width_;
  Kernels kern_;
  Rcpp::NumericMatrix scores_;
  Rcpp::NumericVector mean_, var_;
  double *pscores_, *pmean_, *pvar_;
  // every person's posterior (rows of Kp_), and the nodes where it reaches
  // posterior_floor of its largest: from w_lo_ (a multiple of 4) to before
  // w_hi_ (<= Kp_)
  std::unique_ptr<double[]> w_store_;
  mutable std::vector<R_xlen_t> w_lo_, w_hi_;
  Rcpp::List out_;
  double& neg(R_xlen_t a, R_xlen_t b) { return neg_[a + b * P_]; }
};

InformationSums::InformationSums(const PassData& data, const Rcpp::List& want)
    : ps_(data.persons), pt_(data.point) {
  info_ = Rcpp::as<bool>(want["information"]);
  want_scores_ = Rcpp::as<bool>(want["scores"]);
  const std::string outer = Rcpp::as<std::string>(want["outer"]);
  if (outer == "none") outer_ = 0;
  else if (outer == "frequency") outer_ = 1;
  else if (outer == "sampling") outer_ = 2;
  else Rcpp::stop("person_pass_cpp: `outer` must be \"none\", \"frequency\" or \"sampling\"");
  threads_ = data.threads;
  pis_ = data.intercept_shift.begin();
  pgs_ = data.slope_shift.begin();
  shifted_ = data.shifted.begin();
  J_ = ps_.J;
  K_ = pt_.K;
  Kp_ = (K_ + 3) / 4 * 4;
  C_ = pt_.C;
  layout();
  tables();
  scores_ = zero_matrix(P_, ps_.N);
  pscores_ = scores_.begin();
  mean_ = zero_vector(ps_.N);
  var_ = zero_vector(ps_.N);
  pmean_ = mean_.begin();
  pvar_ = var_.begin();
  if (info_) {
    w_store_.reset(new double[(std::size_t)std::max<R_xlen_t>(ps_.N * Kp_, 1)]);
    if (lat_) {
      lat3_.assign(3 * ps_.N, 0.0);
      if (ps_.p > 0) lat_x_.reset(new double[(std::size_t)std::max<R_xlen_t>(ps_.N * PIp_, 1)]);
      if (ps_.q > 0) lat_z_.reset(new double[(std::size_t)std::max<R_xlen_t>(ps_.N * PIp_, 1)]);
    }
    w_lo_.assign(ps_.N, 0);
    w_hi_.assign(ps_.N, 0);
    neg_.assign(P_ * P_, 0.0);
  }
#ifdef KELVO_QUAD
  use_quad_ = have_avx();
#else
  use_quad_ = false;
#endif
#ifdef KELVO_VEC2
  width_ = use_quad_ ? 4 : 2;
#else
  width_ = 1;
#endif
}

void InformationSums::layout() {
  const R_xlen_t J = J_, r = ps_.r, p = ps_.p, q = ps_.q;
  extra_ = ps_.dif_slope ? 2 * r : r;
  off_.assign(J + 1, 0);
  flag_.assign(J, 0);
  for (R_xlen_t j = 0; j < J; ++j) {
    flag_[j] = ps_.dif[j] != 0;
    off_[j + 1] = off_[j] + (ps_.fixed[j] ? 0 : ps_.n_cat[j] + (flag_[j] ? extra_ : 0));
  }
  PI_ = off_[J];
  P_ = PI_ + p + q;
  // designs without rows may declare 2^31 - 1 columns at no cost: refused
  // before any scratch is sized by them when the P x P result could not
  // be an R matrix
  if (P_ > INT_MAX || (double)P_ * (double)P_ > (double)R_XLEN_T_MAX)
    Rcpp::stop("person_pass_cpp: the information would have %.0f rows and columns, more than "
               "an R matrix can hold", (double)P_);
  ps_start_.assign(J, -1);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (!flag_[j]) continue;
    ps_start_[j] = (R_xlen_t)ps_rows_.size();
    for (R_xlen_t e = off_[j]; e < off_[j + 1]; ++e) ps_rows_.push_back(e);
  }
  Ps_ = (R_xlen_t)ps_rows_.size();
  lat_ = info_ && p + q > 0;
  PIp_ = (PI_ + 3) / 4 * 4;
  for (R_xlen_t j = 0; j < J; ++j)
    if (!flag_[j] && !ps_.fixed[j]) ordinary_.push_back(j);
  JO_ = (R_xlen_t)ordinary_.size();
  PS2_ = Ps_ * Ps_;
  // cross tables of the person-specific coefficients with the ordinary
  // items: X[item][category] = sum_i c_i w_ik G_i[k, ] (K x Ps each)
  KP_ = K_ * Ps_;
  x_off_.assign(J + 1, 0);
  for (R_xlen_t j = 0; j < J; ++j)
    x_off_[j + 1] =
        x_off_[j] + (info_ && Ps_ > 0 && !flag_[j] && !ps_.fixed[j] ? ps_.n_cat[j] * KP_ : 0);
  XN_ = x_off_[J];
  // The node derivatives of the items' person-specific coefficients are
  // multiples of NV node vectors per person: four per item with shifts,
  // and two of the latent regression for their moments with those (see
  // person_terms()).
  vec_at_.assign(J, -1);
  NV_ = 0;
  for (R_xlen_t j = 0; j < J; ++j)
    if (flag_[j]) {
      vec_at_[j] = NV_;
      NV_ += 4;
    }
  nv_lat_ = NV_;
  NV_ += 2;
  KV_ = K_ * NV_;
  n_e_ = 2 * r + 1;  // eta coefficients of an item with shifts at most
  // each shifted item's place among them (the kept logistic values)
  kept_at_.assign(J, -1);
  R_xlen_t s = 0;
  for (R_xlen_t j = 0; j < J; ++j)
    if (shifted_[j]) kept_at_[j] = s++;
}

void InformationSums::tables() {
  const R_xlen_t J = J_, K = K_, C = C_;
  const double* pa = pt_.alpha;
  const double* pb = pt_.beta;
  const double* th = pt_.nodes;
  const int* pnc = ps_.n_cat;
  arow_all_.resize(J * C);
  for (R_xlen_t j = 0; j < J; ++j)
    for (R_xlen_t c = 0; c < C; ++c) arow_all_[j * C + c] = pa[j + c * J];
  // score tables (person_core.h) of the items evaluated without shifts:
  // rows 1..n_cat of each
  t_off_.assign(J + 1, 0);
  for (R_xlen_t j = 0; j < J; ++j)
    t_off_[j + 1] = t_off_[j] + (shifted_[j] || ps_.fixed[j] ? 0 : (pnc[j] + 1) * K);
  RP_.resize(t_off_[J]);
  RLO_.resize(t_off_[J]);
  RUP_.resize(t_off_[J]);
  RS_.resize(t_off_[J]);
  {
    std::vector<double> TL(C * K), TD(C * K);
    for (R_xlen_t j = 0; j < J; ++j) {
      if (shifted_[j] || ps_.fixed[j]) continue;
      item_node_rows(pb[j], arow_all_.data() + j * C, pnc[j], pnc[j], th, K, TL.data(),
                     TD.data(), RP_.data() + t_off_[j], RLO_.data() + t_off_[j],
                     RUP_.data() + t_off_[j], RS_.data() + t_off_[j]);
    }
  }
  if (!info_) return;
  // node tables of the ordinary items: per category c (0-based) and node,
  // rlo, rup, ulo, uup and theta * (rlo + rup), from two exponentials where
  // the category's probability keeps its digits
  tab_off_.assign(J + 1, 0);
  for (R_xlen_t j = 0; j < J; ++j)
    tab_off_[j + 1] = tab_off_[j] + (flag_[j] || ps_.fixed[j] ? 0 : pnc[j] * K);
  TN_ = tab_off_[J];
  Tlo_.resize(TN_);
  Tup_.resize(TN_);
  Ulo_.resize(TN_);
  Uup_.resize(TN_);
  Tsl_.resize(TN_);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (flag_[j] || ps_.fixed[j]) continue;
    for (int c = 1; c <= pnc[j]; ++c) {
      const double up = pa[j + (c - 1) * J], lo = pa[j + c * J];
      const R_xlen_t at = tab_off_[j] + (c - 1) * K;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double eta = pb[j] * th[k];
        category_terms_fast(up + eta, lo + eta, Tlo_[at + k], Tup_[at + k], Ulo_[at + k],
                            Uup_[at + k]);
        Tsl_[at + k] = th[k] * (Tlo_[at + k] + Tup_[at + k]);
      }
    }
  }
}

// Person i's posterior, kept for the sums after the pass, and the window
// of nodes where it is not negligible.
void InformationSums::keep_posterior(R_xlen_t i, const double* w) const {
  const R_xlen_t K = K_, Kp = Kp_;
  double* wi = w_store_.get() + i * Kp;
  std::copy(w, w + K, wi);
  std::fill(wi + K, wi + Kp, 0.0);
  R_xlen_t k0, k1;
  posterior_window(wi, K, k0, k1);
  w_lo_[i] = k0 / 4 * 4;
  w_hi_[i] = std::min(Kp, (k1 + 3) / 4 * 4);
}

void InformationSums::block(const Block& b, double* partial, double* scratch) const {
  const R_xlen_t N = ps_.N, K = K_, Kp = b.Kp, r = ps_.r, p = ps_.p, q = ps_.q, P = P_;
  const double* th = pt_.nodes;
  double* sdb = scratch;
  double* xs = sdb + b.nb * r;
  double* rest = xs + 4 * K;
  for (R_xlen_t e = 0; e < b.nb; ++e) {
    const R_xlen_t i = b.n0 + e;
    partial[0] += ps_.weight_of(i) * b.ll[e];
    if (info_) keep_posterior(i, b.w + e * Kp);
    for (R_xlen_t l = 0; l < r; ++l) sdb[e * r + l] = ps_.W[i + l * N];
  }
  // posterior means and variances and the latent regression's scores,
  // four persons side by side (each in node order)
  const double one[4] = {1.0, 1.0, 1.0, 1.0};
  for (R_xlen_t g0 = 0; g0 < b.nb; g0 += 4) {
    const int gn = (int)std::min<R_xlen_t>(4, b.nb - g0);
    const R_xlen_t i0 = b.n0 + g0;
    const double* wg[4];
    double Ms[4], Vs[4];
    for (int u = 0; u < gn; ++u) wg[u] = b.w + (g0 + u) * Kp;
    posterior_mean_var_side_by_side(wg, gn, th, K, pmean_ + i0, pvar_ + i0);
    if (p + q == 0) continue;
    latent_scores_side_by_side(wg, gn, th, K, pt_.mu + i0, pt_.sigma2 + i0, one, Ms, Vs);
    for (int u = 0; u < gn; ++u) {
      double* col = pscores_ + (i0 + u) * P;
      for (R_xlen_t l = 0; l < p; ++l) col[PI_ + l] = ps_.X[i0 + u + l * ps_.ldx] * Ms[u];
      for (R_xlen_t l = 0; l < q; ++l) col[PI_ + p + l] = ps_.Z[i0 + u + l * ps_.ldz] * Vs[u];
    }
  }
  for (R_xlen_t j = 0; j < J_; ++j)
    if (!ps_.fixed[j]) item_scores(b, j, sdb, xs);
  if (!info_ || (Ps_ == 0 && !lat_)) return;
  double* Q = partial + 1;
  double* Xs = Q + PS2_;
  for (R_xlen_t e = 0; e < b.nb; ++e)
    person_terms(b.n0 + e, b.w + e * Kp, sdb + e * r, Q, Xs, rest);
}

// The scores of item j for the block's persons: the persons of an item
// evaluated from tables several at a time (the bits of one at a time),
// the others one by one.
void InformationSums::item_scores(const Block& b, R_xlen_t j, const double* sdb,
                                  double* xs) const {
  const R_xlen_t N = ps_.N, K = K_, Kp = b.Kp, r = ps_.r, P = P_;
  const double* th = pt_.nodes;
  const int H = ps_.n_cat[j];
  const double* arow = arow_all_.data() + j * C_;
  const R_xlen_t slope_row = off_[j] + H - 1 + (flag_[j] ? extra_ : 0);
  const int* yj = ps_.y + j * N + b.n0;
  auto put = [&](R_xlen_t e, int c, const NodeSums& sums) {
    put_item_scores(pscores_ + (b.n0 + e) * P, off_[j], c, H, slope_row, sums, 1.0,
                    flag_[j] && r > 0 ? sdb + e * r : nullptr, r, ps_.dif_slope);
  };
  auto rows_at = [&](int c, const double** rw) {
    const R_xlen_t at = t_off_[j] + c * K;
    rw[0] = RP_.data() + at;
    rw[1] = RLO_.data() + at;
    rw[2] = RUP_.data() + at;
    rw[3] = RS_.data() + at;
  };
  if (flag_[j]) {
    for (R_xlen_t e = 0; e < b.nb; ++e) {
      const int c = yj[e];
      if (c == NA_INTEGER) continue;
      const double* pp = b.w + e * Kp;
      NodeSums sums;
      if (shifted_[j]) {
        const R_xlen_t i = b.n0 + e;
        const double bsh = pis_[i + j * N], gsh = pgs_[i + j * N];
        if (b.keep != nullptr) {
          const double* La = b.keep + (kept_at_[j] * b.nb + e) * 2 * Kp;
          sums = sums_kept(pp, th, K, La, La + Kp, c > 1, c < H);
        } else {
          sums = sums_shifted(pp, th, K, pt_.beta[j], bsh, gsh, arow[c - 1], arow[c], c > 1,
                              c < H, xs);
        }
        if (sums.cancelled)
          sums = sums_stable(pp, th, K, pt_.beta[j], bsh, gsh, arow[c - 1], arow[c], c > 1,
                             c < H);
      } else {
        const double* rw[4];
        rows_at(c, rw);
        sums = sums_from_rows(pp, th, K, rw[0], rw[1], rw[2], rw[3], xs);
      }
      put(e, c, sums);
    }
    return;
  }
  R_xlen_t qb[4];
  int qc[4], nq = 0;
  auto settle = [&]() {
    NodeSums sq[4];
    int e = 0;
#ifdef KELVO_VEC2
    auto lanes = [&](int wd) {
      const double* pq[4];
      const double* rq[16];
      for (int f = 0; f < wd; ++f) {
        pq[f] = b.w + qb[e + f] * Kp;
        rows_at(qc[e + f], rq + 4 * f);
      }
#ifdef KELVO_QUAD
      if (wd == 4) {
        sums_from_rows4(pq, th, K, rq, sq + e);
        return;
      }
#endif
      sums_from_rows2(pq, th, K, rq, sq + e);
    };
    if (nq == 4 && use_quad_) {
      lanes(4);
      e = 4;
    }
    for (; e + 2 <= nq; e += 2) lanes(2);
#endif
    for (; e < nq; ++e) {
      const double* rw[4];
      rows_at(qc[e], rw);
      sq[e] = sums_from_rows(b.w + qb[e] * Kp, th, K, rw[0], rw[1], rw[2], rw[3], xs);
    }
    for (e = 0; e < nq; ++e) put(qb[e], qc[e], sq[e]);
    nq = 0;
  };
  for (R_xlen_t e = 0; e < b.nb; ++e) {
    const int c = yj[e];
    if (c == NA_INTEGER) continue;
    qb[nq] = e;
    qc[nq] = c;
    if (++nq == width_) settle();
  }
  settle();
}

// Person i's terms of the person-specific coefficients, times its weight:
// E[h] and E[g g'] into Q (their lower triangle) and the cross tables
// with the ordinary items into Xs.
//
// Each person-specific coefficient's complete-data derivative at the
// nodes is a multiple vfac of one node vector (column vec_of of the K x NV
// matrix V): per item with shifts, the derivatives in its two bounds (rlo,
// rup: the thresholds of its response's category), in its linear predictor
// (rho = rlo + rup: its intercept shifts, times W_il) and in its slope
// (theta rho: the slope and its shifts, times W_il); of the latent
// regression, theta - mu (times x_l / sigma^2) and ((theta - mu)^2 /
// sigma^2 - 1) / 2 (times z_l). So E[g g'] = vfac vfac' (V' diag(w)
// V)[vec_of, vec_of], from the NV x NV moments of the node vectors instead
// of Ps x Ps sums over the nodes. Nodes outside the person's window are
// left out, as in the counts of the ordinary items (V is written and read
// there only).
void InformationSums::person_terms(R_xlen_t i, const double* wi, const double* sd_row,
                                   double* Q, double* Xs, double* scratch) const {
  const R_xlen_t N = ps_.N, J = J_, K = K_, r = ps_.r;
  const R_xlen_t Ps = Ps_, NV = NV_, KV = KV_, KP = KP_, n_e = n_e_;
  const double* th = pt_.nodes;
  const double* pa = pt_.alpha;
  double* V = scratch;
  double* wV = V + KV;
  double* VM = wV + KV;
  double* ulo = VM + NV * NV;
  double* uup = ulo + K;
  double* efac = uup + K;
  double* vfac = efac + n_e;
  double* vec_of = vfac + Ps;  // node vector of each coefficient (-1: none)
  double* ecol = vec_of + Ps;  // the eta coefficients' local columns
  double* epow = ecol + n_e;   // and powers of theta
  const double ci = ps_.weight_of(i);
  const double m_i = pt_.mu[i], s2 = pt_.sigma2[i];
  const R_xlen_t kl = std::min(K, w_lo_[i]), kh = std::min(K, w_hi_[i]), nk = kh - kl;
  for (R_xlen_t e = 0; e < Ps; ++e) {
    vec_of[e] = -1.0;  // no derivative (an item without response)
    vfac[e] = 0.0;
  }
  // c_i E[h] goes straight into the segment's sums, lower triangle (every
  // term below comes with its mirror image)
  auto eh = [Q, Ps, ci](R_xlen_t a, R_xlen_t b, double v) {
    if (a >= b) Q[a + b * Ps] += ci * v;
  };
  // items with shifts
  for (R_xlen_t j = 0; j < J; ++j) {
    if (!flag_[j]) continue;
    const int c = ps_.y[i + j * N];
    if (c == NA_INTEGER) continue;
    const int H = ps_.n_cat[j];
    const double bsh = shifted_[j] ? pis_[i + j * N] : 0.0;
    const double gsh = shifted_[j] ? pgs_[i + j * N] : 0.0;
    const double up = pa[j + (c - 1) * J], lo = pa[j + c * J];
    const R_xlen_t s0 = ps_start_[j];  // local column of the item's first row
    const R_xlen_t v0 = vec_at_[j];
    double* rlo = V + v0 * K;
    double* rup = rlo + K;
    double* vrho = rup + K;
    double* vsl = vrho + K;
    double Sll = 0, Suu = 0, Slu = 0, Sle[2] = {0, 0}, Sue[2] = {0, 0}, See[3] = {0, 0, 0};
    for (R_xlen_t k = kl; k < kh; ++k) {
      const double t = th[k];
      const double eta = pt_.beta[j] * t + bsh + t * gsh;
      category_terms_fast(up + eta, lo + eta, rlo[k], rup[k], ulo[k], uup[k]);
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
      vec_of[s0 + c - 2] = (double)v0;
      vfac[s0 + c - 2] = 1.0;
    }
    if (c < H) {
      vec_of[s0 + c - 1] = (double)(v0 + 1);
      vfac[s0 + c - 1] = 1.0;
    }
    // the eta coefficients: local column, power of theta, factor
    R_xlen_t ne = 0;
    for (R_xlen_t l = 0; l < r; ++l) {
      ecol[ne] = (double)(s0 + H - 1 + l);
      epow[ne] = 0.0;
      efac[ne++] = sd_row[l];
      if (ps_.dif_slope) {
        ecol[ne] = (double)(s0 + H - 1 + r + l);
        epow[ne] = 1.0;
        efac[ne++] = sd_row[l];
      }
    }
    ecol[ne] = (double)(s0 + H - 1 + extra_);
    epow[ne] = 1.0;
    efac[ne++] = 1.0;
    for (R_xlen_t e = 0; e < ne; ++e) {
      const R_xlen_t ce = (R_xlen_t)ecol[e];
      vec_of[ce] = (double)(v0 + 2 + (R_xlen_t)epow[e]);
      vfac[ce] = efac[e];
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
      const R_xlen_t ce = (R_xlen_t)ecol[e];
      const int pe = (int)epow[e];
      if (clo >= 0) {
        eh(clo, ce, efac[e] * Sle[pe]);
        eh(ce, clo, efac[e] * Sle[pe]);
      }
      if (cup >= 0) {
        eh(cup, ce, efac[e] * Sue[pe]);
        eh(ce, cup, efac[e] * Sue[pe]);
      }
      for (R_xlen_t f = 0; f < ne; ++f)
        eh(ce, (R_xlen_t)ecol[f], efac[e] * efac[f] * See[pe + (int)epow[f]]);
    }
  }
  // the latent regression's node vectors, theta - mu and ((theta - mu)^2 /
  // sigma^2 - 1) / 2, and the posterior means of (theta - mu) and its square
  double E1 = 0, E2 = 0;
  if (lat_) {
    for (R_xlen_t k = 0; k < K; ++k) {
      const double d = th[k] - m_i;
      E1 += wi[k] * d;
      E2 += wi[k] * d * d;
    }
    double* vd1 = V + nv_lat_ * K;
    double* vd2 = vd1 + K;
    KELVO_ELEMENTWISE
    for (R_xlen_t k = kl; k < kh; ++k) {
      const double d = th[k] - m_i;
      vd1[k] = d;
      vd2[k] = 0.5 * (d * d / s2 - 1.0);
    }
  }
  // the moments of the node vectors, V' diag(w) V, over the window
  for (R_xlen_t a = 0; a < NV; ++a) mul_each(wi + kl, V + a * K + kl, wV + a * K + kl, nk);
  for (R_xlen_t a = 0; a < NV; ++a) {
    const double* wa = wV + a * K + kl;
    for (R_xlen_t b2 = a; b2 < NV; ++b2) {
      const double m2 = dot4(wa, V + b2 * K + kl, nk);
      VM[b2 + a * NV] = m2;
      VM[a + b2 * NV] = m2;
    }
  }
  // c_i (E[h] + E[g g'])
  for (R_xlen_t f = 0; f < Ps; ++f) {
    if (vec_of[f] < 0) continue;
    const R_xlen_t vf = (R_xlen_t)vec_of[f];
    for (R_xlen_t e = f; e < Ps; ++e) {
      if (vec_of[e] < 0) continue;
      const double g2 = vfac[e] * vfac[f] * VM[(R_xlen_t)vec_of[e] + vf * NV];
      Q[e + f * Ps] += ci * g2;
    }
  }
  // cross tables with the ordinary items: c_i w G over the window
  for (R_xlen_t o = 0; o < JO_; ++o) {
    const R_xlen_t j = ordinary_[o];
    const int c = ps_.y[i + j * N];
    if (c == NA_INTEGER) continue;
    double* xt = Xs + x_off_[j] + (c - 1) * KP;
    for (R_xlen_t e = 0; e < Ps; ++e) {
      if (vec_of[e] < 0) continue;
      add_scaled(ci * vfac[e], wV + (R_xlen_t)vec_of[e] * K + kl, xt + e * K + kl, nk);
    }
  }
  if (!lat_) return;
  // The latent regression: -(E[h] + E[g g']) of the mean coefficients is
  // x x' (1 / sigma^2 - E[(theta - mu)^2] / sigma^4), of the mean with the
  // log-variance x z' (E[theta - mu] - E[(theta - mu) g_logvar]) / sigma^2,
  // of the log-variance z z' (E[(theta - mu)^2] / (2 sigma^2) -
  // E[g_logvar^2]); with an item coefficient -E[g g_mu] x / sigma^2 and
  // -E[g g_logvar] z (E[h] is 0 there). Unweighted here: c_i enters in
  // latent_blocks().
  const R_xlen_t a1 = nv_lat_, a2 = nv_lat_ + 1;
  double* l3 = lat3_.data() + 3 * i;
  l3[0] = 1.0 / s2 - VM[a1 + a1 * NV] / (s2 * s2);
  l3[1] = (E1 - VM[a1 + a2 * NV]) / s2;
  l3[2] = 0.5 * E2 / s2 - VM[a2 + a2 * NV];
  // the rows of the mean's (f = 0, with x) and of the log-variance's
  // (f = 1, with z) coefficients, where there are any
  for (int f = 0; f < 2; ++f) {
    double* row = f == 0 ? lat_x_.get() : lat_z_.get();
    if (row == nullptr) continue;
    row += i * PIp_;
    const R_xlen_t a = f == 0 ? a1 : a2;
    const double scale = f == 0 ? s2 : 1.0;
    std::fill(row, row + PIp_, 0.0);
    for (R_xlen_t e = 0; e < Ps; ++e)
      if (vec_of[e] >= 0) row[ps_rows_[e]] = -vfac[e] * VM[(R_xlen_t)vec_of[e] + a * NV] / scale;
    // the posterior times the node vector
    const double* wd = wV + a * K + kl;
    for (R_xlen_t o = 0; o < JO_; ++o) {
      const R_xlen_t j = ordinary_[o];
      const int c = ps_.y[i + j * N];
      if (c == NA_INTEGER) continue;
      const int H = ps_.n_cat[j];
      const R_xlen_t at = tab_off_[j] + (c - 1) * K + kl;
      const double *lo = Tlo_.data() + at, *up = Tup_.data() + at, *sl = Tsl_.data() + at;
      // the three moments in one sweep: lower and upper bound, slope
      double m_lo = 0.0, m_up = 0.0, m_sl = 0.0;
      for (R_xlen_t k = 0; k < nk; ++k) {
        m_lo += lo[k] * wd[k];
        m_up += up[k] * wd[k];
        m_sl += sl[k] * wd[k];
      }
      if (c > 1) row[off_[j] + c - 2] = -m_lo / scale;
      if (c < H) row[off_[j] + c - 1] = -m_up / scale;
      row[off_[j] + H - 1] = -m_sl / scale;
    }
  }
}

// The latent regression's blocks of the information, from the per-person
// terms of person_terms() times the weights c_i: weighted cross-products
// of the rows of the designs, and of the item coefficients' rows with
// them (rank_sums()).
void InformationSums::latent_blocks() {
  const R_xlen_t N = ps_.N, p = ps_.p, q = ps_.q, PI = PI_, L = p + q;
  const R_xlen_t Lp = (L + 3) / 4 * 4;
  std::vector<double> cw(N);
  auto weights = [&](int f) {
    for (R_xlen_t i = 0; i < N; ++i) cw[i] = ps_.weight_of(i) * lat3_[3 * i + f];
  };
  const PersonRows X = {ps_.X, 1, ps_.ldx, p}, Z = {ps_.Z, 1, ps_.ldz, q};
  // x x' and z z' (weighted_gram(), from the designs' columns), and x z'
  // (rows of x, columns of z)
  std::vector<double> M(std::max(p * p, q * q));
  weights(0);
  weighted_gram(M.data(), ps_.X, N, 1, ps_.ldx, p, cw.data(), nullptr, nullptr, threads_);
  for (R_xlen_t a = 0; a < p; ++a)
    for (R_xlen_t b = 0; b < p; ++b) neg(PI + b, PI + a) += M[b + a * p];
  weights(2);
  weighted_gram(M.data(), ps_.Z, N, 1, ps_.ldz, q, cw.data(), nullptr, nullptr, threads_);
  for (R_xlen_t a = 0; a < q; ++a)
    for (R_xlen_t b = 0; b < q; ++b) neg(PI + p + b, PI + p + a) += M[b + a * q];
  std::vector<double> Mxz(Lp * Lp, 0.0);
  weights(1);
  rank_sums(Mxz.data(), Lp, X, Z, false, cw.data(), N, threads_, kern_);
  for (R_xlen_t a = 0; a < q; ++a)
    for (R_xlen_t b = 0; b < p; ++b) {
      neg(PI + b, PI + p + a) += Mxz[b + a * Lp];
      neg(PI + p + a, PI + b) += Mxz[b + a * Lp];
    }
  // the item coefficients with x and z: rows of the items, columns of x, z
  if (PI == 0) return;
  for (R_xlen_t i = 0; i < N; ++i) cw[i] = ps_.weight_of(i);
  const PersonRows RX = {lat_x_.get(), PIp_, 1, PI}, RZ = {lat_z_.get(), PIp_, 1, PI};
  std::vector<double> C((PIp_) * std::max<R_xlen_t>(p, q), 0.0);
  for (int f = 0; f < 2; ++f) {
    const R_xlen_t n = f == 0 ? p : q, at = f == 0 ? PI : PI + p;
    if (n == 0) continue;
    std::fill(C.begin(), C.end(), 0.0);
    rank_sums(C.data(), PIp_, f == 0 ? RX : RZ, f == 0 ? X : Z, false, ps_.weight, N, threads_,
              kern_);
    for (R_xlen_t a = 0; a < n; ++a)
      for (R_xlen_t b = 0; b < PI; ++b) {
        neg(b, at + a) += C[b + a * PIp_];
        neg(at + a, b) += C[b + a * PIp_];
      }
  }
}

// The segments' sums of the person-specific coefficients into the
// information: Q (lower triangle) and the cross tables, contracted with the
// ordinary items' node tables.
void InformationSums::contract_segments(const double* Qt, const double* Xt) {
  const R_xlen_t K = K_, Ps = Ps_, KP = KP_;
  for (R_xlen_t e = 0; e < Ps; ++e)
    for (R_xlen_t f = 0; f < Ps; ++f)
      neg(ps_rows_[e], ps_rows_[f]) -= e >= f ? Qt[e + f * Ps] : Qt[f + e * Ps];
  for (R_xlen_t o = 0; o < JO_; ++o) {
    const R_xlen_t j = ordinary_[o];
    const int H = ps_.n_cat[j];
    for (int c = 1; c <= H; ++c) {
      const R_xlen_t at = tab_off_[j] + (c - 1) * K;
      const double* xt = Xt + x_off_[j] + (c - 1) * KP;
      const R_xlen_t ra[3] = {c > 1 ? off_[j] + c - 2 : -1, c < H ? off_[j] + c - 1 : -1,
                              off_[j] + H - 1};
      for (R_xlen_t e = 0; e < Ps; ++e) {
        const double* xc = xt + e * K;
        double sm[3] = {0, 0, 0};
        for (R_xlen_t k = 0; k < K; ++k) {
          sm[0] += Tlo_[at + k] * xc[k];
          sm[1] += Tup_[at + k] * xc[k];
          sm[2] += Tsl_[at + k] * xc[k];
        }
        for (int u = 0; u < 3; ++u) {
          if (ra[u] < 0) continue;
          neg(ra[u], ps_rows_[e]) -= sm[u];
          neg(ps_rows_[e], ra[u]) -= sm[u];
        }
      }
    }
  }
}

// Ordinary items, one per thread at a time: the expected category counts
// per node, sum_i c_i w_ik over the persons with response c, and from them
// E[P'' / P] of the item.
void InformationSums::item_counts() {
  const R_xlen_t N = ps_.N, K = K_, Kp = Kp_;
  const double* th = pt_.nodes;
  const double* w = w_store_.get();
  std::vector<double> cnt(TN_, 0.0);
  auto one_item = [&](R_xlen_t o) {
    const R_xlen_t j = ordinary_[o];
    const int* yj = ps_.y + j * N;
    const int H = ps_.n_cat[j];
    for (R_xlen_t i = 0; i < N; ++i) {
      const int c = yj[i];
      if (c == NA_INTEGER) continue;
      const double* wi = w + i * Kp;
      double* n = cnt.data() + tab_off_[j] + (c - 1) * K;
      const double ci = ps_.weight_of(i);
      const R_xlen_t k1 = std::min(K, w_hi_[i]);
      for (R_xlen_t k = w_lo_[i]; k < k1; ++k) n[k] += ci * wi[k];
    }
    const R_xlen_t sl = off_[j] + H - 1;
    for (int c = 1; c <= H; ++c) {
      const R_xlen_t at = tab_off_[j] + (c - 1) * K;
      double a_lo = 0, a_up = 0, a_los = 0, a_ups = 0, a_ss = 0;
      for (R_xlen_t k = 0; k < K; ++k) {
        const double n = cnt[at + k];
        a_lo += n * Ulo_[at + k];
        a_up += n * Uup_[at + k];
        a_los += n * Ulo_[at + k] * th[k];
        a_ups += n * Uup_[at + k] * th[k];
        a_ss += n * (Ulo_[at + k] + Uup_[at + k]) * th[k] * th[k];
      }
      if (c > 1) {
        const R_xlen_t e = off_[j] + c - 2;
        neg(e, e) -= a_lo;
        neg(e, sl) -= a_los;
        neg(sl, e) -= a_los;
      }
      if (c < H) {
        const R_xlen_t e = off_[j] + c - 1;
        neg(e, e) -= a_up;
        neg(e, sl) -= a_ups;
        neg(sl, e) -= a_ups;
      }
      neg(sl, sl) -= a_ss;
    }
  };
  const int nt = region_threads(threads_, JO_, (double)N * K * JO_);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
  for (R_xlen_t o = 0; o < JO_; ++o) one_item(o);
  (void)nt;
  Rcpp::checkUserInterrupt();
}

// Pairs of ordinary items: the counts of (item a, category c; item b,
// category c') by node for a < b, in passes over groups of first items;
// within a group, one first item per thread at a time (its tables and its
// blocks of the information are its own). Then the contraction: the sum
// over nodes and categories of count * F_a F_b', F the lower, upper and
// slope terms.
void InformationSums::pair_counts() {
  const R_xlen_t N = ps_.N, K = K_, Kp = Kp_, JO = JO_;
  const int* pnc = ps_.n_cat;
  const double* w = w_store_.get();
  const double* pcw = ps_.weight;
  // the most threads of the regions below (at most one per first item)
  const int nt_most = region_threads(threads_, std::max<R_xlen_t>(1, JO), R_PosInf);
  std::vector<double> tab;
  std::vector<double> cwi_all(pcw != nullptr ? nt_most * Kp : 0);
  std::vector<double*> slots_all(nt_most * std::max<R_xlen_t>(JO, 1));
  R_xlen_t a0 = 0;
  while (a0 < JO) {
    R_xlen_t a1 = a0, size = 0;
    while (a1 < JO) {
      R_xlen_t add = 0;
      for (R_xlen_t b = a1 + 1; b < JO; ++b)
        add += (R_xlen_t)pnc[ordinary_[a1]] * pnc[ordinary_[b]] * Kp;
      if (a1 > a0 && size + add > pair_budget) break;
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
          at += (R_xlen_t)pnc[ordinary_[a]] * pnc[ordinary_[b]] * Kp;
        }
    }
    auto first_item = [&](R_xlen_t a, int tid) {
      double** slots = slots_all.data() + tid * JO;
      double* cwi = pcw != nullptr ? cwi_all.data() + tid * Kp : nullptr;
      const R_xlen_t ja = ordinary_[a];
      const int* ya = ps_.y + ja * N;
      for (R_xlen_t i = 0; i < N; ++i) {
        const int ca = ya[i];
        if (ca == NA_INTEGER) continue;
        const double* wi = w + i * Kp;
        const R_xlen_t k0 = w_lo_[i], nk = w_hi_[i] - k0;
        int ns = 0;
        for (R_xlen_t b = a + 1; b < JO; ++b) {
          const R_xlen_t jb = ordinary_[b];
          const int cb = ps_.y[i + jb * N];
          if (cb == NA_INTEGER) continue;
          slots[ns++] = tab.data() + base[(a - a0) * JO + b] +
                        ((R_xlen_t)(ca - 1) * pnc[jb] + (cb - 1)) * Kp + k0;
        }
        if (cwi != nullptr) {
          for (R_xlen_t k = 0; k < nk; ++k) cwi[k] = pcw[i] * wi[k0 + k];
          kern_.add_rows(cwi, slots, ns, nk);
        } else {
          kern_.add_rows(wi + k0, slots, ns, nk);
        }
      }
      const int Ha = pnc[ja];
      for (R_xlen_t b = a + 1; b < JO; ++b) {
        const R_xlen_t jb = ordinary_[b];
        const int Hb = pnc[jb];
        for (int ca = 1; ca <= Ha; ++ca) {
          const R_xlen_t at_a = tab_off_[ja] + (ca - 1) * K;
          for (int cb = 1; cb <= Hb; ++cb) {
            const double* t = tab.data() + base[(a - a0) * JO + b] +
                              ((R_xlen_t)(ca - 1) * Hb + (cb - 1)) * Kp;
            const R_xlen_t at_b = tab_off_[jb] + (cb - 1) * K;
            // the nine sums in scalars (each over the nodes in order)
            double b00 = 0.0, b01 = 0.0, b02 = 0.0, b10 = 0.0, b11 = 0.0, b12 = 0.0,
                   b20 = 0.0, b21 = 0.0, b22 = 0.0;
            const double *lo_a = Tlo_.data() + at_a, *up_a = Tup_.data() + at_a,
                         *sl_a = Tsl_.data() + at_a;
            const double *lo_b = Tlo_.data() + at_b, *up_b = Tup_.data() + at_b,
                         *sl_b = Tsl_.data() + at_b;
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
            const double blk[9] = {b00, b01, b02, b10, b11, b12, b20, b21, b22};
            const R_xlen_t ra[3] = {ca > 1 ? off_[ja] + ca - 2 : -1,
                                    ca < Ha ? off_[ja] + ca - 1 : -1, off_[ja] + Ha - 1};
            const R_xlen_t rb[3] = {cb > 1 ? off_[jb] + cb - 2 : -1,
                                    cb < Hb ? off_[jb] + cb - 1 : -1, off_[jb] + Hb - 1};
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
    const int nt = region_threads(
        threads_, a1 - a0, (double)N * K * 0.5 * (double)(JO - a0 + JO - a1 - 1) * (a1 - a0));
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
    for (R_xlen_t a = a0; a < a1; ++a) first_item(a, omp_get_thread_num());
#else
    for (R_xlen_t a = a0; a < a1; ++a) first_item(a, 0);
    (void)nt;
#endif
    Rcpp::checkUserInterrupt();
    a0 = a1;
  }
}

// sum_i c_i S_i S_i' over the persons (c_i their weights; with `squared`,
// c_i^2), P x P (weighted_gram() of the scores' rows).
std::vector<double> InformationSums::outer_scores(bool squared) const {
  const R_xlen_t N = ps_.N, P = P_;
  std::vector<double> out(P * P);
  std::vector<double> c2;
  const double* c = ps_.weight;
  if (squared && c != nullptr) {
    c2.resize(N);
    for (R_xlen_t i = 0; i < N; ++i) c2[i] = c[i] * c[i];
    c = c2.data();
  }
  weighted_gram(out.data(), pscores_, N, P, 1, P, c, nullptr, nullptr, threads_);
  return out;
}

// The scores summed over the persons, times their weights: in person
// order, in long double without weights (as R's rowSums() adds).
Rcpp::NumericVector InformationSums::score_sums() const {
  const R_xlen_t N = ps_.N, P = P_;
  Rcpp::NumericVector g = zero_vector(P);
  if (ps_.weight == nullptr) {
    std::vector<long double> acc(P, 0.0L);
    for (R_xlen_t i = 0; i < N; ++i)
      for (R_xlen_t a = 0; a < P; ++a) acc[a] += pscores_[a + i * P];
    for (R_xlen_t a = 0; a < P; ++a) g[a] = (double)acc[a];
  } else {
    for (R_xlen_t i = 0; i < N; ++i) {
      const double c = ps_.weight[i];
      for (R_xlen_t a = 0; a < P; ++a) g[a] = g[a] + c * pscores_[a + i * P];
    }
  }
  return g;
}

void InformationSums::finish(const double* total) {
  using Rcpp::_;
  out_ = Rcpp::List::create(_["loglik"] = total[0], _["gradient"] = score_sums(),
                            _["mean"] = mean_, _["var"] = var_);
  // The outer products: sum_i c_i S_i S_i' where a person counts c_i times
  // (frequency weights, dif_scan's multipliers of any sign), which the
  // information holds too; sum_i (c_i S_i)(c_i S_i)' for sampling weights
  // (the meat of the sandwich estimator).
  std::vector<double> freq;
  if (info_ || outer_ == 1 || (outer_ == 2 && ps_.weight == nullptr)) freq = outer_scores(false);
  if (outer_ > 0) {
    Rcpp::NumericMatrix o = new_matrix(P_, P_);
    if (outer_ == 2 && ps_.weight != nullptr) {
      const std::vector<double> sq = outer_scores(true);
      std::copy(sq.begin(), sq.end(), o.begin());
    } else {
      std::copy(freq.begin(), freq.end(), o.begin());
    }
    out_["outer"] = o;
  }
  if (want_scores_) out_["scores"] = scores_;
  if (!info_) return;
  if (Ps_ > 0) contract_segments(total + 1, total + 1 + PS2_);
  item_counts();
  pair_counts();
  w_store_.reset();
  add_to(neg_.data(), freq.data(), P_ * P_);
  std::vector<double>().swap(freq);
  if (lat_) latent_blocks();
  Rcpp::NumericMatrix info = new_matrix(P_, P_);
  std::copy(neg_.begin(), neg_.end(), info.begin());
  std::vector<double>().swap(neg_);
  out_["information"] = info;
}

}  // namespace

Accumulator* information_accumulator(const PassData& data, const Rcpp::List& want) {
  return new InformationSums(data, want);
}

}  // namespace kelvo
