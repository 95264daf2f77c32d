#' kelvo: ordinal item response models with latent regression and DIF
#'
#' Maximum-likelihood estimation, by EM on a grid of quadrature nodes, of the
#' graded response model in slope-intercept form, with a latent trait whose
#' mean and log-variance are regressed on person covariates and items whose
#' intercept and slope may shift with person covariates.
#'
#' \code{\link{kelvo_fit}} fits the model (settings in
#' \code{\link{kelvo_control}}; \code{\link{kelvo_simulate}} draws data
#' from it); its fits have methods for
#' \code{\link[=summary.kelvo_fit]{summary}},
#' \code{\link[=vcov.kelvo_fit]{vcov}} (standard errors from the observed
#' information, the outer product of the per-person scores or their
#' sandwich), \code{\link[=predict.kelvo_fit]{predict}} (posterior of the
#' trait), \code{\link[=plot.kelvo_fit]{plot}},
#' \code{\link[=anova.kelvo_fit]{anova}} (likelihood-ratio tests; design-based
#' for weighted fits) and
#' \code{\link{itemfit}} (descriptive item fit), as well as
#' \code{\link[=coef.kelvo_fit]{coef}} (also on the IRT scale, with
#' delta-method standard errors), \code{\link[=fitted.kelvo_fit]{fitted}}
#' and \code{\link[=residuals.kelvo_fit]{residuals}} (expected item scores),
#' and \code{\link[=kelvo_tidiers]{tidy}}, \code{glance} and \code{augment}
#' (data frames). \code{\link{plausible_values}} draws each person's trait
#' from their posterior, for group statistics that the posterior means
#' would bias, and \code{\link{with_plausible}} pools an analysis of
#' each set by Rubin's rules. \code{kelvo_fit(weights = , design = )}
#' fits survey data, with design-based standard errors;
#' \code{\link{fixed_from_difficulty}} converts published item tables
#' and \code{\link{conditioning_pcs}} reduces background variables to
#' principal components. \code{\link{dif_scan}} tests every item for DIF by score
#' tests from one fit; \code{\link{dif_path}} chooses shifts of every item
#' on every covariate by a lasso or MCP penalty.
#'
#' The vignettes: \code{vignette("getting-started", package = "kelvo")} (a
#' first fit and what it gives), \code{vignette("invariance", package =
#' "kelvo")} (DIF and measurement invariance),
#' \code{vignette("latent-regression", package = "kelvo")} (the latent
#' regression, plausible values, survey data, item tables and conditioning
#' models) and, for fits of many persons in chunks, on threads or on a
#' cluster of R processes, \code{vignette("many-persons", package =
#' "kelvo")}. The first three analyse the data set
#' \code{\link{neuroticism}}.
#'
#' The compiled kernels are exported for use in estimation code of one's own:
#' \code{\link{loglik_nk_cpp}} (node log-likelihood),
#' \code{\link{estep_cpp}} (posterior node weights and marginal
#' log-likelihood), \code{\link{pseudo_tab_cpp}} (expected category counts),
#' \code{\link{scores_cpp}} (per-person scores of the marginal log-likelihood),
#' \code{\link{cumlogit_fit_cpp}} (weighted cumulative-logit fit),
#' \code{\link{wls_cpp}} (weighted least squares) and
#' \code{\link{gamma_glm_cpp}} (gamma regression with log link).
#'
#' @keywords internal
#' @useDynLib kelvo, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats AIC BIC anova coef fitted logLik nobs predict residuals vcov
#' @importFrom graphics plot
"_PACKAGE"
