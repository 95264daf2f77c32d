# The EM algorithm: parameters and their layout, start values, the E-step
# through the node kernels, the M-steps through the fitters, and the loop.
#
# `model` holds the data side (recoded responses, designs, quadrature grid);
# `params` the parameters as a list:
#   tau    list of J vectors of H_j - 1 decreasing thresholds
#   beta   J slopes
#   delta  J x r intercept-shift coefficients (entries in the DIF masks
#          used, the rest 0; see R/dif_terms.R)
#   kappa  J x r slope-shift coefficients (likewise)
#   gamma  p coefficients of the mean of theta
#   lambda q coefficients of the log-variance of theta

# Names of the coefficients, in the order of coef(): per item its
# thresholds, slope, DIF and DIF-slope coefficients; then the latent
# regression.
coef_names <- function(model) param_layout(model)$names

# The parameters as one vector in the order of coef() (R/layout.R); named
# unless `named = FALSE` (the EM loop's differences need no names).
pack_params <- function(params, model, named = TRUE, lay = param_layout(model)) {
  tau <- unlist(params$tau, use.names = FALSE)
  if (length(tau) != length(lay$pos_tau) || length(params$beta) != lay$J ||
      length(params$gamma) != length(lay$pos_gamma) ||
      length(params$lambda) != length(lay$pos_lambda))
    stop("the parameters do not match the model's items and designs", call. = FALSE)
  v <- numeric(lay$P)
  v[lay$pos_tau] <- tau
  v[lay$pos_beta] <- params$beta
  v[lay$pos_delta] <- params$delta[lay$idx_delta]
  v[lay$pos_kappa] <- params$kappa[lay$idx_kappa]
  v[lay$pos_gamma] <- params$gamma
  v[lay$pos_lambda] <- params$lambda
  if (named) names(v) <- lay$names
  v
}

unpack_params <- function(v, model, lay = param_layout(model)) {
  v <- unname(v)
  delta <- kappa <- matrix(0, lay$J, lay$r)
  delta[lay$idx_delta] <- v[lay$pos_delta]
  kappa[lay$idx_kappa] <- v[lay$pos_kappa]
  list(tau = lapply(lay$tau_at, function(i) v[i]), beta = v[lay$pos_beta],
       delta = delta, kappa = kappa, gamma = v[lay$pos_gamma], lambda = v[lay$pos_lambda])
}

# Rows of "s_item" (block per item: thresholds, intercept shifts, slope
# shifts, slope; a DIF item's shifts on every column of W) in the order of
# coef(): an index vector such that s_item[item_score_order(model), ]
# follows coef_names() (the shifts outside the DIF masks left out).
item_score_order <- function(model) {
  # without DIF items every block is its thresholds and slope, in order
  if (!length(model$dif)) return(seq_len(sum(model$n_cat)))
  r <- ncol(model$W)
  offset <- 0
  idx <- vector("list", length(model$items))
  for (j in seq_along(model$items)) {
    H <- model$n_cat[j]
    dif <- j %in% model$dif
    extra <- if (dif) r * (1 + model$dif_slope) else 0
    size <- H + extra
    blk <- offset + seq_len(size)
    # block: thresholds (H-1), shifts (extra), slope (1) -> thresholds, slope, shifts
    shifts <- if (dif) dif_block_index(model, j, H - 1)[-seq_len(H - 1)] else integer(0)
    idx[[j]] <- blk[c(seq_len(H - 1), size, shifts)]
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
  Z <- model$Z
  list(mu = drop(model$X %*% params$gamma),
       # (no log-variance covariates: exp(0) = 1 for everyone)
       sigma2 = if (ncol(Z)) exp(drop(Z %*% params$lambda)) else rep(1, nrow(Z)))
}

# Start values: thresholds from the observed cumulative proportions, scaled
# for a unit slope and a standard normal trait; slopes 1, everything else 0.
start_params <- function(model) {
  J <- length(model$items)
  r <- ncol(model$W)
  scale <- sqrt(1 + pi / 8)
  H <- as.integer(model$n_cat)
  # the counts of all items' categories in one table (item j's codes
  # moved past the categories of the items before it), their sums within
  # each item from the top category down, exact in doubles
  first <- c(0L, cumsum(H)[-J])
  counts <- tabulate(model$y + rep(first, each = nrow(model$y)), nbins = sum(H))
  cs <- c(0, cumsum(as.numeric(counts)))
  total <- cs[first + H + 1L] - cs[first + 1L]
  cat_of <- sequence(H - 1L) + 1L                    # c = 2..H of each item
  item_of <- rep.int(seq_len(J), H - 1L)
  at <- first[item_of] + cat_of                      # position of category c - 1, plus 1
  ge <- (total[item_of] - (cs[at] - cs[first[item_of] + 1L])) / total[item_of]  # P(y >= c)
  v <- stats::qlogis(pmin(pmax(ge, 1e-4), 1 - 1e-4)) * scale
  tau <- lapply(seq_len(J), function(j) v[item_of == j])
  list(tau = tau, beta = rep(1, J), delta = matrix(0, J, r), kappa = matrix(0, J, r),
       gamma = numeric(ncol(model$X)), lambda = numeric(ncol(model$Z)))
}

# E-step at `params`: one pass over the persons, chunk by chunk
# (pass_estep() in R/chunks.R), giving the marginal log-likelihood, the
# expected category counts of the ordinary items (`tabs`), the sums of the
# DIF items' M-step (`dif`), and each person's posterior mean and variance
# of theta (`eap`, `vpost`). With `posterior`, also the K x N posterior
# weights `w` of all persons (for the methods that ask for them; the fit
# itself never holds them). The latent moments at `params` are not kept
# with it: EM holds the E-steps of several points at once.
e_step <- function(params, model, posterior = FALSE) {
  pass_estep(params, model, posterior)
}

# Posterior mean and SD of theta per person, from an E-step.
theta_frame <- function(es) {
  m <- es$eap
  sd <- sqrt(es$vpost)
  if (!is.double(m) || !is.double(sd) || length(m) != length(sd) || !is.null(names(m)))
    return(data.frame(mean = m, sd = sd))
  # what data.frame() builds from two unnamed columns, without its checks
  structure(list(mean = m, sd = sd), row.names = c(NA, -length(m)), class = "data.frame")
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

# Largest change of a DIF-item parameter in one M-step (logit units).
dif_step_max <- 2

# M-step of a DIF item: one Newton step on its expected complete-data
# log-likelihood Q (thresholds, slope, intercept shifts, slope shifts), from
# the value, gradient and Hessian that the E-step pass summed over persons
# (`s`, from dif_sums_cpp). Q is concave in these parameters, so the step
# from the current point is an ascent direction, and a point where the
# gradient of Q vanishes is a stationary point of the marginal
# log-likelihood: this EM-gradient step has the fixed points of the full
# M-step, and the same local rate of convergence, without holding the
# posterior of each person beyond its pass. Safeguards: a Hessian that is
# not negative definite falls back to a scaled gradient step, the step is
# shortened to dif_step_max, and halved until the thresholds decrease; a
# non-finite sum leaves the item as it is.
m_step_dif_item <- function(j, s, params, model) {
  H <- model$n_cat[j]
  mask <- dif_mask(model)
  mi <- mask$intercept[j, ]
  ms <- mask$slope[j, ]
  par <- c(params$tau[[j]], params$beta[j], params$delta[j, mi])
  if (model$dif_slope) par <- c(par, params$kappa[j, ms])
  # the sums cover the shifts on every column of W: keep the item's own
  free <- dif_block_index(model, j, H)
  s$gradient <- s$gradient[free]
  s$hessian <- s$hessian[free, free, drop = FALSE]
  new <- par
  if (is.finite(s$value) && all(is.finite(s$gradient)) && all(is.finite(s$hessian))) {
    R <- tryCatch(chol(-s$hessian), error = function(e) NULL)
    step <- if (!is.null(R)) backsolve(R, backsolve(R, s$gradient, transpose = TRUE))
            else s$gradient / (max(abs(diag(s$hessian))) + 1)
    big <- max(abs(step))
    if (big > dif_step_max) step <- step * (dif_step_max / big)
    for (half in 0:30) {
      cand <- par + step / 2^half
      if (all(is.finite(cand)) && all(diff(cand[seq_len(H - 1)]) < 0)) {
        new <- cand
        break
      }
    }
  }
  out <- list(tau = new[seq_len(H - 1)], beta = new[H], delta = params$delta[j, ])
  out$delta[mi] <- new[H + seq_len(sum(mi))]
  if (model$dif_slope) {
    out$kappa <- params$kappa[j, ]
    out$kappa[ms] <- new[H + sum(mi) + seq_len(sum(ms))]
  }
  out
}

# Convergence tolerance and most Fisher scoring steps of the log-variance
# model's gamma regression in each M-step.
latent_glm_tol <- 1e-10
latent_glm_maxit <- 100L

# M-step of the latent regression: the mean model by weighted least squares
# of the posterior means (weights 1 / sigma2), then the log-variance model by
# a gamma regression with log link of the posterior mean squared deviations
# about the new means (posterior variance plus squared distance of the
# posterior mean). With more persons than `block`, both are formed from
# sums over blocks of persons (m_step_latent_blocked()), so that no copy of
# a design or vector of the persons is made.
m_step_latent <- function(es, params, model, block = design_block) {
  if (nrow(model$X) > block) {
    blocked <- m_step_latent_blocked(es, params, model, block)
    if (!is.null(blocked)) return(blocked)
  }
  lm <- latent_moments(params, model)
  mu <- lm$mu
  if (ncol(model$X)) {
    params$gamma <- drop(wls_cpp(model$X, es$eap, 1 / lm$sigma2))
    mu <- drop(model$X %*% params$gamma)
  }
  if (ncol(model$Z)) {
    # a posterior concentrated on one node gives 0, where the log link has
    # no finite fit: floor at the smallest latent variance the grid follows
    msd <- pmax(es$vpost + (es$eap - mu)^2, latent_var_floor)
    fit <- gamma_glm_cpp(model$Z, msd, latent_glm_tol, latent_glm_maxit)
    params$lambda <- drop(fit$coefficients)
  }
  params
}

# The latent regression's M-step of m_step_latent() from sums over blocks
# of `block` persons: the weighted least squares from its normal equations
# X' V X gamma = X' V eap (V = diag(1 / sigma2)), and the gamma regression
# by the Fisher scoring of gamma_glm_cpp() (unit working weights: each step
# the least squares of the working response on Z, from Z'Z and Z' times the
# working response), both solved by the Cholesky factor. The designs are
# centred and scaled, so the normal equations lose no more digits than the
# orthogonal factorisation of the kernels does (the results agree to
# rounding). NULL when a system is not positive definite or a sum is not
# finite: the kernels then decide (and report) as they do.
m_step_latent_blocked <- function(es, params, model, block) {
  X <- model$X
  Z <- model$Z
  blocks <- chunk_ranges(nrow(X), block)
  rows <- function(D, i) D[i, , drop = FALSE]
  cholesky <- function(A) if (all(is.finite(A))) tryCatch(chol(A), error = function(e) NULL)
  solve_chol <- function(R, b) backsolve(R, forwardsolve(t(R), b))
  if (ncol(X)) {
    A <- matrix(0, ncol(X), ncol(X))
    b <- numeric(ncol(X))
    for (i in blocks) {
      Xi <- rows(X, i)
      w <- 1 / exp(drop(rows(Z, i) %*% params$lambda))
      A <- A + crossprod(Xi, w * Xi)
      b <- b + drop(crossprod(Xi, w * es$eap[i]))
    }
    R <- cholesky(A)
    if (is.null(R) || !all(is.finite(b))) return(NULL)
    params$gamma <- solve_chol(R, b)
  }
  if (ncol(Z)) {
    # the posterior mean squared deviations about the new means, floored
    # as m_step_latent() floors them
    msd <- function(i) {
      mu <- drop(rows(X, i) %*% params$gamma)
      pmax(es$vpost[i] + (es$eap[i] - mu)^2, latent_var_floor)
    }
    R <- cholesky(Reduce(`+`, lapply(blocks, function(i) crossprod(rows(Z, i)))))
    if (is.null(R)) return(NULL)
    # the first working response is log(msd) (the fit starts at the
    # responses, whose deviance is 0); then at each step the deviance of
    # the new coefficients and the next working response in one pass
    zr <- numeric(ncol(Z))
    for (i in blocks) zr <- zr + drop(crossprod(rows(Z, i), log(msd(i))))
    dev_old <- 0
    for (iter in seq_len(latent_glm_maxit)) {
      coef <- solve_chol(R, zr)
      if (!all(is.finite(coef))) return(NULL)
      dev <- 0
      zr <- numeric(ncol(Z))
      for (i in blocks) {
        Zi <- rows(Z, i)
        y <- msd(i)
        eta <- drop(Zi %*% coef)
        f <- exp(eta)
        dev <- dev + sum(log(y / f) - (y - f) / f)
        zr <- zr + drop(crossprod(Zi, eta + (y - f) / f))
      }
      dev <- -2 * dev
      # gamma_glm_cpp's convergence rule
      if (latent_glm_tol > abs(dev - dev_old) / (abs(dev) + 0.1)) break
      dev_old <- dev
    }
    params$lambda <- coef
  }
  params
}

# The items that are not DIF items, in order.
ordinary_items <- function(model)
  if (length(model$dif)) setdiff(seq_along(model$items), model$dif) else seq_along(model$items)

m_step <- function(es, params, model, control) {
  ord <- ordinary_items(model)
  if (length(ord) && all(model$n_cat[ord] >= 2L)) {
    # all ordinary items in one call, each fitted as m_step_item() fits it
    fits <- item_mstep_cpp(es$tabs, as.numeric(model$nodes), params$tau[ord],
                           as.numeric(params$beta[ord]), control$min_wt, control$item_maxit,
                           control$item_tol)
    for (e in seq_along(ord)) {
      j <- ord[e]
      H <- model$n_cat[j]
      params$tau[[j]] <- fits[[e]][seq_len(H - 1)]
      params$beta[j] <- fits[[e]][H]
    }
  } else {
    for (e in seq_along(ord)) {
      j <- ord[e]
      f <- m_step_item(j, es$tabs[[e]], params, model, control)
      params$tau[[j]] <- f$tau
      params$beta[j] <- f$beta
    }
  }
  for (e in seq_along(model$dif)) {
    j <- model$dif[e]
    f <- m_step_dif_item(j, es$dif[[e]], params, model)
    params$tau[[j]] <- f$tau
    params$beta[j] <- f$beta
    params$delta[j, ] <- f$delta
    if (model$dif_slope) params$kappa[j, ] <- f$kappa
  }
  m_step_latent(es, params, model)
}

# Are the parameters usable: finite, with decreasing thresholds?
# (All thresholds in one vector: within an item each difference is the one
# diff() forms; the differences across two items are left out.)
feasible_params <- function(params) {
  tau <- params$tau
  v <- unlist(tau, use.names = FALSE)
  if (!all(is.finite(v))) return(FALSE)
  n <- length(v)
  if (n > 1L) {
    down <- v[-1L] < v[-n]
    # the difference from an item's last threshold to the next item's first
    down[cumsum(lengths(tau, use.names = FALSE))] <- TRUE
    if (!all(down[seq_len(n - 1L)])) return(FALSE)
  }
  all(is.finite(params$beta)) && all(is.finite(params$delta)) &&
    all(is.finite(params$kappa)) && all(is.finite(params$gamma)) &&
    all(is.finite(params$lambda))
}

# Settings of the Newton finish (see run_em).
# EM hands over to Newton once an EM iteration gains less than this in
# log-likelihood per person. The gain of an EM iteration is a fixed
# fraction (the fraction of missing information) of the remaining gap to
# the optimum, and the gap grows with the number of persons at a given
# distance in the coefficients' own units; but Newton's reach, measured in
# standard errors, grows with the number of persons too (the
# log-likelihood is closer to quadratic over a standard error). A gain per
# person hands over at a point Newton reaches in a few steps whatever the
# number of persons, where an absolute gain would keep a large fit in EM
# for many iterations. The threshold is at least newton_switch_floor: a
# point from which EM gains less than that is within about one standard
# error of the optimum along any direction (at d standard errors the
# log-likelihood lies about d^2 / 2 below its maximum, whatever the number
# of persons), where Newton converges in a step or two; a small fit would
# otherwise spend EM iterations closing a gap that Newton's first step
# closes. After a failed Newton attempt the threshold is divided by
# newton_retighten before EM hands over again.
newton_switch <- 5e-4
newton_switch_floor <- 0.5
newton_retighten <- 100
# Largest number of information evaluations in one fit.
newton_maxit <- 25L
# Halvings of a Newton step before EM takes over again.
newton_halvings <- 5L
# A chord step (the last information with a new gradient) is taken only
# when it is at most this share of the step before it: near the optimum
# the share is about the relative change of the information over the last
# step, and a chord step costs one E-step where a new information costs
# several.
chord_contraction <- 0.25
# Chord steps end where the next, at the rate of the last (its size over
# the size of the step before), would be below this share of tol_newton.
# The point reached then gets its information at once, in place of its
# E-step; should the Newton step there not be within tol_newton after all,
# that information serves the next Newton step, so the prediction needs
# only a modest margin.
chord_margin <- 0.5
# Most chord steps from one information.
chord_max <- 10L
# Relative log-likelihood differences below this are rounding: a Newton
# step may lose that much (near the optimum its gain is below it).
loglik_noise <- 1e-11

# Newton step at an information result `info` (model_information()): the
# step d = I^-1 g from the summed score g and the information I, and its
# size in standard errors, max_k |d_k| / sqrt((I^-1)_kk). NULL when I is
# not finite or not positive definite. Also the Cholesky factor `chol` of I
# and the standard errors `se`, for chord steps from the same information
# (chord_step()).
newton_step <- function(info) {
  I <- info$information
  if (!length(I)) return(list(step = numeric(0), size = 0))
  g <- if (!is.null(info$gradient)) info$gradient else rowSums(info$scores)
  if (!all(is.finite(I)) || !all(is.finite(g))) return(NULL)
  R <- tryCatch(chol(I), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  d <- backsolve(R, forwardsolve(t(R), g, upper.tri = FALSE))
  se <- sqrt(diag(chol2inv(R)))
  if (!all(is.finite(d)) || !all(is.finite(se)) || any(se <= 0)) return(NULL)
  list(step = d, size = max(abs(d) / se), chol = R, se = se)
}

# A chord step: the gradient `g` at a new point, the information of an
# earlier Newton step `nt` (newton_step()): d = I^-1 g and its size in that
# step's standard errors; NULL when not finite.
chord_step <- function(nt, g) {
  if (!all(is.finite(g))) return(NULL)
  d <- backsolve(nt$chol, forwardsolve(t(nt$chol), g, upper.tri = FALSE))
  if (!all(is.finite(d))) return(NULL)
  list(step = d, size = max(abs(d) / nt$se))
}

# The gradient of the marginal log-likelihood at `params`, packed in coef()
# order, from the E-step `es` there: by Fisher's identity it is the
# gradient of the expected complete-data log-likelihood at the point
# itself, whose terms the E-step has summed already: the ordinary items'
# expected category counts per node, the DIF items' gradients (their
# M-step sums) and the posterior means and variances (the latent
# regression). No pass over the persons. The DIF sums leave out posterior
# weights below min_wt, so their part is exact only to about that share:
# enough for a step, which the information at the point reached checks.
estep_gradient <- function(es, params, model) {
  g <- params
  g$delta[] <- 0
  g$kappa[] <- 0
  ord <- ordinary_items(model)
  if (length(ord)) {
    gi <- item_gradients_cpp(es$tabs, as.numeric(model$nodes), params$tau[ord],
                             as.numeric(params$beta[ord]))
    g$tau[ord] <- gi$tau
    g$beta[ord] <- gi$beta
  }
  if (length(model$dif)) {
    mask <- dif_mask(model)
    for (e in seq_along(model$dif)) {
      j <- model$dif[e]
      H <- model$n_cat[j]
      mi <- mask$intercept[j, ]
      gd <- es$dif[[e]]$gradient[dif_block_index(model, j, H)]
      g$tau[[j]] <- gd[seq_len(H - 1)]
      g$beta[j] <- gd[H]
      g$delta[j, mi] <- gd[H + seq_len(sum(mi))]
      if (model$dif_slope) {
        ms <- mask$slope[j, ]
        g$kappa[j, ms] <- gd[H + sum(mi) + seq_len(sum(ms))]
      }
    }
  }
  lm <- latent_moments(params, model)
  d <- es$eap - lm$mu
  g$gamma <- drop(crossprod(model$X, d / lm$sigma2))
  g$lambda <- drop(crossprod(model$Z, 0.5 * ((es$vpost + d^2) / lm$sigma2 - 1)))
  pack_params(g, model, FALSE)
}

# The fit: EM on the marginal log-likelihood, finished by Newton steps.
#
# EM phase. An E-step at a parameter point gives its marginal
# log-likelihood and posterior; an M-step from there gives the next point.
# With control$accelerate, every two EM steps are followed by a squared
# extrapolation (SQUAREM) along the two steps; the extrapolated point is
# kept only when it is feasible and its log-likelihood is at least that of
# the second EM step, so the accepted points never lose log-likelihood.
#
# Newton phase (control$newton). Once an EM iteration gains less than
# newton_switch in log-likelihood per person, or less than
# newton_switch_floor in all (or EM meets its own criterion, tol and
# tol_par), Newton steps on the marginal log-likelihood take over, from
# the analytic gradient and observed information (model_information()). The
# fit has converged when the Newton step at the current point moves no
# coefficient by more than control$tol_newton of its standard error: that
# point is returned, with the information there. A step that leaves the
# feasible set or loses log-likelihood is halved; when halving does not
# help, or the information is not positive definite, EM resumes and hands
# over again later. After a Newton step, chord steps reuse its information
# with the gradient that the new point's E-step gives for free
# (estep_gradient()) while they shrink fast; the point they reach gets an
# information of its own, so the test of convergence and the standard
# errors are always those of the exact information at the returned point.
# Without control$newton, EM runs until its own
# criterion (relative log-likelihood change below tol and largest
# parameter change below tol_par). With control$quad_gate (fit_em), the
# first handover asks it whether the grid is good enough to finish on; a
# quadrature check that fails ends the run there (`quad_gate`).
#
# `trace` holds the log-likelihood of each accepted point, `trace_newton`
# whether a Newton or chord step (rather than EM) reached it. `iterations` counts the E-steps of
# the EM phase (the unit of work, bounded by maxit; reaching maxit ends the
# fit), `newton` the Newton and chord steps taken. On return the parameters are those
# of the last accepted point, so loglik and the posterior belong to them;
# `information` is model_information() at that point when it was computed
# there (NULL otherwise), and `newton_size` the size of the Newton step
# there in standard errors (NA when not computed).
run_em <- function(params, model, control) {
  lay <- param_layout(model)   # the grid changes between runs, the layout never
  trace <- numeric(0)
  trace_newton <- logical(0)
  n_estep <- 0L
  n_newton <- 0L
  n_info <- 0L
  em_converged <- FALSE
  handover <- FALSE
  switch_tol <- max(newton_switch * nrow(model$y), newton_switch_floor)
  step_max <- 4
  use_newton <- isTRUE(control$newton)
  # progress: one step per accepted point, with its log-likelihood (the
  # probes that are not accepted do not show); phases EM and Newton, after
  # the label of a refit (control$progress_label)
  label <- if (is.null(control$progress_label)) "" else paste0(control$progress_label, ": ")
  progress <- progress_new(paste0(label, "EM"), show = if (control$verbose) FALSE)
  on.exit(progress$done())
  best <- NA_real_

  n_visit <- 0L   # E-steps of both phases, for the progress line
  visit <- function(p) {
    n_visit <<- n_visit + 1L
    if (is.na(best)) progress$note("E-step %d", n_visit)
    else progress$note("E-step %d, log-likelihood %.4f", n_visit, best)
    e_step(p, model)
  }
  # accept point p with its E-step: record, report, test EM's criterion
  accept <- function(p, es, from = NULL, kind = "em") {
    ll <- es$loglik
    if (!is.finite(ll))
      stop(sprintf("the marginal log-likelihood is not finite at iteration %d", n_estep),
           call. = FALSE)
    change <- if (is.null(from)) NA else ll - from$es$loglik
    # the parameters' largest change, formed only where it is read: by the
    # verbose line, and by EM's criterion once the log-likelihood has met
    # its part
    par_change <- function() if (is.null(from)) NA else
      max(abs(pack_params(p, model, FALSE, lay) - pack_params(from$params, model, FALSE, lay)))
    trace <<- c(trace, ll)
    trace_newton <<- c(trace_newton, kind == "newton")
    best <<- ll
    progress$tick("E-step %d, log-likelihood %.4f", n_visit, ll)
    # the fit's grid no longer serves the priors at p: end this run
    if (!is.null(control$grid_ok) && !control$grid_ok(p)) halt <<- TRUE
    if (control$verbose)
      message(sprintf("%s %4d  loglik %.6f  change %9.3e  max par change %9.3e",
                      if (kind == "em") "iter  " else "newton",
                      if (kind == "em") n_estep else n_newton, ll, change, par_change()))
    if (!is.null(from) && kind == "em") {
      rel <- abs(change) / (abs(from$es$loglik) + 1)
      em_converged <<- rel < control$tol && par_change() < control$tol_par
      handover <<- use_newton && abs(change) < switch_tol
    }
    list(params = p, es = es)
  }
  em_visit <- function(p) {
    n_estep <<- n_estep + 1L
    visit(p)
  }
  # a plain EM step that is not finite stops the loop at the last finite point
  stopped <- NULL
  halt <- FALSE
  em_step <- function(cur) {
    if (isTRUE(cur$es$from_information)) cur$es <- visit(cur$params)
    p <- m_step(cur$es, cur$params, model, control)
    es <- if (feasible_params(p)) em_visit(p)
    if (is.null(es) || !is.finite(es$loglik)) {
      stopped <<- describe_bad_step(p, model, n_estep)
      halt <<- TRUE
      return(cur)
    }
    accept(p, es, cur)
  }
  em_done <- function() em_converged || handover || halt

  em_phase <- function(cur) {
    progress$phase(paste0(label, "EM"))
    while (!em_done() && n_estep < control$maxit) {
      x0 <- cur
      x1 <- em_step(x0)
      cur <- x1
      # the extrapolation needs the points, not their E-steps (per-person
      # vectors): let those go as soon as the next step is taken
      x0 <- list(params = x0$params)
      if (em_done() || !control$accelerate || n_estep >= control$maxit) next
      x2 <- em_step(x1)
      cur <- x2
      x1 <- list(params = x1$params)
      if (em_done() || n_estep >= control$maxit) next
      v0 <- pack_params(x0$params, model, FALSE, lay)
      v1 <- pack_params(x1$params, model, FALSE, lay)
      r <- v1 - v0
      d <- pack_params(x2$params, model, FALSE, lay) - 2 * v1 + v0
      a <- -sqrt(sum(r^2) / sum(d^2))
      if (!is.finite(a) || a >= -1) next
      a <- max(a, -step_max)
      # back off towards the plain EM step while the point is unusable
      for (attempt in 1:3) {
        p <- unpack_params(v0 - 2 * a * r + a^2 * d, model, lay)
        ok <- feasible_params(p)
        if (ok) break
        a <- (a - 1) / 2
      }
      if (!ok || n_estep >= control$maxit) next
      es <- em_visit(p)
      if (is.finite(es$loglik) && es$loglik >= x2$es$loglik) {
        cur <- accept(p, es, x2)
        if (a == -step_max) step_max <- 4 * step_max
      } else {
        step_max <- max(4, step_max / 4)
      }
    }
    cur
  }

  # Newton steps from cur until the step is below tol_newton standard
  # errors (converged) or Newton cannot go on. Returns the last point, the
  # information there (if computed there) and the step size.
  # the information at p; with `moments` (a point without an E-step), the
  # persons' posterior moments too
  information_at <- function(p, ll, moments = FALSE) {
    n_info <<- n_info + 1L
    if (is.null(ll)) progress$note("information")
    else progress$note("information at log-likelihood %.4f", ll)
    model_information(p, model, "hessian", scores = FALSE,
                      outer = control$se %in% c("opg", "sandwich"), moments = moments)
  }
  # the E-step of a point whose information was computed instead: its
  # log-likelihood and the persons' posterior moments (an M-step from it
  # takes a full E-step first, see em_step())
  info_estep <- function(info) list(loglik = info$loglik, eap = info$eap, vpost = info$vpost,
                                    from_information = TRUE)
  newton_phase <- function(cur) {
    progress$phase(paste0(label, "Newton"))
    ahead <- NULL   # the information at cur, when the last step computed it
    repeat {
      if (is.null(ahead) && n_info >= newton_maxit)
        return(list(cur = cur, info = NULL, size = NA_real_, converged = FALSE))
      info <- if (is.null(ahead)) information_at(cur$params, cur$es$loglik) else ahead
      ahead <- NULL
      nt <- newton_step(info)
      if (is.null(nt))
        return(list(cur = cur, info = info, size = NA_real_, converged = FALSE))
      if (control$verbose)
        message(sprintf("newton step size %.3e standard errors", nt$size))
      if (nt$size <= control$tol_newton)
        return(list(cur = cur, info = info, size = nt$size, converged = TRUE))
      v <- pack_params(cur$params, model, FALSE, lay)
      ll0 <- cur$es$loglik
      a <- 1
      nxt <- NULL
      for (h in 0:newton_halvings) {
        p <- unpack_params(v + a * nt$step, model, lay)
        if (feasible_params(p)) {
          es <- visit(p)
          if (is.finite(es$loglik) && es$loglik >= ll0 - loglik_noise * (abs(ll0) + 1)) {
            nxt <- list(p = p, es = es)
            break
          }
        }
        a <- a / 2
      }
      if (is.null(nxt))
        return(list(cur = cur, info = info, size = nt$size, converged = FALSE))
      n_newton <<- n_newton + 1L
      cur <- accept(nxt$p, nxt$es, cur, kind = "newton")
      if (halt) return(list(cur = cur, info = NULL, size = NA_real_, converged = FALSE))
      # chord steps: the same information with the gradient of the new
      # point's E-step, while each step shrinks to chord_contraction of the
      # last; the point where they become small enough gets its own
      # information (the convergence test and the standard errors)
      last <- a * nt$size
      for (chord in seq_len(chord_max)) {
        ch <- chord_step(nt, estep_gradient(cur$es, cur$params, model))
        if (is.null(ch) || ch$size <= control$tol_newton || ch$size > chord_contraction * last)
          break
        if (control$verbose)
          message(sprintf("chord step size %.3e standard errors", ch$size))
        p <- unpack_params(pack_params(cur$params, model, FALSE, lay) + ch$step, model, lay)
        if (!feasible_params(p)) break
        # at the rate of this step, the next is far below tol_newton: the
        # information at the new point will tell, and its pass gives the
        # point's log-likelihood and posterior moments as its E-step would
        final <- ch$size^2 / last <= chord_margin * control$tol_newton &&
          n_info < newton_maxit
        if (final) {
          ahead <- information_at(p, NULL, moments = TRUE)
          es <- info_estep(ahead)
        } else {
          es <- visit(p)
        }
        ll0 <- cur$es$loglik
        if (!is.finite(es$loglik) || es$loglik < ll0 - loglik_noise * (abs(ll0) + 1)) {
          ahead <- NULL
          break
        }
        n_newton <<- n_newton + 1L
        cur <- accept(p, es, cur, kind = "newton")
        if (halt) return(list(cur = cur, info = NULL, size = NA_real_, converged = FALSE))
        if (final) break
        last <- ch$size
      }
    }
  }

  gated <- FALSE
  quad_gate <- NULL
  cur <- accept(params, visit(params))
  info <- NULL
  size <- NA_real_
  converged <- FALSE
  repeat {
    from <- cur$params
    cur <- em_phase(cur)
    if (!identical(cur$params, from)) {
      info <- NULL  # computed at an earlier point
      size <- NA_real_
    }
    if (!use_newton || halt) {
      converged <- em_converged && !halt
      break
    }
    if (!em_done()) break  # maxit reached during EM
    # the grid's quadrature error, once, before the Newton steps on it
    if (!is.null(control$quad_gate) && !gated) {
      gated <- TRUE
      quad_gate <- control$quad_gate(cur$params, cur$es)
      if (!is.null(quad_gate)) break
    }
    nt <- newton_phase(cur)
    moved <- !identical(nt$cur$params, cur$params)
    cur <- nt$cur
    info <- nt$info
    size <- nt$size
    if (halt) break
    if (nt$converged) {
      converged <- TRUE
      break
    }
    # Newton cannot go on from here. When EM had met its own criterion at
    # this very point, there is nothing left to gain: stop there.
    if ((em_converged && !moved) || n_info >= newton_maxit || n_estep >= control$maxit) {
      converged <- em_converged && !moved
      break
    }
    em_converged <- FALSE
    handover <- FALSE
    switch_tol <- switch_tol / newton_retighten
  }
  if (!is.null(stopped)) warning(stopped, call. = FALSE)
  list(params = cur$params, estep = cur$es, loglik = cur$es$loglik, trace = trace,
       trace_newton = trace_newton, iterations = n_estep, newton = n_newton,
       converged = converged,
       newton_size = size, information = info, stopped = stopped,
       off_grid = halt && is.null(stopped), quad_gate = quad_gate)
}
# Why an EM step from iteration `iter` could not be taken: its non-finite
# coefficients, thresholds out of order, or a non-finite log-likelihood.
describe_bad_step <- function(p, model, iter) {
  v <- pack_params(p, model)
  why <- if (any(!is.finite(v))) {
    sprintf("non-finite %s", paste(names(v)[!is.finite(v)], collapse = ", "))
  } else if (!feasible_params(p)) {
    bad <- which(!vapply(p$tau, function(t) all(diff(t) < 0), logical(1)))
    sprintf("thresholds out of order for item(s) %s", paste0("'", model$items[bad], "'", collapse = ", "))
  } else {
    big <- names(v)[order(-abs(v))][1:min(3, length(v))]
    sprintf("a non-finite log-likelihood (largest coefficients: %s)", paste(big, collapse = ", "))
  }
  sprintf("EM stopped after iteration %d: the next EM step gives %s; the last finite point is returned",
          iter, why)
}
