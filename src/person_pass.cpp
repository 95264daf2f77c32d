// person_pass.cpp: the driver of the passes over the persons (see
// person_pass.h): the reading and checking of the persons and the point,
// the segments and threads, the node log-likelihood and the posterior.

#include "person_pass.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kelvo {
namespace {

// Segments at most, and the doubles of all segments' partial sums (32 MB);
// doubles of a block's rows of node log-likelihoods (32 KB).
const R_xlen_t pass_max_segments = 64;
const R_xlen_t pass_partial_budget = (R_xlen_t)1 << 22;
const R_xlen_t pass_block_budget = 4096;

// Element `name` of list `x` as an R object of type T (R's coercion),
// or an error naming it.
template <typename T>
T element(const char* routine, const Rcpp::List& x, const char* name) {
  if (!x.containsElementNamed(name))
    Rcpp::stop("%s: the list has no element `%s`", routine, name);
  return Rcpp::as<T>(x[name]);
}

bool has(const Rcpp::List& x, const char* name) {
  return x.containsElementNamed(name) && !Rf_isNull(x[name]);
}

}  // namespace

PassData::PassData(const char* routine, const Rcpp::List& pl, const Rcpp::List& tl,
                   int threads_)
    : threads(threads_) {
  using Rcpp::stop;
  y = element<Rcpp::IntegerMatrix>(routine, pl, "y");
  n_cat_ = element<Rcpp::IntegerVector>(routine, pl, "n_cat");
  X_ = element<Rcpp::NumericMatrix>(routine, pl, "X");
  Z_ = element<Rcpp::NumericMatrix>(routine, pl, "Z");
  W_ = element<Rcpp::NumericMatrix>(routine, pl, "W");
  dif_ = element<Rcpp::IntegerVector>(routine, pl, "dif");
  const bool dif_slope = Rcpp::as<bool>(pl["dif_slope"]);
  weights_ = has(pl, "weights") ? element<Rcpp::NumericVector>(routine, pl, "weights")
                                     : Rcpp::NumericVector(0);
  alpha = element<Rcpp::NumericMatrix>(routine, tl, "alpha");
  beta = element<Rcpp::NumericVector>(routine, tl, "beta");
  delta_ = element<Rcpp::NumericMatrix>(routine, tl, "delta");
  kappa_ = element<Rcpp::NumericMatrix>(routine, tl, "kappa");
  mu_ = element<Rcpp::NumericVector>(routine, tl, "mu");
  sigma2_ = element<Rcpp::NumericVector>(routine, tl, "sigma2");
  nodes = element<Rcpp::NumericVector>(routine, tl, "nodes");
  node_weights_ = element<Rcpp::NumericVector>(routine, tl, "node_weights");

  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size(), r = W_.ncol();
  if (K < 1) stop("%s: there must be at least one node", routine);
  if (node_weights_.size() != K)
    stop("%s: %d nodes but %d node weights", routine, (int)K, (int)node_weights_.size());
  // a node or weight that is not a finite number would be a grid that
  // integrates nothing: refused rather than summed into a number
  for (R_xlen_t k = 0; k < K; ++k)
    if (!std::isfinite(nodes[k]) || !(node_weights_[k] >= 0.0 && node_weights_[k] < R_PosInf))
      stop("%s: node %d or its weight is not finite (or the weight is negative)", routine,
           (int)k + 1);
  if (alpha.nrow() != J || beta.size() != J || n_cat_.size() != J || dif_.size() != J)
    stop("%s: `alpha`, `beta`, `n_cat` and `dif` must describe the %d items", routine, (int)J);
  if (mu_.size() != N || sigma2_.size() != N)
    stop("%s: `mu` and `sigma2` must have one element per person (%d)", routine, (int)N);
  R_xlen_t row0 = 0;
  if (has(pl, "rows")) {
    const double r0 = Rcpp::as<double>(pl["rows"]);
    if (!(r0 >= 0.0 && r0 <= (double)X_.nrow() && r0 <= (double)Z_.nrow()))
      stop("%s: `rows` must be a row of the designs `X` and `Z`", routine);
    row0 = (R_xlen_t)r0;
  }
  if ((has(pl, "rows") ? (X_.nrow() - row0 < N || Z_.nrow() - row0 < N)
                       : (X_.nrow() != N || Z_.nrow() != N)) ||
      W_.nrow() != N)
    stop("%s: the designs `X`, `Z` and `W` must have one row per person (%d)", routine, (int)N);
  if (delta_.nrow() != J || delta_.ncol() != r || kappa_.nrow() != J || kappa_.ncol() != r)
    stop("%s: `delta` and `kappa` must be %d x %d (items x columns of `W`)", routine, (int)J,
         (int)r);
  if (weights_.size() != 0 && weights_.size() != N)
    stop("%s: `weights` must have one element per person (%d), or none", routine, (int)N);
  for (R_xlen_t i = 0; i < weights_.size(); ++i)
    if (!std::isfinite(weights_[i])) stop("%s: the weight of person %d is not finite", routine,
                                         (int)i + 1);
  max_cat = check_responses(routine, y, n_cat_, alpha.ncol());

  // the fixed items and their node tables
  fixed_ = Rcpp::IntegerVector(J);
  fixed_table_.assign(J, nullptr);
  if (has(pl, "fixed")) {
    const Rcpp::IntegerVector idx = element<Rcpp::IntegerVector>(routine, pl, "fixed");
    fixed_tables_ = element<Rcpp::List>(routine, tl, "fixed_tables");
    if (fixed_tables_.size() != idx.size())
      stop("%s: %d fixed items but %d node tables", routine, (int)idx.size(),
           (int)fixed_tables_.size());
    for (R_xlen_t e = 0; e < idx.size(); ++e) {
      const int j = idx[e];
      if (j == NA_INTEGER || j < 1 || j > J || fixed_[j - 1])
        stop("%s: `fixed` must hold distinct item indices in 1..%d", routine, (int)J);
      if (dif_[j - 1] != 0) stop("%s: fixed item %d may not shift", routine, j);
      if (TYPEOF(fixed_tables_[e]) != REALSXP || !Rf_isMatrix(fixed_tables_[e]))
        stop("%s: the node table of fixed item %d must be a numeric matrix", routine, j);
      const Rcpp::NumericMatrix tab = fixed_tables_[e];
      if (tab.nrow() != K || tab.ncol() != n_cat_[j - 1])
        stop("%s: the node table of fixed item %d must be %d x %d (nodes x categories)",
             routine, j, (int)K, n_cat_[j - 1]);
      fixed_[j - 1] = 1;
      fixed_table_[j - 1] = tab.begin();
    }
  }

  // The shifts of the node log-likelihood: given, or W delta_j and W
  // kappa_j for the items whose coefficients are not all zero (summed over
  // the columns of W in order, as R's matrix product sums them).
  shifted = Rcpp::IntegerVector(J);
  const bool given = has(tl, "intercept_shift");
  if (given) {
    intercept_shift = element<Rcpp::NumericMatrix>(routine, tl, "intercept_shift");
    slope_shift = element<Rcpp::NumericMatrix>(routine, tl, "slope_shift");
    if (intercept_shift.nrow() > 0 &&
        (intercept_shift.nrow() != N || intercept_shift.ncol() != J ||
         slope_shift.nrow() != N || slope_shift.ncol() != J))
      stop("%s: `intercept_shift` and `slope_shift` must be %d x %d", routine, (int)N, (int)J);
    for (R_xlen_t j = 0; j < J; ++j) shifted[j] = intercept_shift.nrow() > 0 && dif_[j] != 0;
  } else {
    bool any = false;
    for (R_xlen_t j = 0; j < J; ++j) {
      if (dif_[j] == 0) continue;
      for (R_xlen_t l = 0; l < r; ++l)
        if (delta_(j, l) != 0.0 || (dif_slope && kappa_(j, l) != 0.0)) shifted[j] = 1;
      any = any || shifted[j];
    }
    // (a column is written by one thread, item by item)
    intercept_shift = new_matrix(any ? N : 0, J);
    slope_shift = new_matrix(any ? N : 0, J);
    const double* pW = W_.begin();
    const double *pd = delta_.begin(), *pk = kappa_.begin();
    double *pis = intercept_shift.begin(), *pss = slope_shift.begin();
    const int* psh = shifted.begin();
    const int nt = region_threads(threads, J, any ? (double)N * J * (r + 1) : 0.0);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
    for (R_xlen_t j = 0; j < (any ? J : 0); ++j) {
      double* is = pis + j * N;
      double* ss = pss + j * N;
      std::fill(is, is + N, 0.0);
      std::fill(ss, ss + N, 0.0);
      if (!psh[j]) continue;
      for (R_xlen_t l = 0; l < r; ++l) {
        const double* wl = pW + l * N;
        const double d = pd[j + l * J], g = pk[j + l * J];
        KELVO_ELEMENTWISE
        for (R_xlen_t i = 0; i < N; ++i) is[i] = is[i] + wl[i] * d;
        if (!dif_slope) continue;
        KELVO_ELEMENTWISE
        for (R_xlen_t i = 0; i < N; ++i) ss[i] = ss[i] + wl[i] * g;
      }
    }
  }

  persons.N = N;
  persons.J = J;
  persons.p = X_.ncol();
  persons.q = Z_.ncol();
  persons.r = r;
  persons.y = y.begin();
  persons.n_cat = n_cat_.begin();
  persons.X = X_.begin() + row0;
  persons.Z = Z_.begin() + row0;
  persons.ldx = X_.nrow();
  persons.ldz = Z_.nrow();
  persons.W = W_.begin();
  persons.dif = dif_.begin();
  persons.dif_slope = dif_slope;
  persons.fixed = fixed_.begin();
  persons.weight = weights_.size() > 0 ? weights_.begin() : nullptr;
  point.K = K;
  point.C = alpha.ncol();
  point.alpha = alpha.begin();
  point.beta = beta.begin();
  point.delta = delta_.begin();
  point.kappa = kappa_.begin();
  point.mu = mu_.begin();
  point.sigma2 = sigma2_.begin();
  point.nodes = nodes.begin();
  point.node_weights = node_weights_.begin();
  point.fixed_table = fixed_table_.data();
}

namespace {

// Node evaluations (persons x items x nodes) at most in a pass made in one
// parallel region (about a second's work): each region ends in a barrier,
// which costs dearly when other work shares the cores; a longer pass runs
// in waves of segments with a check for interrupts between them.
const double pass_one_region_work = 268435456.0;

}  // namespace

void run_pass(const char* routine, const PassData& data, const std::vector<Accumulator*>& accs,
              int threads) {
  const Persons& ps = data.persons;
  const Point& pt = data.point;
  const R_xlen_t N = ps.N, J = ps.J, K = pt.K;
  bool keep = false, normalise = false;
  int windowed = 0;
  R_xlen_t partial = 0, min_segment = pass_min_segment;
  double work = (double)std::max<R_xlen_t>(1, J) * (double)K;
  std::vector<R_xlen_t> part_at(accs.size() + 1, 0);
  for (std::size_t a = 0; a < accs.size(); ++a) {
    keep = keep || accs[a]->keeps();
    normalise = normalise || accs[a]->normalised();
    windowed += accs[a]->windowed();
    min_segment = std::min(min_segment, accs[a]->min_segment());
    part_at[a + 1] = part_at[a] + accs[a]->partial_size();
    work += accs[a]->work_per_person();
  }
  partial = part_at[accs.size()];
  if (windowed != 0 && windowed != (int)accs.size())
    Rcpp::stop("%s: an accumulator on the posterior's window cannot share a pass with others",
               routine);

  // The node log-likelihood: on the posterior's window person by person
  // (windowed), else block by block inside the pass when the node tables
  // of all items fit one group (as they nearly always do), else for all
  // persons beforehand.
  NodeLoglik nl(data.y, data.alpha, data.beta, data.nodes, data.intercept_shift,
                data.slope_shift, data.shifted);
  nl.fixed_tables(pt.fixed_table, ps.n_cat);
  std::unique_ptr<WindowLoglik> wl;
  const bool in_blocks = windowed == 0 && (J == 0 || nl.group_size() >= J);
  std::vector<double> ll_all;
  if (windowed) {
    wl.reset(new WindowLoglik(data));
  } else {
    RangeGuard guard;
    if (J > 0 && in_blocks) {
      nl.prepare(0, J, guard);
    } else if (J > 0) {
      ll_all.resize((std::size_t)(N * K));
      nl.run(J, ll_all.data(), guard);
    }
    if (!guard.empty()) {
      guard.flush();
      Rcpp::stop("%s: the item parameters do not match the responses", routine);
    }
  }
  keep = keep && in_blocks && J > 0;
  const R_xlen_t Kp = nl.padded_nodes();
  const R_xlen_t n_kept = keep ? nl.shifted_in_group() : 0;

  const Segments seg =
      person_segments(N, std::max<R_xlen_t>(1, min_segment), pass_max_segments, partial,
                      pass_partial_budget);
  const R_xlen_t S = seg.count;
  const R_xlen_t B = windowed ? 1 : std::max<R_xlen_t>(1, pass_block_budget / Kp);
  const int nt = region_threads(threads, S, (double)N * work);
  R_xlen_t acc_scratch = 0;
  std::vector<R_xlen_t> scratch_at(accs.size() + 1, 0);
  for (std::size_t a = 0; a < accs.size(); ++a)
    scratch_at[a + 1] = scratch_at[a] + accs[a]->thread_scratch(B);
  acc_scratch = scratch_at[accs.size()];
  // per thread: the block's rows, the kept logistic values, the rows'
  // sums and marginal log-likelihoods, the node log-likelihood's work
  // space, the accumulators' own; each thread's share rounded up to whole
  // cache lines of its own (8 doubles or pointers), so that no two threads
  // write into one line
  const R_xlen_t nl_scratch = windowed ? wl->scratch_size() : 2 * K;
  const R_xlen_t per_thread =
      (B * Kp + n_kept * B * 2 * Kp + 2 * B + nl_scratch + acc_scratch + 7) / 8 * 8 + 8;
  const R_xlen_t per_thread_terms = (2 * J + 7) / 8 * 8 + 8;
  std::vector<double> scratch((std::size_t)(nt * per_thread));
  std::vector<const double*> item_terms(windowed ? (std::size_t)(nt * per_thread_terms) : 0);
  std::vector<double> parts((std::size_t)(S * partial), 0.0);
  std::vector<double> lw(K);
  for (R_xlen_t k = 0; k < K; ++k) lw[k] = std::log(pt.node_weights[k]);
  const double* plw = lw.data();
  const double* pll_all = ll_all.empty() ? nullptr : ll_all.data();

  auto run_segment = [&](R_xlen_t s, int tid) {
    double* rows = scratch.data() + tid * per_thread;
    double* kept = rows + B * Kp;
    double* L = kept + n_kept * B * 2 * Kp;
    double* ll = L + B;
    double* nl_work = ll + B;
    double* own = nl_work + nl_scratch;
    double* part = parts.data() + s * partial;
    if (windowed) {
      const double** dlo = item_terms.data() + tid * per_thread_terms;
      const double** dup = dlo + J;
      for (R_xlen_t i = seg.begin(s); i < seg.end(s); ++i) {
        R_xlen_t lo, hi;
        wl->person(i, plw, rows, nl_work, dlo, dup, lo, hi);
        posterior_group(&rows, 1, lo, hi, true, L, ll);
        const Block blk = {i, 1, Kp, rows, true, L, ll, nullptr, &lo, &hi, dlo, dup};
        for (std::size_t a = 0; a < accs.size(); ++a)
          accs[a]->block(blk, part + part_at[a], own + scratch_at[a]);
      }
      return;
    }
    for (R_xlen_t n0 = seg.begin(s); n0 < seg.end(s); n0 += B) {
      const R_xlen_t nb = std::min(B, seg.end(s) - n0);
      std::fill(rows, rows + nb * Kp, 0.0);
      if (pll_all != nullptr) {
        for (R_xlen_t k = 0; k < K; ++k)
          for (R_xlen_t b = 0; b < nb; ++b) rows[b * Kp + k] = pll_all[n0 + b + k * N];
      } else if (J > 0) {
        nl.accumulate(n0, nb, rows, keep ? kept : nullptr, nl_work);
      }
      for (R_xlen_t g0 = 0; g0 < nb; g0 += 4) {
        const int gn = (int)std::min<R_xlen_t>(4, nb - g0);
        double* t[4];
        for (int u = 0; u < gn; ++u) {
          t[u] = rows + (g0 + u) * Kp;
          add_log_prior(t[u], pt, plw, n0 + g0 + u);
        }
        posterior_group(t, gn, 0, K, normalise, L + g0, ll + g0);
      }
      const Block blk = {n0,      nb,      Kp,      rows,    normalise, L,
                         ll,      keep ? kept : nullptr, nullptr, nullptr, nullptr, nullptr};
      for (std::size_t a = 0; a < accs.size(); ++a)
        accs[a]->block(blk, part + part_at[a], own + scratch_at[a]);
    }
  };

  // A pass of up to pass_one_region_work in one parallel region, a longer
  // one in waves of segments with a check for an interrupt between waves
  // on this thread (no R call is made while the threads run).
  const R_xlen_t wave = (double)N * work <= pass_one_region_work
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
  std::vector<double>().swap(scratch);

  // The segments' sums, added in segment order.
  std::vector<double> total((std::size_t)partial, 0.0);
  for (R_xlen_t s = 0; s < S; ++s) add_to(total.data(), parts.data() + s * partial, partial);
  std::vector<double>().swap(parts);
  for (std::size_t a = 0; a < accs.size(); ++a) accs[a]->finish(total.data() + part_at[a]);
}

}  // namespace kelvo

//' One pass over the persons
//'
//' Internal. The sums the fit and its methods take over the persons, in
//' one pass (person_pass.h): `persons` and `point` as PassData reads them,
//' `wants` a named list with one entry per accumulator (estep, quadrature,
//' information, item_moments, path), each a list of that accumulator's settings. Returns
//' a list of the accumulators' results under the same names. The result
//' is the same to the last bit with any number of threads.
//' @noRd
// [[Rcpp::export]]
Rcpp::List person_pass_cpp(const Rcpp::List& persons, const Rcpp::List& point,
                           const Rcpp::List& wants, int threads) {
  const char* routine = "person_pass_cpp";
  if (threads == NA_INTEGER || threads < 1) Rcpp::stop("%s: `threads` must be at least 1", routine);
  kelvo::PassData data(routine, persons, point, threads);
  const Rcpp::CharacterVector names = wants.names();
  std::vector<std::unique_ptr<kelvo::Accumulator>> owned;
  std::vector<kelvo::Accumulator*> accs;
  for (R_xlen_t a = 0; a < wants.size(); ++a) {
    const std::string nm = Rcpp::as<std::string>(names[a]);
    const Rcpp::List want = wants[a];
    kelvo::Accumulator* acc = nullptr;
    if (nm == "estep") acc = kelvo::estep_accumulator(data, want);
    else if (nm == "quadrature") acc = kelvo::quadrature_accumulator(data, want);
    else if (nm == "information") acc = kelvo::information_accumulator(data, want);
    else if (nm == "item_moments") acc = kelvo::item_moments_accumulator(data, want);
    else if (nm == "path") acc = kelvo::path_accumulator(data, want);
    else Rcpp::stop("%s: no accumulator `%s`", routine, nm.c_str());
    owned.emplace_back(acc);
    accs.push_back(acc);
  }
  kelvo::run_pass(routine, data, accs, threads);
  Rcpp::List out(accs.size());
  for (std::size_t a = 0; a < accs.size(); ++a) out[a] = accs[a]->result();
  out.names() = names;
  return out;
}
