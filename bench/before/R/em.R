# The EM algorithm: parameters and their layout, start values, the E-step
# through the node kernels, the M-steps through the fitters, and the loop.
#
# `model` holds the data side (recoded responses, designs, quadrature grid);
# `params` the parameters as a list:
#   tau    list of J vectors of H_j - 1 decreasing thresholds
#   beta   J slopes
#   delta  J x r intercept-shift coefficients (rows of DIF items used)
#   kappa  J x r slope-shift coefficients (used with dif_slope)
#   gamma  p coefficients of the mean of theta
#   lambda q coefficients of the log-variance of theta

# Names of the coefficients, in the order of coef(): per item its
# thresholds, slope, DIF and DIF-slope coefficients; then the latent
# regression.
coef_names <- function(model) {
  wn <- colnames(model$W)
  per_item <- lapply(seq_along(model$items), function(j) {
    it <- model$items[j]
    out <- c(sprintf("%s:threshold%d", it, seq_len(model$n_cat[j] - 1)),
             sprintf("%s:slope", it))
    if (j %in% model$dif) {
      out <- c(out, sprintf("%s:dif:%s", it, wn))
      if (model$dif_slope) out <- c(out, sprintf("%s:difslope:%s", it, wn))
    }
    out
  })
  c(unlist(per_item), sprintf("mean:%s", colnames(model$X)),
    sprintf("logvar:%s", colnames(model$Z)))
}

pack_params <- function(params, model) {
  per_item <- lapply(seq_along(model$items), function(j) {
    out <- c(params$tau[[j]], params$beta[j])
    if (j %in% model$dif) {
      out <- c(out, params$delta[j, ])
      if (model$dif_slope) out <- c(out, params$kappa[j, ])
    }
    out
  })
  v <- c(unlist(per_item), params$gamma, params$lambda)
  names(v) <- coef_names(model)
  v
}

unpack_params <- function(v, model) {
  J <- length(model$items)
  r <- ncol(model$W)
  params <- list(tau = vector("list", J), beta = numeric(J),
                 delta = matrix(0, J, r), kappa = matrix(0, J, r))
  pos <- 0
  take <- function(n) {
    out <- v[pos + seq_len(n)]
    pos <<- pos + n
    unname(out)
  }
  for (j in seq_len(J)) {
    params$tau[[j]] <- take(model$n_cat[j] - 1)
    params$beta[j] <- take(1)
    if (j %in% model$dif) {
      params$delta[j, ] <- take(r)
      if (model$dif_slope) params$kappa[j, ] <- take(r)
    }
  }
  params$gamma <- take(ncol(model$X))
  params$lambda <- take(ncol(model$Z))
  params
}

# Rows of "s_item" (block per item: thresholds, intercept shifts, slope
# shifts, slope) in the order of coef(): an index vector such that
# s_item[item_score_order(model), ] follows coef_names().
item_score_order <- function(model) {
  r <- ncol(model$W)
  offset <- 0
  idx <- vector("list", length(model$items))
  for (j in seq_along(model$items)) {
    H <- model$n_cat[j]
    extra <- if (j %in% model$dif) r * (1 + model$dif_slope) else 0
    size <- H + extra
    blk <- offset + seq_len(size)
    # block: thresholds (H-1), shifts (extra), slope (1) -> thresholds, slope, shifts
    idx[[j]] <- blk[c(seq_len(H - 1), size, H - 1 + seq_len(extra))]
    offset <- offset + size
  }
  unlist(idx)
}

# J x (max H + 1) bounds: +Inf, the thresholds, -Inf (and -Inf beyond).
build_alpha <- function(tau, n_cat) {
  J <- length(n_cat)
  alpha <- matrix(-Inf, J, max(n_cat) + 1)
  alpha[, 1] <- Inf
  for (j in seq_len(J)) alpha[j, seq_along(tau[[j]]) + 1] <- tau[[j]]
  alpha
}

# Person-specific shifts of the DIF items.
build_shifts <- function(params, model) {
  J <- length(model$items)
  N <- nrow(model$y)
  if (!length(model$dif))
    return(list(intercept = matrix(0, 0, J), slope = matrix(0, 0, J), flags = integer(J)))
  ish <- matrix(0, N, J)
  ssh <- matrix(0, N, J)
  d <- model$dif
  ish[, d] <- model$W %*% t(params$delta[d, , drop = FALSE])
  if (model$dif_slope) ssh[, d] <- model$W %*% t(params$kappa[d, , drop = FALSE])
  list(intercept = ish, slope = ssh, flags = as.integer(seq_len(J) %in% d))
}

latent_moments <- function(params, model) {
  list(mu = drop(model$X %*% params$gamma),
       sigma2 = exp(drop(model$Z %*% params$lambda)))
}

# Start values: thresholds from the observed cumulative proportions, scaled
# for a unit slope and a standard normal trait; slopes 1, everything else 0.
start_params <- function(model) {
  J <- length(model$items)
  r <- ncol(model$W)
  scale <- sqrt(1 + pi / 8)
  tau <- lapply(seq_len(J), function(j) {
    H <- model$n_cat[j]
    counts <- tabulate(model$y[, j], nbins = H)
    ge <- rev(cumsum(rev(counts)))[-1] / sum(counts)    # P(y >= c), c = 2..H
    stats::qlogis(pmin(pmax(ge, 1e-4), 1 - 1e-4)) * scale
  })
  list(tau = tau, beta = rep(1, J), delta = matrix(0, J, r), kappa = matrix(0, J, r),
       gamma = numeric(ncol(model$X)), lambda = numeric(ncol(model$Z)))
}

# E-step: node log-likelihood, posterior weights, marginal log-likelihood.
e_step <- function(params, model) {
  alpha <- build_alpha(params$tau, model$n_cat)
  sh <- build_shifts(params, model)
  ll <- loglik_nk_cpp(model$y, alpha, params$beta, model$nodes,
                      sh$intercept, sh$slope, sh$flags)
  lm <- latent_moments(params, model)
  es <- estep_cpp(ll, lm$mu, lm$sigma2, model$nodes, model$weights)
  es$mu <- lm$mu
  es$sigma2 <- lm$sigma2
  es
}

# Posterior mean and SD of theta from the K x N weights.
posterior_theta <- function(w, nodes) {
  m <- drop(crossprod(w, nodes))
  v <- colSums(w * (nodes - rep(m, each = length(nodes)))^2)
  data.frame(mean = m, sd = sqrt(v))
}

# M-step of an ordinary item: a weighted cumulative-logit fit of the K x H
# expected counts, one row per node and category, the node as covariate.
m_step_item <- function(j, tab, params, model, control) {
  H <- model$n_cat[j]
  K <- length(model$nodes)
  fit <- cumlogit_fit_cpp(rep(seq_len(H), each = K), matrix(rep(model$nodes, H), ncol = 1),
                          as.vector(tab), H, c(params$tau[[j]], params$beta[j]),
                          control$min_wt, control$item_maxit, control$item_tol)
  list(tau = fit[seq_len(H - 1)], beta = fit[H])
}

# M-step of a DIF item: one row per respondent and node with posterior
# weight above min_wt; design (theta, W, theta * W).
m_step_dif_item <- function(j, w, params, model, control) {
  H <- model$n_cat[j]
  K <- length(model$nodes)
  obs <- which(!is.na(model$y[, j]))
  wj <- w[, obs, drop = FALSE]
  keep <- which(wj > control$min_wt)
  node <- (keep - 1L) %% K + 1L
  person <- obs[(keep - 1L) %/% K + 1L]
  th <- model$nodes[node]
  Wi <- model$W[person, , drop = FALSE]
  design <- cbind(th, Wi)
  start <- c(params$tau[[j]], params$beta[j], params$delta[j, ])
  if (model$dif_slope) {
    design <- cbind(design, th * Wi)
    start <- c(start, params$kappa[j, ])
  }
  fit <- cumlogit_fit_cpp(model$y[person, j], design, wj[keep], H, start,
                          control$min_wt, control$item_maxit, control$item_tol)
  r <- ncol(model$W)
  out <- list(tau = fit[seq_len(H - 1)], beta = fit[H], delta = fit[H + seq_len(r)])
  if (model$dif_slope) out$kappa <- fit[H + r + seq_len(r)]
  out
}

# M-step of the latent regression: the mean model by weighted least squares
# of the posterior means (weights 1 / sigma2), then the log-variance model by
# a gamma regression with log link of the posterior mean squared deviations.
m_step_latent <- function(w, es, params, model) {
  nodes <- model$nodes
  K <- length(nodes)
  mu <- es$mu
  if (ncol(model$X)) {
    eap <- drop(crossprod(w, nodes))
    params$gamma <- drop(wls_cpp(model$X, eap, 1 / es$sigma2))
    mu <- drop(model$X %*% params$gamma)
  }
  if (ncol(model$Z)) {
    msd <- colSums(w * (nodes - rep(mu, each = K))^2)
    fit <- gamma_glm_cpp(model$Z, msd, 1e-10, 100L)
    params$lambda <- drop(fit$coefficients)
  }
  params
}

m_step <- function(es, params, model, control) {
  w <- es$w
  tabs <- pseudo_tab_cpp(model$y, w, model$n_cat)
  for (j in seq_along(model$items)) {
    if (j %in% model$dif) {
      f <- m_step_dif_item(j, w, params, model, control)
      params$delta[j, ] <- f$delta
      if (model$dif_slope) params$kappa[j, ] <- f$kappa
    } else {
      f <- m_step_item(j, tabs[[j]], params, model, control)
    }
    params$tau[[j]] <- f$tau
    params$beta[j] <- f$beta
  }
  m_step_latent(w, es, params, model)
}

# Are the parameters usable: finite, with decreasing thresholds?
feasible_params <- function(params) {
  all(vapply(params$tau, function(t) all(is.finite(t)) && all(diff(t) < 0), logical(1))) &&
    all(is.finite(params$beta)) && all(is.finite(params$delta)) &&
    all(is.finite(params$kappa)) && all(is.finite(params$gamma)) &&
    all(is.finite(params$lambda))
}

# The EM loop. An E-step at a parameter point gives its marginal
# log-likelihood and posterior; an M-step from there gives the next point.
# With control$accelerate, every two EM steps are followed by a squared
# extrapolation (SQUAREM) along the two steps; the extrapolated point is
# kept only when it is feasible and its log-likelihood is at least that of
# the second EM step, so the accepted points never lose log-likelihood.
# `trace` holds the log-likelihood of each accepted point, `iterations` the
# number of E-steps (the unit of work, bounded by maxit). On return the
# parameters are those of the last accepted E-step, so loglik and the
# posterior belong to them.
run_em <- function(params, model, control) {
  trace <- numeric(0)
  n_estep <- 0L
  converged <- FALSE
  step_max <- 4

  visit <- function(p) {
    n_estep <<- n_estep + 1L
    e_step(p, model)
  }
  # accept point p with its E-step: record, report, test convergence
  accept <- function(p, es, from = NULL) {
    ll <- es$loglik
    if (!is.finite(ll))
      stop(sprintf("the marginal log-likelihood is not finite at iteration %d", n_estep),
           call. = FALSE)
    change <- if (is.null(from)) NA else ll - from$es$loglik
    par_change <- if (is.null(from)) NA else
      max(abs(pack_params(p, model) - pack_params(from$params, model)))
    trace <<- c(trace, ll)
    if (control$verbose)
      message(sprintf("iter %4d  loglik %.6f  change %9.3e  max par change %9.3e",
                      n_estep, ll, change, par_change))
    if (!is.null(from)) {
      rel <- abs(change) / (abs(from$es$loglik) + 1)
      converged <<- rel < control$tol && par_change < control$tol_par
    }
    list(params = p, es = es)
  }
  em_step <- function(cur) {
    p <- m_step(cur$es, cur$params, model, control)
    accept(p, visit(p), cur)
  }

  cur <- accept(params, visit(params))
  while (!converged && n_estep < control$maxit) {
    x0 <- cur
    x1 <- em_step(x0)
    cur <- x1
    if (converged || !control$accelerate || n_estep >= control$maxit) next
    x2 <- em_step(x1)
    cur <- x2
    if (converged || n_estep >= control$maxit) next
    v0 <- pack_params(x0$params, model)
    v1 <- pack_params(x1$params, model)
    r <- v1 - v0
    d <- pack_params(x2$params, model) - 2 * v1 + v0
    a <- -sqrt(sum(r^2) / sum(d^2))
    if (!is.finite(a) || a >= -1) next
    a <- max(a, -step_max)
    # back off towards the plain EM step while the point is unusable
    for (attempt in 1:3) {
      p <- unpack_params(v0 - 2 * a * r + a^2 * d, model)
      ok <- feasible_params(p)
      if (ok) break
      a <- (a - 1) / 2
    }
    if (!ok || n_estep >= control$maxit) next
    es <- visit(p)
    if (is.finite(es$loglik) && es$loglik >= x2$es$loglik) {
      cur <- accept(p, es, x2)
      if (a == -step_max) step_max <- 4 * step_max
    } else {
      step_max <- max(4, step_max / 4)
    }
  }
  list(params = cur$params, estep = cur$es, loglik = cur$es$loglik, trace = trace,
       iterations = n_estep, converged = converged)
}
