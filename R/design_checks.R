# Checks of the designs and of identification, and the internal scaling of
# the designs.
#
# The intercepts of the mean, log-variance and DIF regressions are fixed at
# 0 (the thresholds and slopes play their part), so a design whose columns,
# together with a constant, are linearly dependent is not identified: a
# constant covariate (or a sum of dummies of every level) is confounded with
# the thresholds, two proportional covariates with each other. Such designs
# are refused with an error naming the columns, rather than dropped: the
# coefficients of the model keep a fixed layout.
#
# EM works on designs whose columns are divided by their root mean square
# where that lies far from 1, so that the scale of a covariate (1e8, a
# date-time in seconds) changes its coefficient and nothing else; the fit's coefficients, parameters,
# covariance matrix and designs are in the user's units again.

# Tolerance of the pivoted QR of a design with a constant column, as lm().
rank_tol <- 1e-7

# A covariate whose spread is below this share of its size is nearly
# confounded with the thresholds: a warning suggests centering it.
near_constant_share <- 1e-4

# A slope, DIF or mean coefficient (on the internal scale: per root mean
# square of its covariate) beyond this size is running off to infinity.
divergence_bound <- 20

# Refuse a design that is rank deficient together with a constant; warn
# about nearly constant columns.
check_design_rank <- function(X, what) {
  if (!ncol(X)) return(invisible(NULL))
  nm <- colnames(X)
  A <- cbind("(constant)" = 1, sweep(X, 2, design_rms(X), "/"))
  q <- qr(A, tol = rank_tol)
  if (q$rank < ncol(A)) {
    aliased <- q$pivot[(q$rank + 1):ncol(A)]
    kept <- q$pivot[seq_len(q$rank)]
    msgs <- vapply(aliased, function(k) {
      cf <- qr.coef(qr(A[, kept, drop = FALSE], tol = rank_tol), A[, k])
      with <- names(cf)[!is.na(cf) & abs(cf) > 1e-6 * max(abs(cf), na.rm = TRUE)]
      if (k == 1L)
        return(sprintf("the covariates %s sum to a constant",
                       paste0("'", with, "'", collapse = ", ")))
      if (identical(with, "(constant)"))
        return(sprintf("'%s' is constant", colnames(A)[k]))
      sprintf("'%s' is a linear combination of %s", colnames(A)[k],
              paste0("'", setdiff(with, "(constant)"), "'", collapse = ", "))
    }, character(1))
    stop(sprintf(paste0("`%s`: the design is rank deficient: %s. With the intercepts fixed at 0 ",
                        "a constant is confounded with the thresholds; drop the aliased column(s)"),
                 what, paste(msgs, collapse = "; ")), call. = FALSE)
  }
  spread <- apply(X, 2, function(x) stats::sd(x) / sqrt(mean(x^2)))
  near <- which(spread < near_constant_share)
  if (length(near))
    warning(sprintf(paste0("`%s`: covariate(s) %s nearly constant (spread %s of the size): with the ",
                           "intercepts fixed at 0 they are nearly confounded with the thresholds; center them"),
                    what, paste0("'", nm[near], "'", collapse = ", "),
                    paste(format(signif(spread[near], 2)), collapse = ", ")), call. = FALSE)
  invisible(NULL)
}

# Columns whose root mean square lies within [1 / design_scale_band,
# design_scale_band] are left as they are (the usual covariates, whose fits
# then do not change); others are divided by it.
design_scale_band <- 100

# Root mean square of each column (1 for a column of zeros).
design_rms <- function(X) {
  s <- sqrt(colMeans(X^2))
  s[!is.finite(s) | s == 0] <- 1
  s
}

design_scales <- function(X) {
  s <- design_rms(X)
  s[s >= 1 / design_scale_band & s <= design_scale_band] <- 1
  s
}

# Check the model's designs and its identification; scale its designs.
check_model <- function(model) {
  check_design_rank(model$X, "mean")
  check_design_rank(model$Z, "variance")
  check_dif_ranks(model)
  warn_identification(model)
  scale_model(model)
}

# Designs divided by their column scales, remembered in model$scales.
scale_model <- function(model) {
  sc <- list(X = design_scales(model$X), Z = design_scales(model$Z), W = design_scales(model$W))
  for (d in names(sc)) model[[d]] <- rescale_design(model[[d]], 1 / sc[[d]])
  model$scales <- sc
  model
}

rescale_design <- function(X, f) {
  if (!ncol(X)) return(X)
  at <- attributes(X)
  X <- X * rep(f, each = nrow(X))
  attributes(X) <- at
  X
}

# Factor by which each coefficient of coef() is multiplied on the way to
# the internal scale (the covariate's scale; 1 for thresholds and slopes).
coef_scales <- function(model, sc = model$scales) {
  J <- length(model$items)
  r <- ncol(model$W)
  p <- list(tau = lapply(model$n_cat, function(h) rep(1, h - 1)), beta = rep(1, J),
            delta = matrix(sc$W, J, r, byrow = TRUE), kappa = matrix(sc$W, J, r, byrow = TRUE),
            gamma = sc$X, lambda = sc$Z)
  pack_params(p, model)
}

# The estimates, covariance matrix and model of a fit on the internal scale
# -> in the user's units.
unscale_fit <- function(params, vcov, model) {
  f <- coef_scales(model)
  v <- pack_params(params, model) / f
  if (!is.null(vcov)) {
    at <- attributes(vcov)
    vcov <- vcov / outer(f, f)
    attributes(vcov) <- at
  }
  sc <- model$scales
  for (d in names(sc)) model[[d]] <- rescale_design(model[[d]], sc[[d]])
  model$scales <- NULL
  list(params = unpack_params(v, model), vcov = vcov, model = model)
}

# kelvo_vcov() of a fit in the user's units, computed on the internal scale.
vcov_user_units <- function(params, model, type) {
  m <- scale_model(model)
  f <- coef_scales(m)
  p <- unpack_params(pack_params(params, m) * f, m)
  unscale_fit(p, kelvo_vcov(p, m, type), m)$vcov
}

# Warnings about models the data cannot identify: a single item, fewer
# persons than coefficients, and (without covariates) fewer possible
# response patterns than item parameters.
warn_identification <- function(model) {
  J <- length(model$items)
  N <- nrow(model$y)
  P <- length(coef_names(model))
  if (J == 1)
    warning(sprintf(paste0("only one item ('%s'): its slope and the latent regression are not ",
                           "identified by one item's responses; the estimates are arbitrary without more items"),
                    model$items), call. = FALSE)
  n_obs <- sum(rowSums(!is.na(model$y)) > 0)
  if (n_obs < P)
    warning(sprintf(paste0("%d persons with responses for %d coefficients: too few persons, ",
                           "the model is not identified by these data"), n_obs, P), call. = FALSE)
  if (J > 1 && !ncol(model$X) && !ncol(model$Z) && !length(model$dif)) {
    patterns <- prod(as.numeric(model$n_cat)) - 1
    if (patterns < P)
      warning(sprintf(paste0("%d items with %s categories have %g free response-pattern probabilities ",
                             "for %d item parameters: the slopes are not identified (too few items)"),
                      J, paste(model$n_cat, collapse = ", "), patterns, P), call. = FALSE)
  }
  invisible(NULL)
}

# After the fit, on the internal scale: warn about slopes, DIF and mean
# coefficients running off (separation: an item's or a group's responses
# split without overlap, or too few persons behind them).
warn_divergence <- function(params, model) {
  v <- pack_params(params, model)
  nm <- names(v)
  watch <- grepl(":slope$", nm) | grepl(":(dif|difslope):", nm) | grepl("^mean:", nm)
  rms <- coef_scales(model, list(X = design_rms(model$X), Z = design_rms(model$Z),
                                 W = design_rms(model$W)))
  off <- which(watch & abs(v) * rms > divergence_bound)
  for (k in off) {
    is_item <- !grepl("^mean:", nm[k])
    item <- sub(":.*$", "", nm[k])
    cause <- if (grepl(":slope$", nm[k]))
      "its responses separate the persons almost perfectly along the latent trait (a near-deterministic item), or too few persons answer it"
    else if (is_item)
      "the persons of some covariate value answer it in a single category (separation), or too few persons have that value"
    else "the persons of some covariate value all answer in the extreme categories (separation), or too few persons have that value"
    warning(sprintf("%s'%s' is running off (%.3g%s): %s; its estimate and standard error are not meaningful",
                    if (is_item) sprintf("item '%s': ", item) else "", nm[k], v[k] / coef_scales(model)[k],
                    if (grepl(":slope$", nm[k])) "" else " per unit of the covariate", cause),
            call. = FALSE)
  }
  invisible(length(off) > 0)
}
