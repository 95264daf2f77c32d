# Plausible values: draws of each person's latent trait from their
# posterior under the fitted model, on the continuous scale.
#
# The posterior of a person is log-concave in theta (a normal prior times
# graded-model item probabilities, each log-concave in theta), so rejection
# sampling from a piecewise exponential envelope built from a few
# evaluations of its log density draws from it exactly (pv_draws_cpp(),
# src/plausible.cpp): about one pass over the persons, with no grid finer
# than the fit's.

#' Plausible values of the latent trait
#'
#' Random draws of every person's latent trait from their posterior under
#' the fitted model: conditional on the person's responses and on their
#' covariates through the latent regression (and the DIF items). Regressing
#' plausible values on the covariates reproduces the latent regression where
#' the posterior means (\code{\link[=predict.kelvo_fit]{predict}}) shrink
#' towards it and understate the residual variance; group means, variances,
#' percentiles and regressions are computed on each set of values and
#' combined over the sets (e.g. by Rubin's rules).
#'
#' The analysis must be the fit's model. Without a variance regression the
#' residual variance is the same for every person, and ordinary least
#' squares of the values on the mean's covariates reproduces the fit's mean
#' coefficients and residual variance. With a variance regression
#' (\code{variance = ~ z}) person i's residual variance is
#' \eqn{\sigma_i^2 = \exp(Z_i\lambda)}{sigma_i^2 = exp(Z[i, ] lambda)}:
#' ordinary least squares then weighs the persons of large and small
#' variance alike, so its coefficients differ from the fit's, and its one
#' residual variance is an average over persons that is nobody's. Weighted
#' least squares with weights \eqn{1 / \sigma_i^2}{1 / sigma_i^2} reproduces
#' the fit's mean coefficients (at the estimates they solve the weighted
#' normal equations of the posterior means) with a residual variance of
#' about 1; the log-variance coefficients come back from a gamma
#' regression with log link, without intercept, of the squared residuals on
#' the variance's covariates. See the second example.
#'
#' The draws are exact draws from each person's continuous posterior, not
#' from its approximation on the quadrature nodes. The posterior is
#' log-concave (a normal prior times item probabilities that are each
#' log-concave in the trait), so its log density, evaluated at the fit's
#' nodes around the person's posterior mode and a few more points, bounds
#' it from above by a piecewise linear envelope; a draw from the envelope
#' is accepted with the ratio of the density to the envelope (rejection
#' sampling), which rarely needs more than one proposal. The draws' mean
#' and SD per person agree with the posterior mean and SD of
#' \code{\link[=predict.kelvo_fit]{predict}} up to the quadrature's error.
#'
#' With \code{parameter_draws = TRUE}, each set of values first draws all
#' parameters (item, DIF and latent-regression coefficients) from the normal
#' approximation to their sampling distribution, with mean \code{coef(fit)}
#' and covariance \code{vcov(fit)}, and then draws the traits from the
#' posterior under those parameters, so that the values carry the
#' uncertainty of the estimates too. A drawn parameter vector whose
#' thresholds are not decreasing is drawn again. This needs the covariance
#' matrix: a fit with \code{kelvo_control(se = "none")} or a singular
#' information is refused.
#'
#' Draws use R's random number generator: \code{set.seed()} makes them
#' reproducible.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param n Number of plausible values per person. A number whose values
#'   (with the posterior weights they are drawn from) would take more than
#'   2 GB is refused: draw them in several calls.
#' @param newresponses,newdata Responses and covariates of new persons, as
#'   for \code{\link[=predict.kelvo_fit]{predict}}; by default the fitted
#'   persons.
#' @param parameter_draws Draw the parameters from their estimated sampling
#'   distribution for each set of values.
#' @return A numeric matrix, one row per person and one column per set of
#'   values, named \code{pv1}, \code{pv2}, ... For the fitted persons of a
#'   fit with \code{na.action = na.exclude}, one row per row of the data,
#'   \code{NA} for the persons left out (so that \code{lm(pv[, 1] ~ x, data)}
#'   lines up with the data).
#' @seealso \code{\link[=predict.kelvo_fit]{predict}} for the posterior
#'   means and SDs.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 6, n_cat = 3,
#'                       mean = ~ x1 + x2, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2)
#' set.seed(2)
#' pv <- plausible_values(fit, n = 5)
#' head(pv)
#' # the latent regression from each set of values, then averaged
#' est <- apply(pv, 2, function(v) coef(lm(v ~ x1 + x2, data = sim$data)))
#' rowMeans(est)
#' coef(fit)[c("mean:x1", "mean:x2")]
#' # residual variance: about 1 (the model's) for plausible values, less for EAPs
#' mean(apply(pv, 2, function(v) summary(lm(v ~ x1 + x2, data = sim$data))$sigma^2))
#' summary(lm(predict(fit)$mean ~ x1 + x2, data = sim$data))$sigma^2
#'
#' # with a variance regression: weights 1 / sigma_i^2, and a model of the
#' # variance for the log-variance coefficients
#' sim <- kelvo_simulate(n_persons = 800, n_items = 8, n_cat = 3,
#'                       mean = ~ x1 + x2, variance = ~ x2, seed = 4)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x2)
#' s2 <- exp(coef(fit)[["logvar:x2"]] * sim$data$x2)   # exp(Z lambda)
#' set.seed(5)
#' pv <- plausible_values(fit, n = 5)
#' est <- apply(pv, 2, function(v) {
#'   wls <- lm(v ~ x1 + x2, data = sim$data, weights = 1 / s2)
#'   r2 <- residuals(wls)^2
#'   var_model <- glm(r2 ~ 0 + x2, family = Gamma(link = "log"), data = sim$data)
#'   c(coef(wls)[c("x1", "x2")], logvar = coef(var_model)[["x2"]],
#'     sigma2 = summary(wls)$sigma^2)
#' })
#' rowMeans(est)      # sigma2: about 1, the residual variance relative to s2
#' coef(fit)[c("mean:x1", "mean:x2", "logvar:x2")]
#' @export
plausible_values <- function(fit, n = 5, newresponses = NULL, newdata = NULL,
                             parameter_draws = FALSE) {
  if (!inherits(fit, "kelvo_fit"))
    stop("`fit` must be a fit from kelvo_fit()", call. = FALSE)
  if (!is.numeric(n) || length(n) != 1 || !is.finite(n) || n < 1 || n != round(n))
    stop("`n` must be a positive whole number", call. = FALSE)
  if (!is.logical(parameter_draws) || length(parameter_draws) != 1 || is.na(parameter_draws))
    stop("`parameter_draws` must be TRUE or FALSE", call. = FALSE)
  model <- if (is.null(newresponses) && is.null(newdata)) fit$model
           else new_persons_model(fit$model, newresponses, newdata)
  check_pv_size(n, nrow(model$y), length(model$nodes))
  n <- as.integer(n)
  progress <- progress_new("plausible values", total = if (parameter_draws) n else NA)
  on.exit(progress$done())
  if (!parameter_draws) {
    progress$note("posterior")
    out <- draw_persons(fit$params, model, n)
  } else {
    draw <- parameter_sampler(fit)
    out <- matrix(NA_real_, nrow(model$y), n)
    for (m in seq_len(n)) {
      progress$note("set %d: posterior under drawn parameters", m)
      out[, m] <- draw_persons(draw(), model, 1L)
      progress$tick("set %d drawn", m)
    }
  }
  colnames(out) <- paste0("pv", seq_len(n))
  # the fitted persons: rows of NA for those na.exclude left out
  if (is.null(newresponses) && is.null(newdata)) out <- pad_excluded(out, fit$na.action)
  out
}

# Most memory the values and the posterior weights they are drawn from may
# take: beyond it a call would exhaust the memory of most machines (and run
# for hours) before returning anything.
pv_max_bytes <- 2^31

# Refuse, before anything is allocated, a number of values whose result
# (N x n) and posterior weights (K x N) would not fit in pv_max_bytes.
check_pv_size <- function(n, N, K) {
  bytes <- 8 * N * (as.numeric(n) + K)
  if (bytes > pv_max_bytes)
    stop(sprintf(paste0("`n = %.0f` plausible values for %d persons would take %s of memory (%.3g values), ",
                        "more than the %s allowed; draw at most %.0f values per call and combine the calls"),
                 n, N, format_bytes(bytes), as.numeric(n) * N, format_bytes(pv_max_bytes),
                 max(floor(pv_max_bytes / (8 * N)) - K, 0)), call. = FALSE)
  invisible(bytes)
}

format_bytes <- function(b) {
  u <- c("bytes", "KB", "MB", "GB", "TB")
  k <- min(max(floor(log(b, 1024)), 0), length(u) - 1)
  sprintf("%.3g %s", b / 1024^k, u[k + 1])
}

# n draws from the posterior at `params` of every person of `model`: an
# N x n matrix. Chunk by chunk (the DIF items' person x item shifts exist
# for one chunk at a time); the generator's uniforms are taken person after
# person, so the draws are those of one pass over all persons.
draw_persons <- function(params, model, n) {
  N <- nrow(model$y)
  out <- matrix(NA_real_, N, n)
  if (!N) return(out)
  nodes <- sort(as.numeric(model$nodes))
  if (length(nodes) < 2 || any(diff(nodes) <= 0) || !all(is.finite(nodes)))
    stop("the fit's quadrature nodes must be at least two distinct finite numbers", call. = FALSE)
  alpha <- build_alpha(params$tau, model$n_cat)
  beta <- as.numeric(params$beta)
  fixed <- pv_fixed_items(model$fixed)
  for (idx in chunk_ranges(N, persons_settings(model)$size)) {
    m <- chunk_model(model, idx)
    sh <- build_shifts(params, m)
    lm <- latent_moments(params, m)
    r <- pv_draws_cpp(m$y, alpha, beta, nodes, as.numeric(lm$mu), as.numeric(lm$sigma2),
                      sh$intercept, sh$slope, sh$flags, as.integer(m$n_cat), n, TRUE, fixed)
    if (r$bad > 0)
      stop(sprintf("the posterior of person %d is not finite under the parameters; no values can be drawn",
                   idx[1] + r$bad - 1L), call. = FALSE)
    out[idx, ] <- r$values
  }
  out
}

# The fixed items (check_fixed_items()) as the draws read them (see
# pv_draws_cpp()): graded and two-parameter items by their bounds, the
# generalized partial credit items by their cumulated terms, the
# three-parameter items by D d_1 and g.
pv_fixed_items <- function(fx) {
  if (is.null(fx)) return(list())
  lapply(seq_along(fx$item), function(i) {
    D <- fx$D[i]
    d <- fx$d[[i]]
    m <- fx$model[i]
    kind <- match(m, c("graded", "gpcm", "3pl"), nomatch = 1L) - 1L
    values <- switch(m, gpcm = D * c(0, cumsum(d)), `3pl` = c(D * d[1], fx$g[i]),
                     c(Inf, D * d, -Inf))
    list(item = as.integer(fx$index[i]), kind = kind, slope = D * fx$a[i], values = values,
         columns = as.integer(fx$columns[[i]]))
  })
}

# A function that draws a parameter list from N(coef, vcov), redrawing
# vectors whose thresholds are not decreasing.
parameter_sampler <- function(fit, attempts = 100L) {
  V <- stats::vcov(fit)
  est <- coef(fit)
  if (is.null(V) || !all(is.finite(V)))
    stop(paste("`parameter_draws = TRUE` needs the covariance matrix of the estimates, which this",
               "fit lacks (computed with se = \"none\", or the information was singular);",
               "refit with kelvo_control(se = \"hessian\") or use parameter_draws = FALSE"),
         call. = FALSE)
  eig <- eigen(V, symmetric = TRUE)
  if (min(eig$values) < -1e-8 * max(abs(eig$values), 1e-300))
    stop("`parameter_draws = TRUE`: the fit's covariance matrix is not positive semi-definite",
         call. = FALSE)
  root <- eig$vectors %*% diag(sqrt(pmax(eig$values, 0)), length(est))
  model <- fit$model
  function() {
    for (a in seq_len(attempts)) {
      p <- unpack_params(est + drop(root %*% stats::rnorm(length(est))), model)
      if (all(vapply(p$tau, function(t) all(diff(t) < 0), logical(1)))) return(p)
    }
    stop(sprintf(paste("`parameter_draws = TRUE`: %d draws of the parameters in a row had thresholds",
                       "out of order; their standard errors are too large for drawing"), attempts),
         call. = FALSE)
  }
}
