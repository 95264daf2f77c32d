// regression.cpp: the two general regression fitters of the latent
// regression step.
//
// gamma_glm_cpp: gamma regression with log link by Fisher scoring. For this
// family and link the working weights are all one, so each iteration is an
// unweighted least-squares solve of X against the working response
// log(mu) + (y - mu) / mu.
//
// wls_cpp: weighted least squares on the row-scaled system
// (sqrt(w) X) b = sqrt(w) y, solved by Armadillo's solve(): an orthogonal
// factorisation, and the minimum-norm SVD solution (with a warning on R's
// error console) when the system is singular or nearly so.
//
// Both only read their arguments, which are Armadillo views over the R
// objects' storage.

#include "ordinal.h"

#include <algorithm>
#include <cmath>

namespace kelvo {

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

}  // namespace kelvo

//' Gamma regression with log link
//'
//' General low-level fitter, of the form of the log-linear variance model of
//' the latent trait: a generalised linear model with gamma responses and log
//' link, \eqn{E(y_i) = \exp(x_i b)}{E(resp[i])
//' = exp(X[i, ] \%*\% b)}, fitted by Fisher scoring. The working weights of
//' this family and link are all one, so every iteration is an unweighted
//' least-squares solve of \code{X} against the working response
//' \eqn{\eta + (y - \mu)/\mu}{eta + (resp - mu) / mu}.
//'
//' The iteration starts from \eqn{\mu = y}{mu = resp} and
//' \eqn{\eta = \log y}{eta = log(resp)}, so its first step is the
//' least-squares fit of \code{log(resp)} on \code{X}. After each step it
//' computes the deviance \eqn{D = -2 \sum_i [\log(y_i/\mu_i) - (y_i -
//' \mu_i)/\mu_i]}{D = -2 * sum(log(resp / mu) - (resp - mu) / mu)} and stops
//' when \eqn{|D - D_{old}| / (|D| + 0.1)}{abs(D - D_old) / (abs(D) + 0.1)}
//' is below \code{tol} (the previous deviance starts at that of the start
//' values, 0 for positive responses), or after \code{maxit} steps.
//'
//' @param X Numeric matrix, n x p: the design. No intercept column is
//'   added.
//' @param resp Numeric vector of the n responses; the model needs them
//'   positive, but they are not checked (a non-positive response makes the
//'   deviance non-finite, and all \code{maxit} steps run).
//' @param tol Convergence tolerance on the relative change of the deviance.
//' @param maxit Largest number of steps; 0 or less runs none.
//' @return A list of two one-column numeric matrices:
//'   \item{coefficients}{p x 1, the coefficients of the last step; 0 x 1
//'     when no step ran.}
//'   \item{fitted.values}{n x 1, the fitted means \code{exp(X \%*\% b)} of
//'     the last step; \code{resp} when no step ran.}
//'   Non-convergence is not reported.
//' @details A row count of \code{X} different from the length of
//'   \code{resp} is the error "solve(): number of rows in given matrices must
//'   be the same" (when a step runs). A singular or nearly singular
//'   \code{X} prints the solver's warning on R's error console in every step
//'   and uses the minimum-norm least-squares solution; with more columns than
//'   rows every step takes the minimum-norm solution. Armadillo counts
//'   elements in 32-bit words here: a \code{resp} of \eqn{2^{32}}{2^32}
//'   elements or more is refused ("Mat::init(): requested size is too large;
//'   ..."), and so is such an \code{X} when a step runs.
//' @family kernels
//' @export
// [[Rcpp::export]]
Rcpp::List gamma_glm_cpp(const arma::mat& X, const arma::colvec& resp,
                         double tol, int maxit) {
  arma::colvec lin_pred = arma::log(resp);
  arma::colvec fitted = resp;
  double dev_old = kelvo::gamma_deviance(resp, fitted);
  arma::colvec coef;  // empty until a step has run

  if (maxit >= 1) {
    int iter = 0;
    for (;;) {
      const arma::colvec work_resp = lin_pred + (resp - fitted) / fitted;
      coef = arma::solve(X, work_resp);
      lin_pred = X * coef;
      fitted = arma::exp(lin_pred);
      const double dev = kelvo::gamma_deviance(resp, fitted);
      const double crit = std::fabs(dev - dev_old) / (std::fabs(dev) + 0.1);
      if (tol > crit) break;  // a NaN criterion never passes
      ++iter;
      if (iter == maxit) break;
      dev_old = dev;
    }
  }

  Rcpp::NumericMatrix coef_r = kelvo::column_matrix(coef);
  Rcpp::NumericMatrix fitted_r = kelvo::column_matrix(fitted);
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

//' Weighted least squares
//'
//' General low-level fitter, of the form of the linear mean model of the
//' latent trait. Returns the coefficients
//' \eqn{b} that minimise \eqn{\sum_i w_i (y_i - x_i b)^2}{sum_i w[i] *
//' (resp[i] - X[i, ] \%*\% b)^2}, computed from the row-scaled system
//' \eqn{\sqrt{w} X b = \sqrt{w} y}{sqrt(w) * X b = sqrt(w) * resp} by an
//' orthogonal (QR or LQ) factorisation, not from the normal equations.
//'
//' @param X Numeric matrix, n x p: the design. No intercept column is
//'   added.
//' @param resp Numeric vector of the n responses.
//' @param wts Numeric vector of the n weights. Neither their sign nor their
//'   finiteness is checked: a negative weight gives a \code{NaN} row.
//' @return Numeric matrix, p x 1, of the coefficients (its only attribute is
//'   \code{dim}). When the scaled design is singular or nearly so (its
//'   estimated reciprocal condition number is below machine epsilon), the
//'   warning "solve(): system is singular; attempting approx solution" (or
//'   "... close to singular; rcond: ...") is printed on R's error console
//'   (not raised as an R warning) and the minimum-norm least-squares
//'   solution, by singular value decomposition, is returned. With more
//'   columns than rows the solution is the minimum-norm one.
//' @details A length of \code{resp} different from that of \code{wts} is an
//'   error ("element-wise multiplication: incompatible matrix dimensions:
//'   ..."), checked before \code{X}; then a row count of \code{X} different
//'   from it ("each_col(): incompatible size; expected ..."). A scaled
//'   system that is not finite and needs the approximate solver ends with
//'   the error "solve(): solution not found". Armadillo counts elements in
//'   32-bit words here: a vector or matrix of \eqn{2^{32}}{2^32} elements or
//'   more is refused ("Mat::init(): requested size is too large; ...").
//' @family kernels
//' @export
// [[Rcpp::export]]
arma::colvec wls_cpp(const arma::mat& X, const arma::colvec& resp,
                     const arma::colvec& wts) {
  const arma::colvec sw = arma::sqrt(wts);
  // The response is scaled first, so that its size check (against the
  // weights) is the one reported when both sizes are wrong.
  const arma::colvec scaled_resp = resp % sw;
  const arma::mat scaled_X = X.each_col() % sw;
  return arma::solve(scaled_X, scaled_resp);
}
