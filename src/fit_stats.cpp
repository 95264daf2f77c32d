// fit_stats.cpp: the second-moment sums of the limited-information fit
// statistics (R/modelfit.R).
//
// The statistics are means over persons of products of functions of one
// or two items' responses (category indicators, item scores). Given the
// trait, the items are independent, so the expectation of the product of
// two such statistics a and b is, at each node, the product over the items
// they involve of the expectation of that item's function (or, for an item
// both involve, of the product of its two functions). m2_pairs_cpp adds
// these products over the nodes and over groups of persons who share
// their item curves and their pattern of answered items, each group with
// its own node weights (the sum of its persons' priors).

#include "ordinal.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Columns (of `ef` or, with `pair`, of `eff`) whose product over the nodes
// is E(u_a u_b | theta) for the statistics a and b: at most four.
struct Factors {
  int n;
  int col[4];
  bool pair[4];
};

inline Factors pair_factors(const int* st, int s, int a, int b, const int* pair_of, int F) {
  Factors fa;
  fa.n = 0;
  const int ia[2] = {st[a], st[a + 2 * s]};
  const int fa_[2] = {st[a + s], st[a + 3 * s]};
  const int ib[2] = {st[b], st[b + 2 * s]};
  const int fb[2] = {st[b + s], st[b + 3 * s]};
  bool used_b[2] = {false, false};
  for (int u = 0; u < 2; ++u) {
    if (ia[u] < 0) continue;
    int match = -1;
    for (int v = 0; v < 2; ++v)
      if (ib[v] >= 0 && ib[v] == ia[u]) match = v;
    if (match >= 0) {
      used_b[match] = true;
      fa.col[fa.n] = pair_of[fa_[u] + (R_xlen_t)F * fb[match]];
      fa.pair[fa.n++] = true;
    } else {
      fa.col[fa.n] = fa_[u];
      fa.pair[fa.n++] = false;
    }
  }
  for (int v = 0; v < 2; ++v) {
    if (ib[v] < 0 || used_b[v]) continue;
    fa.col[fa.n] = fb[v];
    fa.pair[fa.n++] = false;
  }
  return fa;
}

}  // namespace

// Sum over groups g and nodes k of w[k, g] E(u_a u_b | theta_k, g) for
// every pair of statistics (an s x s symmetric matrix).
//   ef     K x F x G: E(f | theta_k) of each item function f in group g
//          (0 for an item the group did not answer)
//   eff    K x P x G: E(f f' | theta_k) of the products of two functions
//          of the same item, indexed by pair_of
//   pair_of F x F: index (0-based) into the second dimension of eff of the
//          pair (f, f'), -1 for functions of different items
//   stats  s x 4: item and function of the statistic's first factor, item
//          and function of its second (-1, -1 for a one-item statistic);
//          items and functions 0-based
//   w      K x G node weights of the groups
// Each entry is one thread's sum over the groups and nodes in order, so
// the result does not depend on the thread count.
// [[Rcpp::export]]
Rcpp::NumericMatrix m2_pairs_cpp(const Rcpp::NumericVector& ef, const Rcpp::NumericVector& eff,
                                 const Rcpp::IntegerMatrix& pair_of,
                                 const Rcpp::IntegerMatrix& stats,
                                 const Rcpp::NumericMatrix& w, int threads) {
  using namespace Rcpp;
  const int K = w.nrow(), G = w.ncol();
  const int F = pair_of.nrow();
  if (pair_of.ncol() != F) stop("m2_pairs_cpp: pair_of must be square");
  if (stats.ncol() != 4) stop("m2_pairs_cpp: stats must have 4 columns");
  const int s = stats.nrow();
  if ((double)ef.size() != (double)K * F * G)
    stop("m2_pairs_cpp: ef must be K x F x G");
  const double PP = G > 0 && K > 0 ? (double)eff.size() / ((double)K * G) : 0.0;
  const int P = (int)PP;
  if (K > 0 && G > 0 && (double)P != PP) stop("m2_pairs_cpp: eff must be K x P x G");
  const int* st = stats.begin();
  const int* po = pair_of.begin();
  for (R_xlen_t i = 0; i < (R_xlen_t)F * F; ++i)
    if (po[i] < -1 || po[i] >= P) stop("m2_pairs_cpp: pair_of out of range");
  for (int a = 0; a < s; ++a) {
    const int i1 = st[a], f1 = st[a + s], i2 = st[a + 2 * s], f2 = st[a + 3 * s];
    if (i1 < 0 || f1 < 0 || f1 >= F || (i2 >= 0 && (f2 < 0 || f2 >= F)) || (i2 < 0 && f2 >= 0) ||
        i2 == i1)
      stop("m2_pairs_cpp: statistic %d is malformed", a + 1);
  }
  // every pair of functions of one item must have a product column
  for (int a = 0; a < s; ++a)
    for (int b = a; b < s; ++b) {
      Factors fa = pair_factors(st, s, a, b, po, F);
      for (int u = 0; u < fa.n; ++u)
        if (fa.pair[u] && fa.col[u] < 0) stop("m2_pairs_cpp: pair_of lacks a product of statistics %d and %d", a + 1, b + 1);
    }
  NumericMatrix out(s, s);
  double* o = out.begin();
  const double* e1 = ef.begin();
  const double* e2 = eff.begin();
  const double* wp = w.begin();
  const R_xlen_t gstride1 = (R_xlen_t)K * F, gstride2 = (R_xlen_t)K * P;
  const int nt = kelvo::pass_threads(threads, s, (double)s * s * K * G / 2, 1e6);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
#endif
  for (int a = 0; a < s; ++a) {
    for (int b = a; b < s; ++b) {
      Factors fa = pair_factors(st, s, a, b, po, F);
      double total = 0.0;
      for (int g = 0; g < G; ++g) {
        const double* col[4];
        for (int u = 0; u < fa.n; ++u)
          col[u] = fa.pair[u] ? e2 + g * gstride2 + (R_xlen_t)K * fa.col[u]
                              : e1 + g * gstride1 + (R_xlen_t)K * fa.col[u];
        const double* wg = wp + (R_xlen_t)K * g;
        double sum = 0.0;
        for (int k = 0; k < K; ++k) {
          double p = wg[k];
          for (int u = 0; u < fa.n; ++u) p *= col[u][k];
          sum += p;
        }
        total += sum;
      }
      o[a + (R_xlen_t)s * b] = total;
      o[b + (R_xlen_t)s * a] = total;
    }
  }
  (void)nt;
  return out;
}

// Category probabilities of one item for n persons at K nodes: the item's
// thresholds `tau` (decreasing), each person's intercept shift and slope;
// an n x K x H array. Each difference of two logistic values is taken on
// the side where both are small (as cat_probs() in R/fit_stats.R does),
// and every entry is computed on its own, so the threads change nothing.
// [[Rcpp::export]]
Rcpp::NumericVector item_node_probs_cpp(const Rcpp::NumericVector& tau,
                                        const Rcpp::NumericVector& intercept,
                                        const Rcpp::NumericVector& slope,
                                        const Rcpp::NumericVector& nodes, int threads) {
  using namespace Rcpp;
  const R_xlen_t n = slope.size();
  const int K = (int)nodes.size();
  const int H = (int)tau.size() + 1;
  if (intercept.size() != n) stop("item_node_probs_cpp: intercept and slope differ in length");
  if ((double)n * K * H > 4e9) stop("item_node_probs_cpp: the result would be too large");
  NumericVector out(n * K * H);
  out.attr("dim") = IntegerVector::create((int)n, K, H);
  double* o = out.begin();
  const double* tp = tau.begin();
  const double* bp = intercept.begin();
  const double* sp = slope.begin();
  const double* np = nodes.begin();
  const R_xlen_t plane = n * K;
  const int nt = kelvo::pass_threads(threads, n, (double)n * K * H, 2e4);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
#endif
  for (R_xlen_t i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      const double eta = sp[i] * np[k] + bp[i];
      // upper bound of category c: +Inf for c = 1, tau[c - 2] after
      double up = R_PosInf, up_L = 1.0, up_S = 0.0;
      for (int c = 0; c < H; ++c) {
        double lo = R_NegInf, lo_L = 0.0, lo_S = 1.0;
        if (c < H - 1) {
          lo = tp[c] + eta;
          lo_L = kelvo::logistic(lo);
          lo_S = kelvo::logistic(-lo);
        }
        o[i + n * k + plane * c] = (up + lo >= 0) ? lo_S - up_S : up_L - lo_L;
        up = lo;
        up_L = lo_L;
        up_S = lo_S;
      }
    }
  }
  (void)nt;
  return out;
}
