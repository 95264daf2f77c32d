# Pieces shared by the statistics computed on a fit (scores, reliability,
# information, model, item and person fit, DIF effect sizes): the persons'
# priors on the quadrature grid, the items' category probabilities and
# their derivatives at any trait values, the persons' weights and the
# population distribution of the trait.
#
# Every sum over persons here is a sum of per-person terms, each formed
# from the person's own prior (mean and variance from the latent
# regression), the person's DIF shifts and the items' node tables, times a
# per-person weight (model$weights; NULL for all ones). The sums
# run chunk by chunk through persons_map().

# The per-person weights of a (chunk) model: NULL for all ones.
person_wt <- function(model) model$weights

# Weighted sum of a vector or of the rows of a matrix over persons.
wsum <- function(x, wt) {
  if (is.null(dim(x))) return(if (is.null(wt)) sum(x) else sum(wt * x))
  if (is.null(wt)) colSums(x) else drop(crossprod(wt, x))
}

# Category probabilities of a graded item with thresholds `tau` at the
# linear predictors `eta` (a vector): length(eta) x H. Each difference of
# two logistic values is taken on the side where both are small, so that
# the extreme categories keep their digits far out on the trait.
cat_probs <- function(tau, eta) {
  bounds <- c(Inf, tau, -Inf)
  H <- length(bounds) - 1L
  out <- matrix(0, length(eta), H)
  for (c in seq_len(H)) {
    a <- bounds[c] + eta
    b <- bounds[c + 1L] + eta
    low <- stats::plogis(a) - stats::plogis(b)
    high <- stats::plogis(b, lower.tail = FALSE) - stats::plogis(a, lower.tail = FALSE)
    out[, c] <- ifelse(a + b < 0, low, high)
  }
  out
}

# The same with the first and second derivatives in eta: list(p, d1, d2),
# each length(eta) x H. With L the logistic, dP_c/deta = L'(a_{c-1} + eta)
# - L'(a_c + eta) and L'' = L'(1 - 2L).
cat_probs_deriv <- function(tau, eta) {
  bounds <- c(Inf, tau, -Inf)
  H <- length(bounds) - 1L
  n <- length(eta)
  dens <- dens2 <- matrix(0, n, H + 1L)
  for (c in seq_len(H + 1L)) {
    if (!is.finite(bounds[c])) next
    t <- bounds[c] + eta
    L <- stats::plogis(t)
    dens[, c] <- L * stats::plogis(t, lower.tail = FALSE)
    dens2[, c] <- dens[, c] * (1 - 2 * L)
  }
  list(p = cat_probs(tau, eta), d1 = dens[, 1:H, drop = FALSE] - dens[, -1L, drop = FALSE],
       d2 = dens2[, 1:H, drop = FALSE] - dens2[, -1L, drop = FALSE])
}

# Each person's prior over the nodes (the normal of the latent regression
# discretised on the nodes times their weights, scaled to sum to 1):
# N x K.
prior_grid <- function(params, model) {
  lm <- latent_moments(params, model)
  K <- length(model$nodes)
  z <- (matrix(model$nodes, length(lm$mu), K, byrow = TRUE) - lm$mu) / sqrt(lm$sigma2)
  lw <- -0.5 * z^2 + rep(log(model$node_weights), each = length(lm$mu))
  w <- exp(lw - apply(lw, 1, max))
  w / rowSums(w)
}

# Posterior over the nodes of each person (N x K, rows summing to 1) for
# the node log-likelihood `ll` (N x K) and log prior weights `lprior`
# (N x K, or one vector of K for the same prior for everyone).
posterior_grid <- function(ll, lprior) {
  lj <- if (is.null(dim(lprior))) ll + rep(lprior, each = nrow(ll)) else ll + lprior
  w <- exp(lj - apply(lj, 1, max))
  w / rowSums(w)
}

# Node log-likelihood of the persons of a (chunk) model: N x K. The fixed
# items add their node tables' entries to that of the free items.
node_loglik <- function(params, model) {
  sh <- build_shifts(params, model)
  fx <- model$fixed
  y <- model$y
  if (!is.null(fx)) y[, fx$index] <- NA_integer_
  ll <- loglik_nk_cpp(y, build_alpha(params$tau, model$n_cat), as.numeric(params$beta),
                      as.numeric(model$nodes), sh$intercept, sh$slope, sh$flags)
  if (is.null(fx)) return(ll)
  tabs <- fixed_node_tables(fx, model$nodes)
  for (i in seq_along(tabs)) {
    yi <- model$y[, fx$index[i]]
    a <- which(!is.na(yi))
    ll[a, ] <- ll[a, ] + t(tabs[[i]])[yi[a], , drop = FALSE]
  }
  ll
}

# Position of item j among the model's fixed items; NA for an item with
# parameters of its own.
fixed_at <- function(model, j)
  if (is.null(model$fixed)) NA_integer_ else match(j, model$fixed$index)

# Category probabilities of item j without DIF at the trait values theta:
# length(theta) x H over kelvo's codes of the item. A free item's graded
# curves; a fixed item's own model, the columns of its observed categories
# (whose sum falls short of 1 where some category was never chosen).
item_probs <- function(j, params, model, theta = model$nodes) {
  i <- fixed_at(model, j)
  if (is.na(i)) return(cat_probs(params$tau[[j]], params$beta[j] * theta))
  fixed_item_curves(model$fixed, i, theta)$p[, model$fixed$columns[[i]], drop = FALSE]
}

# The intercept shift and slope of item j for each person of a (chunk)
# model: list(intercept, slope), vectors of N (one value each for an
# ordinary item).
person_item_shift <- function(j, params, model) {
  if (!(j %in% model$dif)) return(list(intercept = 0, slope = params$beta[j]))
  item_shift(j, params, model, model$W)
}

# Category probabilities of item j for each person of a (chunk) model at
# the nodes: an N x K x H array, or K x H for an item without DIF (the same
# for everyone).
node_probs <- function(j, params, model, nodes = model$nodes) {
  if (!is.na(fixed_at(model, j))) return(item_probs(j, params, model, nodes))
  sh <- person_item_shift(j, params, model)
  if (length(sh$slope) == 1L && length(sh$intercept) == 1L)
    return(cat_probs(params$tau[[j]], sh$slope * nodes + sh$intercept))
  item_node_probs_cpp(as.numeric(params$tau[[j]]), as.numeric(rep_len(sh$intercept, length(sh$slope))),
                      as.numeric(sh$slope), as.numeric(nodes), persons_settings(model)$threads)
}

# The population distribution of the trait on the fit's grid: the mixture
# of the persons' priors, weighted by the persons' weights (a vector of K
# summing to 1).
population_grid <- function(fit) {
  res <- persons_map(fit$model, function(model, params) {
    list(sums = list(prior = wsum(prior_grid(params, model), person_wt(model))),
         persons = list())
  }, fit$params)
  res$prior / sum(res$prior)
}

# Mean and variance of the population distribution of the trait: the
# weighted means of the persons' prior means and of their prior variances
# plus squared deviations (exact, not on the grid).
population_moments <- function(fit) {
  lm <- latent_moments(fit$params, fit$model)
  wt <- person_wt(fit$model)
  n <- if (is.null(wt)) length(lm$mu) else sum(wt)
  m <- wsum(lm$mu, wt) / n
  list(mean = m, var = wsum(lm$sigma2 + (lm$mu - m)^2, wt) / n)
}

# Checks shared by the statistics' arguments.
# With `at_optimum`, the statistic's reference distribution or covariance
# holds at the maximum only: a fit that did not converge is worth a word.
check_fit_arg <- function(fit, fun, at_optimum = FALSE) {
  if (!inherits(fit, "kelvo_fit"))
    stop(sprintf("%s() needs a fit from kelvo_fit()", fun), call. = FALSE)
  if (at_optimum && isFALSE(fit$converged))
    warning(sprintf("the fit did not converge: %s() is computed at its last iterate, where its tests and intervals do not hold",
                    fun), call. = FALSE)
  invisible(fit)
}

check_alpha <- function(x, what = "level") {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0 || x >= 1)
    stop(sprintf("`%s` must be a number between 0 and 1", what), call. = FALSE)
  x
}

# A grouping of the fitted persons given as `by`: the name of a variable of
# the fit's data, or a vector (a factor or anything as.factor() takes) with
# one value per fitted person (or per row of the data given to the fit,
# the persons left out dropped). Returns a factor of the fitted persons
# without unused levels; NA values are an error.
fit_grouping <- function(fit, by) {
  N <- nrow(fit$model$y)
  if (is.character(by) && length(by) == 1 && N != 1) {
    if (is.null(fit$data) || !by %in% names(fit$data))
      stop(sprintf("`by`: '%s' is not a variable of the fit's data", by), call. = FALSE)
    v <- fit$data[[by]]
    if (!is.null(fit$na.action) && length(v) == N + length(fit$na.action))
      v <- v[-as.integer(fit$na.action)]
  } else {
    v <- by
    if (!is.null(fit$na.action) && length(v) == N + length(fit$na.action))
      v <- v[-as.integer(fit$na.action)]
  }
  if (is.null(v) || length(v) != N)
    stop(sprintf("`by` must name a variable of the fit's data or have one value per fitted person (%d)", N),
         call. = FALSE)
  if (anyNA(v))
    stop(sprintf("`by` is NA for %d fitted person(s)", sum(is.na(v))), call. = FALSE)
  droplevels(as.factor(v))
}
