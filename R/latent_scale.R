# The scale of the latent trait: the reference and the sample scale.
#
# With the intercepts of the latent regression fixed at 0, theta is
# N(0, 1) for the person whose mean and log-variance covariates are all 0:
# the reference. Every coefficient is in the units of theta there, so with
# a log-variance model, moving a covariate's origin changes the unit of
# theta and with it the slopes, the mean coefficients and the DIF shifts
# (by exp(-lambda c / 2) for a shift c). The sample scale puts theta on
# the metric in which it has mean 0 and SD 1 over the persons (the mixture
# of their priors N(mu_i, sigma2_i), weighted by their sampling weights):
# theta_s = (theta - m) / s with m the persons' mean of mu_i and s^2 the
# mean of sigma2_i plus the variance of mu_i. The thresholds and slope of
# a DIF item are those at the persons' mean of its DIF covariates, so that
# nothing reported depends on where any covariate starts.
#
# A fit keeps its estimates on the reference scale. When the reference
# lies so far outside the data that the estimates there are not finite
# numbers (or lose their digits), the fit moves its reference to the
# persons' means of the covariates (the designs of its model are then the
# covariates less those means, recorded as their attribute "reference")
# and reports itself on the sample scale.

# The persons' sampling weights of a model (NULL: every person counts once).
sampling_weights <- function(model) model[["weights"]]

# Mean and SD of theta over the persons of a model at `params` (the
# mixture of their priors), and the gradients of the mean and of the
# variance in the packed parameters (zero outside the latent regression).
latent_sample_moments <- function(params, model) {
  lm <- latent_moments(params, model)
  N <- length(lm$mu)
  w <- sampling_weights(model)
  w <- if (is.null(w)) rep(1 / N, N) else w / sum(w)
  m <- sum(w * lm$mu)
  d <- lm$mu - m
  v <- sum(w * lm$sigma2) + sum(w * d^2)
  lay <- param_layout(model)
  g_mean <- g_var <- numeric(lay$P)
  g_mean[lay$pos_gamma] <- colSums(w * model$X)
  g_var[lay$pos_gamma] <- 2 * colSums(w * d * model$X)
  g_var[lay$pos_lambda] <- colSums(w * lm$sigma2 * model$Z)
  list(mean = m, sd = sqrt(v), var = v, g_mean = g_mean, g_var = g_var)
}

# The persons' (weighted) means of the DIF covariates.
dif_sample_means <- function(model) {
  if (!ncol(model$W)) return(numeric(0))
  w <- sampling_weights(model)
  if (is.null(w)) colMeans(model$W) else colSums(w * model$W) / sum(w)
}

# Packed parameters V (P x m, real or complex) -> the same model with theta
# replaced by (theta - a) / s and the DIF covariates by W - oW, column k
# with a[k], s[k]. An item's linear predictor alpha + beta theta + W delta
# + theta W kappa is unchanged with
#   alpha' = alpha + beta a + oW delta + a oW kappa,  beta' = s (beta + oW kappa),
#   delta' = delta + a kappa,  kappa' = s kappa,
# and the latent mean's coefficients become gamma / s (the log-variance's
# stay). Plain arithmetic on rows of V, so it runs on complex numbers.
affine_columns <- function(V, model, a, s, oW) {
  lay <- param_layout(model)
  J <- lay$J
  r <- lay$r
  m <- ncol(V)
  each <- function(x, n) rep(x, each = n)
  delta <- kappa <- matrix(0, J * r, m)
  delta[lay$idx_delta, ] <- V[lay$pos_delta, , drop = FALSE]
  kappa[lay$idx_kappa, ] <- V[lay$pos_kappa, , drop = FALSE]
  # per item, its shifts weighted by oW: sums over the r columns of W
  ow_delta <- ow_kappa <- matrix(0, J, m)
  for (l in seq_len(r)) {
    rows <- (l - 1L) * J + seq_len(J)
    ow_delta <- ow_delta + oW[l] * delta[rows, , drop = FALSE]
    ow_kappa <- ow_kappa + oW[l] * kappa[rows, , drop = FALSE]
  }
  beta <- slope_rows(V, lay)
  shift <- beta * each(a, J) + ow_delta + each(a, J) * ow_kappa
  tau_item <- rep(seq_len(J), lengths(lay$tau_at))
  out <- V
  out[lay$pos_tau, ] <- V[lay$pos_tau, , drop = FALSE] + shift[tau_item, , drop = FALSE]
  out[lay$pos_beta[lay$free], ] <- (each(s, J) * (beta + ow_kappa))[lay$free, , drop = FALSE]
  out[lay$pos_delta, ] <- (delta + each(a, J * r) * kappa)[lay$idx_delta, , drop = FALSE]
  out[lay$pos_kappa, ] <- (each(s, J * r) * kappa)[lay$idx_kappa, , drop = FALSE]
  out[lay$pos_gamma, ] <- V[lay$pos_gamma, , drop = FALSE] / each(s, length(lay$pos_gamma))
  out
}

# The coefficients of a fit (packed, on the reference scale; `params`, the
# same as a list, `model` in the user's units) on the sample scale, with
# the sample moments used.
sample_coef <- function(v, params, model) {
  mom <- latent_sample_moments(params, model)
  out <- drop(affine_columns(matrix(v), model, mom$mean, mom$sd, dif_sample_means(model)))
  names(out) <- names(v)
  list(coef = out, moments = mom)
}

# G %*% M for the Jacobian G of sample_coef() at v and a P x m matrix M,
# by complex steps: each column of M a direction, along which the sample
# moments move by their gradients (first order is all a complex step
# keeps), a block of columns at a time.
sample_jacobian_times <- function(M, v, model, mom) {
  h <- 1e-30
  oW <- dif_sample_means(model)
  out <- matrix(0, nrow(M), ncol(M), dimnames = dimnames(M))
  for (cols in chunk_ranges(ncol(M), jacobian_block)) {
    D <- M[, cols, drop = FALSE]
    ok <- colSums(!is.finite(D)) == 0
    D[!is.finite(D)] <- 0
    V <- matrix(complex(real = rep(unname(v), length(cols)), imaginary = h * D), nrow(M))
    a <- complex(real = mom$mean, imaginary = h * drop(crossprod(mom$g_mean, D)))
    s <- sqrt(complex(real = mom$var, imaginary = h * drop(crossprod(mom$g_var, D))))
    block <- Im(affine_columns(V, model, a, s, oW)) / h
    block[, !ok] <- NA_real_
    out[, cols] <- block
  }
  out
}

# A covariance matrix of the reference-scale estimates -> of the
# sample-scale ones, G V G' (V symmetric: G (G V)'), in time linear in the
# number of its entries.
sample_vcov <- function(vcov, v, params, model) {
  mom <- latent_sample_moments(params, model)
  at <- attributes(vcov)
  GV <- sample_jacobian_times(unclass(vcov), v, model, mom)
  out <- sample_jacobian_times(t(GV), v, model, mom)
  out <- (out + t(out)) / 2
  attributes(out) <- at
  out
}

# The covariate values of a model's reference (the columns of its mean and
# log-variance designs; 0 unless the fit moved it).
reference_values <- function(model) {
  at <- function(X) {
    r <- attr(X, "reference")
    if (is.null(r)) stats::setNames(numeric(ncol(X)), colnames(X)) else r
  }
  list(X = at(model$X), Z = at(model$Z))
}

# Largest relative error of the reference-scale estimates as carriers of
# the internal ones below which the reference scale is kept.
reference_tol <- 1e-8

# Do the reference-scale estimates carry the fit? The internal estimates
# `v` (packed, on the model's centred designs) taken to the reference and
# back must be finite and agree to reference_tol (the DIF design's centring
# left out: moving the latent reference cannot change what it loses).
reference_holds <- function(v, model) {
  m <- model
  m$origin$W <- numeric(length(m$origin$W))
  u <- user_coef(v, m)
  if (!all(is.finite(u))) return(FALSE)
  back <- pack_params(centre_params(unpack_params(u, m), m), m) * coef_scales(m)
  isTRUE(all(abs(back - v) <= reference_tol * pmax(1, abs(v))))
}

# The reference person (covariates 0) seen from the persons, for a model
# on the internal scale at its estimates `params`: the distance of its
# latent mean from the persons' mean, in the persons' SDs, and the log of
# its latent SD over theirs.
reference_position <- function(params, model) {
  mom <- latent_sample_moments(params, model)
  o <- model$origin
  sc <- model$scales
  at_zero <- function(d) if (length(o[[d]])) -o[[d]] / sc[[d]] else numeric(0)
  mu0 <- sum(at_zero("X") * params$gamma)
  lv0 <- sum(at_zero("Z") * params$lambda)
  list(distance = (mu0 - mom$mean) / mom$sd, log_sd_ratio = lv0 / 2 - log(mom$sd))
}

# The internal model with its reference moved to the centring origins of
# the mean and log-variance designs (the persons' means of the covariates):
# the designs in the user's units become the covariates less those means.
move_reference <- function(model) {
  for (d in c("X", "Z")) {
    o <- model$origin[[d]]
    if (!length(o) || !any(o != 0)) next
    r <- reference_values(model)[[d]] + stats::setNames(o, colnames(model[[d]]))
    attr(model[[d]], "reference") <- r
    model$origin[[d]] <- numeric(length(o))
  }
  model
}

# Warn that the reference lay too far outside the data, with where it lay.
warn_reference_moved <- function(position, model) {
  ref <- reference_values(model)
  vals <- c(ref$X, ref$Z[setdiff(names(ref$Z), names(ref$X))])
  ratio <- if (abs(position$log_sd_ratio) < 600) format(signif(exp(position$log_sd_ratio), 2))
           else sprintf("exp(%s)", format(signif(position$log_sd_ratio, 2)))
  warning(sprintf(paste0(
    "the reference of the latent scale (theta ~ N(0, 1) where the covariates of `mean` and ",
    "`variance` are 0) lies far outside the data: its latent mean is %s SDs %s the persons' ",
    "mean and its SD %s times theirs, and the estimates on that scale are not finite numbers ",
    "(or lose their digits). The reference is moved to the persons' means (%s) and the fit is ",
    "reported on scale = \"sample\" (theta with mean 0 and SD 1 over the persons); centre the ",
    "covariates for a reference of your choice"),
    format(signif(abs(position$distance), 2)), if (position$distance < 0) "below" else "above", ratio,
    paste(sprintf("%s = %s", names(vals), number_text(vals, 7)), collapse = ", ")),
    call. = FALSE)
}

# The scale a method reports on: `scale` when given, else the fit's own.
resolve_scale <- function(object, scale = NULL) {
  if (is.null(scale)) return(if (is.null(object$scale)) "reference" else object$scale)
  if (identical(scale, c("reference", "sample"))) return("reference")
  if (!is.character(scale) || length(scale) != 1 || is.na(scale) ||
      !scale %in% c("reference", "sample"))
    stop("`scale` must be \"reference\" or \"sample\"", call. = FALSE)
  if (scale == "sample" && !is.null(object$model$fixed))
    stop("`scale`: a fit with fixed items is on the scale of their parameters; there is no \"sample\" scale",
         call. = FALSE)
  scale
}

# Estimates of a fit on a scale.
scaled_coef <- function(object, scale) {
  if (scale == "reference") return(object$coefficients)
  sample_coef(object$coefficients, object$params, object$model)$coef
}

# A covariance matrix of a fit's reference-scale estimates on a scale.
scaled_vcov <- function(object, vcov, scale) {
  if (scale == "reference") return(vcov)
  sample_vcov(vcov, object$coefficients, object$params, object$model)
}

# Numbers as text, each with its own format.
number_text <- function(x, digits) vapply(x, function(v) format(signif(v, digits)), character(1))

# One paragraph on what theta is on a scale: where it is N(0, 1), and its
# mean and SD over the persons on the reference scale.
scale_description <- function(object, scale) {
  m <- object$model
  if (!is.null(m$fixed)) {
    mom <- latent_sample_moments(object$params, m)
    return(sprintf(paste0("Latent scale: that of the fixed items' parameters (the latent ",
                          "regression's intercepts are free); over the persons theta has mean %s and SD %s."),
                   number_text(round(mom$mean, 6), 4), number_text(round(mom$sd, 6), 4)))
  }
  ref <- reference_values(m)
  moved <- any(c(ref$X, ref$Z) != 0)
  vals <- c(ref$X, ref$Z[setdiff(names(ref$Z), names(ref$X))])
  num <- function(x, digits = 4) number_text(round(x, 6), digits)
  at <- if (!length(vals)) "for every person (no latent regression)" else
    sprintf("where %s%s", paste(sprintf("%s = %s", names(vals), num(vals, 7)), collapse = ", "),
            if (moved) ", the persons' means, since at 0 the estimates are not finite numbers" else "")
  mom <- latent_sample_moments(object$params, m)
  if (scale == "sample") {
    dif <- if (length(m$dif)) {
      w <- dif_sample_means(m)
      sprintf("; the DIF items' thresholds and slopes are those at %s",
              paste(sprintf("%s = %s", names(w), num(w)), collapse = ", "))
    } else ""
    sprintf(paste0("Latent scale \"sample\": theta has mean 0 and SD 1 over the persons%s. ",
                   "On the reference scale (theta ~ N(0, 1) %s) the persons have mean %s and SD %s."),
            dif, at, num(mom$mean), num(mom$sd))
  } else {
    sprintf("Latent scale \"reference\": theta ~ N(0, 1) %s; over the persons theta has mean %s and SD %s.",
            at, num(mom$mean), num(mom$sd))
  }
}
