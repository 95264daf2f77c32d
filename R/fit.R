#' Fit the ordinal item response model with latent regression and DIF
#'
#' Maximum-likelihood estimation by EM on a grid of quadrature nodes. Item j
#' has categories \eqn{1..H_j} and
#' \deqn{P(y_{ij} \ge c \mid \theta_i) = L(\alpha_{j,c-1} + \eta_{ij})}{P(y[i,j] >= c | theta[i]) = L(alpha[j, c-1] + eta[i,j])}
#' with decreasing thresholds \eqn{\alpha_{j,1} > \dots > \alpha_{j,H_j-1}},
#' \eqn{\eta_{ij} = \beta_j\theta_i}{eta = beta[j] * theta[i]} for an
#' ordinary item and \eqn{\eta_{ij} = \beta_j\theta_i + W_i\delta_j +
#' \theta_i W_i\kappa_j}{eta = beta[j] theta[i] + W[i,] delta[j] + theta[i]
#' W[i,] kappa[j]} for a DIF item (\eqn{\kappa_j} only with
#' \code{dif_slope = TRUE}). The latent trait is normal,
#' \eqn{\theta_i \sim N(X_i\gamma, \exp(Z_i\lambda))}{theta[i] ~ N(X[i,] gamma, exp(Z[i,] lambda))};
#' the intercepts of both regressions are fixed at 0, so theta is standard
#' normal where all covariates are 0.
#'
#' @param responses Matrix or data frame, one row per person and one column
#'   per item: integers, factors or ordered factors (\code{NA} missing).
#'   Categories are mapped to \eqn{1..H_j} in their order: for a numeric
#'   item its distinct observed values in increasing order (codes far from the
#'   rest, such as a 99 among answers 1 to 5, are warned about; an item with
#'   more than \code{kelvo_control(max_categories = )} values is refused), for
#'   a factor its levels (an unordered factor is warned about; a level for NA,
#'   as \code{addNA()} makes, is a missing response). An unobserved level is
#'   collapsed with a warning.
#' @param data Data frame of person covariates, one row per person.
#' @param mean,variance One-sided formulas over \code{data} for the mean and
#'   the log-variance of the latent trait.
#' @param dif One-sided formula over \code{data}: the covariates that shift
#'   the intercept (and, with \code{dif_slope}, the slope) of the DIF items.
#' @param dif_items Names or column indices of the DIF items.
#' @param dif_slope Also estimate slope shifts of the DIF items.
#' @param control Settings from \code{\link{kelvo_control}}.
#' @param na.action What to do with persons whose covariates (in any of
#'   \code{mean}, \code{variance}, \code{dif}) are missing, as in R's
#'   modelling functions: \code{na.omit} (the default of
#'   \code{getOption("na.action")}) and \code{na.exclude} leave them out of
#'   the fit (with \code{na.exclude}, \code{predict()} puts NA rows back in
#'   their place), \code{na.fail} refuses them. Missing responses are never
#'   a reason to leave a person out; \code{print()} and \code{summary()}
#'   report the persons left out and those without any response.
#' @return An object of class "kelvo_fit": \code{coefficients} (named as
#'   "item3:threshold2", "item3:slope", "item3:dif:x1", "item3:difslope:x1",
#'   "mean:x1", "logvar:x1"), \code{loglik} and its \code{trace} (the
#'   log-likelihood at each accepted point; \code{trace_newton} is TRUE
#'   where a Newton step reached it), \code{iterations} (E-steps of the EM phase),
#'   \code{newton} (Newton steps that finished EM), \code{converged} (one
#'   more Newton step would move no coefficient by more than
#'   \code{tol_newton} standard errors; see \code{\link{kelvo_control}}), \code{theta} (each
#'   person's posterior mean and SD), \code{vcov} (the covariance matrix of
#'   the estimates of type \code{control$se}; see
#'   \code{\link{vcov.kelvo_fit}}), \code{call} and \code{time} (seconds).
#' @seealso \code{\link{summary.kelvo_fit}}, \code{\link{predict.kelvo_fit}},
#'   \code{\link{plot.kelvo_fit}}, \code{\link{anova.kelvo_fit}},
#'   \code{\link{itemfit}}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 6, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
#'                  dif = ~ x2, dif_items = "item2")
#' fit
#' summary(fit)
#' @export
kelvo_fit <- function(responses, data = NULL, mean = ~1, variance = ~1, dif = NULL,
                      dif_items = NULL, dif_slope = FALSE, control = kelvo_control(),
                      na.action = getOption("na.action", "na.omit")) {
  call <- match.call()
  t0 <- proc.time()[["elapsed"]]
  if (!inherits(control, "kelvo_control"))
    stop("`control` must come from kelvo_control()", call. = FALSE)
  if (!is.logical(dif_slope) || length(dif_slope) != 1 || is.na(dif_slope))
    stop("`dif_slope` must be TRUE or FALSE", call. = FALSE)
  if (isFALSE(control$progress)) {
    op <- options(kelvo.progress = FALSE)
    on.exit(options(op), add = TRUE)
  }
  model <- build_model(responses, data, mean, variance, dif, dif_items, dif_slope, control,
                       na.action)
  model <- persons_start(model, control)
  persons <- model$persons
  on.exit(if (!is.null(persons)) persons_stop(persons), add = TRUE)
  run <- fit_em(model, control)
  em <- run$em
  model <- run$model
  if (!em$converged && is.null(em$stopped) && !isTRUE(em$quad_short)) {
    if (em$iterations >= control$maxit)
      warning(sprintf("EM did not converge in %d iterations (maxit); the last iterate is returned",
                      control$maxit), call. = FALSE)
    else
      warning(sprintf("the fit did not converge: after %d EM iterations and %d Newton steps, Newton steps could not get within tol_newton standard errors of the optimum; the last iterate is returned",
                      em$iterations, em$newton), call. = FALSE)
  }
  warn_divergence(em$params, model)
  vc <- kelvo_vcov(em$params, model, control$se, information = em$information)
  model$persons <- persons_stop(persons)
  persons <- NULL
  user <- unscale_fit(em$params, vc, model)
  em$params <- user$params
  fit <- new_kelvo_fit(em, user$vcov, user$model, control, call, proc.time()[["elapsed"]] - t0)
  fit$data <- data   # covariates for designs built later (dif_scan)
  fit
}

# Check the inputs and build everything the EM needs on the data side.
build_model <- function(responses, data, mean, variance, dif, dif_items, dif_slope, control,
                        na.action = stats::na.fail) {
  if (is.null(responses) || !(is.matrix(responses) || is.data.frame(responses)))
    stop("`responses` must be a matrix or a data frame with one column per item", call. = FALSE)
  data <- prepare_data(data, nrow(responses))
  omitted <- person_na_action(list(mean = mean, variance = variance, dif = dif), data,
                              nrow(responses), na.action)
  if (!is.null(omitted)) {
    responses <- responses[-omitted, , drop = FALSE]
    data <- data[-omitted, , drop = FALSE]
  }
  max_cat <- if (is.null(control$max_categories)) Inf else control$max_categories
  resp <- prepare_responses(responses, max_cat)
  N <- nrow(resp$y)
  dif_idx <- resolve_dif_items(dif_items, resp$items, dif)
  X <- build_design(mean, data, N, "mean")
  Z <- build_design(variance, data, N, "variance")
  W <- build_design(dif, data, N, "dif")
  if (length(dif_idx) && !ncol(W))
    stop("`dif` has no covariate columns", call. = FALSE)
  model <- list(y = resp$y, n_cat = resp$n_cat, labels = resp$labels, items = resp$items,
                X = X, Z = Z, W = W, dif = dif_idx, dif_slope = dif_slope && length(dif_idx) > 0,
                nodes = control$nodes, weights = control$weights, na.action = omitted)
  check_model(model)
}

new_kelvo_fit <- function(em, vcov, model, control, call, time) {
  theta <- theta_frame(em$estep)
  structure(list(
    coefficients = pack_params(em$params, model),
    loglik = em$loglik, trace = em$trace, trace_newton = em$trace_newton,
    trace_grid = em$trace_grid,
    iterations = em$iterations,
    newton = em$newton, converged = em$converged, quad_error = em$quad_error, theta = theta, vcov = vcov, call = call, time = time,
    params = em$params, model = model, control = control,
    nobs = nrow(model$y), na.action = model$na.action,
    n_no_response = sum(rowSums(!is.na(model$y)) == 0)
  ), class = "kelvo_fit")
}
