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
# EM works on centred designs (the model has no intercepts, so where a
# covariate starts is a reparameterisation: the thresholds absorb a shift
# of the mean, the slopes a scale of theta; a year of 2006-2024 left as it
# is would make every threshold a difference of large numbers) whose columns
# are divided by their root mean square where that lies far from 1, so that
# the scale of a covariate (1e8, a date-time in seconds) changes its
# coefficient and nothing else. The fit's coefficients, parameters,
# covariance matrix, designs, grid and posterior moments are in the user's
# units again.

# Tolerance of the pivoted QR of the centred design, as lm()'s.
rank_tol <- 1e-7

# A column is constant when its values differ from their mean by at most
# this many units in the last place of its largest value: what is left
# after centring is rounding.
constant_ulps <- 64

# A column whose spread (SD over root mean square) is below this share
# keeps fewer than about 7 significant digits of its variation in a
# double (the rest went into the digits of its size): warned about.
few_digits_share <- 1e-9

# A slope, DIF or mean coefficient (on the internal scale: per root mean
# square of its centred covariate) beyond this size is running off to infinity.
divergence_bound <- 20

# Refuse a design that is rank deficient together with a constant; warn
# about columns whose variation lies in their last digits. The designs are
# fitted centred at their means, so the check judges the centred columns:
# where a covariate starts (a year, x + 1e7) changes nothing, a column is
# constant when nothing but rounding is left of it after centring, and
# columns are dependent with the constant when their centred parts are.
check_design_rank <- function(X, what, threads = default_threads()) {
  if (!ncol(X)) return(invisible(NULL))
  nm <- colnames(X)
  centre <- colMeans(X)
  st <- column_stats(X, centre)
  rms_c <- sqrt(st$ss / nrow(X))
  spread <- rms_c / sqrt(rms_c^2 + centre^2)
  constant <- !(st$dev > constant_ulps * .Machine$double.eps * st$top)
  if (any(constant))
    stop(sprintf(paste0("`%s`: the design is rank deficient: %s. With the intercepts fixed at 0 ",
                        "a constant is confounded with the thresholds; drop the aliased column(s)"),
                 what, paste(sprintf("'%s' is constant", nm[constant]), collapse = "; ")),
         call. = FALSE)
  # one column that is not constant is of full rank with the constant
  if (ncol(X) > 1L && !clearly_full_rank(X, centre, rms_c, threads)) {
    A <- design_qr_factor(X, centre, rms_c)
    q <- qr(A, tol = rank_tol)
    if (q$rank < ncol(A)) {
      aliased <- q$pivot[(q$rank + 1):ncol(A)]
      kept <- q$pivot[seq_len(q$rank)]
      msgs <- vapply(aliased, function(k) {
        cf <- qr.coef(qr(A[, kept, drop = FALSE], tol = rank_tol), A[, k])
        with <- names(cf)[!is.na(cf) & abs(cf) > 1e-6 * max(abs(cf), na.rm = TRUE)]
        sprintf("'%s' is a linear combination of %s", nm[k],
                paste0("'", with, "'", collapse = ", "))
      }, character(1))
      stop(sprintf(paste0("`%s`: the design is rank deficient: %s. With the intercepts fixed at 0 ",
                          "a constant is confounded with the thresholds; drop the aliased column(s)"),
                   what, paste(msgs, collapse = "; ")), call. = FALSE)
    }
  }
  few <- which(spread < few_digits_share)
  if (length(few))
    warning(sprintf(paste0("`%s`: covariate(s) %s vary only in their last digits (spread %s of the ",
                           "size): a double keeps about %s significant digits of that variation"),
                    what, paste0("'", nm[few], "'", collapse = ", "),
                    paste(format(signif(spread[few], 2)), collapse = ", "),
                    paste(pmax(0, floor(log10(spread[few] / .Machine$double.eps))), collapse = ", ")),
            call. = FALSE)
  invisible(NULL)
}

# Smallest eigenvalue of the correlation-scaled cross-product of a design
# (its centred columns divided by their root mean squares: unit diagonal)
# above which the design is of full rank for the pivoted QR of
# check_design_rank(). For such a matrix C, the residual of any column
# after projection on any set of the others keeps a share of at least
# sqrt(lambda_min(C)) of its norm, and the QR flags a column only when that
# share falls below rank_tol (1e-7, lambda below 1e-14); the cross-product
# is summed with a relative error of about N eps per entry, far below
# this bound for any N a double holds. Designs below it (nearly collinear
# ones) go through the QR itself.
full_rank_eigen_min <- 1e-6

# Is the design X, centred at `centre` and divided by `rms`, clearly of
# full rank? From its cross-product (gram_cpp(), N p^2 / 2 multiply-adds
# without a copy of the design) and that matrix's eigenvalues.
clearly_full_rank <- function(X, centre, rms, threads) {
  C <- gram_cpp(design_double(X), numeric(0), as.double(centre), as.double(rms), threads) / nrow(X)
  if (!all(is.finite(C))) return(FALSE)
  min(eigen(C, symmetric = TRUE, only.values = TRUE)$values) > full_rank_eigen_min
}

# Rows per block of the QR of a design with many rows.
design_block <- 65536L

# The matrix whose columns check_design_rank() tests: the design centred at
# `centre` and divided by the root mean squares `rms` of its centred
# columns, itself, or for more than design_block rows its triangular factor
# R of A = QR, taken a block of rows at a time (the factor of the rows so
# far stacked on the next block). Q has orthonormal columns, so the
# pivoted QR of R finds the rank and pivots of A's, and least squares on
# R's columns the coefficients of A's; the persons' design is never copied
# whole.
design_qr_factor <- function(X, centre = colMeans(X), rms = design_rms(X, centre)) {
  N <- nrow(X)
  scaled <- function(i) sweep(sweep(X[i, , drop = FALSE], 2, centre), 2, rms, "/")
  if (N <= design_block) return(scaled(seq_len(N)))
  R <- NULL
  for (i in chunk_ranges(N, design_block)) {
    # tol = 0: Householder steps in column order, no column moved
    q <- qr(rbind(R, scaled(i)), tol = 0)
    R <- qr.R(q)[, order(q$pivot), drop = FALSE]
  }
  colnames(R) <- colnames(X)
  R
}

# Columns whose root mean square (about `centre`, when given, as
# design_rms()) lies within [1 / design_scale_band, design_scale_band] are
# left as they are (the usual covariates, whose fits then do not change);
# others are divided by it.
design_scale_band <- 100

# Root mean square of each column (1 for a column of zeros), of the
# columns less `centre` when given.
design_rms <- function(X, centre = NULL) {
  s <- sqrt(column_stats(X, centre)$ss / nrow(X))
  s[!is.finite(s) | s == 0] <- 1
  s
}

# Sums of squares of the columns of X less `centre` (ss), the largest size
# of those differences (dev) and of the columns' values (top), in one
# compiled pass over the columns (column_stats_cpp()), without a copy.
column_stats <- function(X, centre = NULL) {
  st <- column_stats_cpp(design_double(X), if (is.null(centre)) numeric(0) else as.double(centre))
  lapply(st, `names<-`, colnames(X))
}

# A design as a double matrix for the compiled passes (a copy only when
# it holds integers or logicals).
design_double <- function(X) {
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

design_scales <- function(X, centre = NULL) {
  s <- design_rms(X, centre)
  s[s >= 1 / design_scale_band & s <= design_scale_band] <- 1
  s
}

# Check the model's designs and its identification; centre and scale its
# designs (the rank checks on `threads`). The mean and log-variance designs
# are centred only with the automatic grid: centring them moves and stretches theta, and a grid the
# user gave is a grid for theta itself (centring the DIF design leaves
# theta alone).
check_model <- function(model, centre_latent = TRUE, threads = default_threads()) {
  # persons of weight 0 have no say in the estimates: the ranks are those
  # of the others
  w <- model$weights
  ranked <- if (!is.null(w) && any(w == 0)) chunk_model(model, which(w > 0)) else model
  # (a free intercept: the check judges the columns centred, that is,
  # with the constant)
  covariates <- function(X) if (isTRUE(attr(X, "intercept"))) X[, -1L, drop = FALSE] else X
  check_design_rank(covariates(ranked$X), "mean", threads)
  check_design_rank(covariates(ranked$Z), "variance", threads)
  check_dif_ranks(ranked)
  check_dif_anchor(ranked)
  if (!centre_latent && is.null(model$fixed)) {
    warn_far_on_user_grid(model$X, "mean")
    warn_far_on_user_grid(model$Z, "variance")
  }
  model$origin <- design_origins(model, centre_latent)
  scale_model(model)
}

# A covariate whose mean lies further from 0 than this many of its SDs
# puts the persons' priors far from a grid of the user's.
far_covariate_sds <- 1e4

# With a grid of the user's the latent designs are fitted as they are: the
# grid is one for theta at the reference (covariates 0), and a covariate
# far from 0 moves every person's prior far from it.
warn_far_on_user_grid <- function(X, what) {
  if (!ncol(X)) return(invisible(NULL))
  centre <- colMeans(X)
  sds <- design_rms(X, centre)
  far <- which(abs(centre) > far_covariate_sds * sds)
  if (length(far))
    warning(sprintf(paste0(
      "`%s`: covariate(s) %s lie far from 0 (mean %s, %s SDs out): with the grid of ",
      "kelvo_control(nodes = ), a grid for theta where the covariates are 0, any coefficient on ",
      "them moves the persons' priors far from it; centre the covariates or leave `nodes` NULL ",
      "for the automatic grid"),
      what, paste0("'", colnames(X)[far], "'", collapse = ", "),
      paste(number_text(centre[far], 4), collapse = ", "),
      paste(number_text(abs(centre[far]) / sds[far], 2), collapse = ", ")), call. = FALSE)
  invisible(NULL)
}

# Where each design column is centred: its mean over the persons (0 for
# the mean and log-variance designs when `centre_latent` is FALSE).
design_origins <- function(model, centre_latent = TRUE) {
  at <- function(X, centre) {
    o <- if (centre && ncol(X) && nrow(X)) colMeans(X) else numeric(ncol(X))
    o[!is.finite(o)] <- 0
    unname(o)
  }
  # An item that shifts its slope on a column but not its intercept pins
  # its intercept shift at 0 where theta is 0; moving theta's origin (the
  # mean design's centre) would turn that into an intercept shift, so the
  # mean design then keeps its own origin.
  mask <- dif_mask(model)
  pinned <- any(mask$slope & !mask$intercept)
  # Fixed items tie theta's origin and scale to their parameters: the
  # latent designs, which then hold their intercepts, are not centred
  # (only scaled, which leaves theta alone).
  if (!is.null(model$fixed)) centre_latent <- FALSE
  list(X = at(model$X, centre_latent && !pinned), Z = at(model$Z, centre_latent),
       W = at(model$W, TRUE))
}

# The model on the internal scale: designs centred at model$origin (zero
# when absent) and divided by their column scales, remembered in
# model$scales. The quadrature grid is left as it is.
scale_model <- function(model) {
  # origins that no longer match a design (a model whose DIF design was
  # replaced) are taken again: any origin is a valid reparameterisation
  o <- model$origin
  fresh <- design_origins(model, FALSE)
  for (d in names(fresh))
    if (is.null(o[[d]]) || length(o[[d]]) != ncol(model[[d]])) o[[d]] <- fresh[[d]]
  model$origin <- o[names(fresh)]
  sc <- list()
  for (d in names(model$origin)) {
    sc[[d]] <- design_scales(model[[d]], model$origin[[d]])
    model[[d]] <- affine_design(model[[d]], -model$origin[[d]], 1 / sc[[d]])
  }
  model$scales <- sc
  model
}

# (X + by) times f, column by column (rescale_design(shift_design(X, by),
# f), in one new design instead of four of R's temporaries of its size).
affine_design <- function(X, by, f) {
  if (!ncol(X) || (!any(by != 0) && all(f == 1))) return(X)
  at <- attributes(X)
  X <- affine_design_cpp(design_double(X), as.double(by), as.double(f))
  attributes(X) <- at
  X
}

# A design of a model on the internal scale, uncentred (still scaled): the
# persons' own covariate values, for diagnostics that ask which persons a
# coefficient acts on.
uncentred_design <- function(model, d) {
  o <- model$origin[[d]]
  if (is.null(o)) return(model[[d]])
  shift_design(model[[d]], o / model$scales[[d]])
}

rescale_design <- function(X, f) {
  if (!ncol(X) || all(f == 1)) return(X)
  at <- attributes(X)
  X <- X * rep(f, each = nrow(X))
  attributes(X) <- at
  X
}

shift_design <- function(X, by) {
  if (!ncol(X) || !any(by != 0)) return(X)
  at <- attributes(X)
  X <- X + rep(by, each = nrow(X))
  attributes(X) <- at
  X
}

# Factor by which each coefficient of coef() is multiplied on the way to
# the internal scale (the covariate's scale; 1 for thresholds and slopes).
coef_scales <- function(model, sc = model$scales) {
  lay <- param_layout(model)
  if (length(sc$X) != length(lay$pos_gamma) || length(sc$Z) != length(lay$pos_lambda) ||
      length(sc$W) != lay$r)
    stop("the parameters do not match the model's items and designs", call. = FALSE)
  # by the layout: a shift on column l of W takes that column's scale
  v <- rep(1, lay$P)
  v[lay$pos_delta] <- sc$W[(lay$idx_delta - 1L) %/% lay$J + 1L]
  v[lay$pos_kappa] <- sc$W[(lay$idx_kappa - 1L) %/% lay$J + 1L]
  v[lay$pos_gamma] <- sc$X
  v[lay$pos_lambda] <- sc$Z
  names(v) <- lay$names
  v
}

# Centring the designs at the origins o (o_X, o_Z, o_W) is a
# reparameterisation of the model. With a = o_X gamma and
# s = exp(o_Z lambda / 2), theta = a + s theta_c, and theta_c has mean
# (X - o_X) gamma / s and log-variance (Z - o_Z) lambda; an item's linear
# predictor alpha + beta theta + W delta + theta W kappa is unchanged with
#   alpha_c = alpha + beta a + o_W delta + a o_W kappa
#   beta_c  = s (beta + o_W kappa),  delta_c = delta + a kappa,
#   kappa_c = s kappa,  gamma_c = gamma / s,  lambda_c = lambda.
# Both directions are written with plain arithmetic so that they also run
# on complex numbers (see centring_blocks). Shifts of items that have
# none (not DIF items, or no slope shifts) are 0 in either direction.
latent_affine <- function(gamma, lambda, origin) {
  list(a = sum(origin$X * gamma), s = exp(sum(origin$Z * lambda) / 2))
}

item_shifts_used <- function(params, model) {
  if (!length(params$delta)) return(params)
  keep <- seq_len(nrow(params$delta)) %in% model$dif
  params$delta[!keep, ] <- 0
  params$kappa[!(keep & isTRUE(model$dif_slope)), ] <- 0
  params
}

# User parameters -> parameters of the centred designs.
centre_params <- function(params, model) {
  p <- item_shifts_used(params, model)
  o <- model$origin
  af <- latent_affine(p$gamma, p$lambda, o)
  kw <- drop(p$kappa %*% o$W)
  shift <- p$beta * af$a + drop(p$delta %*% o$W) + af$a * kw
  p$tau <- Map(`+`, p$tau, as.list(shift))
  p$beta <- af$s * (p$beta + kw)
  p$delta <- p$delta + af$a * p$kappa
  p$kappa <- af$s * p$kappa
  p$gamma <- p$gamma / af$s
  p
}

# Parameters of the centred designs -> user parameters.
uncentre_params <- function(params, model) {
  p <- item_shifts_used(params, model)
  o <- model$origin
  s <- exp(sum(o$Z * p$lambda) / 2)
  p$gamma <- s * p$gamma
  a <- sum(o$X * p$gamma)
  p$kappa <- p$kappa / s
  p$delta <- p$delta - a * p$kappa
  kw <- drop(p$kappa %*% o$W)
  p$beta <- p$beta / s - kw
  shift <- p$beta * a + drop(p$delta %*% o$W) + a * kw
  p$tau <- Map(`-`, p$tau, as.list(shift))
  p
}

# Internal parameters (packed) -> user parameters (packed), for a model on
# the internal scale.
user_coef <- function(v, model) {
  pack_params(uncentre_params(unpack_params(v / coef_scales(model), model), model), model)
}

# The Jacobian of user_coef() at v, by complex steps: the map is analytic
# and written without comparisons, so Im(f(v + i h e_k)) / h is its
# derivative to rounding, with no difference of nearby values. It is
# sparse: an item's user coefficients depend on its own internal ones and
# on the latent regression's (through theta's origin and scale), the
# latent regression's on its own alone. So one step on the k-th
# coefficient of every item at once, and one on each latent coefficient,
# give all of it: (largest item block + p + q) columns of
# uncentre_columns(), not P. Returned as list(D, C, E, item_of, slot,
# start, latent): D[i, k] the derivative of row i (an item's coefficient)
# by the k-th coefficient of the same item, C its derivatives by the
# latent coefficients, E the latent rows by the latent coefficients.
centring_blocks <- function(v, model) {
  lay <- param_layout(model)
  P <- length(v)
  h <- 1e-30
  latent <- c(lay$pos_gamma, lay$pos_lambda)
  n_item <- P - length(latent)
  start <- lay$start
  size <- lay$size
  item_of <- rep.int(seq_len(lay$J), size)
  slot <- sequence(size)
  B <- if (lay$J) max(size) else 0L
  V <- matrix(complex(real = unname(v), imaginary = 0), P, B + length(latent))
  step <- cbind(c(seq_len(n_item), latent), c(slot, B + seq_along(latent)))
  V[step] <- complex(real = unname(v)[step[, 1]], imaginary = h)
  out <- Im(uncentre_columns(V / coef_scales(model), model)) / h
  items <- seq_len(n_item)
  list(D = out[items, seq_len(B), drop = FALSE],
       C = out[items, B + seq_along(latent), drop = FALSE],
       E = out[latent, B + seq_along(latent), drop = FALSE],
       item_of = item_of, slot = slot, start = start, size = size, latent = latent)
}

# Columns of M transformed at once by jacobian_times().
jacobian_block <- 512L

# Most coefficients for which the covariance is carried through the
# Jacobian as a matrix (jacobian_matrix()): two dense products of that size
# cost less than jacobian_times()'s R calls.
jacobian_dense_max <- 100L

# The centring Jacobian (P x P) from its blocks (centring_blocks()).
jacobian_matrix <- function(jb) {
  n_item <- length(jb$item_of)
  P <- n_item + length(jb$latent)
  out <- matrix(0, P, P)
  D <- jb$D
  ok <- col(D) <= jb$size[jb$item_of][row(D)]
  i <- row(D)[ok]
  out[cbind(i, jb$start[jb$item_of[i]] + col(D)[ok] - 1L)] <- D[ok]
  out[seq_len(n_item), jb$latent] <- jb$C
  out[jb$latent, jb$latent] <- jb$E
  out
}

# Jac %*% M for the centring Jacobian in blocks `jb` (centring_blocks()) and
# a matrix M of P rows, without forming the Jacobian: per position k
# within the items' blocks, every item row takes D[, k] times the row of M
# at its own item's k-th coefficient; the latent rows of M enter through C
# and E. Its cost is P x ncol(M) times (largest block + p + q).
jacobian_times <- function(jb, M) {
  n_item <- length(jb$item_of)
  items <- seq_len(n_item)
  out <- matrix(0, nrow(M), ncol(M))
  for (cols in chunk_ranges(ncol(M), jacobian_block)) {
    Mc <- M[, cols, drop = FALSE]
    acc <- matrix(0, n_item, length(cols))
    for (k in seq_len(ncol(jb$D))) {
      rows <- which(jb$size[jb$item_of] >= k)
      at <- jb$start[jb$item_of[rows]] + k - 1L
      acc[rows, ] <- acc[rows, , drop = FALSE] + jb$D[rows, k] * Mc[at, , drop = FALSE]
    }
    if (length(jb$latent)) {
      ML <- Mc[jb$latent, , drop = FALSE]
      acc <- acc + jb$C %*% ML
      out[jb$latent, cols] <- jb$E %*% ML
    }
    out[items, cols] <- acc
  }
  out
}

# uncentre_params() of every column of V (packed parameters of the centred
# designs, P x m, real or complex) -> packed user parameters, P x m: the
# same arithmetic on rows of V, with each item's shifts on the columns of W
# as rows (j, c) of J * r x m matrices.
uncentre_columns <- function(V, model) {
  lay <- param_layout(model)
  J <- lay$J
  r <- lay$r
  m <- ncol(V)
  o <- model$origin
  at <- function(x, n) if (is.null(x)) numeric(n) else x
  oX <- at(o$X, length(lay$pos_gamma))
  oZ <- at(o$Z, length(lay$pos_lambda))
  oW <- at(o$W, r)
  each <- function(x, n) rep(x, each = n)
  lambda <- V[lay$pos_lambda, , drop = FALSE]
  s <- exp(colSums(oZ * lambda) / 2)
  gamma <- V[lay$pos_gamma, , drop = FALSE] * each(s, length(oX))
  a <- colSums(oX * gamma)
  delta <- kappa <- matrix(0, J * r, m)
  delta[lay$idx_delta, ] <- V[lay$pos_delta, , drop = FALSE]
  kappa[lay$idx_kappa, ] <- V[lay$pos_kappa, , drop = FALSE]
  kappa <- kappa / each(s, J * r)
  delta <- delta - each(a, J * r) * kappa
  # row j of Mw %*% x: item j's entries weighted by the origins of W
  Mw <- kronecker(t(oW), diag(J))
  kw <- Mw %*% kappa
  beta <- slope_rows(V, lay) / each(s, J) - kw
  shift <- beta * each(a, J) + Mw %*% delta + each(a, J) * kw
  tau_item <- rep(seq_len(J), lengths(lay$tau_at))
  out <- V
  out[lay$pos_tau, ] <- V[lay$pos_tau, , drop = FALSE] - shift[tau_item, , drop = FALSE]
  out[lay$pos_beta[lay$free], ] <- beta[lay$free, , drop = FALSE]
  out[lay$pos_delta, ] <- delta[lay$idx_delta, , drop = FALSE]
  out[lay$pos_kappa, ] <- kappa[lay$idx_kappa, , drop = FALSE]
  out[lay$pos_gamma, ] <- gamma
  out[lay$pos_lambda, ] <- lambda
  out
}

# The J rows of the items' slopes in packed parameters V (P x m): 0 for a
# fixed item, which has none.
slope_rows <- function(V, lay) {
  B <- matrix(V[0L], lay$J, ncol(V))
  B[lay$free, ] <- V[lay$pos_beta[lay$free], , drop = FALSE]
  B
}

# The model on the internal scale -> in the user's units: designs as the
# user gave them and the quadrature grid carried to theta = a + s theta_c
# (nodes a + s t, weights s w), which integrates exactly as the internal
# grid did.
user_model <- function(model, affine) {
  sc <- model$scales
  for (d in names(sc)) model[[d]] <- rescale_design(model[[d]], sc[[d]])
  for (d in names(model$origin)) model[[d]] <- shift_design(model[[d]], model$origin[[d]])
  model$nodes <- affine$a + affine$s * model$nodes
  model$node_weights <- affine$s * model$node_weights
  model$scales <- NULL
  model
}

# The user's model (of a fit) -> on the internal scale, with the grid
# carried back to theta_c for the parameters `params` (user units).
internal_model <- function(model, params) {
  m <- scale_model(model)
  af <- latent_affine(params$gamma, params$lambda, m$origin)
  m$nodes <- (model$nodes - af$a) / af$s
  m$node_weights <- model$node_weights / af$s
  m
}

internal_params <- function(params, model) {
  unpack_params(pack_params(centre_params(params, model), model) * coef_scales(model), model)
}

# The estimates, covariance matrix, model and per-person posterior moments
# of a fit on the internal scale -> in the user's units. The covariance
# matrix goes through the Jacobian J of the map: V = J V_c J'.
unscale_fit <- function(params, vcov, model, theta = NULL) {
  v <- pack_params(params, model)
  up <- unpack_params(user_coef(v, model), model)
  # (a covariance matrix of NA, se = "none" or a singular information,
  # stays NA)
  if (!is.null(vcov) && !identical(attr(vcov, "type"), "none") && !all_na(vcov)) {
    jb <- centring_blocks(v, model)
    at <- attributes(vcov)
    vcov <- if (length(v) <= jacobian_dense_max) {
      Jac <- jacobian_matrix(jb)
      Jac %*% unname(vcov) %*% t(Jac)
    } else jacobian_times(jb, t(jacobian_times(jb, unname(vcov))))
    vcov <- (vcov + t(vcov)) / 2
    attributes(vcov) <- at
  }
  af <- latent_affine(up$gamma, up$lambda, model$origin)
  if (!is.null(theta)) {
    theta$mean <- af$a + af$s * theta$mean
    theta$sd <- af$s * theta$sd
  }
  list(params = up, vcov = vcov, model = user_model(model, af), theta = theta)
}

# Is every entry of matrix `x` NA? A block of columns at a time: no
# logical matrix of its size is formed.
all_na <- function(x) {
  if (!anyNA(x)) return(!length(x))
  for (cols in chunk_ranges(ncol(x), jacobian_block))
    if (!all(is.na(x[, cols, drop = FALSE]))) return(FALSE)
  TRUE
}

# The result of EM on the internal scale (its estimates and the posterior
# moments of its last E-step), its covariance matrix and model -> in the
# user's units.
unscale_em <- function(em, vcov, model) {
  progress <- progress_new("units")
  on.exit(progress$done())
  progress$note("estimates, covariance and grid in the covariates' units")
  user <- unscale_fit(em$params, vcov, model, theta_frame(em$estep))
  em$params <- user$params
  em$estep$eap <- user$theta$mean
  em$estep$vpost <- user$theta$sd^2
  list(em = em, vcov = user$vcov, model = user$model)
}

# kelvo_vcov() of a fit in the user's units, computed on the internal scale
# (`survey`: the fit's linearisation design, if any).
vcov_user_units <- function(params, model, type, survey = NULL) {
  m <- internal_model(model, params)
  p <- internal_params(params, m)
  unscale_fit(p, kelvo_vcov(p, m, type, survey = survey), m)$vcov
}

# Anchor items. The scale of the latent trait is tied to the items without
# DIF: when every item is a DIF item, a change of the latent distribution
# along a covariate can be undone by the same change of every item.
# Writing theta = a + b theta', item j's linear predictor
#   alpha_j + W delta_j + (beta_j + W kappa_j) (a + b theta')
# is again of the model's form, and theta' again normal with a mean in the
# span of X and a log-variance in the span of Z, when
#   - mean (b = 1): a = X c lies in the span of (1, W), the intercept
#     shifts absorb it (with slope shifts, a * W too, for W kappa_j a);
#   - variance (slope shifts only): b = exp(Z c) lies in the span of
#     (1, W) and so do b * W and, with a = mu (1 - b) keeping the mean
#     model, X (1 - b) and X (1 - b) * W.
# Dummies of one factor in both parts satisfy these for any c, so the
# likelihood is flat along c: the model is not identified and is refused
# before EM. A covariate that enters both parts continuously with slope
# shifts leaves products (x^2, exp(x)) outside the span and is let through.
check_dif_anchor <- function(model) {
  J <- length(model$items)
  if (!J || length(model$dif) < J || !ncol(model$W)) return(invisible(NULL))
  # spans with the constant do not depend on where the columns start:
  # centred, a far covariate keeps its digits
  centred <- function(X) {
    X <- sweep(X, 2, colMeans(X))
    X / rep(design_rms(X), each = nrow(X))
  }
  W <- centred(model$W)
  mask <- dif_mask(model)
  # is every column of V in the span of (1, item j's intercept columns)?
  # (relative residual)
  absorbed <- function(V, j) {
    V <- as.matrix(V)
    if (!ncol(V)) return(TRUE)
    A <- cbind(1, W[, mask$intercept[j, ], drop = FALSE])
    r <- qr.resid(qr(A, tol = rank_tol), V)
    all(sqrt(colSums(r^2)) <= anchor_tol * pmax(sqrt(colSums(V^2)), 1))
  }
  # a move v of theta is absorbed when every item's shifts take it up: its
  # intercept shifts v (beta_j v) and, where it has slope shifts, v W kappa_j
  closed <- function(v) all(vapply(seq_len(J), function(j)
    absorbed(cbind(v, v * W[, mask$slope[j, ], drop = FALSE]), j), logical(1)))
  # candidate directions: in the span of (1, the columns every item shifts on)
  A <- cbind(1, W[, apply(mask$intercept, 2, all), drop = FALSE])
  quote_names <- function(x) paste0("'", x, "'", collapse = ", ")
  fix <- "keep at least one item without DIF (an anchor) out of `dif_items`"
  if (ncol(model$X)) {
    # directions X c in the span of (1, W): the null space of [X, 1, W],
    # the same with X centred (both divided by the centred columns' sizes)
    Xc <- centred(model$X)
    X <- rescale_design(model$X, 1 / design_rms(model$X, colMeans(model$X)))
    G <- crossprod(cbind(Xc, A))
    e <- eigen(G / max(diag(G)), symmetric = TRUE)
    null <- e$vectors[, e$values <= anchor_tol, drop = FALSE]
    cov <- character(0)
    for (k in seq_len(ncol(null))) {
      cx <- null[seq_len(ncol(X)), k]
      if (max(abs(cx)) < anchor_tol || !closed(drop(X %*% cx))) next
      cov <- union(cov, colnames(X)[abs(cx) > 1e-6 * max(abs(cx))])
    }
    if (length(cov)) {
      cov <- colnames(X)[colnames(X) %in% cov]
      stop(sprintf(paste0("the model is not identified: every item is a DIF item with shifts on %s, ",
                          "which the mean model has too. With no anchor item (an item without DIF) ",
                          "a shift of the latent mean along %s is confounded with the same shift of ",
                          "every item; %s, or drop %s from `mean` or from `dif`"),
                   quote_names(cov), quote_names(cov), fix, quote_names(cov)), call. = FALSE)
    }
  }
  if (all(rowSums(mask$slope) > 0) && ncol(model$Z)) {
    Z <- rescale_design(model$Z, 1 / design_rms(model$Z))
    X <- rescale_design(model$X, 1 / design_rms(model$X))
    for (k in seq_len(ncol(Z))) {
      b <- exp(Z[, k])
      if (!closed(b) || (ncol(X) && !all(apply(X * (1 - b), 2, closed)))) next
      cov <- quote_names(colnames(Z)[k])
      stop(sprintf(paste0("the model is not identified: every item is a DIF item with slope shifts on ",
                          "%s, which the variance model has too. With no anchor item (an item without ",
                          "DIF) a change of the latent variance along %s is confounded with the same ",
                          "proportional shift of every item's slope; %s, use dif_slope = FALSE, or ",
                          "drop %s from `variance` or from `dif`"),
                   cov, cov, fix, cov), call. = FALSE)
    }
  }
  invisible(NULL)
}

# Relative size below which a residual or an eigenvalue of the scaled
# designs counts as zero in check_dif_anchor().
anchor_tol <- 1e-9

# Why the data cannot identify a model, one message per cause: a single
# item, fewer persons than coefficients, and (without covariates) fewer
# possible response patterns than item parameters.
identification_causes <- function(model) {
  J <- length(model$items)
  N <- nrow(model$y)
  P <- length(coef_names(model))
  causes <- character(0)
  if (J == 1 && is.null(model$fixed))
    causes <- c(causes, sprintf(paste0(
      "only one item ('%s'): its slope and the latent regression are not identified by one ",
      "item's responses; the estimates are arbitrary without more items"), model$items))
  n_obs <- sum(has_response(model$y))
  if (n_obs < P)
    causes <- c(causes, sprintf(paste0(
      "%d persons with responses for %d coefficients: too few persons, the model is not ",
      "identified by these data"), n_obs, P))
  if (J > 1 && !ncol(model$X) && !ncol(model$Z) && !length(model$dif)) {
    patterns <- prod(as.numeric(model$n_cat)) - 1
    if (patterns < P)
      causes <- c(causes, sprintf(paste0(
        "%d items with %s categories have %g free response-pattern probabilities for %d item ",
        "parameters: the slopes are not identified (too few items)"),
        J, paste(model$n_cat, collapse = ", "), patterns, P))
  }
  causes
}

# After the fit, on the internal scale: warn about slopes, DIF and mean
# coefficients running off (separation: an item's or a group's responses
# split without overlap, or too few persons behind them). Returns their
# names.
warn_divergence <- function(params, model) {
  v <- pack_params(params, model)
  rms <- coef_scales(model, list(X = design_rms(model$X), Z = design_rms(model$Z),
                                 W = design_rms(model$W)))
  big <- abs(v) * rms > divergence_bound
  if (!any(big, na.rm = TRUE)) return(invisible(character(0)))
  nm <- names(v)
  # the kind and item of each coefficient from the layout (an item's name
  # may hold ':')
  lay <- param_layout(model)
  is_slope <- seq_along(v) %in% lay$pos_beta
  watch <- is_slope | seq_along(v) %in% c(lay$pos_delta, lay$pos_kappa, lay$pos_gamma)
  user <- user_coef(v, model)
  off <- which(watch & big)
  for (k in off) {
    is_item <- !is.na(lay$item_of[k])
    item <- model$items[lay$item_of[k]]
    cause <- if (is_slope[k])
      "its responses separate the persons almost perfectly along the latent trait (a near-deterministic item), or too few persons answer it"
    else if (is_item)
      "the persons of some covariate value answer it in a single category (separation), or too few persons have that value"
    else "the persons of some covariate value all answer in the extreme categories (separation), or too few persons have that value"
    warning(sprintf("%s'%s' is running off (%.3g%s): %s; its estimate and standard error are not meaningful",
                    if (is_item) sprintf("item '%s': ", item) else "", nm[k], user[k],
                    if (is_slope[k]) "" else " per unit of the covariate", cause),
            call. = FALSE)
  }
  invisible(nm[off])
}
