# The steps of EM: parameters and their layout, start values, the E-step
# through the node kernels, the M-steps through the fitters, and the
# marginal gradient from an E-step. The loops that run them are in
# R/em_loop.R.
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
  tau <- unlist(params$tau[lay$free], use.names = FALSE)
  if (length(tau) != length(lay$pos_tau) || length(params$beta) != lay$J ||
      length(params$gamma) != length(lay$pos_gamma) ||
      length(params$lambda) != length(lay$pos_lambda))
    stop("the parameters do not match the model's items and designs", call. = FALSE)
  v <- numeric(lay$P)
  v[lay$pos_tau] <- tau
  v[lay$pos_beta[lay$free]] <- params$beta[lay$free]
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
  # (a fixed item's slope: 0, never read)
  beta <- numeric(lay$J)
  beta[lay$free] <- v[lay$pos_beta[lay$free]]
  list(tau = lapply(lay$tau_at, function(i) v[i]), beta = beta,
       delta = delta, kappa = kappa, gamma = v[lay$pos_gamma], lambda = v[lay$pos_lambda])
}

# The items with parameters of their own (not fixed), in order.
free_items <- function(model)
  if (is.null(model$fixed)) seq_along(model$items) else setdiff(seq_along(model$items), model$fixed$index)

# Rows of "s_item" (block per item: thresholds, intercept shifts, slope
# shifts, slope; a DIF item's shifts on every column of W) in the order of
# coef(): an index vector such that s_item[item_score_order(model), ]
# follows coef_names() (the shifts outside the DIF masks left out).
item_score_order <- function(model) {
  # (fixed items have no block)
  free <- free_items(model)
  # without DIF items every block is its thresholds and slope, in order
  if (!length(model$dif)) return(seq_len(sum(model$n_cat[free])))
  r <- ncol(model$W)
  offset <- 0
  idx <- vector("list", length(model$items))
  for (j in free) {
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

# Each person's prior mean and variance of theta at `params` (the
# products with the designs compiled, on the model's threads).
latent_moments <- function(params, model) {
  Z <- model$Z
  # (a chunk of persons that reads its rows of the model's designs:
  # model$rows, chunk_model())
  if (!is.null(model$rows)) {
    rows <- model$rows + seq_len(nrow(model$y))
    return(list(mu = design_times_cpp(model$X, as.double(params$gamma), model_threads(model),
                                      model$rows, length(rows)),
                sigma2 = if (ncol(Z)) exp(drop(Z[rows, , drop = FALSE] %*% params$lambda))
                         else rep(1, length(rows))))
  }
  list(mu = design_times(model$X, params$gamma, model_threads(model)),
       # (no log-variance covariates: exp(0) = 1 for everyone)
       sigma2 = if (ncol(Z)) exp(drop(Z %*% params$lambda)) else rep(1, nrow(Z)))
}

# X v (design_times_cpp(), the same sums as X %*% v) as a plain vector.
design_times <- function(X, v, threads) design_times_cpp(X, as.double(v), threads)

# X' v of the persons `rows` (contiguous) of the design X, read in place
# (design_t_times_cpp()).
design_t_times <- function(X, v, rows, threads)
  design_t_times_cpp(X, as.double(v), threads, rows[1] - 1, length(rows))

# Start values: thresholds from the observed cumulative proportions, scaled
# for a unit slope and a standard normal trait; slopes 1, everything else 0
# (fixed items: no thresholds, slope 0, not read).
start_params <- function(model) {
  J <- length(model$items)
  r <- ncol(model$W)
  scale <- sqrt(1 + pi / 8)
  H <- as.integer(model$n_cat)
  first <- c(0L, cumsum(H)[-J])
  # the counts of all items' categories (see category_counts()) summed
  # over the chunks of persons, their sums within each item from the top
  # category down, exact in doubles
  counts <- persons_map(model, category_counts)$counts
  cs <- c(0, cumsum(counts))
  total <- cs[first + H + 1L] - cs[first + 1L]
  cat_of <- sequence(H - 1L) + 1L                    # c = 2..H of each item
  item_of <- rep.int(seq_len(J), H - 1L)
  at <- first[item_of] + cat_of                      # position of category c - 1, plus 1
  ge <- (total[item_of] - (cs[at] - cs[first[item_of] + 1L])) / total[item_of]  # P(y >= c)
  v <- stats::qlogis(pmin(pmax(ge, 1e-4), 1 - 1e-4)) * scale
  tau <- lapply(seq_len(J), function(j) v[item_of == j])
  beta <- rep(1, J)
  # fixed items have neither (their tables are given)
  fx <- model$fixed$index
  tau[fx] <- list(numeric(0))
  beta[fx] <- 0
  list(tau = tau, beta = beta, delta = matrix(0, J, r), kappa = matrix(0, J, r),
       gamma = numeric(ncol(model$X)), lambda = numeric(ncol(model$Z)))
}

# One chunk's counts of every item's categories in one table (item j's
# codes moved past the categories of the items before it), as doubles;
# with person weights, the sums of the weights of those who gave each.
category_counts <- function(model) {
  H <- as.integer(model$n_cat)
  first <- c(0L, cumsum(H)[-length(H)])
  codes <- model$y + rep(first, each = nrow(model$y))
  w <- model$weights
  counts <- if (is.null(w)) as.numeric(tabulate(codes, nbins = sum(H))) else {
    seen <- which(!is.na(codes))
    s <- rowsum(rep(w, length(H))[seen], codes[seen])
    out <- numeric(sum(H))
    out[as.integer(rownames(s))] <- s[, 1]
    out
  }
  list(sums = list(counts = counts), persons = list())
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
# posterior mean). With many persons (more than design_block) or many
# covariates (latent_blas_cols), both come from sums over blocks of `block`
# persons (latent_block()) with cross-products of the blocks
# (m_step_latent_blocked()), which cost N p^2 in BLAS for p covariates and
# copy no design or vector of all persons; otherwise, and where those
# normal equations are ill-conditioned or a sum is not finite, from the
# regression kernels' orthogonal factorisations of all persons at once
# (m_step_latent_kernels()), which decide and report as they do (with few
# covariates their one compiled pass costs less than the blocks' R calls).
#
# With person weights w_i every sum is weighted (the least squares with
# weights w_i / sigma2_i, the gamma regression with prior weights w_i),
# by the blocks first whatever the size, since the gamma kernel takes no
# weights.
m_step_latent <- function(es, params, model, block = latent_block(model)) {
  if (!ncol(model$X) && !ncol(model$Z)) return(params)
  if (nrow(model$X) > design_block || ncol(model$X) + ncol(model$Z) >= latent_blas_cols ||
      !is.null(model$weights)) {
    blocked <- m_step_latent_blocked(es, params, model, block)
    if (!is.null(blocked)) return(blocked)
  }
  m_step_latent_kernels(es, params, model)
}

# Covariates of the latent regression (mean and log-variance together) from
# which its M-step takes the normal equations of blocks (BLAS) over the
# kernels' orthogonal factorisations, whose cost grows as N p^2 in compiled
# loops: at 20 covariates the two cost about the same, at 50 the blocks
# half as much, at 200 a third as much.
latent_blas_cols <- 10L

# Bytes of the designs' rows that one block of the latent M-step may copy.
latent_block_budget <- 2^25

# Persons per block of the latent M-step: as many as latent_block_budget
# holds of the rows of both designs, at least the fit's chunk size (a model
# set up for a fit, else design_block). Each block costs a few R calls:
# with few covariates, blocks of a pass's chunk size would cost more in
# calls than in arithmetic.
latent_block <- function(model) {
  size <- model$persons$size
  if (is.null(size)) size <- design_block
  max(size, latent_block_budget %/% (8 * (ncol(model$X) + ncol(model$Z) + 1)))
}

# m_step_latent() by the regression kernels (wls_cpp, gamma_glm_cpp).
m_step_latent_kernels <- function(es, params, model) {
  lm <- latent_moments(params, model)
  mu <- lm$mu
  w <- model$weights
  if (ncol(model$X)) {
    params$gamma <- drop(wls_cpp(model$X, es$eap, if (is.null(w)) 1 / lm$sigma2 else w / lm$sigma2))
    mu <- drop(model$X %*% params$gamma)
  }
  if (ncol(model$Z)) {
    # a posterior concentrated on one node gives 0, where the log link has
    # no finite fit: floor at the smallest latent variance the grid follows
    msd <- pmax(es$vpost + (es$eap - mu)^2, latent_var_floor)
    params$lambda <- if (is.null(w))
      drop(gamma_glm_cpp(model$Z, msd, latent_glm_tol, latent_glm_maxit)$coefficients)
    else gamma_glm_weighted(model$Z, msd, w)
  }
  params
}

# gamma_glm_cpp() with prior weights w: the same Fisher scoring from the
# same start (the responses themselves) and the same convergence rule on
# the weighted deviance, each step the weighted least squares of the
# working response (working weights w_i for the log link).
gamma_glm_weighted <- function(Z, y, w) {
  eta <- log(y)
  f <- y
  dev_old <- 0
  for (iter in seq_len(latent_glm_maxit)) {
    coef <- drop(wls_cpp(Z, eta + (y - f) / f, w))
    eta <- drop(Z %*% coef)
    f <- exp(eta)
    dev <- -2 * sum(w * (log(y / f) - (y - f) / f))
    if (latent_glm_tol > abs(dev - dev_old) / (abs(dev) + 0.1)) break
    dev_old <- dev
  }
  coef
}

# Least reciprocal condition number of the Cholesky factor R of normal
# equations solved by it: the equations' own condition number is that of R
# squared, and their solution loses about that many times the rounding, so
# at this bound it agrees with the orthogonal factorisation's to about
# 1e-10. The designs are centred and scaled, so their normal equations are
# far better conditioned than that unless covariates are nearly collinear.
latent_rcond_min <- 1e-3

# The latent regression's M-step of m_step_latent() from sums over blocks
# of `block` persons: the weighted least squares from its normal equations
# X' V X gamma = X' V eap (V = diag(1 / sigma2)), and the gamma regression
# by the Fisher scoring of gamma_glm_cpp() (unit working weights: each step
# the least squares of the working response on Z, from Z'Z and Z' times
# the working response), both solved by the Cholesky factor. The Gram
# matrices X'VX and Z'Z, the N p^2 and N q^2 part, are BLAS cross-products
# of each chunk's rows, summed on the fit's workers when there are any
# (latent_gram()); the products with the posterior moments, N p and N q,
# block by block here, where the moments are. NULL when a system is not
# positive definite or ill-conditioned (latent_rcond_min), or a sum is not
# finite.
m_step_latent_blocked <- function(es, params, model, block) {
  X <- model$X
  Z <- model$Z
  blocks <- chunk_ranges(nrow(X), block)
  # (one block of all persons: the designs themselves, not a copy)
  rows <- function(D, i) if (length(i) == nrow(D)) D else D[i, , drop = FALSE]
  cholesky <- function(A) {
    if (!all(is.finite(A))) return(NULL)
    R <- tryCatch(chol(A), error = function(e) NULL)
    if (!is.null(R) && !(rcond(R, triangular = TRUE) >= latent_rcond_min)) NULL else R
  }
  solve_chol <- function(R, b) backsolve(R, backsolve(R, b, transpose = TRUE))
  gram <- latent_gram(model, params$lambda, block)
  w <- model$weights
  wt <- function(x, i) if (is.null(w)) x else w[i] * x
  if (ncol(X)) {
    b <- numeric(ncol(X))
    for (i in blocks) {
      eap <- wt(es$eap[i], i)
      if (ncol(Z)) eap <- eap / exp(drop(rows(Z, i) %*% params$lambda))
      b <- b + design_t_times(X, eap, i, model_threads(model))
    }
    R <- cholesky(gram$xvx)
    if (is.null(R) || !all(is.finite(b))) return(NULL)
    params$gamma <- solve_chol(R, b)
  }
  if (ncol(Z)) {
    # the posterior mean squared deviations about the new means, floored
    # as m_step_latent_kernels() floors them, block by block
    msd <- lapply(blocks, function(i) {
      mu <- design_times_cpp(X, as.double(params$gamma), model_threads(model), i[1] - 1,
                             length(i))
      pmax(es$vpost[i] + (es$eap[i] - mu)^2, latent_var_floor)
    })
    R <- cholesky(gram$ztz)
    if (is.null(R)) return(NULL)
    # the first working response is log(msd) (the fit starts at the
    # responses, whose deviance is 0); then at each step the deviance of
    # the new coefficients and the next working response in one pass
    zr <- numeric(ncol(Z))
    for (k in seq_along(blocks))
      zr <- zr + drop(crossprod(rows(Z, blocks[[k]]), wt(log(msd[[k]]), blocks[[k]])))
    dev_old <- 0
    for (iter in seq_len(latent_glm_maxit)) {
      coef <- solve_chol(R, zr)
      if (!all(is.finite(coef))) return(NULL)
      dev <- 0
      zr <- numeric(ncol(Z))
      for (k in seq_along(blocks)) {
        i <- blocks[[k]]
        Zi <- rows(Z, i)
        y <- msd[[k]]
        eta <- drop(Zi %*% coef)
        f <- exp(eta)
        dev <- dev + sum(wt(log(y / f) - (y - f) / f, i))
        zr <- zr + drop(crossprod(Zi, wt(eta + (y - f) / f, i)))
      }
      dev <- -2 * dev
      if (!is.finite(dev)) return(NULL)
      # gamma_glm_cpp's convergence rule
      if (latent_glm_tol > abs(dev - dev_old) / (abs(dev) + 0.1)) break
      dev_old <- dev
    }
    params$lambda <- coef
  }
  params
}

# One chunk's Gram matrices of the latent M-step at the log-variance
# coefficients `lambda`: X'VX (V = diag(w / sigma2)) and Z'WZ, W = diag(w)
# the person weights (1 without), by gram_cpp() on the chunk's threads; with
# `rows` (contiguous), of those persons of the model, X read in place.
latent_gram_sums <- function(model, lambda, rows = NULL) {
  Z <- model$Z
  w <- model$weights
  threads <- model_threads(model)
  if (!is.null(rows)) {
    Z <- Z[rows, , drop = FALSE]
    w <- w[rows]
  }
  # (no log-variance design: every sigma2 1)
  v <- if (ncol(Z)) (if (is.null(w)) 1 else w) / exp(drop(Z %*% lambda)) else w
  gram <- function(D, c, ...) gram_cpp(D, if (is.null(c)) numeric(0) else as.double(c),
                                       numeric(0), numeric(0), threads, ...)
  xvx <- if (is.null(rows)) gram(model$X, v) else gram(model$X, v, rows[1] - 1, length(rows))
  list(sums = list(xvx = xvx, ztz = gram(Z, w)), persons = list())
}

# latent_gram_sums() over all persons: on the fit's workers (persons_map())
# when it has any, otherwise over blocks of `block` persons of the designs
# themselves (the chunks of a fit when `block` is its chunk size), the
# mean's design read in place.
latent_gram <- function(model, lambda, block) {
  if (!is.null(model$persons$cluster)) return(persons_map(model, latent_gram_sums, lambda))
  lg <- model$latent_groups
  if (!is.null(lg)) {
    Z <- model$Z
    s <- exp(-drop(Z[lg$first, , drop = FALSE] %*% lambda))
    xvx <- lg$grams[[1]] * s[1]
    for (g in seq_along(s)[-1]) xvx <- xvx + lg$grams[[g]] * s[g]
    return(list(xvx = xvx, ztz = lg$ztz))
  }
  blocks <- chunk_ranges(nrow(model$X), block)
  if (length(blocks) == 1L) return(latent_gram_sums(model, lambda)$sums)
  sums <- NULL
  for (i in blocks) {
    s <- latent_gram_sums(model, lambda, i)$sums
    sums <- if (is.null(sums)) s else add_sums(sums, s)
  }
  sums
}

# Log-variance designs whose rows take at most this many values (the
# designs of groups) get the latent M-step's Gram matrices per group
# (latent_groups()).
latent_group_max <- 16L

# The persons in groups of equal rows of the log-variance design Z (the
# design of a grouping, as ~ group): the first person of each group, each
# group's X' W X (W = diag(w), the person weights, 1 without) and Z' W Z;
# NULL when Z's rows take more than latent_group_max values, or there is
# no mean design, no log-variance design or a cluster. Every person of a
# group has the same sigma2, so the latent M-step's X' V X is the groups'
# Grams times their 1 / sigma2: G p^2 per M-step in place of N p^2, after
# G passes over X here, once per fit.
latent_groups <- function(model) {
  Z <- model$Z
  if (!ncol(Z) || !ncol(model$X) || ncol(Z) > 4L || !is.null(model$persons$cluster))
    return(NULL)
  code <- numeric(nrow(Z))
  for (k in seq_len(ncol(Z))) {
    u <- unique(Z[, k])
    if (length(u) > latent_group_max) return(NULL)
    code <- code * length(u) + (match(Z[, k], u) - 1)
  }
  key <- unique(code)
  if (length(key) > latent_group_max) return(NULL)
  g <- match(code, key)
  w <- model$weights
  threads <- model_threads(model)
  grams <- lapply(seq_along(key), function(j) {
    c <- as.double(g == j)
    gram_cpp(model$X, if (is.null(w)) c else w * c, numeric(0), numeric(0), threads)
  })
  list(first = match(seq_along(key), g), grams = grams,
       ztz = gram_cpp(Z, if (is.null(w)) numeric(0) else as.double(w), numeric(0), numeric(0),
                      threads))
}

# The items that are neither fixed nor DIF items, in order.
ordinary_items <- function(model) setdiff(free_items(model), model$dif)

# The M-step from the E-step `es` at `params`: every item, then the latent
# regression; with `expand`, the latent regression of the expanded model
# (m_step_latent_expanded()).
m_step <- function(es, params, model, control, expand = FALSE) {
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
  if (expand) m_step_latent_expanded(es, params, model) else m_step_latent(es, params, model)
}

# The latent M-step of parameter-expanded EM (PX-EM): the latent regression
# with intercepts of its mean and log-variance, which the model fixes at 0,
# then the fit mapped back to the model's parameters. With theta = a +
# s theta' (a and log s^2 the fitted intercepts), theta' has the model's
# form with mean X gamma / s and log-variance Z lambda, and every item
# takes up a and s as it takes up a move of the designs' origin
# (centre_params()): thresholds + beta a, intercept shifts + a kappa,
# slopes and slope shifts times s. The expanded model's EM increases the
# log-likelihood as EM does, and its mapped steps move along the two
# directions in which plain EM crawls when many items measure every
# person: the common shift of all thresholds and the common scale of all
# slopes, which plain EM moves only by the weight of the prior against the
# items in each posterior.
m_step_latent_expanded <- function(es, params, model) {
  m <- model
  m$X <- cbind(1, model$X)
  m$Z <- cbind(1, model$Z)
  # (the workers hold the model's own designs, not these)
  m$persons$cluster <- NULL
  m$latent_groups <- NULL
  px <- params
  px$gamma <- c(0, params$gamma)
  px$lambda <- c(0, params$lambda)
  px <- m_step_latent(es, px, m)
  a <- px$gamma[1]
  s <- exp(px$lambda[1] / 2)
  if (!is.finite(a) || !is.finite(s)) return(m_step_latent(es, params, model))
  params$tau <- Map(`+`, params$tau, as.list(params$beta * a))
  params$delta <- params$delta + a * params$kappa
  params$beta <- s * params$beta
  params$kappa <- s * params$kappa
  params$gamma <- px$gamma[-1] / s
  params$lambda <- px$lambda[-1]
  params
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
  w <- if (is.null(model$weights)) 1 else model$weights
  g$gamma <- drop(crossprod(model$X, w * d / lm$sigma2))
  g$lambda <- drop(crossprod(model$Z, w * 0.5 * ((es$vpost + d^2) / lm$sigma2 - 1)))
  pack_params(g, model, FALSE)
}

