# Analyses of plausible values: an analysis repeated on each set of values
# and its results pooled by Rubin's rules.
#
# For m results with estimates Q_k and covariances U_k: the pooled
# estimate is the mean of the Q_k, the within-variance W the mean of the
# U_k, the between-variance B the covariance of the Q_k across the sets,
# and the total T = W + (1 + 1/m) B. Per coefficient, with lambda = (1 +
# 1/m) B / T the share of the variance due to the values' differences,
# Rubin's degrees of freedom are (m - 1) / lambda^2; with a complete-data
# df nu_com (the df of the analysis had the trait been observed) they are
# combined, as Barnard and Rubin (1999) propose for small samples, with
# nu_obs = (nu_com + 1) / (nu_com + 3) nu_com (1 - lambda) into
# 1 / (1 / nu_old + 1 / nu_obs). The fraction of missing information is
# (r + 2 / (nu + 3)) / (r + 1), r = lambda / (1 - lambda) the relative
# increase in variance.

#' Analyses of plausible values, pooled by Rubin's rules
#'
#' Draws \code{n} sets of plausible values of the fitted persons' latent
#' trait (with \code{\link{plausible_values}(fit, n, parameter_draws =
#' TRUE)}, so that the values carry the uncertainty of the fit's
#' estimates), runs the analysis \code{fun} on each set, and pools the
#' coefficients and covariance matrices of the \code{n} results by Rubin's
#' rules.
#'
#' \code{fun(d)} receives the covariates of the fitted persons (the fit's
#' \code{data} without the rows that \code{na.action} left out) with a
#' column \code{pv}, the set of values, and, for a weighted fit, a column
#' \code{.weight} holding the persons' weights: an analysis of a weighted
#' fit's values should use them (\code{lm(pv ~ x, data = d, weights =
#' .weight)}). The result must have \code{coef()} and \code{vcov()}
#' methods (\code{lm}, \code{glm}, \code{survey::svyglm} and most models
#' do). On a fit of a \code{svydesign()}, a design-based analysis gives
#' the within-variance the design calls for, such as \code{function(d)
#' survey::svyglm(pv ~ x, design = update(des, pv = d$pv))} (with \code{des}
#' the fit's design, when no person was left out for missing covariates).
#'
#' For a fit on a replicate design (\code{survey::svrepdesign()}), each
#' result's within-variance is its replicate variance, as large-scale
#' assessments compute it: \code{fun} is run again for every replicate,
#' with \code{.weight} holding that replicate's weights, and the variance of
#' those estimates about the full-sample one is taken with the design's
#' scale factors (\code{survey::svrVar()}). There \code{fun} may return a
#' plain numeric vector of estimates (a weighted mean, percentiles), since
#' no \code{vcov()} is needed.
#'
#' The pooled estimate is the mean of the \code{n} estimates; its covariance
#' is the mean within-variance plus \eqn{1 + 1/n} times the between-variance
#' (the covariance of the estimates across the sets). The degrees of
#' freedom of each coefficient are Rubin's, \eqn{(n - 1) / \lambda^2} with
#' \eqn{\lambda} the share of its variance due to the differences between
#' the sets, combined with the complete-data degrees of freedom as Barnard
#' and Rubin (1999) propose when those are known; \code{fmi} is the
#' fraction of missing information. Intervals and p values use the t
#' distribution with those degrees of freedom.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param fun The analysis: a function of a data frame \code{d} (see
#'   Details), called as \code{fun(d, ...)}.
#' @param n Number of sets of plausible values (at least 2).
#' @param df_complete Degrees of freedom of the analysis with the trait
#'   observed: \code{NULL} takes, for a fit on a design of the survey
#'   package, the design's degrees of freedom (PSUs less strata, or the
#'   rank of the replicate weights less one, \code{survey::degf()}), and
#'   otherwise \code{df.residual()} of the results where it is a finite
#'   number (as for \code{lm}), else none (\code{Inf}, Rubin's degrees of
#'   freedom alone).
#' @param ... Further arguments to \code{fun}.
#' @return An object of class "kelvo_pool": \code{coefficients} (the pooled
#'   estimates), \code{vcov} (the total covariance), \code{within},
#'   \code{between}, per coefficient \code{df}, \code{riv} (the relative
#'   increase in variance), \code{lambda} and \code{fmi}; \code{m} (the
#'   number of sets), \code{df_complete}, and \code{results}, the \code{n}
#'   results of \code{fun}. \code{print()}, \code{coef()}, \code{vcov()},
#'   \code{confint()} and \code{tidy()} (columns \code{term},
#'   \code{estimate}, \code{std.error}, \code{statistic}, \code{df},
#'   \code{p.value}, \code{conf.low}, \code{conf.high}, \code{fmi}) work on
#'   it.
#' @references Rubin, D. B. (1987). \emph{Multiple Imputation for
#'   Nonresponse in Surveys}. Wiley.
#'
#'   Barnard, J. and Rubin, D. B. (1999). Small-sample degrees of freedom
#'   with multiple imputation. \emph{Biometrika}, 86, 948--955.
#' @seealso \code{\link{plausible_values}}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 6, n_cat = 3,
#'                       mean = ~ x1 + x2, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2)
#' set.seed(2)
#' pooled <- with_plausible(fit, function(d) lm(pv ~ x1 + x2, data = d), n = 5)
#' pooled
#' tidy(pooled)
#' coef(fit)[c("mean:x1", "mean:x2")]
#' @export
with_plausible <- function(fit, fun, n = 10, df_complete = NULL, ...) {
  if (!inherits(fit, "kelvo_fit"))
    stop("`fit` must be a fit from kelvo_fit()", call. = FALSE)
  if (!is.function(fun)) stop("`fun` must be a function of a data frame", call. = FALSE)
  if (!is.numeric(n) || length(n) != 1 || !is.finite(n) || n < 2 || n != round(n))
    stop("`n` must be a whole number of at least 2: pooling needs two sets of values or more",
         call. = FALSE)
  check_df_complete(df_complete)
  d <- fit_covariates(fit)
  taken <- intersect(c("pv", ".weight"), names(d))
  if (length(taken))
    stop(sprintf("the fit's data have a column named %s, which with_plausible() adds; rename it",
                 paste0("'", taken, "'", collapse = " and ")), call. = FALSE)
  w <- fit_weights(fit)
  if (!is.null(w)) d$.weight <- w
  svy <- fit_survey(fit)
  replicate <- !is.null(svy) && identical(svy$type, "replicate")
  N <- nrow(d)
  pv <- plausible_values(fit, n, parameter_draws = TRUE)
  if (nrow(pv) != N) pv <- pv[-as.integer(fit$na.action), , drop = FALSE]
  results <- vector("list", n)
  estimates <- variances <- vector("list", n)
  for (k in seq_len(n)) {
    d$pv <- unname(pv[, k])
    res <- fun(d, ...)
    results[k] <- list(res)
    estimates[[k]] <- result_coef(res, k, need_vcov = !replicate)
    variances[[k]] <- if (replicate) {
      refit <- function(weights, start) {
        d$.weight <- weights
        result_coef(fun(d, ...), k, need_vcov = FALSE)
      }
      thetas <- replicate_estimates(refit, estimates[[k]], svy$repweights)
      survey_vcov_replicate(thetas, estimates[[k]], svy)
    } else {
      result_vcov(res, k, estimates[[k]])
    }
  }
  if (is.null(df_complete))
    df_complete <- if (!is.null(svy)) design_df(svy) else results_df(results)
  pooled <- rubin_pool(estimates, variances, df_complete)
  bad <- !is.finite(pooled$estimates)  # results x coefficients
  if (any(bad)) {
    # (an aliased coefficient is NA in every result, as lm() reports it)
    out <- colSums(bad) > 0
    warning(sprintf("the estimate of %s is not a finite number in %d of the %d results (as an aliased coefficient is NA); pooled as NA",
                    paste0("'", utils::head(colnames(bad)[out], 3), "'", collapse = ", "),
                    sum(rowSums(bad) > 0), n), call. = FALSE)
    for (el in c("coefficients", "df", "riv", "lambda", "fmi")) pooled[[el]][out] <- NA_real_
    for (el in c("vcov", "within", "between")) {
      pooled[[el]][out, ] <- NA_real_
      pooled[[el]][, out] <- NA_real_
    }
  }
  pooled$results <- results
  pooled$call <- match.call()
  pooled
}

check_df_complete <- function(df_complete) {
  if (!is.null(df_complete) &&
      (!is.numeric(df_complete) || length(df_complete) != 1 || is.na(df_complete) || df_complete <= 0))
    stop("`df_complete` must be NULL, a positive number or Inf", call. = FALSE)
  invisible(df_complete)
}

# The estimates of result k of the analysis, named; a plain numeric vector
# is its own estimate where no covariance is needed.
result_coef <- function(res, k, need_vcov = TRUE) {
  est <- if (is.numeric(res) && is.null(dim(res)) && !need_vcov) res
         else tryCatch(stats::coef(res), error = function(e) NULL)
  if (!is.numeric(est) || !length(est))
    stop(sprintf("`fun` must return a fitted model with coef() and vcov() methods%s; result %d has no coefficients (class '%s')",
                 if (need_vcov) "" else " or a numeric vector", k, class(res)[1]), call. = FALSE)
  if (is.null(names(est))) names(est) <- paste0("estimate", seq_along(est))
  est
}

result_vcov <- function(res, k, est) {
  V <- tryCatch(stats::vcov(res), error = function(e) NULL)
  if (is.null(V) || !is.numeric(V) || !identical(dim(V), rep(length(est), 2L)))
    stop(sprintf("`fun` must return a fitted model with a vcov() method: result %d gives no %d x %d covariance matrix",
                 k, length(est), length(est)), call. = FALSE)
  V <- as.matrix(V)
  dimnames(V) <- list(names(est), names(est))
  V
}

# The complete-data degrees of freedom of the results, where every one has
# the same finite df.residual(); otherwise none (Inf).
results_df <- function(results) {
  df <- vapply(results, function(r) {
    v <- tryCatch(stats::df.residual(r), error = function(e) NULL)
    if (is.numeric(v) && length(v) == 1 && is.finite(v) && v > 0) v else NA_real_
  }, numeric(1))
  if (anyNA(df) || length(unique(df)) != 1) Inf else df[1]
}

# Rubin's rules over m estimates (a list of named vectors) and their
# covariance matrices (a list of matrices); see the top of this file.
rubin_pool <- function(estimates, variances, df_complete = Inf) {
  m <- length(estimates)
  if (m < 2) stop("pooling needs at least two results", call. = FALSE)
  if (length(variances) != m) stop("one covariance matrix per estimate is needed", call. = FALSE)
  nm <- names(estimates[[1]])
  for (k in seq_len(m)[-1]) {
    if (!identical(names(estimates[[k]]), nm))
      stop(sprintf("result %d has the coefficients %s where the first has %s", k,
                   paste(utils::head(names(estimates[[k]]), 4), collapse = ", "),
                   paste(utils::head(nm, 4), collapse = ", ")), call. = FALSE)
  }
  Q <- do.call(rbind, lapply(estimates, as.numeric))
  colnames(Q) <- nm
  qbar <- colMeans(Q)
  W <- Reduce(`+`, lapply(variances, function(v) matrix(as.numeric(v), length(nm)))) / m
  B <- stats::cov(Q)
  Tot <- W + (1 + 1 / m) * B
  dimnames(W) <- dimnames(B) <- dimnames(Tot) <- list(nm, nm)
  b <- diag(B)
  t_var <- diag(Tot)
  lambda <- ifelse(t_var > 0, (1 + 1 / m) * b / t_var, 0)
  riv <- lambda / (1 - lambda)
  df <- (m - 1) / lambda^2
  if (is.finite(df_complete)) {
    df_obs <- (df_complete + 1) / (df_complete + 3) * df_complete * (1 - lambda)
    df <- 1 / (1 / df + 1 / df_obs)
  }
  fmi <- (riv + 2 / (df + 3)) / (riv + 1)
  fmi[lambda == 1] <- 1
  names(lambda) <- names(riv) <- names(df) <- names(fmi) <- nm
  structure(list(coefficients = qbar, vcov = Tot, within = W, between = B, df = df, riv = riv,
                 lambda = lambda, fmi = fmi, m = m, df_complete = df_complete,
                 estimates = Q),
            class = "kelvo_pool")
}

#' @rdname with_plausible
#' @param object,x A result of \code{with_plausible()}.
#' @export
coef.kelvo_pool <- function(object, ...) object$coefficients

#' @rdname with_plausible
#' @export
vcov.kelvo_pool <- function(object, ...) object$vcov

#' @rdname with_plausible
#' @param parm Coefficients (names or indices); all by default.
#' @param level Confidence level.
#' @export
confint.kelvo_pool <- function(object, parm, level = 0.95, ...) {
  est <- object$coefficients
  if (missing(parm)) parm <- names(est)
  else if (is.numeric(parm)) parm <- names(est)[parm]
  se <- sqrt(diag(object$vcov))[parm]
  q <- stats::qt(1 - (1 - level) / 2, object$df[parm])
  out <- cbind(est[parm] - q * se, est[parm] + q * se)
  a <- (1 - level) / 2
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                      scientific = FALSE, digits = 3)))
  out
}

#' @rdname with_plausible
#' @param conf.level Confidence level of \code{conf.low}, \code{conf.high}.
#' @export
tidy.kelvo_pool <- function(x, conf.level = 0.95, ...) {
  est <- x$coefficients
  se <- sqrt(diag(x$vcov))
  stat <- est / se
  ci <- confint.kelvo_pool(x, level = conf.level)
  as_tidy_frame(data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
                           statistic = unname(stat), df = unname(x$df),
                           p.value = unname(2 * stats::pt(-abs(stat), x$df)),
                           conf.low = unname(ci[, 1]), conf.high = unname(ci[, 2]),
                           fmi = unname(x$fmi), stringsAsFactors = FALSE))
}

#' @rdname with_plausible
#' @param digits Significant digits shown.
#' @export
print.kelvo_pool <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Pooled over %d sets of plausible values (Rubin's rules%s)\n\n", x$m,
              if (is.finite(x$df_complete))
                sprintf("; complete-data df %s", format(x$df_complete, digits = digits))
              else ""))
  se <- sqrt(diag(x$vcov))
  stat <- x$coefficients / se
  tab <- cbind(Estimate = x$coefficients, `Std. Error` = se, `t value` = stat, df = x$df,
               `Pr(>|t|)` = 2 * stats::pt(-abs(stat), x$df), fmi = x$fmi)
  print(signif(tab, digits), ...)
  invisible(x)
}
