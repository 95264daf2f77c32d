// fused_pass.cpp: the E-step of the fit in one pass over the persons.
//
// Per block of persons: the node log-likelihood (the tables and the
// per-person evaluation of loglik_nk_cpp), the posterior over the nodes
// (the terms of estep_cpp, their exponentials taken at once by vexp()), the
// person's posterior mean and variance, and the expected category counts
// per node of the ordinary items (pseudo_tab_cpp) and the DIF items'
// M-step sums (dif_sums_cpp). The block's node log-likelihood and posterior stay in a
// scratch array of a few kilobytes instead of two N x K matrices written
// and read again by the next kernel; only the sums leave the pass.
//
// Threads. The persons are cut into segments whose number and bounds
// depend only on N and the size of the sums, never on the thread count.
// Each segment is processed in person order by one thread into its own
// partial sums; the partial sums are then added in segment order. The
// result is therefore the same to the last bit with any number of threads.
// Threads run on raw pointers only: everything that talks to R (checks,
// allocation, warnings, interrupts) happens before, between or after the
// parallel regions.

#include "dif_sums.h"
#include "vexp.h"

#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kelvo {
namespace {

// Doubles of block scratch per thread (the block's node log-likelihood,
// person-major, 32 KB), and of partial sums held over all segments (16 MB).
const R_xlen_t fused_block_budget = 4096;
const R_xlen_t fused_partial_budget = (R_xlen_t)1 << 21;
// Persons per segment at least, and segments at most: enough segments for
// the threads to share the work, few enough that their partial sums stay
// small next to the work of a segment.
const R_xlen_t fused_min_segment = 256;
const R_xlen_t fused_max_segments = 64;
// Node evaluations (persons x items x nodes) per thread at least: a smaller
// pass runs on fewer threads, since starting and joining them would cost
// more than they save. (The segments, and so the result, stay the same.)
const double fused_min_thread_work = 262144.0;


}  // namespace
}  // namespace kelvo

//' Fused E-step pass of the fit
//'
//' Internal. The marginal log-likelihood, each person's posterior mean and
//' variance of theta, and the expected category counts per node of the
//' items \code{tab_items}, in one pass over the persons. The values are
//' those of \code{\link{loglik_nk_cpp}}, \code{\link{estep_cpp}} and
//' \code{\link{pseudo_tab_cpp}} in turn, and the DIF items' sums those of
//' \code{dif_sums_cpp()} on that posterior, up to the rounding of the
//' posterior's exponentials (taken a person at a time by the array
//' exponential, within an ulp or so of \code{exp()}) and the order in
//' which the sums over persons are added.
//'
//' @param y,alpha,beta,nodes,intercept_shift,slope_shift,shift_items As for
//'   \code{\link{loglik_nk_cpp}}; the responses must lie in
//'   \code{1..n_cat[j]} or be \code{NA}.
//' @param node_weights Quadrature weights of the K nodes.
//' @param mu,sigma2 The N means and (finite, positive) variances of theta.
//' @param tab_items Items (1-based) whose expected counts are returned.
//' @param n_cat Categories of each of the J items.
//' @param W,delta,kappa,dif_items,dif_slope,min_wt As for
//'   \code{dif_sums_cpp()} (\code{dif_items} may be empty).
//' @param posterior Also return the K x N posterior weights.
//' @param threads Threads to use (1 without OpenMP).
//' @return A list: \code{loglik}, \code{tabs} (one K x H matrix per item of
//'   \code{tab_items}), \code{dif} (per item of \code{dif_items}, as
//'   \code{dif_sums_cpp()}), \code{mean}, \code{var} and, with
//'   \code{posterior}, \code{w}.
//' @keywords internal
// [[Rcpp::export]]
Rcpp::List fused_estep_cpp(const Rcpp::IntegerMatrix& y, const Rcpp::NumericMatrix& alpha,
                           const Rcpp::NumericVector& beta, const Rcpp::NumericVector& nodes,
                           const Rcpp::NumericVector& node_weights,
                           const Rcpp::NumericVector& mu, const Rcpp::NumericVector& sigma2,
                           const Rcpp::NumericMatrix& intercept_shift,
                           const Rcpp::NumericMatrix& slope_shift,
                           const Rcpp::IntegerVector& shift_items,
                           const Rcpp::IntegerVector& tab_items,
                           const Rcpp::IntegerVector& n_cat, const Rcpp::NumericMatrix& W,
                           const Rcpp::NumericMatrix& delta, const Rcpp::NumericMatrix& kappa,
                           const Rcpp::IntegerVector& dif_items, bool dif_slope, double min_wt,
                           bool posterior, int threads) {
  using namespace Rcpp;
  const R_xlen_t N = y.nrow(), J = y.ncol(), K = nodes.size();
  if (K < 1) stop("fused_estep_cpp: there must be at least one node");
  if (threads == NA_INTEGER || threads < 1)
    stop("fused_estep_cpp: `threads` must be at least 1");
  if (node_weights.size() != K) stop("fused_estep_cpp: %d nodes but %d weights", (int)K,
                                     (int)node_weights.size());
  if (alpha.nrow() != J || beta.size() != J || n_cat.size() != J || shift_items.size() != J)
    stop("fused_estep_cpp: `alpha`, `beta`, `n_cat` and `shift_items` must describe the %d items",
         (int)J);
  if (mu.size() != N || sigma2.size() != N)
    stop("fused_estep_cpp: `mu` and `sigma2` must have one element per person (%d)", (int)N);
  const bool shifts = intercept_shift.nrow() > 0;
  if (shifts && (intercept_shift.nrow() != N || intercept_shift.ncol() != J ||
                 slope_shift.nrow() != N || slope_shift.ncol() != J))
    stop("fused_estep_cpp: the shift matrices must be %d x %d", (int)N, (int)J);
  kelvo::check_responses("fused_estep_cpp", y, n_cat, alpha.ncol());
  const R_xlen_t T = tab_items.size();
  std::vector<R_xlen_t> tab_off(T + 1, 0);
  std::vector<int> tab_item(T);
  for (R_xlen_t e = 0; e < T; ++e) {
    const int j = tab_items[e];
    if (j == NA_INTEGER || j < 1 || j > J)
      stop("fused_estep_cpp: item index %d is not in 1..%d", j, (int)J);
    tab_item[e] = j - 1;
    tab_off[e + 1] = tab_off[e] + K * (R_xlen_t)n_cat[j - 1];
  }
  const R_xlen_t tab_len = tab_off[T];
  // the DIF items' sums: value, gradient (m) and Hessian (m x m) per item
  const R_xlen_t D = dif_items.size();
  // W, delta and kappa are read only for DIF items
  const int r = D > 0 ? W.ncol() : 0;
  if (D > 0) {
    if (W.nrow() != N) stop("fused_estep_cpp: `W` has %d rows for %d persons", W.nrow(), (int)N);
    if (delta.nrow() != J || delta.ncol() != r ||
        (dif_slope && (kappa.nrow() != J || kappa.ncol() != r)))
      stop("fused_estep_cpp: `delta` and `kappa` must be %d x %d", (int)J, r);
  }
  std::vector<R_xlen_t> dif_off(D + 1, 0);
  std::vector<int> dif_item(D);
  for (R_xlen_t e = 0; e < D; ++e) {
    const int j = dif_items[e];
    if (j == NA_INTEGER || j < 1 || j > J)
      stop("fused_estep_cpp: DIF item index %d is not in 1..%d", j, (int)J);
    const int H = n_cat[j - 1];
    if (H < 2) stop("fused_estep_cpp: DIF item %d needs at least 2 categories", j);
    if (!kelvo::dif_item_size_ok(H, r, dif_slope))
      stop("fused_estep_cpp: DIF item %d has more parameters than a matrix can hold", j);
    const R_xlen_t m = kelvo::dif_item_size(H, r, dif_slope);
    dif_item[e] = j - 1;
    dif_off[e + 1] = dif_off[e] + 1 + m + m * m;
  }
  const R_xlen_t dif_len = dif_off[D];
  kelvo::check_variances("fused_estep_cpp", sigma2);
  const double* psd2 = sigma2.begin();

  // The node tables of every item at once (one group).
  kelvo::NodeLoglik nl(y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items);
  if (J > 0 && nl.group_size() < J)
    stop("fused_estep_cpp: the node tables of %d items do not fit the scratch budget", (int)J);
  kelvo::RangeGuard guard;
  if (J > 0) nl.prepare(0, J, guard);
  if (!guard.empty()) {
    guard.flush();
    stop("fused_estep_cpp: the item parameters do not match the responses");
  }
  const R_xlen_t Kp = nl.padded_nodes();

  // Segments of persons, fixed by N and the size of the partial sums.
  const kelvo::Segments seg = kelvo::person_segments(
      N, kelvo::fused_min_segment, kelvo::fused_max_segments, tab_len + dif_len,
      kelvo::fused_partial_budget);
  const R_xlen_t S = seg.count, seg_len = seg.length;
  const R_xlen_t B = std::max<R_xlen_t>(1, kelvo::fused_block_budget / Kp);

  NumericVector post_mean = kelvo::zero_vector(N), post_var = kelvo::zero_vector(N);
  NumericMatrix w;
  if (posterior) w = kelvo::new_matrix(K, N);
  std::vector<double> partial_tab((std::size_t)(S * tab_len), 0.0);
  std::vector<double> partial_ll((std::size_t)S, 0.0);
  std::vector<double> partial_dif((std::size_t)(S * dif_len), 0.0);

  const int nt = kelvo::pass_threads(threads, S,
                                     (double)N * (double)std::max<R_xlen_t>(1, J) * (double)K,
                                     kelvo::fused_min_thread_work);
  // per-thread scratch: the block's running sums (B x Kp), the flagged
  // items' work space (2 K) and a person's row of W (r)
  const R_xlen_t per_thread = B * Kp + 2 * K + r;
  std::vector<double> scratch((std::size_t)(nt * per_thread));
  std::vector<double> lw(K);
  const double* pnw = node_weights.begin();
  for (R_xlen_t k = 0; k < K; ++k) lw[k] = std::log(pnw[k]);

  const double* th = nodes.begin();
  const double* plw = lw.data();
  const double* pmu = mu.begin();
  const int* py = y.begin();
  const int* pncat = n_cat.begin();
  double* pmean = post_mean.begin();
  double* pvar = post_var.begin();
  double* pw = posterior ? w.begin() : nullptr;
  const int* ptab_item = tab_item.data();
  const R_xlen_t* ptab_off = tab_off.data();
  double* ppart = partial_tab.data();
  double* pll = partial_ll.data();
  double* pdif = partial_dif.data();
  const int* pdif_item = dif_item.data();
  const R_xlen_t* pdif_off = dif_off.data();
  const double* pW = W.begin();
  const double* pdelta = delta.begin();
  const double* pkappa = kappa.begin();
  const double* palpha = alpha.begin();
  const double* pbeta = beta.begin();
  const R_xlen_t arows = alpha.nrow();
  double* pscr = scratch.data();
  const kelvo::NodeLoglik* pnl = &nl;

  // One segment: its blocks in person order, each person's terms, weights
  // and moments in node order as estep_cpp forms them, its log-likelihood
  // and counts added person by person.
  auto run_segment = [&](R_xlen_t s, int tid) {
    double* acc = pscr + tid * per_thread;
    double* flag_scratch = acc + B * Kp;
    double* Wi = flag_scratch + 2 * K;
    double* tab = ppart + s * tab_len;
    double* dsum = pdif + s * dif_len;
    double ll = 0.0;
    const R_xlen_t lo = s * seg_len, hi = std::min(N, lo + seg_len);
    for (R_xlen_t n0 = lo; n0 < hi; n0 += B) {
      const R_xlen_t nb = std::min(B, hi - n0);
      std::fill(acc, acc + nb * Kp, 0.0);
      if (J > 0) pnl->accumulate(n0, nb, acc, nullptr, flag_scratch);
      // persons four at a time: their sums over the nodes side by side
      for (R_xlen_t g0 = 0; g0 < nb; g0 += 4) {
        const int gn = (int)std::min<R_xlen_t>(4, nb - g0);
        const double* rows[4];
        double mxs[4], sums[4];
        for (int u = 0; u < gn; ++u) {
          const R_xlen_t i = n0 + g0 + u;
          double* t = acc + (g0 + u) * Kp;
          rows[u] = t;
          const double m_i = pmu[i];
          const double sd = std::sqrt(psd2[i]);
          const double lsd = std::log(sd);
          KELVO_ELEMENTWISE
          for (R_xlen_t k = 0; k < K; ++k) {
            const double d = kelvo::dnorm_log_mean0(th[k] - m_i, sd, lsd);
            t[k] = plw[k] + (t[k] + d);
          }
          const double mx = kelvo::max_skip_nan(t, K);
          KELVO_ELEMENTWISE
          for (R_xlen_t k = 0; k < K; ++k) t[k] = t[k] - mx;
          kelvo::vexp(t, t, K);
          mxs[u] = mx;
        }
        kelvo::sums_side_by_side(rows, gn, K, sums);
        for (int u = 0; u < gn; ++u) {
          double* t = acc + (g0 + u) * Kp;
          const double sum = sums[u];
          KELVO_ELEMENTWISE
          for (R_xlen_t k = 0; k < K; ++k) t[k] = t[k] / sum;
          ll = ll + (std::log(sum) + mxs[u]);
        }
        kelvo::posterior_mean_var_side_by_side(rows, gn, th, K, pmean + n0 + g0, pvar + n0 + g0);
        for (R_xlen_t b = g0; b < g0 + gn; ++b) {
          const R_xlen_t i = n0 + b;
          double* t = acc + b * Kp;
          if (pw != nullptr) std::copy(t, t + K, pw + i * K);
          for (R_xlen_t e = 0; e < T; ++e) {
            const int j = ptab_item[e];
            const int c = py[(R_xlen_t)j * N + i];
            if (c == NA_INTEGER) continue;
            kelvo::add_to(tab + ptab_off[e] + ((R_xlen_t)c - 1) * K, t, K);
          }
          for (R_xlen_t e = 0; e < D; ++e) {
            const int j = pdif_item[e];
            const int c = py[(R_xlen_t)j * N + i];
            if (c == NA_INTEGER) continue;
            const int H = pncat[j];
            const int m = kelvo::dif_item_size(H, r, dif_slope);
            double ish, ssh;
            kelvo::dif_person_shifts(pW, N, i, r, pdelta, pkappa, J, j, dif_slope, Wi, ish, ssh);
            double* d = dsum + pdif_off[e];
            kelvo::dif_person_add(t, th, K, c, H, r, dif_slope, Wi, ish, ssh,
                                  palpha[j + (R_xlen_t)(c - 1) * arows],
                                  palpha[j + (R_xlen_t)c * arows], pbeta[j], min_wt, d, d + 1,
                                  d + 1 + m);
          }
        }
      }
    }
    pll[s] = ll;
  };

  // Waves of segments, with a check for an interrupt between waves on
  // this thread (no R call is made while the threads run).
  const R_xlen_t wave = std::max<R_xlen_t>(1, 8 * (R_xlen_t)nt);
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

  // The segments' sums, added in segment order.
  double loglik = 0.0;
  for (R_xlen_t s = 0; s < S; ++s) loglik = loglik + pll[s];
  List tabs(T);
  for (R_xlen_t e = 0; e < T; ++e) {
    const int h = pncat[ptab_item[e]];
    NumericMatrix M = kelvo::zero_matrix(K, h);
    double* pm = M.begin();
    for (R_xlen_t s = 0; s < S; ++s)
      kelvo::add_to(pm, ppart + s * tab_len + ptab_off[e], K * (R_xlen_t)h);
    tabs[e] = M;
  }
  List dif(D);
  for (R_xlen_t e = 0; e < D; ++e) {
    const int m = kelvo::dif_item_size(pncat[pdif_item[e]], r, dif_slope);
    std::vector<double> sum((std::size_t)(1 + m + (R_xlen_t)m * m), 0.0);
    for (R_xlen_t s = 0; s < S; ++s)
      kelvo::add_to(sum.data(), pdif + s * dif_len + pdif_off[e], 1 + m + (R_xlen_t)m * m);
    NumericMatrix hess(m, m);
    std::copy(sum.begin() + 1 + m, sum.end(), hess.begin());
    dif[e] = List::create(_["value"] = sum[0],
                          _["gradient"] = NumericVector(sum.begin() + 1, sum.begin() + 1 + m),
                          _["hessian"] = hess);
  }
  List out = List::create(_["loglik"] = loglik, _["tabs"] = tabs, _["dif"] = dif,
                          _["mean"] = post_mean, _["var"] = post_var);
  if (posterior) out["w"] = w;
  return out;
}
