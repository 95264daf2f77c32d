// cumlogit.h: the weighted cumulative-logit fit's pieces, shared by the
// fitter of one response on a design (cumlogit.cpp) and the items' M-steps
// on the nodes (item_mstep.cpp): the rows and logistic values of a fit, its
// gradient and observed Hessian, and Newton's method with step halving.

#ifndef KELVO_CUMLOGIT_H
#define KELVO_CUMLOGIT_H

#include "ordinal.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace kelvo {

// The rows of one fit. `used_rows` holds the indices of the rows that take
// part, checked once by the fitter: each is a valid index of `resp` and of
// `wts`, and each response is at most H (a response below 1 is allowed and
// contributes nothing). Row indices of `x` are checked as the rows are
// reached, since a row beyond the design is an error only when the design
// has columns.
struct CumlogitRows {
  const int* resp;
  const double* x;        // column-major nx x p
  R_xlen_t nx;
  R_xlen_t p;
  const double* wts;
  std::vector<R_xlen_t> used_rows;
  int H;
};

// The logistic values of one evaluation, by used row: A = L(tau[c-1] +
// eta) and B = L(tau[c] + eta) of the row's category. A derivative
// evaluation at the point of the last value evaluation reads them instead
// of evaluating the exponentials again.
struct CumlogitCache {
  std::vector<double> A, B;
  std::size_t n_ok = 0;  // rows of the last evaluation with P > 0
  double ll = 0.0;       // its value
};


// Largest of n values, NaN passed over; -Inf when all are NaN. Like
// Armadillo's max(), it refuses an empty set.
template <typename F>
double max_skip_nan(std::size_t n, F value) {
  if (n == 0) throw std::logic_error("max(): object has no elements");
  double best = R_NegInf;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = value(k);
    if (x > best) best = x;
  }
  return best;
}

// Weighted log-likelihood at `par`, the logistic values of every row
// stored in `cache`. Returns -Inf at the first used row whose category
// probability is not positive; `cache.n_ok` then counts the rows before it.
double cumlogit_value(const arma::vec& par, const CumlogitRows& d, CumlogitCache& cache);

// Gradient and exact observed Hessian from the logistic values in `cache`
// (those of the last evaluation), summed over its first `cache.n_ok` rows.
void cumlogit_derivs(const CumlogitRows& d, const CumlogitCache& cache, arma::vec& grad,
                     arma::mat& hess);

// One response on a design: the value and derivatives above.
struct CumlogitFit {
  explicit CumlogitFit(const CumlogitRows& rows) : d(rows) {}
  double value(const arma::vec& par) { return cumlogit_value(par, d, cache); }
  void derivs(arma::vec& grad, arma::mat& hess) const { cumlogit_derivs(d, cache, grad, hess); }
  const CumlogitRows& d;
  CumlogitCache cache;
};

// Newton's method with the exact observed Hessian and step halving, from
// `par` (m = H - 1 thresholds, then the slopes), the result in `par`; grad
// and hess are the m-vector and m x m matrix to work in. `f` gives the
// log-likelihood at a point by f.value(par), and f.derivs(grad, hess) the
// derivatives at the point of its last value().
// Where the log-likelihood at the start is not finite, the default start:
// thresholds evenly spaced from 1 down to -1 (1 alone for H = 2), zero
// slopes. Each iteration solves -hess s = grad (a singular or
// ill-conditioned system is not approximated: the direction is then grad /
// (D + 1), D the largest absolute diagonal entry), tries t s for t = 1,
// 1/2, ..., 2^-29 until the log-likelihood is finite and no lower than its
// current value less a relative 1e-12 (without an accepted trial the last
// one stands), and stops after maxit iterations, when no parameter moved
// by tol or more, or when no trial was finite.
template <typename Fit>
void cumlogit_newton(Fit& f, arma::vec& par, arma::vec& grad, arma::mat& hess, int H, int maxit,
                     double tol) {
  const arma::uword m = par.n_elem;
  double ll = f.value(par);
  f.derivs(grad, hess);
  if (!R_FINITE(ll)) {
    const double dd = H >= 3 ? (double)(H - 2) : 1.0;
    for (arma::uword k = 0; k < m; ++k)
      par[k] = k < (arma::uword)(H - 1) ? 1.0 - 2.0 * (double)k / dd : 0.0;
    ll = f.value(par);
    f.derivs(grad, hess);
  }

  arma::vec step;
  arma::vec par_new(m);
  for (int it = 0; it < maxit; ++it) {
    const bool solved = arma::solve(step, -hess, grad, arma::solve_opts::no_approx);
    if (!solved) {
      const double* ph = hess.memptr();
      const double D = max_skip_nan(
          m, [ph, m](std::size_t k) { return std::abs(ph[k + k * (std::size_t)m]); });
      step = grad / (D + 1.0);
    }

    const double floor_ll = ll - std::abs(ll) * 1e-12;
    double t = 1.0;
    double ll_new = R_NegInf;
    for (int trial = 0; trial < 30; ++trial) {
      for (arma::uword k = 0; k < m; ++k) par_new[k] = par[k] + t * step[k];
      ll_new = f.value(par_new);
      if (R_FINITE(ll_new) && ll_new >= floor_ll) break;
      t = 0.5 * t;
    }
    if (!R_FINITE(ll_new)) break;

    const double* pn = par_new.memptr();
    const double* po = par.memptr();
    const double delta =
        max_skip_nan(m, [pn, po](std::size_t k) { return std::abs(pn[k] - po[k]); });
    par.swap(par_new);
    // the last trial evaluated is the new point: f holds its values
    ll = ll_new;
    f.derivs(grad, hess);
    if (tol > delta) break;
  }
}

}  // namespace kelvo

#endif
