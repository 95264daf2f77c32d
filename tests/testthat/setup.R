# Shared tolerances and independent R references for the kernel tests.

tol_exact <- 1e-12

# Fits report their progress by default; the test log stays quiet (the
# progress tests turn it on where they look at it).
options(kelvo.progress = FALSE)

# log P(y = c | eta) straight from the model: plogis(upper + eta) -
# plogis(lower + eta), with plogis handling the infinite bounds.
ref_log_cat_prob <- function(upper, lower, eta) {
  log(stats::plogis(upper + eta) - stats::plogis(lower + eta))
}

# Node log-likelihood, item by item, vectorised over persons and nodes.
ref_loglik_nk <- function(y, alpha, beta, nodes, ishift, sshift, flags) {
  N <- nrow(y)
  K <- length(nodes)
  out <- matrix(0, N, K)
  shifts_on <- nrow(ishift) > 0
  for (j in seq_len(ncol(y))) {
    obs <- which(!is.na(y[, j]))
    if (!length(obs) || !K) next
    cc <- y[obs, j]
    eta <- matrix(beta[j] * nodes, length(obs), K, byrow = TRUE)
    if (shifts_on && flags[j] != 0)
      eta <- eta + ishift[obs, j] + outer(sshift[obs, j], nodes)
    # R's column c is the model's column c - 1 (upper bound of category c)
    out[obs, ] <- out[obs, ] + ref_log_cat_prob(alpha[j, cc], alpha[j, cc + 1], eta)
  }
  out
}

# A random graded-response problem: N persons, J items with H[j]
# categories, K nodes, a share of missing responses, flagged items with
# random shifts. alpha has one column more than needed so that unused
# columns exist.
sim_problem <- function(N = 30, J = 4, K = 7, H = sample(2:5, J, TRUE),
                        p_na = 0.15, flagged = integer(0), shifts = TRUE) {
  C <- max(H) + 2
  alpha <- matrix(stats::runif(J * C, -9, 9), J, C)  # unused columns: noise
  for (j in seq_len(J)) {
    alpha[j, 1] <- Inf
    alpha[j, H[j] + 1] <- -Inf
    if (H[j] > 1)
      alpha[j, 2:H[j]] <- sort(stats::rnorm(H[j] - 1, 0, 1.5), decreasing = TRUE)
  }
  y <- vapply(H, function(h) sample.int(h, N, replace = TRUE), integer(N))
  y <- matrix(y, N, J)
  y[matrix(stats::runif(N * J) < p_na, N, J)] <- NA_integer_
  flags <- integer(J)
  flags[flagged] <- 1L
  list(
    y = y, alpha = alpha, beta = stats::runif(J, 0.3, 2.5),
    nodes = seq(-4, 4, length.out = K),
    ishift = if (shifts) matrix(stats::rnorm(N * J, 0, 0.5), N, J) else matrix(0, 0, J),
    sshift = if (shifts) matrix(stats::rnorm(N * J, 0, 0.3), N, J) else matrix(0, 0, J),
    flags = flags, n_cat = as.integer(H)
  )
}

run_loglik <- function(p) {
  loglik_nk_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
}

ref_loglik <- function(p) {
  ref_loglik_nk(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
}

# A fit on a deliberately coarse grid (so that a plain-R oracle on the
# same nodes stays fast) is warned about as not covering every person's
# prior: that warning is expected there and muffled, any other goes on.
on_coarse_grid <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("^the quadrature grid \\([0-9]+ nodes .*\\) does not cover", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
}

# Messages of all warnings raised by expr, and its value.
collect_warnings <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# Log of the joint density of each person's responses and each node, in
# plain R (N x K): response log-likelihood + log prior density + log weight.
# An independent oracle for the EM and the methods (no kernel is called).
ref_log_joint <- function(v, model) {
  p <- kelvo:::unpack_params(v, model)
  nodes <- model$nodes
  K <- length(nodes)
  N <- nrow(model$y)
  ll <- matrix(0, N, K)
  for (j in seq_along(model$items)) {
    obs <- which(!is.na(model$y[, j]))
    if (!length(obs)) next
    cc <- model$y[obs, j]
    eta <- matrix(p$beta[j] * nodes, length(obs), K, byrow = TRUE)
    if (j %in% model$dif) {
      W <- model$W[obs, , drop = FALSE]
      eta <- eta + drop(W %*% p$delta[j, ])
      if (model$dif_slope) eta <- eta + outer(drop(W %*% p$kappa[j, ]), nodes)
    }
    bounds <- c(Inf, p$tau[[j]], -Inf)
    # log(L(a) - L(b)) as log L(a) + log L(-b) + log(1 - exp(b - a)), which
    # keeps its digits where both logistic values round to 1 (or 0)
    a <- bounds[cc] + eta
    b <- bounds[cc + 1] + eta
    ll[obs, ] <- ll[obs, ] + plogis(a, log.p = TRUE) + plogis(-b, log.p = TRUE) +
      log(-expm1(b - a))
  }
  mu <- drop(model$X %*% p$gamma)
  sd <- sqrt(exp(drop(model$Z %*% p$lambda)))
  prior <- dnorm(outer(mu, nodes, function(m, t) t - m) / sd) / sd
  ll + log(prior) + rep(log(model$node_weights), each = N)
}

# Marginal log-likelihood of each person in plain R, by the same
# quadrature, and their sum.
ref_person_loglik <- function(v, model) {
  terms <- ref_log_joint(v, model)
  mx <- apply(terms, 1, max)
  mx + log(rowSums(exp(terms - mx)))
}
ref_marginal_loglik <- function(v, model) sum(ref_person_loglik(v, model))
