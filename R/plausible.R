# Plausible values: draws of each person's latent trait from their
# posterior under the fitted model, on the continuous scale.
#
# The posterior over the quadrature nodes (e_step()) gives the log density
# of each person's posterior at the nodes, up to a constant. Between the
# nodes the log density is smooth (a sum of log category probabilities and a
# normal log density), so it is interpolated by local cubics through four
# neighbouring nodes, evaluated on a finer grid, and taken as linear between
# the fine points: the density is then exponential within each fine
# interval, and a draw is an interval (by its exact mass) followed by the
# inverse of that interval's distribution function.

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
#' The draws are on the continuous scale, not on the quadrature nodes. The
#' posterior's log density is known at the nodes; it is interpolated between
#' them by local cubics through four neighbouring nodes, evaluated on a grid
#' eight times finer and taken as linear between the fine points (so the
#' density is exponential there), and a draw picks a fine interval by its
#' exact mass and a point within it by the inverse distribution function.
#' Beyond the outer nodes the draws reach half a node spacing (the cells of
#' the quadrature), with the log density extended linearly. The draws' mean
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
  if (!is.numeric(n) || length(n) != 1 || is.na(n) || n < 1 || n != round(n))
    stop("`n` must be a positive whole number", call. = FALSE)
  if (!is.logical(parameter_draws) || length(parameter_draws) != 1 || is.na(parameter_draws))
    stop("`parameter_draws` must be TRUE or FALSE", call. = FALSE)
  model <- if (is.null(newresponses) && is.null(newdata)) fit$model
           else new_persons_model(fit$model, newresponses, newdata)
  check_pv_size(n, nrow(model$y), length(model$nodes))
  grid <- fine_grid(model$nodes)
  n <- as.integer(n)
  progress <- progress_new("plausible values", total = if (parameter_draws) n else NA)
  on.exit(progress$done())
  if (!parameter_draws) {
    progress$note("posterior")
    out <- draw_persons(fit$params, model, grid, n)
  } else {
    draw <- parameter_sampler(fit)
    out <- matrix(NA_real_, nrow(model$y), n)
    for (m in seq_len(n)) {
      progress$note(sprintf("set %d: posterior under drawn parameters", m))
      out[, m] <- draw_persons(draw(), model, grid, 1L)
      progress$tick(sprintf("set %d drawn", m))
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

# Fine points per interval between neighbouring nodes (half as many in the
# half cells outside the outer nodes).
fine_subdivisions <- 8L

# Fine points between the nodes, each a linear combination of the log
# density at the nodes: `x` the M points in increasing order, `coef` and
# `index` M x 4 matrices of the interpolation weights and of the nodes they
# apply to (local cubic Lagrange through four neighbouring nodes, fewer on
# a grid of fewer nodes; linear outside the outer nodes), `lin_coef` and
# `lin_index` the same for the straight line between the two neighbouring
# nodes, `order` the order of the nodes.
fine_grid <- function(nodes) {
  ord <- order(nodes)
  t <- nodes[ord]
  K <- length(t)
  if (K < 2 || any(diff(t) <= 0) || !all(is.finite(t)))
    stop("the fit's quadrature nodes must be at least two distinct finite numbers", call. = FALSE)
  R <- fine_subdivisions
  half <- R %/% 2
  lo <- t[1] - (t[2] - t[1]) / 2
  hi <- t[K] + (t[K] - t[K - 1]) / 2
  # points and the node interval they lie in (0: below the first node, K: above the last)
  x <- c(lo + (t[1] - lo) * (seq_len(half) - 1) / half,
         unlist(lapply(seq_len(K - 1), function(k)
           t[k] + (t[k + 1] - t[k]) * (seq_len(R) - 1) / R)),
         t[K] + (hi - t[K]) * (0:half) / half)
  cell <- c(rep(0L, half), rep(seq_len(K - 1), each = R), rep(K, half + 1))
  cell[length(cell) - half] <- K - 1L                    # the last node itself
  M <- length(x)
  width <- min(4L, K)
  index <- matrix(1L, M, width)
  coef <- matrix(0, M, width)
  lin_index <- matrix(1L, M, 2)
  lin_coef <- matrix(0, M, 2)
  for (i in seq_len(M)) {
    k <- cell[i]
    # the two neighbouring nodes (the two outer ones outside the grid)
    nb <- c(min(max(k, 1L), K - 1L), min(max(k, 1L), K - 1L) + 1L)
    lin_index[i, ] <- nb
    lin_coef[i, ] <- lagrange_weights(t[nb], x[i])
    if (k == 0L || k == K) {
      st <- c(nb, rep(nb[2], width - 2L))
      cf <- c(lin_coef[i, ], rep(0, width - 2L))
    } else {
      first <- min(max(k - 1L, 1L), K - width + 1L)
      st <- first + seq_len(width) - 1L
      cf <- lagrange_weights(t[st], x[i])
    }
    index[i, ] <- st
    coef[i, ] <- cf
  }
  list(x = x, index = index, coef = coef, lin_index = lin_index, lin_coef = lin_coef,
       order = ord)
}

# Weights of the Lagrange polynomial through the points `at`, evaluated at x.
lagrange_weights <- function(at, x) {
  vapply(seq_along(at), function(a) prod((x - at[-a]) / (at[a] - at[-a])), numeric(1))
}

# Relative log density below which a node counts as outside the posterior:
# exp() of it is zero in double precision, and the cubic through such a node
# is replaced by the straight line between its neighbours.
log_density_floor <- -745

# Persons per block of the fine-grid computations (memory of a few M x block
# matrices).
draw_block <- 1000L

# n draws from the posterior at `params` of every person of `model`: an
# N x n matrix. The posterior weights are formed for a chunk of persons at
# a time, a whole number of draw blocks, so the draws are those of one pass
# over all persons.
draw_persons <- function(params, model, grid, n) {
  N <- nrow(model$y)
  size <- max(1L, persons_settings(model)$size %/% draw_block) * draw_block
  out <- matrix(NA_real_, N, n)
  for (idx in chunk_ranges(N, size)) {
    w <- e_step(params, chunk_model(model, idx), posterior = TRUE)$w
    out[idx, ] <- draw_posterior(w, model, grid, n, first = idx[1])
  }
  out
}

# n draws from each person's posterior, given their K x N weights over the
# nodes: an N x n matrix. `first`: the number of the first of these persons
# among all (for messages).
draw_posterior <- function(w, model, grid, n, first = 1L) {
  N <- ncol(w)
  out <- matrix(NA_real_, N, n)
  if (!N) return(out)
  if (!all(is.finite(w))) {
    bad <- which(colSums(!is.finite(w)) > 0)[1]
    stop(sprintf("the posterior of person %d is not finite under the parameters; no values can be drawn",
                 first + bad - 1L), call. = FALSE)
  }
  logw <- log(w[grid$order, , drop = FALSE]) - log(model$weights[grid$order])
  for (b0 in seq(1L, N, by = draw_block)) {
    cols <- b0:min(N, b0 + draw_block - 1L)
    out[cols, ] <- draw_block_posterior(logw[, cols, drop = FALSE], grid, n)
  }
  out
}

draw_block_posterior <- function(L, grid, n) {
  B <- ncol(L)
  mx <- apply(L, 2, max)
  L <- L - rep(mx, each = nrow(L))
  low <- !(L > log_density_floor)
  L[low] <- log_density_floor
  x <- grid$x
  M <- length(x)
  # cubic interpolation, or the straight line where the stencil touches a
  # node outside the posterior
  G <- 0
  for (s in seq_len(ncol(grid$index))) G <- G + grid$coef[, s] * L[grid$index[, s], , drop = FALSE]
  if (any(low)) {
    touched <- 0
    for (s in seq_len(ncol(grid$index))) touched <- touched + low[grid$index[, s], , drop = FALSE]
    lin <- grid$lin_coef[, 1] * L[grid$lin_index[, 1], , drop = FALSE] +
      grid$lin_coef[, 2] * L[grid$lin_index[, 2], , drop = FALSE]
    G[touched > 0] <- lin[touched > 0]
  }
  # mass of each fine interval under the log-linear density
  ga <- G[-M, , drop = FALSE]
  gb <- G[-1, , drop = FALSE]
  dx <- diff(x)
  z <- gb - ga
  mass <- dx * exp(pmax(ga, gb)) * exp_average(-abs(z))
  cum <- mass
  for (r in seq_len(M - 2L) + 1L) cum[r, ] <- cum[r - 1L, ] + cum[r, ]
  total <- cum[M - 1L, ]
  out <- matrix(NA_real_, B, n)
  for (m in seq_len(n)) {
    u <- stats::runif(B) * total
    v <- stats::runif(B)
    idx <- pmin(colSums(cum < rep(u, each = M - 1L)) + 1L, M - 1L)
    at <- cbind(idx, seq_len(B))
    out[, m] <- within_interval(x[idx], dx[idx], z[at], v)
  }
  out
}

# (1 - exp(d)) / -d for d <= 0: the mean of exp over [d, 0], 1 at d = 0.
exp_average <- function(d) {
  out <- -expm1(d) / -d
  out[d == 0] <- 1
  out
}

# Inverse distribution function within an interval of width dx starting at
# x0 whose log density rises by z across it, at the uniform v.
within_interval <- function(x0, dx, z, v) {
  out <- x0 + v * dx
  up <- z > 1e-10
  dn <- z < -1e-10
  out[dn] <- x0[dn] + dx[dn] * log1p(v[dn] * expm1(z[dn])) / z[dn]
  out[up] <- x0[up] + dx[up] + dx[up] * log1p((1 - v[up]) * expm1(-z[up])) / z[up]
  out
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
