// regression.cpp: the two general regression fitters of the latent
// regression step.
//
// gamma_glm_base: gamma regression with log link by Fisher scoring. For this
// family and link the working weights are all one, so each iteration is an
// unweighted least-squares solve of X against the working response
// log(mu) + (y - mu) / mu.
//
// wls_base: weighted least squares on the row-scaled system
// (sqrt(w) X) b = sqrt(w) y, solved by Armadillo's solve(): an orthogonal
// factorisation, and the minimum-norm SVD solution (with a warning on R's
// error console) when the system is singular or nearly so.
//
// Both only read their arguments, which are Armadillo views over the R
// objects' storage.

#include "ordinal.h"

#include <algorithm>
#include <cmath>

namespace kelvo_base {

// Gamma deviance of the means m for the responses y,
// -2 * sum_i [log(y_i / m_i) - (y_i - m_i) / m_i], with the terms summed in
// two running sums, over the even and over the odd positions.
static double gamma_deviance(const arma::colvec& y, const arma::colvec& m) {
  const arma::uword n = y.n_elem;
  const double* py = y.memptr();
  const double* pm = m.memptr();
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    even += std::log(py[i] / pm[i]) - (py[i] - pm[i]) / pm[i];
    odd += std::log(py[i + 1] / pm[i + 1]) - (py[i + 1] - pm[i + 1]) / pm[i + 1];
  }
  if (i < n) even += std::log(py[i] / pm[i]) - (py[i] - pm[i]) / pm[i];
  return -2.0 * (even + odd);
}

// A one-column R matrix holding the elements of v, allocated under unwind
// protection.
static Rcpp::NumericMatrix column_matrix(const arma::colvec& v) {
  Rcpp::NumericMatrix out = zero_matrix((R_xlen_t)v.n_elem, 1);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace kelvo_base

// [[Rcpp::export]]
Rcpp::List gamma_glm_base(const arma::mat& X, const arma::colvec& resp,
                         double tol, int maxit) {
  arma::colvec lin_pred = arma::log(resp);
  arma::colvec fitted = resp;
  double dev_old = kelvo_base::gamma_deviance(resp, fitted);
  arma::colvec coef;  // empty until a step has run

  if (maxit >= 1) {
    int iter = 0;
    for (;;) {
      const arma::colvec work_resp = lin_pred + (resp - fitted) / fitted;
      coef = arma::solve(X, work_resp);
      lin_pred = X * coef;
      fitted = arma::exp(lin_pred);
      const double dev = kelvo_base::gamma_deviance(resp, fitted);
      const double crit = std::fabs(dev - dev_old) / (std::fabs(dev) + 0.1);
      if (tol > crit) break;  // a NaN criterion never passes
      ++iter;
      if (iter == maxit) break;
      dev_old = dev;
    }
  }

  Rcpp::NumericMatrix coef_r = kelvo_base::column_matrix(coef);
  Rcpp::NumericMatrix fitted_r = kelvo_base::column_matrix(fitted);
  SEXP out = Rcpp::unwindProtect([&]() -> SEXP {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, coef_r);
    SET_VECTOR_ELT(res, 1, fitted_r);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("coefficients"));
    SET_STRING_ELT(names, 1, Rf_mkChar("fitted.values"));
    Rf_setAttrib(res, R_NamesSymbol, names);
    UNPROTECT(2);
    return res;
  });
  return Rcpp::List(out);
}

// [[Rcpp::export]]
arma::colvec wls_base(const arma::mat& X, const arma::colvec& resp,
                     const arma::colvec& wts) {
  const arma::colvec sw = arma::sqrt(wts);
  // The response is scaled first, so that its size check (against the
  // weights) is the one reported when both sizes are wrong.
  const arma::colvec scaled_resp = resp % sw;
  const arma::mat scaled_X = X.each_col() % sw;
  return arma::solve(scaled_X, scaled_resp);
}
