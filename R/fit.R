#' Fit the ordinal item response model with latent regression and DIF
#'
#' Maximum-likelihood estimation by EM on a grid of quadrature nodes. Item j
#' has categories \eqn{1..H_j} and
#' \deqn{P(y_{ij} \ge c \mid \theta_i) = L(\alpha_{j,c-1} + \eta_{ij})}{P(y[i,j] >= c | theta[i]) = L(alpha[j, c-1] + eta[i,j])}
#' with decreasing thresholds \eqn{\alpha_{j,1} > \dots > \alpha_{j,H_j-1}},
#' \eqn{\eta_{ij} = \beta_j\theta_i}{eta = beta[j] * theta[i]} for an
#' ordinary item and \eqn{\eta_{ij} = \beta_j\theta_i + W_i\delta_j +
#' \theta_i W_i\kappa_j}{eta = beta[j] theta[i] + W[i,] delta[j] + theta[i]
#' W[i,] kappa[j]} for a DIF item, where \eqn{W} holds the columns of the
#' DIF formulas and the entries of \eqn{\delta_j}{delta[j]} and
#' \eqn{\kappa_j}{kappa[j]} outside item j's own intercept and slope terms
#' are 0 (\eqn{\kappa_j = 0}{kappa[j] = 0} without slope shifts). The
#' latent trait is normal,
#' \eqn{\theta_i \sim N(X_i\gamma, \exp(Z_i\lambda))}{theta[i] ~ N(X[i,] gamma, exp(Z[i,] lambda))};
#' the intercepts of both regressions are fixed at 0, so theta is standard
#' normal where all covariates are 0: the reference of the latent scale,
#' stated by \code{print()} and \code{summary()}.
#'
#' Where a covariate starts does not change the fitted model (the same
#' log-likelihood and predictions), but it moves the reference: shifting a
#' covariate moves theta, and the thresholds absorb the shift; with a
#' log-variance model it also changes the unit of theta (the latent SD at
#' the new reference), which rescales the slopes, the slope shifts and the
#' mean coefficients. \code{coef()}, \code{summary()}, \code{tidy()} and
#' \code{vcov()} report the estimates on the reference scale or, with
#' \code{scale = "sample"}, on the metric in which theta has mean 0 and SD 1
#' over the persons, where no estimate depends on the coding of a
#' covariate's origin (see \code{\link{coef.kelvo_fit}}). A reference so far
#' outside the data that the estimates there are not finite numbers is
#' moved to the persons' means of the covariates, with a warning, and the
#' fit reports on the sample scale. The fit runs on designs centred at
#' their means (and scaled where a column is very large or small) and
#' reports every estimate, the covariance matrix, the posterior moments
#' and the grid for the covariates as given, so that a year of 2006 to
#' 2024 fits as well as the year minus 2015. With a grid of the user's
#' (\code{kelvo_control(nodes = )}), a grid for theta itself, the mean and
#' log-variance designs are not centred.
#'
#' @param responses Matrix or data frame, one row per person and one column
#'   per item: integers, factors or ordered factors (\code{NA} missing). A
#'   character column whose values are all whole numbers ("1" to "6", as
#'   \code{read.csv(colClasses = "character")} or a text export gives) is
#'   read as numbers, with a message, empty strings being missing; any
#'   other character column is refused, since its values have no order:
#'   give it as a factor with the levels in the category order.
#'   Categories are mapped to \eqn{1..H_j} in their order: for a numeric
#'   item its distinct observed values in increasing order (codes that look
#'   like missing-value codes are warned about, with the assignments that
#'   declare them missing: codes cut off from the scale by a gap, such as 9
#'   or -1 among answers 1 to 6, and rare negative codes, a rare 0 below a
#'   scale from 1, a rare 9, 99 or 999 at its top; an item with
#'   more than \code{kelvo_control(max_categories = )} values is refused), for
#'   a factor its levels (an unordered factor is warned about; a level for NA,
#'   as \code{addNA()} makes, is a missing response). An unobserved level is
#'   collapsed with a warning.
#' @param data Data frame of person covariates, one row per person.
#' @param mean,variance One-sided formulas over \code{data} for the mean and
#'   the log-variance of the latent trait.
#' @param dif The intercept shifts of the DIF items: one one-sided formula
#'   over \code{data}, the covariates that shift the intercept (and, with
#'   \code{dif_slope = TRUE}, the slope) of every item of \code{dif_items};
#'   or a named list of one-sided formulas, one per DIF item, each giving
#'   that item's own terms (\code{dif = list(item3 = ~ female, item7 = ~ age
#'   + female)}).
#' @param dif_items Names or column indices of the DIF items, with a single
#'   \code{dif} formula. With \code{dif} as a list, \code{NULL} (the items
#'   are the names of the list) or the same items.
#' @param dif_slope \code{TRUE} to estimate slope shifts on the same terms
#'   as the intercept shifts, \code{FALSE} for none, or a named list of
#'   one-sided formulas, one per item with slope shifts (\code{dif_slope =
#'   list(item7 = ~ age)}); an item may have slope shifts without intercept
#'   shifts. The design of the shifts holds the columns of all the DIF
#'   formulas (one model frame of all their terms); each item has
#'   coefficients on the columns of its own formulas only, and the columns
#'   of each item's formula are checked for rank on their own.
#' @param control Settings from \code{\link{kelvo_control}}.
#' @param na.action What to do with persons whose covariates (in any of
#'   \code{mean}, \code{variance}, \code{dif}) are missing, as in R's
#'   modelling functions: \code{na.omit} (the default of
#'   \code{getOption("na.action")}) and \code{na.exclude} leave them out of
#'   the fit (with \code{na.exclude}, \code{predict()} puts NA rows back in
#'   their place), \code{na.fail} refuses them. Missing responses are never
#'   a reason to leave a person out; \code{print()} and \code{summary()}
#'   report the persons left out and those without any response.
#' @param weights The persons' sampling weights: \code{NULL} (none), a
#'   numeric vector with one entry per row of \code{responses}, or the name
#'   of a column of \code{data} (a string, or a one-sided formula such as
#'   \code{~ w}). Weights are finite and \eqn{\ge 0}{>= 0} (an error names
#'   the first bad row); a person of weight 0 has no influence on the
#'   estimates but keeps its row in every per-person output; persons left
#'   out by \code{na.action} leave their weights out. See Survey data.
#' @param design A design of the survey package (\code{survey::svydesign()}
#'   or \code{survey::svrepdesign()}, \code{survey::as.svrepdesign()}) of
#'   the persons of \code{responses}, row for row, in place of \code{data}
#'   and \code{weights}: the covariates are the design's variables, the
#'   weights its sampling weights, and the standard errors design-based.
#'   See Survey data.
#' @param fixed Items held at given parameters (a linked calibration):
#'   \code{NULL}, or a data frame with one row per fixed item and the
#'   columns \code{item} (a column name of \code{responses}), \code{model}
#'   (\code{"graded"}, \code{"2pl"}, \code{"3pl"} or \code{"gpcm"}),
#'   \code{a} (slope), \code{d1}, \code{d2}, ... (intercepts in
#'   slope-intercept form, \code{NA} beyond an item's own), \code{g}
#'   (lower asymptote of 3pl items), optionally \code{D} (a scaling
#'   constant multiplying a and d, e.g. 1.7; 1 by default) and
#'   \code{categories} (the item's response codes in order, e.g.
#'   \code{"0:3"}, needed where a category was never observed). With
#'   \eqn{L} the logistic function and \eqn{z_c = D(d_c + a\theta)}{z_c = D (d_c + a theta)}:
#'   graded \eqn{P(y \ge c + 1) = L(z_c)}{P(y >= c + 1) = L(z_c)}; 2pl and
#'   3pl \eqn{P(y = 2) = g + (1 - g) L(z_1)}{P(y = 2) = g + (1 - g) L(z_1)}
#'   (\eqn{g = 0} for the 2pl); gpcm \eqn{P(y = c) \propto \exp\sum_{v < c}
#'   D(a\theta + d_v)}{P(y = c) proportional to exp(sum_{v < c} D (a theta + d_v))}.
#'   Tables in the difficulty form convert with
#'   \code{\link{fixed_from_difficulty}()}. Fixed items enter the
#'   likelihood by their probabilities alone; the other items are graded
#'   items with free parameters. A fixed item cannot be a DIF item. See
#'   Fixed items.
#' @param start Start values of EM: a named vector of coefficients in the
#'   units of \code{coef()} (names as \code{coef()} gives them; the
#'   coefficients not named keep their default start values), or a fit
#'   whose coefficients are taken. An unknown name is an error. A fit
#'   started at its own estimate converges in one Newton step.
#' @section Fixed items: Fixed items set the origin and unit of theta
#'   themselves: theta is on the scale of their parameters, as in a linked
#'   calibration. With any fixed item the intercepts of the mean and
#'   log-variance regressions are therefore free parameters,
#'   \code{"mean:(Intercept)"} and \code{"logvar:(Intercept)"}, so that
#'   \eqn{\theta \sim N(x'\gamma, \exp(z'\lambda))}{theta ~ N(x'gamma, exp(z'lambda))}
#'   with a constant in x and z (\code{print()} says so), and there is no
#'   "sample" scale. Fixed items have no coefficients: \code{coef()} and
#'   \code{vcov()} hold the estimated parameters only (their dimensions
#'   agree); \code{coef(fit, fixed = TRUE)} appends the fixed items'
#'   parameters (named "item:a", "item:d1", ..., "item:g"), \code{tidy()}
#'   lists them with component "fixed" and no standard error, and
#'   \code{print()} and \code{summary()} show their table (also
#'   \code{fit$fixed}). \code{predict()}, \code{plausible_values()} and
#'   \code{with_plausible()} use the fixed items' own models (the
#'   plausible values stay exact draws), and so do the statistics:
#'   \code{itemfit()} (a fixed item's fit is the check of the link; its
#'   degrees of freedom count no parameters of it), \code{modelfit()}
#'   (fixed items add margins but no parameters), \code{personfit()},
#'   \code{scores()}, \code{reliability()}, \code{information()},
#'   \code{plot()}, \code{fitted()} and \code{residuals()} (a fixed item
#'   scored on its full category set) and \code{simulate()}. The DIF
#'   scans (\code{dif_scan()}, \code{dif_path()}, \code{dif_anchors()})
#'   test and shift the free items only; naming a fixed item is an error.
#' @section Survey data: With \code{weights} (or a \code{design}) the
#'   estimates maximise the weighted pseudo-log-likelihood
#'   \eqn{\sum_i w_i \ell_i}{sum_i w[i] l[i]}: every sum of the fit (the
#'   E-step, the M-steps, the start values, the information) is weighted,
#'   and its tolerances (the convergence criteria, the quadrature
#'   tolerance \code{quad_tol}) apply to the weights scaled to mean 1, so
#'   that multiplying the weights by a constant changes no estimate and no
#'   design-based standard error. The standard errors
#'   (\code{kelvo_control(se = )}, by default "sandwich" for such fits) are
#'   \describe{
#'     \item{weights without a design}{the sandwich \eqn{A^{-1} B A^{-1}}{A^-1 B A^-1},
#'       A the weighted information and B the variance of the total of the
#'       weighted per-person scores with each person a primary sampling
#'       unit (survey's with-replacement variance of one stratum, n / (n -
#'       1) times the centred sum of squares, n the persons of positive
#'       weight);}
#'     \item{a \code{svydesign()}}{the same sandwich with B the design's
#'       variance of that total as \code{survey::svyrecvar()} computes it
#'       (clusters, strata, finite-population corrections, post-strata;
#'       lonely PSUs by \code{options(survey.lonely.psu)}), as
#'       \code{survey::svyglm()} linearises;}
#'     \item{a \code{svrepdesign()}}{the replicate variance,
#'       \code{survey::svrVar()} with the design's \code{scale},
#'       \code{rscales} and \code{mse}, of the fit refitted under each
#'       replicate's weights (kept as \code{fit$replicates}); the refits
#'       start at the full-sample estimate, on its grid, and take steps with
#'       its information (about four E-steps each), on the workers of
#'       \code{kelvo_control(cluster = )} when given. A replicate whose refit
#'       fails is left out, with a warning.}
#'   }
#'   \code{se = "hessian"} gives instead the covariance of frequency
#'   weights (the inverse weighted information: with integer weights, that
#'   of the data with each person repeated w times), \code{se = "opg"} its
#'   outer-product form. \code{logLik()} is the weighted
#'   pseudo-log-likelihood on the weights as given, for which AIC and BIC
#'   are not defined (\code{NA}); \code{anova()} compares weighted fits by
#'   design-based tests (Rao-Scott or Wald), \code{dif_scan()} tests on the
#'   design-based variance of the scores, and \code{print()},
#'   \code{summary()} and \code{glance()} report the weights' sum and
#'   Kish's effective sample size \eqn{(\sum w)^2 / \sum w^2}{(sum w)^2 /
#'   sum w^2}. The conventions are the survey package's: give the final
#'   (full-sample) student weights of a large-scale assessment as
#'   \code{weights} or in the design, and its replicate weights through
#'   \code{svrepdesign(repweights = , type = , scale = , rscales = , mse =
#'   )} as the assessment documents them (for instance Fay's BRR with
#'   \code{rho = 0.5} and 80 replicates); analyses of the trait go through
#'   \code{\link{with_plausible}()}, which draws plausible values from the
#'   fit and pools an analysis of each by Rubin's rules, with the replicate
#'   variance as each analysis's own variance on a replicate design.
#'   \code{dif_path()} on a weighted fit gives a weighted path (see
#'   \code{\link{dif_path}}).
#' @return An object of class "kelvo_fit": \code{coefficients} (named as
#'   "item3:threshold2", "item3:slope", "item3:dif:x1", "item3:difslope:x1",
#'   "mean:x1", "logvar:x1"), \code{loglik} and its \code{trace} (the
#'   log-likelihood at each accepted point of all runs of EM, in order;
#'   \code{trace_phase} the step that reached it, "start" (a run's start,
#'   on a new grid), "EM", "Newton" or "chord", \code{trace_grid} the run
#'   (grid) it is on, \code{trace_newton} TRUE where a Newton or chord step
#'   reached it), \code{iterations} (E-steps of the EM phase),
#'   \code{newton} (Newton steps that finished EM, chord steps included), \code{converged} (one
#'   more Newton step would move no coefficient by more than
#'   \code{tol_newton} standard errors; see \code{\link{kelvo_control}}), \code{theta} (each
#'   person's posterior mean and SD), \code{vcov} (the covariance matrix of
#'   the estimates of type \code{control$se}; see
#'   \code{\link{vcov.kelvo_fit}}), \code{scale} (the scale the methods
#'   report on by default: "reference", or "sample" where the reference was
#'   moved), \code{call} and \code{time} (seconds); for a weighted fit
#'   \code{weights} (the persons' weights as given) and \code{survey} (the
#'   design, NULL without one). The coefficients, \code{vcov} and
#'   \code{theta} are on the reference scale.
#' @seealso \code{\link{summary.kelvo_fit}}, \code{\link{predict.kelvo_fit}},
#'   \code{\link{plot.kelvo_fit}}, \code{\link{anova.kelvo_fit}},
#'   \code{\link{itemfit}}; \code{vignette("latent-regression", package = "kelvo")}
#'   for survey data and plausible values.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 6, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
#'                  dif = ~ x2, dif_items = "item2")
#' fit
#' summary(fit)
#' # DIF terms per item: item2's intercept on x2, item5's slope on x1
#' fit2 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
#'                   dif = list(item2 = ~ x2), dif_slope = list(item5 = ~ x1))
#' coef(fit2)[grep(":dif", names(coef(fit2)))]
#' # sampling weights, and a design of schools in strata
#' d <- sim$data
#' d$w <- runif(500, 1, 4)
#' d$school <- rep(1:50, each = 10)
#' d$stratum <- rep(1:5, each = 100)
#' fit_w <- kelvo_fit(sim$responses, d, mean = ~ x1 + x2, weights = ~ w)
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, data = d)
#'   fit_d <- kelvo_fit(sim$responses, mean = ~ x1 + x2, design = des)
#'   summary(fit_d)
#' }
#' @export
kelvo_fit <- function(responses, data = NULL, mean = ~1, variance = ~1, dif = NULL,
                      dif_items = NULL, dif_slope = FALSE, control = kelvo_control(),
                      na.action = getOption("na.action", "na.omit"), weights = NULL,
                      design = NULL, fixed = NULL, start = NULL) {
  call <- match.call()
  t0 <- proc.time()[["elapsed"]]
  if (!inherits(control, "kelvo_control"))
    stop("`control` must come from kelvo_control()", call. = FALSE)
  if (isFALSE(control$progress)) {
    op <- options(kelvo.progress = FALSE)
    on.exit(options(op), add = TRUE)
  }
  src <- survey_inputs(data, weights, design, responses)
  model <- build_model(responses, src$data, mean, variance, dif, dif_items, dif_slope, control,
                       na.action, src$weights, src$design, fixed)
  svy <- model$inputs$survey
  w <- model$inputs$weights
  model$inputs <- NULL
  control <- survey_control(control, model)
  # a model these data cannot identify: its cause is warned about once,
  # with what followed from it (no convergence, no standard errors, ...)
  # instead of a warning for each
  causes <- identification_causes(model)
  est <- muffle_warnings_if(length(causes) > 0, estimate(model, control, svy, start))
  if (length(causes)) warn_identification(causes, est, control)
  fit <- new_kelvo_fit(est$em, est$vcov, est$model, control, call, proc.time()[["elapsed"]] - t0)
  fit$data <- src$data   # covariates for designs built later (dif_scan)
  fit$weights <- w
  fit$survey <- svy
  if (replicate_se(svy, control)) fit <- replicate_vcov(fit)
  fit$time <- proc.time()[["elapsed"]] - t0
  fit
}

# EM (with its Newton finish) on the internal scale, the covariance matrix
# and the way back to the user's units: the estimates, covariance matrix,
# model and posterior moments there (list(em, vcov, model), as
# unscale_em() gives them) and the coefficients found running off.
estimate <- function(model, control, survey = NULL, start = NULL) {
  model <- persons_start(model, control)
  persons <- model$persons
  on.exit(if (!is.null(persons)) persons_stop(persons), add = TRUE)
  progress <- fit_progress(control)
  on.exit(progress$done(), add = TRUE)
  run <- fit_em(model, control, progress, start_values(start, model))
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
  # (a replicate design's covariance comes from refits, after the fit)
  vc <- kelvo_vcov(em$params, model, if (replicate_se(survey, control)) "none" else control$se,
                   information = em$information, survey = survey)
  model$persons <- persons_stop(persons)
  persons <- NULL
  v <- pack_params(em$params, model)
  moved <- all(is.finite(v)) && !reference_holds(v, model)
  if (moved) {
    position <- reference_position(em$params, model)
    model <- move_reference(model)
    warn_reference_moved(position, model)
  }
  off <- warn_divergence(em$params, model)
  user <- unscale_em(weighted_em_totals(em, model), vc, model)
  if (em$converged && !all(is.finite(pack_params(user$em$params, user$model)))) {
    user$em$converged <- FALSE
    warning("the estimates are not all finite numbers: the fit is not converged", call. = FALSE)
  }
  c(user, list(off = off))
}

# The parameters EM starts from (on the internal scale of `model`) for
# kelvo_fit(start = ): a named vector of coefficients in the user's units
# (names as coef()) or a fit, whose coefficients are taken; coefficients
# not named keep their default start values. NULL: the defaults.
start_values <- function(start, model) {
  if (is.null(start)) return(NULL)
  if (inherits(start, "kelvo_fit")) start <- stats::coef(start)
  if (!is.numeric(start) || !length(start) || is.null(names(start)) ||
      anyNA(names(start)) || any(names(start) == ""))
    stop("`start` must be a named numeric vector of coefficients (names as coef() gives them) or a kelvo fit",
         call. = FALSE)
  nm <- names(start)
  if (anyDuplicated(nm))
    stop(sprintf("`start`: coefficient '%s' is given twice", nm[anyDuplicated(nm)]), call. = FALSE)
  unknown <- setdiff(nm, coef_names(model))
  if (length(unknown))
    stop(sprintf("`start`: unknown coefficient(s) %s; the model's are named as coef() names them (e.g. '%s')",
                 paste0("'", unknown, "'", collapse = ", "), coef_names(model)[1]), call. = FALSE)
  bad <- !is.finite(start)
  if (any(bad))
    stop(sprintf("`start`: the value of %s is not a finite number",
                 paste0("'", nm[bad], "'", collapse = ", ")), call. = FALSE)
  u <- user_coef(pack_params(start_params(model), model), model)
  u[nm] <- start
  p <- unpack_params(pack_params(centre_params(unpack_params(u, model), model), model) *
                       coef_scales(model), model)
  if (!feasible_params(p)) {
    lay <- param_layout(model)
    off <- which(vapply(lay$tau_at, function(i) is.unsorted(-u[i], strictly = TRUE), logical(1)))
    stop(sprintf("`start`: %s", if (length(off))
      sprintf("the thresholds of item(s) %s must decrease", paste0("'", model$items[off], "'", collapse = ", "))
      else "the start values give no finite model"), call. = FALSE)
  }
  p
}

# The value of expr, its warnings muffled when `on`.
muffle_warnings_if <- function(on, expr) {
  if (!on) return(expr)
  withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
}

# Check the inputs and build everything the EM needs on the data side.
# With `weights` (as given to kelvo_fit()) or `design` (from
# survey_design()), the model carries the persons' weights (see
# person_weights()), and model$inputs the weights and the design of the
# persons kept, for the fit object.
build_model <- function(responses, data, mean, variance, dif, dif_items, dif_slope, control,
                        na.action = stats::na.fail, weights = NULL, design = NULL, fixed = NULL) {
  if (is.null(responses) || !(is.matrix(responses) || is.data.frame(responses)))
    stop("`responses` must be a matrix or a data frame with one column per item", call. = FALSE)
  data <- prepare_data(data, nrow(responses))
  omitted <- person_na_action(list(mean = mean, variance = variance,
                                   dif = dif_vars_formula(dif, dif_slope)), data,
                              nrow(responses), na.action)
  w <- survey_weights(weights, data, nrow(responses), omitted)
  design <- survey_keep(design, omitted)
  if (!is.null(omitted)) {
    responses <- responses[-omitted, , drop = FALSE]
    data <- data[-omitted, , drop = FALSE]
  }
  max_cat <- if (is.null(control$max_categories)) Inf else control$max_categories
  resp <- prepare_responses(responses, max_cat,
                            quiet = if (!is.null(fixed)) check_fixed_table(fixed)$item)
  N <- nrow(resp$y)
  byitem <- dif_by_item(dif, dif_items, dif_slope, resp$items)
  X <- build_design(mean, data, N, "mean")
  Z <- build_design(variance, data, N, "variance")
  shifts <- dif_terms(byitem, data, N, resp$items)
  fx <- check_fixed_items(fixed, responses, resp, shifts$dif)
  # fixed items set theta's origin and scale: the latent regression's
  # intercepts are free
  if (!is.null(fx)) {
    X <- with_intercept(X, N)
    Z <- with_intercept(Z, N)
  }
  model <- c(list(y = resp$y, n_cat = resp$n_cat, labels = resp$labels, items = resp$items,
                  X = X, Z = Z),
             shifts[c("W", "dif", "dif_slope", "dif_mask", "dif_formulas")],
             list(fixed = fx, nodes = control$nodes, node_weights = control$node_weights,
                  na.action = omitted))
  model <- person_weights(model, w)
  model <- check_model(model, centre_latent = isTRUE(control$auto_grid), control$threads)
  if (!is.null(w)) model$inputs <- list(weights = w, survey = design)
  model
}

# One warning per cause of a model the data cannot identify (`causes`,
# from identification_causes()), the last with what followed from it in
# the fit `est` (as estimate() returns it).
warn_identification <- function(causes, est, control) {
  em <- est$em
  se <- diag(est$vcov)
  # (the error is on the weights as given, the tolerance on weights of
  # mean 1)
  followed <- c(
    if (!em$converged) "the fit did not converge",
    if (length(est$off)) sprintf("%s ran off", paste0("'", est$off, "'", collapse = ", ")),
    if (!is.null(em$quad_error) &&
        isTRUE(em$quad_error > quad_tol_of(control) * weight_scale(est$model)))
      sprintf("the quadrature error of the log-likelihood is %.2g (quad_tol %g)", em$quad_error,
              quad_tol_of(control)),
    if (control$se != "none" && length(se) && !any(is.finite(se) & se >= 0))
      "the standard errors are NA (the information is singular)")
  n <- length(causes)
  if (length(followed))
    causes[n] <- sprintf("%s (in this fit: %s)", causes[n], paste(followed, collapse = "; "))
  for (msg in causes) warning(msg, call. = FALSE)
  invisible(NULL)
}

new_kelvo_fit <- function(em, vcov, model, control, call, time) {
  theta <- theta_frame(em$estep)
  structure(list(
    coefficients = pack_params(em$params, model),
    loglik = em$loglik, trace = em$trace, trace_newton = em$trace_newton,
    trace_grid = em$trace_grid, trace_phase = em$trace_phase,
    iterations = em$iterations,
    newton = em$newton, converged = em$converged, quad_error = em$quad_error, theta = theta, vcov = vcov, call = call, time = time,
    params = em$params, model = model, control = control,
    scale = if (any(unlist(reference_values(model)) != 0)) "sample" else "reference",
    fixed = model$fixed$table, nobs = nrow(model$y), na.action = model$na.action,
    n_no_response = sum(!has_response(model$y))
  ), class = "kelvo_fit")
}
