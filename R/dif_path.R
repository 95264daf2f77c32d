# Penalised DIF paths: every tested item shifts (intercept and, with slope
# shifts, slope) on every covariate of a design at once, the shift
# coefficients under a lasso or MCP penalty, the path of solutions over a
# decreasing sequence of penalty weights.
#
# The penalised model is the fit's model with every tested item a DIF item
# on the common design W (its covariates standardised), so that today's
# coefficient layout (coef_names()) holds it. Coordinates of that layout
# fall in three classes: unpenalised (thresholds, slopes, latent regression,
# the fit's own DIF shifts), penalised (the tested items' shifts on the
# columns of `dif`) and fixed at 0 (shifts the layout has but the model does
# not: a tested item on a column only the fit's own DIF items use, slope
# shifts of items that have none).
#
# Each solve is a proximal Newton method on
#   F(phi) = -l(phi) / N + sum_k lambda p(|b_k|):
# at the current point the gradient g of l (exact, from the per-person
# scores) and a metric H (the observed information, see below) give the
# quadratic model of -l / N; the unpenalised coordinates are eliminated
# from it exactly (Schur complement) and the penalised ones minimised by
# coordinate descent with exact one-dimensional solutions (soft threshold
# for the lasso, the MCP's own threshold, which also covers curvatures below
# 1 / gamma where the one-dimensional problem is not convex) on the Schur
# complement made convex (path_convex(): the observed information need not
# be positive semidefinite in the shifts). A backtracking
# line search on F accepts the step. A solve ends when the optimality (KKT)
# conditions hold to path_kkt_tol * lambda.
#
# The metric starts as the information of the penalised model at zero
# shifts, one information pass with every tested item a DIF item. After
# every accepted step a damped BFGS update makes it learn the curvature
# along the step (the items whose shifts grow move away from the start's
# curvature), so the solves converge in a few steps without new
# information passes; only when a step finds no descent (or needs several
# halvings) is the block of the items with nonzero shifts replaced by the
# exact information there, and when even the exact metric gives no
# descent, a multiple of its diagonal is added until a step descends. The gradient is one compiled pass over the persons
# (its path accumulator): the score of item j's intercept shift on column l is
# sum_i W_il times person i's score of a common shift of j's linear
# predictor (of its slope, for slope shifts), so the same pass gives the
# gradient of every coordinate, zero shifts included.

#' Penalised DIF paths: lasso or MCP over every item and covariate
#'
#' Lets every item in \code{items} carry intercept (and, with \code{slope =
#' TRUE}, slope) shifts on every covariate of \code{dif} at once, and lets a
#' penalty choose the few that matter, along a path of penalty weights
#' \eqn{\lambda}{lambda}; the weight is chosen by BIC (or AIC).
#'
#' At \eqn{\lambda}{lambda} the coefficients maximise
#' \deqn{\ell(\phi) / N - \sum_k \mathrm{pen}_\lambda(|b_k|)}{l(phi) / N - sum_k pen_lambda(|b_k|)}
#' with \eqn{\ell}{l} the marginal log-likelihood of the model of \code{fit}
#' in which every tested item is a DIF item of \code{dif}, \eqn{N} the
#' number of persons, and \eqn{b} the shift coefficients of the tested items
#' on the columns of \code{dif}'s design, centred at their means and, when
#' \code{standardize = TRUE}, scaled to (population) SD 1, as glmnet does
#' (so that where a covariate starts, \code{x} or \code{x + 1e7}, changes
#' nothing but the thresholds that absorb it). The
#' lasso has \eqn{\mathrm{pen}_\lambda(b) = \lambda b}{pen(b) = lambda b};
#' the MCP \eqn{\lambda b - b^2 / (2\gamma)}{lambda b - b^2 / (2 gamma)} for
#' \eqn{b \le \gamma\lambda}{b <= gamma lambda} and
#' \eqn{\gamma\lambda^2 / 2}{gamma lambda^2 / 2} beyond. Thresholds, slopes,
#' the mean and log-variance coefficients and the shifts of the fit's own
#' DIF items are not penalised. Coefficients are reported on the
#' covariates' own scale (thresholds and slopes of the DIF items take back
#' what centring the covariates moved).
#'
#' The path runs from \eqn{\lambda_{max}}{lambda_max}, the smallest weight
#' at which every shift is 0 (the largest \eqn{|g_k| / N}, \eqn{g} the
#' gradient of \eqn{\ell}{l} at the fit with zero shifts), down to
#' \code{lambda_min_ratio} times it, evenly on the log scale, each solution
#' started from the last. Each is a proximal Newton solve (the metric the
#' observed information at zero shifts, updated along the steps by BFGS,
#' recomputed exactly where steps stall and damped where even the exact
#' metric gives no descent; coordinate descent for the penalised
#' coefficients on its curvature in them made convex; a line search on the
#' objective) that ends when the
#' optimality (KKT) conditions hold to \eqn{10^{-4}\lambda}{1e-4 lambda}:
#' every unpenalised gradient \eqn{|g_k| / N}, every nonzero shift's
#' \eqn{|g_k / N - \mathrm{pen}'_\lambda(|b_k|)\,\mathrm{sign}(b_k)|}{|g_k / N
#' - pen'(|b_k|) sign(b_k)|} and every zero shift's excess \eqn{|g_k| / N -
#' \lambda}{|g_k| / N - lambda} (the subgradient of both penalties at 0) is
#' below it; the largest violation relative to \eqn{\lambda}{lambda} is
#' kept for every solution.
#'
#' When every item of the model shifts its intercept on a covariate of the
#' mean model (or its slope on a covariate of the variance model), the
#' shifts and the latent regression are confounded (a shift of the mean
#' moves every item alike) and the model is no longer identified: the path
#' stops at the first weight whose solution is such a model, with a
#' warning, and keeps the solutions before it. It also stops where a solve
#' does not bring the optimality conditions within \eqn{10^{-3}\lambda}{1e-3
#' lambda}, with a warning that says why (most often, nearly every item
#' shifts on a covariate of the latent regression: with few anchors left
#' the model is nearly confounded): every solution returned meets that
#' bound.
#'
#' Once half of the items or more shift on a covariate at the chosen weight,
#' a warning names them: the shifts are then measured against the few
#' items left as anchors, and a different choice of anchors can tell a
#' different story (see \code{\link{dif_anchors}}).
#'
#' A fit with \code{weights} or a \code{design} gives a weighted path: each
#' person's log-likelihood and scores count with the person's weight, the
#' weights scaled to mean 1 as in the fit, and the covariates are
#' standardised by their weighted means and SDs. For integer weights the
#' solutions at each \eqn{\lambda}{lambda} are those of the persons
#' duplicated; the path's log-likelihoods, and so BIC and AIC, are
#' pseudo-log-likelihoods over the N persons on weights of mean 1, so that
#' the chosen weight does not depend on the weights' scale (as the fit's,
#' they are not likelihoods of the sample: the refit's design-based
#' standard errors are the ones to report).
#'
#' The quadrature grid is the fit's (or the one of \code{control} when it
#' gives \code{nodes}) for the whole path; \code{control} also gives the
#' chunks and the cluster of the persons' passes, and \code{progress}.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}: the model without the
#'   tested shifts (the impact model: mean and variance regression, possibly
#'   DIF items of its own, whose shifts stay unpenalised).
#' @param dif One-sided formula over the fit's data: the covariates of the
#'   shifts. Default: the fit's own \code{dif} formula, else the covariates
#'   of its mean model.
#' @param items Names or indices of the items whose shifts are penalised.
#'   Default: every item that is not a DIF item of the fit.
#' @param slope Also penalised slope shifts (non-uniform DIF) beside the
#'   intercept shifts. Default: the fit's \code{dif_slope} (\code{FALSE}
#'   for a fit without slope shifts, as \code{kelvo_fit()}'s default), the
#'   same default as \code{\link{dif_scan}} and \code{\link{dif_anchors}}.
#' @param penalty "lasso" or "mcp".
#' @param lambda A decreasing sequence of penalty weights (1000 at most);
#'   default a sequence of \code{nlambda} from
#'   \eqn{\lambda_{max}}{lambda_max}.
#' @param nlambda Number of weights of the default sequence, 1 to 1000.
#' @param lambda_min_ratio Smallest weight of the default sequence as a
#'   share of \eqn{\lambda_{max}}{lambda_max}.
#' @param standardize Penalise the shifts on standardised covariates.
#' @param gamma The MCP's \eqn{\gamma}{gamma}, above 1.
#' @param criterion "bic" or "aic": chooses the weight.
#' @param refit Refit the chosen pattern without penalty: a
#'   \code{\link{kelvo_fit}} in which each item with chosen shifts is a DIF
#'   item with exactly those terms (per-item \code{dif} and \code{dif_slope}
#'   lists), EM from the fit's estimates on the fit's grid, with standard
#'   errors of the fit's type; with no shift chosen, \code{fit} itself.
#' @param control Settings from \code{\link{kelvo_control}}.
#' @return An object of class "kelvo_dif_path": \code{lambda};
#'   \code{coefficients}, a matrix with one row per coefficient (the names
#'   of \code{coef()} of a fit with these shifts) and one column per
#'   \eqn{\lambda}{lambda}; \code{loglik}, \code{nonzero} (nonzero shifts),
#'   \code{df} (free unpenalised coefficients plus nonzero shifts),
#'   \code{bic}, \code{aic} and \code{kkt} (largest violation of the
#'   optimality conditions relative to \eqn{\lambda}{lambda}) per
#'   \eqn{\lambda}{lambda}; \code{selected} (the index of the chosen
#'   weight), \code{pattern} (the nonzero shifts there: \code{item},
#'   \code{term}, \code{estimate}); \code{refit} (with \code{refit = TRUE},
#'   a "kelvo_fit" of the chosen pattern without penalty); \code{penalized}
#'   (names of the penalised coefficients) and \code{penalized_shifts} (one
#'   row per name: \code{item}, \code{term}, \code{covariate}, \code{slope}),
#'   \code{center} and \code{scale} of the covariates (the scale 1 without
#'   \code{standardize}), \code{lambda_max}, \code{penalty},
#'   \code{gamma}, \code{criterion}, \code{nobs}, \code{iterations} (Newton
#'   steps per \eqn{\lambda}{lambda}), \code{stopped} (why the path ended
#'   early, or NULL).
#' @seealso \code{\link{dif_scan}} for score tests one item at a time.
#' @examples
#' \donttest{
#' sim <- kelvo_simulate(n_persons = 600, n_items = 8, n_cat = 3,
#'                       mean = ~ x2, variance = NULL, dif = ~ x2,
#'                       dif_items = 3, seed = 3)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2,
#'                  control = kelvo_control(progress = FALSE))
#' path <- dif_path(fit, dif = ~ x1 + x2, nlambda = 10, refit = FALSE)
#' path
#' coef(path)[grepl(":dif", names(coef(path)))]
#' plot(path)
#' }
#' @export
dif_path <- function(fit, dif = NULL, items = NULL, slope = NULL, penalty = c("lasso", "mcp"),
                     lambda = NULL, nlambda = 30, lambda_min_ratio = 0.01, standardize = TRUE,
                     gamma = 3, criterion = c("bic", "aic"), refit = TRUE,
                     control = fit$control) {
  if (!inherits(fit, "kelvo_fit"))
    stop("`fit` must be a fit from kelvo_fit()", call. = FALSE)
  penalty <- match.arg(penalty)
  criterion <- match.arg(criterion)
  slope <- default_slope(slope, fit$model)
  standardize <- check_flag(standardize, "standardize")
  refit <- check_flag(refit, "refit")
  if (!inherits(control, "kelvo_control"))
    stop("`control` must come from kelvo_control()", call. = FALSE)
  if (!is.numeric(gamma) || length(gamma) != 1 || !is.finite(gamma) || gamma <= 1)
    stop("`gamma` must be a single number above 1", call. = FALSE)
  if (!is.null(lambda)) {
    if (!is.numeric(lambda) || !length(lambda) || any(!is.finite(lambda)) || any(lambda <= 0))
      stop("`lambda` must be positive finite numbers", call. = FALSE)
    if (is.unsorted(rev(lambda), strictly = TRUE))
      stop("`lambda` must be strictly decreasing", call. = FALSE)
    if (length(lambda) > path_max_lambda)
      stop(sprintf("`lambda` has %d weights; a path takes at most %d", length(lambda),
                   path_max_lambda), call. = FALSE)
  } else {
    if (!is.numeric(nlambda) || length(nlambda) != 1 || !is.finite(nlambda) || nlambda < 1 ||
        nlambda != round(nlambda))
      stop("`nlambda` must be a positive whole number", call. = FALSE)
    if (nlambda > path_max_lambda)
      stop(sprintf("`nlambda` = %.0f: a path takes at most %d weights", nlambda, path_max_lambda),
           call. = FALSE)
    if (!is.numeric(lambda_min_ratio) || length(lambda_min_ratio) != 1 ||
        !is.finite(lambda_min_ratio) || lambda_min_ratio <= 0 || lambda_min_ratio >= 1)
      stop("`lambda_min_ratio` must be a single number between 0 and 1", call. = FALSE)
  }
  if (isFALSE(control$progress)) {
    op <- options(kelvo.progress = FALSE)
    on.exit(options(op), add = TRUE)
  }
  if (!isTRUE(fit$converged))
    warning("the fit did not converge: the path starts from its last iterate", call. = FALSE)
  t0 <- proc.time()[["elapsed"]]
  design <- scan_design(fit, dif, data_label = "the fit's data (the `data` of kelvo_fit())",
                        caller = "dif_path")
  if (!is.null(design$keep)) {
    # as dif_scan(): the path and its refit are of the persons with every
    # covariate, so the impact model is refitted to them first
    fit <- refit_persons(fit, design$keep, design$na.action)
  }
  W <- design$W
  tested <- scan_items(items, fit$model)
  st <- path_setup(fit, W, slope, tested, standardize, control)
  st$penalty <- penalty
  st$gamma <- gamma
  st$model <- persons_start(st$model, control)
  # the gradient pass forms no persons x nodes arrays (the default chunks
  # are sized for those): without a chunk size of the user's it takes the
  # persons in larger chunks, one call of the kernel for most data sets
  if (is.null(control$chunk_size))
    st$grad_size <- max(st$model$persons$size, path_grad_chunk)
  persons <- st$model$persons
  on.exit(persons_stop(persons), add = TRUE)

  run <- path_run(st, lambda, nlambda, lambda_min_ratio)
  out <- path_result(st, run, criterion)
  path_warn_anchors(out, st)
  out$time <- proc.time()[["elapsed"]] - t0
  if (refit && length(out$lambda)) out$refit <- path_refit(fit, out, st, control)
  out$call <- match.call()
  out
}

# Most weights of one path: each is a penalised fit of its own, so a
# longer path would run for days (and its solutions fill the memory).
path_max_lambda <- 1000L
# Persons per chunk of the gradient pass when the user gave no chunk size.
path_grad_chunk <- 65536L
# Relative KKT tolerance of each solve, most Newton steps per lambda and
# halvings of a step in the line search (a step that needs more is taken
# as a sign that the metric is stale).
path_kkt_tol <- 1e-4
# A solve that ends above this violation (relative to lambda) ends the
# path: no solution returned is further from its optimality conditions.
path_kkt_stop <- 1e-3
path_maxit <- 50L
path_halvings <- 12L
# A step accepted only after this many halvings, or the second step in a
# row that leaves the KKT violation above this share of its value before,
# asks for the exact information of the items with nonzero shifts. (One
# such step, e.g. where an MCP shift crosses gamma lambda, is left to the
# secant updates: a gradient pass costs a tenth of an information pass,
# and the updates mostly catch up in a step.)
path_refresh_halvings <- 2L
path_refresh_ratio <- 0.7
path_refresh_stalls <- 2L
# Damping of a metric that gives no descent although exact: the first
# multiple of its diagonal added, and the largest (each try ten times the
# last).
path_damp_start <- 0.1
path_damp_max <- 1000
# Eigenvalues of the penalised block's curvature below this share of the
# largest are not trusted (see path_convex()).
path_psd_tol <- 1e-8
# Powell's damping of the secant update: the curvature along a step kept
# at least this share of the metric's.
path_secant_damp <- 0.2
# Coordinate descent on the quadratic model: most sweeps, and the change
# (relative to the largest coefficient, at least 1) that ends it.
path_cd_maxit <- 300L
path_cd_tol <- 1e-12

# The penalised model and its start: the full layout (fit's model, every
# tested item a DIF item on the union of the fit's own DIF columns and W's,
# all standardised when asked), the start point (the fit's estimates on
# that scale, zero shifts), the classes of the coordinates and what
# converting back to the covariates' scale needs.
path_setup <- function(fit, W, slope, tested, standardize, control) {
  m <- fit$model
  own <- m$dif
  W_own <- if (length(own)) m$W else m$W[, 0, drop = FALSE]
  for (k in intersect(colnames(W), colnames(W_own)))
    if (!isTRUE(all.equal(unname(W[, k]), unname(W_own[, k]))))
      stop(sprintf("`dif`: the column '%s' differs from the fit's DIF covariate of that name", k),
           call. = FALSE)
  new <- setdiff(colnames(W), colnames(W_own))
  W_raw <- cbind(W_own, W[, new, drop = FALSE])
  W_raw <- matrix(as.numeric(W_raw), nrow(W_raw), dimnames = list(NULL, c(colnames(W_own), new)))
  check_shift_design(W)
  r <- ncol(W_raw)
  # the columns are always centred (the thresholds absorb where a covariate
  # starts, so the path does not depend on it), and scaled to SD 1 when
  # standardised; means and SDs over the persons' weights (of mean 1) where
  # the fit has them, so that integer weights standardise as duplicated
  # persons do
  pw <- m$weights
  wmean <- function(x) if (is.null(pw)) mean(x) else sum(pw * x) / sum(pw)
  wcolmeans <- function(x) if (is.null(pw)) colMeans(x) else colSums(pw * x) / sum(pw)
  center <- stats::setNames(wcolmeans(W_raw), colnames(W_raw))
  scale <- stats::setNames(rep(1, r), colnames(W_raw))
  if (standardize) {
    scale[] <- sqrt(wcolmeans(sweep(W_raw, 2, center)^2))
    # squares beyond the range of doubles: the same on a scaled copy
    big <- !is.finite(scale) & is.finite(center)
    for (k in which(big)) {
      dev <- W_raw[, k] - center[[k]]
      top <- max(abs(dev))
      scale[[k]] <- top * sqrt(wmean((dev / top)^2))
    }
  }
  bad <- !is.finite(center) | !is.finite(scale) | !(scale > 0)
  if (any(bad))
    stop(sprintf("`dif`: covariate '%s' cannot be %s (its mean%s is not a finite%s number); rescale it",
                 names(scale)[bad][1], if (standardize) "standardised" else "centred",
                 if (standardize) " or standard deviation" else "",
                 if (standardize) " positive" else ""), call. = FALSE)
  W_std <- sweep(sweep(W_raw, 2, center), 2, scale, "/")

  # full masks: every DIF item on every column (the coordinates the fit's
  # own terms leave out are fixed at 0 below)
  model <- m
  model$W <- W_std
  model$dif <- sort(union(own, tested))
  model$dif_slope <- slope || isTRUE(m$dif_slope)
  model$dif_mask <- NULL
  model$dif_formulas <- NULL
  model$persons <- NULL
  if (!isTRUE(control$auto_grid)) {
    model$nodes <- control$nodes
    model$node_weights <- control$node_weights
  }
  nm <- coef_names(model)

  # start: the fit's estimates, its own DIF items' on the standardised columns
  J <- length(m$items)
  p <- fit$params
  p$delta <- matrix(0, J, r)
  p$kappa <- matrix(0, J, r)
  if (length(own)) {
    cols <- match(colnames(W_own), colnames(W_raw))
    p$delta[own, cols] <- fit$params$delta[own, , drop = FALSE]
    if (isTRUE(m$dif_slope)) p$kappa[own, cols] <- fit$params$kappa[own, , drop = FALSE]
  }
  p <- path_params_to_std(p, model, center, scale)
  v <- pack_params(p, model)

  # classes of the coordinates, by the layout: the item (index) and the
  # column of W of each
  lay <- param_layout(model)
  item_of <- lay$item_of
  col_of <- colnames(W_std)[lay$col_of]
  is_int <- seq_along(nm) %in% lay$pos_delta
  is_slp <- seq_along(nm) %in% lay$pos_kappa
  shift <- is_int | is_slp
  pen <- shift & item_of %in% tested & col_of %in% colnames(W) & (is_int | slope)
  # the fit's own DIF terms are free, unpenalised
  fixed <- shift & !pen & !(nm %in% names(fit$coefficients))
  v[fixed] <- 0
  # the covariates of the latent regression that are columns of `dif` too
  # (same name and values), with the shifts that move every item as they do
  shared <- list()
  for (part in c("mean", "variance")) {
    design <- if (part == "mean") m$X else m$Z
    for (k in intersect(colnames(W), colnames(design)))
      if (isTRUE(all.equal(unname(W_raw[, k]), unname(design[, k]))))
        shared[[length(shared) + 1L]] <- list(covariate = k, part = part,
                                              kind = if (part == "mean") "intercept" else "slope")
  }
  list(model = model, v = v, names = nm, pen = pen, fixed = fixed, free = !fixed,
       latent_shared = shared,
       center = center, scale = scale, tested = tested, own = own, slope = slope,
       W_cols = colnames(W), W_raw = W_raw, N = nrow(m$y), fit_model = m, item_of = item_of, col_of = col_of,
       is_int = is_int, is_slp = is_slp)
}

# Parameters on the covariates' scale -> on the standardised columns: a
# covariate x = center + scale * x_std moves the thresholds (and, for slope
# shifts, the slope) of a DIF item by the shifts times the centres.
path_params_to_std <- function(p, model, center, scale) {
  for (j in model$dif) {
    p$tau[[j]] <- p$tau[[j]] + sum(p$delta[j, ] * center)
    p$beta[j] <- p$beta[j] + sum(p$kappa[j, ] * center)
    p$delta[j, ] <- p$delta[j, ] * scale
    p$kappa[j, ] <- p$kappa[j, ] * scale
  }
  p
}

# Packed coefficients on the standardised columns -> on the covariates'
# scale (the inverse of path_params_to_std()).
path_to_user <- function(v, st) {
  p <- unpack_params(v, st$model)
  for (j in st$model$dif) {
    d <- p$delta[j, ] / st$scale
    k <- p$kappa[j, ] / st$scale
    p$tau[[j]] <- p$tau[[j]] - sum(d * st$center)
    p$beta[j] <- p$beta[j] - sum(k * st$center)
    p$delta[j, ] <- d
    p$kappa[j, ] <- k
  }
  pack_params(p, st$model)
}

# The model whose DIF items are `D` (a subset of the full model's), the
# layout of a point whose other items have zero shifts.
path_reduce <- function(model, D) {
  model$dif_slope <- length(D) > 0 && isTRUE(model$dif_slope)
  model$dif <- D
  model
}

# One chunk's gradient pass at packed coefficients v of the full model:
# the log-likelihood and the summed scores of every coefficient, the
# shifts of the items that do not shift yet included, each person's terms
# times its weight (the path accumulator of the pass over the persons, on
# the chunk's threads).
path_grad_sums <- function(model, v) {
  r <- pass(model, unpack_params(v, model), list(path = list()))
  list(sums = r$sums$path, persons = list())
}

# One chunk's information of the model whose DIF items are `D`, in the
# order of its coefficients (as model_information(), without scores or
# outer products). Items whose shifts are all 0 (the start of the path)
# are evaluated from node tables.
path_info_sums <- function(model, v, D) {
  R <- path_reduce(model, D)
  r <- pass(R, unpack_params(v[coef_names(R)], R), information_want())
  s <- information_result(c(r$sums, r$persons), R)
  list(sums = list(information = s$information, loglik = s$loglik), persons = list())
}

# Items of the full model with a nonzero shift at v.
path_active_items <- function(v, st) {
  sort(unique(st$item_of[(st$pen | st$free & (st$is_int | st$is_slp)) & v != 0]))
}

# Log-likelihood and gradient (named, full layout) at v.
path_eval <- function(v, st) {
  m <- st$model
  if (!is.null(st$grad_size)) m$persons$size <- st$grad_size
  res <- persons_map(m, path_grad_sums, v)
  tau <- lapply(seq_along(m$items), function(j) res$alpha[j, seq_len(m$n_cat[j] - 1)])
  g <- pack_params(list(tau = tau, beta = res$beta, delta = res$delta, kappa = res$kappa,
                        gamma = res$gamma, lambda = res$lambda), m, named = FALSE)
  names(g) <- st$names
  list(loglik = res$loglik, gradient = g)
}

# Penalty sum_k pen_lambda(|b_k|) and its derivative at |b|.
path_penalty <- function(b, lambda, st) {
  if (!is.finite(lambda)) return(if (any(b != 0)) Inf else 0)
  a <- abs(b)
  if (st$penalty == "lasso") return(lambda * sum(a))
  g <- st$gamma
  sum(ifelse(a <= g * lambda, lambda * a - a^2 / (2 * g), g * lambda^2 / 2))
}

path_penalty_deriv <- function(a, lambda, st) {
  if (st$penalty == "lasso") rep(lambda, length(a)) else pmax(0, lambda - a / st$gamma)
}

# Largest violation of the optimality conditions at v with gradient g,
# relative to lambda (absolute for lambda = Inf, where only the
# unpenalised coordinates count).
path_kkt <- function(v, g, lambda, st) {
  gn <- g / st$N
  u <- st$free & !st$pen
  viol <- abs(gn[u])
  if (is.finite(lambda)) {
    b <- v[st$pen]
    gp <- gn[st$pen]
    nz <- b != 0
    viol <- c(viol,
              abs(gp[nz] - sign(b[nz]) * path_penalty_deriv(abs(b[nz]), lambda, st)),
              pmax(0, abs(gp[!nz]) - lambda))
    return(max(viol, 0) / lambda)
  }
  max(viol, 0)
}

# The proximal Newton step at v: minimise over the free coordinates
#   -g'd / N + d'Hd / (2N) + sum_k pen_lambda(|v_k + d_k|)
# (penalised k). The unpenalised block is eliminated exactly, the
# penalised coordinates solved by coordinate descent on the Schur
# complement (path_cd_cpp: glmnet's cycling, sweeps over the nonzero
# coordinates until they settle, then one over all; the MCP's coordinate
# descent may cycle, so at most path_cd_maxit sweeps, the line search and
# the KKT check judge the result). Returns the step over all coordinates, or NULL when the
# unpenalised block of H is not positive definite.
path_prox_step <- function(v, g, H, lambda, st) {
  N <- st$N
  u <- which(st$free & !st$pen)
  p <- which(st$pen)
  if (!all(is.finite(H[c(u, p), c(u, p)])) || !all(is.finite(g[c(u, p)]))) return(NULL)
  R <- tryCatch(chol(H[u, u, drop = FALSE]), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  solve_u <- function(b) backsolve(R, forwardsolve(t(R), b, upper.tri = FALSE))
  K <- solve_u(H[u, p, drop = FALSE])
  gu <- solve_u(g[u])
  S <- path_convex(H[p, p, drop = FALSE] - H[p, u, drop = FALSE] %*% K)
  gt <- g[p] - drop(H[p, u, drop = FALSE] %*% gu)
  b <- unname(v[p])
  x <- b
  if (!is.finite(lambda) || !length(p)) {
    x[] <- 0
  } else {
    # coordinate descent on the Schur complement (the trust region of a
    # coordinate: dif_step_max around b)
    x <- path_cd_cpp(S, gt, b, N, lambda, st$penalty == "mcp", st$gamma, dif_step_max,
                     path_cd_maxit, path_cd_tol)
  }
  d <- numeric(length(v))
  d[p] <- x - b
  d[u] <- gu - drop(K %*% (x - b))
  d
}

# Minimise F at lambda from v (with its evaluation ev), with the metric H.
# Returns the point, its evaluation, its KKT violation, the metric (with
# any exact blocks put in) and the Newton steps taken.
path_solve <- function(v, ev, H, lambda, st, scale_lambda = lambda) {
  N <- st$N
  tol <- path_kkt_tol * (if (is.finite(lambda)) 1 else scale_lambda)
  obj <- function(x, ll) -ll / N + path_penalty(x[st$pen], lambda, st)
  kkt <- path_kkt(v, ev$gradient, lambda, st)
  refresh <- FALSE
  damp <- 0
  stalls <- 0L
  steps <- 0L
  for (it in seq_len(path_maxit)) {
    if (is.na(kkt))
      stop(sprintf("the optimality conditions of the penalised fit are not finite at lambda = %.4g (a covariate of `dif` on an extreme scale?)",
                   lambda), call. = FALSE)
    if (kkt <= tol) break
    if (refresh) {
      H <- path_refresh(v, H, st)
      refresh <- FALSE
      stalls <- 0L
    }
    d <- path_prox_step(v, ev$gradient, path_damped(H, damp, st), lambda, st)
    descends <- !is.null(d) && path_slope(v, ev$gradient, d, lambda, st) < 0
    nxt <- if (!is.null(d)) path_line_search(v, ev, d, lambda, st, obj, descends)
    if (is.null(nxt)) {
      # no step, or no descent along it: the metric is stale; once exact,
      # the quadratic model still leads astray (the MCP's concave part: its
      # minimum may lie where the objective does not descend), and a
      # growing multiple of the metric's diagonal shortens the steps
      # towards proximal gradient steps, which descend when short enough.
      # An MCP step that rises from its start into a model that is not
      # identified (every item shifting on a covariate of the latent
      # regression) is shortened at once: an exact metric, nearly singular
      # along that ridge, would cost a pass to lead the same way. Where the
      # shorter steps lead is the solve's to find, and its solution, not
      # the step, is judged (path_run()).
      ridge <- !descends && !is.null(d) && is.finite(lambda) && st$penalty == "mcp" &&
        !is.null(path_confounded(v + d, st))
      if (!ridge && attr(H, "exact_at") %||% "" != path_key(v)) {
        refresh <- TRUE
      } else if (damp < path_damp_max) {
        damp <- if (damp == 0) path_damp_start else damp * 10
      } else {
        break
      }
      next
    }
    h <- nxt$halvings
    damp <- 0
    steps <- steps + 1L
    k_new <- path_kkt(nxt$v, nxt$ev$gradient, lambda, st)
    H <- path_secant(H, nxt$v - v, ev$gradient - nxt$ev$gradient, st)
    # a short step, or steps that leave the violation nearly as it was:
    # the secant updates do not carry the metric here, the exact block does
    stalls <- if (k_new > path_refresh_ratio * kkt) stalls + 1L else 0L
    if (h >= path_refresh_halvings || stalls >= path_refresh_stalls) refresh <- TRUE
    v <- nxt$v
    ev <- nxt$ev
    kkt <- k_new
  }
  list(v = v, ev = ev, kkt = kkt, H = H, steps = steps)
}

# The line search along the step d from v (evaluation ev): the first of d,
# d / 2, d / 4, ... that decreases the objective `obj` enough (Armijo,
# within the rounding of the log-likelihood), as list(v, ev, halvings), or
# NULL. Where the objective does not fall along d at its start (not
# `descends`: the MCP's concave part can put the model's minimum beyond a
# rise, and so can a stale metric or the trust region), shorter steps
# cannot descend: only the whole step is tried.
path_line_search <- function(v, ev, d, lambda, st, obj, descends) {
  N <- st$N
  f0 <- obj(v, ev$loglik)
  pred <- -sum(ev$gradient * d) / N + path_penalty(v[st$pen] + d[st$pen], lambda, st) -
    path_penalty(v[st$pen], lambda, st)
  noise <- loglik_noise * (abs(ev$loglik) + 1) / N
  t <- 1
  for (h in 0:(if (descends) path_halvings else 0L)) {
    cand <- v + t * d
    cand[st$fixed] <- 0
    if (feasible_params(unpack_params(cand, st$model))) {
      ec <- path_eval(cand, st)
      if (is.finite(ec$loglik) && obj(cand, ec$loglik) <= f0 + 1e-4 * t * min(pred, 0) + noise)
        return(list(v = cand, ev = ec, halvings = h))
    }
    t <- t / 2
  }
  NULL
}

# The directional derivative of the objective at v along d (g the
# gradient of the log-likelihood at v): the penalty's one-sided derivative
# at a zero shift is lambda |d_k|.
path_slope <- function(v, g, d, lambda, st) {
  b <- v[st$pen]
  db <- d[st$pen]
  nz <- b != 0
  pen <- if (is.finite(lambda))
    sum(sign(b[nz]) * db[nz] * path_penalty_deriv(abs(b[nz]), lambda, st)) + lambda * sum(abs(db[!nz]))
  else if (any(db[!nz] != 0)) Inf else 0
  -sum(g * d) / st$N + pen
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The metric with damp times the size of its diagonal added on the free
# coordinates (at least a small share of the largest, so that a zero or
# negative curvature is lifted too).
path_damped <- function(H, damp, st) {
  if (damp == 0) return(H)
  f <- which(st$free)
  dg <- abs(H[cbind(f, f)])
  H[cbind(f, f)] <- H[cbind(f, f)] + damp * pmax(dg, 1e-3 * max(dg))
  H
}

# The metric after a step s that changed the gradient by -y (y = g(v) -
# g(v + s), about H s): the BFGS update on the free coordinates, damped as
# Powell's so that the metric stays positive definite where the
# log-likelihood is not concave along s. The metric learns the curvature
# along the directions the solves move in (as the shifts grow, their
# items' curvature moves away from the start's) without a new pass.
path_secant <- function(H, s, y, st) {
  f <- which(st$free)
  s <- s[f]
  y <- y[f]
  Hs <- drop(H[f, f, drop = FALSE] %*% s)
  sHs <- sum(s * Hs)
  if (!(sHs > 0)) return(H)
  sy <- sum(s * y)
  if (sy < path_secant_damp * sHs) {
    th <- (1 - path_secant_damp) * sHs / (sHs - sy)
    y <- th * y + (1 - th) * Hs
    sy <- sum(s * y)
  }
  H[f, f] <- H[f, f, drop = FALSE] - tcrossprod(Hs) / sHs + tcrossprod(y) / sy
  H
}

path_key <- function(v) paste(format(v, digits = 17), collapse = ",")

# The metric with the block of the items with nonzero shifts (and the
# unpenalised coordinates) replaced by the exact information at v.
path_refresh <- function(v, H, st) {
  D <- intersect(path_active_items(v, st), st$model$dif)
  info <- persons_map(st$model, path_info_sums, v, D)$information
  nm <- intersect(rownames(info), st$names[st$free])
  H[nm, nm] <- info[nm, nm]
  attr(H, "exact_at") <- path_key(v)
  H
}

# The curvature S of the quadratic model in the penalised coordinates,
# made convex where a coordinate's own curvature is not positive. The
# observed information need not be positive semidefinite in the shifts (at
# zero shifts the fit is the optimum of the model without them, not of the
# penalised one, and where an item shifts far its block beside the start's
# rows of the others can read as a negative curvature), and the coordinate
# descent leaves a coordinate of curvature 0 or below where it is, however
# large its gradient: the solve then stalls short of its optimality
# conditions. There the eigenvalues below a rounding's share of the largest
# are replaced by their size (at least that share), so that the model keeps
# the curvature of every direction in which it is convex. (Where every
# coordinate's curvature is positive, each one-dimensional problem has its
# minimum, and the line search and the refreshes judge the rest.)
path_convex <- function(S) {
  S <- (S + t(S)) / 2
  if (!length(S)) return(S)
  big <- max(abs(diag(S)))
  if (!(big > 0) || all(diag(S) > path_psd_tol * big)) return(S)
  e <- eigen(S, symmetric = TRUE)
  lam <- pmax(abs(e$values), path_psd_tol * max(abs(e$values)))
  e$vectors %*% (lam * t(e$vectors))
}

# The information of the penalised model at the start (zero shifts of the
# tested items): one pass with every DIF item of the full model flagged.
path_start_metric <- function(v, st) {
  info <- persons_map(st$model, path_info_sums, v, st$model$dif)$information
  H <- matrix(0, length(st$names), length(st$names), dimnames = list(st$names, st$names))
  nm <- intersect(rownames(info), st$names[st$free])
  H[nm, nm] <- info[nm, nm]
  H
}

# The path: polish the start (zero shifts) to the optimality tolerance,
# lambda_max from its gradient, then the solves along the weights.
path_run <- function(st, lambda, nlambda, lambda_min_ratio) {
  v <- st$v
  ev <- path_eval(v, st)
  if (!is.finite(ev$loglik) || !all(is.finite(ev$gradient)))
    stop("the log-likelihood or its gradient is not finite at the fit's estimates with the shifts of `dif` at 0 (a covariate on an extreme scale?); no path",
         call. = FALSE)
  H <- path_start_metric(v, st)
  lmax0 <- max(abs(ev$gradient[st$pen])) / st$N
  s0 <- path_solve(v, ev, H, Inf, st, scale_lambda = min(lmax0, lambda %||% lmax0))
  v <- s0$v
  ev <- s0$ev
  H <- s0$H
  lambda_max <- max(abs(ev$gradient[st$pen])) / st$N
  if (is.null(lambda))
    lambda <- lambda_max * exp(seq(0, log(lambda_min_ratio), length.out = nlambda))
  progress <- progress_new("DIF path", total = length(lambda))
  on.exit(progress$done())
  sols <- vector("list", length(lambda))
  stopped <- NULL
  for (l in seq_along(lambda)) {
    s <- path_solve(v, ev, H, lambda[l], st)
    # the solution reached is judged, not the steps towards it: one in a
    # model that is not identified, or one that the solver could not bring
    # to its optimality conditions, ends the path
    why <- path_confounded(s$v, st)
    if (is.null(why) && s$kkt > path_kkt_stop)
      why <- sprintf("its solve reaches the optimality conditions only to %.2g lambda: %s",
                     s$kkt, path_stall_reason(s$v, st))
    if (!is.null(why)) {
      stopped <- sprintf("the path stops at lambda = %.4g (step %d of %d): %s; the solutions before it are kept",
                         lambda[l], l, length(lambda), why)
      warning(stopped, call. = FALSE)
      break
    }
    v <- s$v
    ev <- s$ev
    H <- s$H
    sols[[l]] <- list(v = v, loglik = ev$loglik, kkt = s$kkt, steps = s$steps)
    progress$tick("lambda %.3g, %d nonzero shifts", lambda[l], sum(v[st$pen] != 0))
  }
  keep <- !vapply(sols, is.null, logical(1))
  list(lambda = lambda[keep], sols = sols[keep], lambda_max = lambda_max, stopped = stopped)
}

# The covariates of the latent regression that are columns of `dif` too,
# each with the number of items whose intercept (for the mean model) or
# slope (for the variance model) shifts on it at v: a shift of the mean
# (log-variance) along such a covariate moves every item alike, so once
# every item shifts on it the shifts and the latent regression are
# confounded, and with few items left without a shift the model is nearly
# so.
path_latent_shares <- function(v, st) {
  nz <- st$free & v != 0
  items <- vapply(st$latent_shared, function(sh) {
    which_shift <- if (sh$part == "mean") st$is_int else st$is_slp
    length(unique(st$item_of[nz & which_shift & st$col_of == sh$covariate]))
  }, integer(1))
  data.frame(covariate = vapply(st$latent_shared, `[[`, "", "covariate"),
             part = vapply(st$latent_shared, `[[`, "", "part"),
             kind = vapply(st$latent_shared, `[[`, "", "kind"), items = items,
             stringsAsFactors = FALSE)
}

# Why the model at v is not identified, or NULL: every item shifts its
# intercept on a covariate of the mean model, or its slope on one of the
# variance model.
path_confounded <- function(v, st) {
  sh <- path_latent_shares(v, st)
  J <- length(st$fit_model$items)
  sh <- sh[sh$items == J, , drop = FALSE]
  if (!nrow(sh)) return(NULL)
  sprintf("every item's %s shifts with '%s', a covariate of the %s model: the shifts and the latent regression are confounded",
          sh$kind[1], sh$covariate[1], sh$part[1])
}

# What keeps a solve at v from its optimality conditions: the covariate of
# the latent regression on which most items shift, where that is half of
# them or more (the anchors left are few), else the flatness of the model
# along its nonzero shifts.
path_stall_reason <- function(v, st) {
  sh <- path_latent_shares(v, st)
  J <- length(st$fit_model$items)
  if (nrow(sh) && max(sh$items) >= J / 2) {
    k <- which.max(sh$items)
    return(sprintf("%d of the %d items shift their %s with '%s', a covariate of the %s model, so that the shifts and the latent regression are nearly confounded (few anchor items are left)",
                   sh$items[k], J, sh$kind[k], sh$covariate[k], sh$part[k]))
  }
  sprintf("the model is nearly flat along its %d nonzero shifts (they are barely identified by the data)",
          sum(st$pen & v != 0))
}

# The result object from the solutions: coefficients on the covariates'
# scale per lambda, the criteria and the chosen weight.
path_result <- function(st, run, criterion) {
  keep <- st$free
  if (!length(run$lambda)) {
    coefs <- matrix(0, sum(keep), 0, dimnames = list(st$names[keep], NULL))
  } else {
    coefs <- vapply(run$sols, function(s) path_to_user(s$v, st)[keep], numeric(sum(keep)))
    coefs <- matrix(coefs, sum(keep), dimnames = list(st$names[keep], NULL))
    # zero shifts stay exactly zero on the covariates' scale
    pen_nm <- st$names[st$pen]
    for (l in seq_along(run$sols)) coefs[pen_nm, l][run$sols[[l]]$v[st$pen] == 0] <- 0
  }
  colnames(coefs) <- sprintf("s%d", seq_along(run$lambda) - 1L)
  loglik <- vapply(run$sols, function(s) s$loglik, numeric(1))
  nonzero <- vapply(run$sols, function(s) sum(s$v[st$pen] != 0), integer(1))
  df <- sum(st$free & !st$pen) + nonzero
  bic <- -2 * loglik + log(st$N) * df
  aic <- -2 * loglik + 2 * df
  crit <- if (criterion == "bic") bic else aic
  sel <- if (length(crit)) which.min(crit) else NA_integer_
  out <- structure(list(
    lambda = run$lambda, coefficients = coefs, loglik = loglik, nonzero = nonzero, df = df,
    bic = bic, aic = aic,
    kkt = vapply(run$sols, function(s) s$kkt, numeric(1)),
    iterations = vapply(run$sols, function(s) s$steps, integer(1)),
    selected = sel, criterion = criterion, penalty = st$penalty,
    gamma = if (st$penalty == "mcp") st$gamma else NULL,
    penalized = st$names[st$pen], penalized_shifts = path_shifts(st),
    center = st$center[st$W_cols], scale = st$scale[st$W_cols],
    lambda_max = run$lambda_max, nobs = st$N, items = st$model$items[st$tested],
    slope = st$slope, stopped = run$stopped,
    nodes = st$model$nodes, node_weights = st$model$node_weights
  ), class = "kelvo_dif_path")
  out$pattern <- path_pattern(out, sel)
  out
}

# The penalised shifts, one row per name of `penalized`: the item, the
# term (as in coef() after the item) and the column of `dif` of each, from
# the layout (an item's name may hold ':').
path_shifts <- function(st) {
  k <- which(st$pen)
  data.frame(item = st$model$items[st$item_of[k]],
             term = paste0(ifelse(st$is_slp[k], "difslope:", "dif:"), st$col_of[k]),
             covariate = st$col_of[k], slope = st$is_slp[k], stringsAsFactors = FALSE)
}

# The nonzero shifts at solution l: the rows of penalized_shifts with
# their estimates on the covariates' scale.
path_nonzero <- function(path, l) {
  sh <- path$penalized_shifts
  if (is.na(l)) return(cbind(sh[0, , drop = FALSE], estimate = numeric(0)))
  b <- unname(path$coefficients[path$penalized, l])
  out <- cbind(sh, estimate = b)[b != 0, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The nonzero shifts at solution l: item, term (as in coef() after the
# item), estimate on the covariates' scale.
path_pattern <- function(path, l) path_nonzero(path, l)[c("item", "term", "estimate")]

# At the chosen weight, the items that shift on each covariate of `dif`
# (the chosen shifts and the fit's own DIF terms): a warning where they
# are half of the items or more.
path_warn_anchors <- function(path, st) {
  pat <- path_nonzero(path, path$selected)
  m <- st$fit_model
  own <- if (length(st$own)) dif_mask(m)
  for (k in st$W_cols) {
    shifted <- unique(pat$item[pat$covariate == k])
    if (!is.null(own) && k %in% colnames(m$W))
      shifted <- c(shifted, m$items[own$intercept[, k] | own$slope[, k]])
    if (warn_few_anchors("dif_path", shifted, m$items,
                         sprintf("shift on '%s' at the chosen weight", k),
                         setdiff(k, colnames(m$X))))
      break
  }
}

# The unpenalised fit of the chosen pattern: each item with chosen shifts a
# DIF item with exactly those terms (per-item masks over the covariates'
# own columns), the fit's own DIF terms kept, refitted by EM from the fit's
# estimates (zero new shifts) on the path's grid, with the path's control
# settings. With no shift chosen, the fit itself.
path_refit <- function(fit, path, st, control) {
  t0 <- proc.time()[["elapsed"]]
  pat <- path_nonzero(path, path$selected)
  m <- st$fit_model
  if (!nrow(pat)) return(fit)
  own_cols <- if (length(st$own)) colnames(m$W) else character(0)
  cols <- unique(c(own_cols, pat$covariate))
  W <- st$W_raw[, cols, drop = FALSE]
  J <- length(m$items)
  mask <- full_dif_mask(m$items, W, integer(0), FALSE)
  if (length(st$own)) {
    om <- dif_mask(m)
    mask$intercept[, own_cols] <- om$intercept
    mask$slope[, own_cols] <- om$slope
  }
  at <- cbind(match(pat$item, m$items), match(pat$covariate, cols))
  mask$intercept[at[!pat$slope, , drop = FALSE]] <- TRUE
  mask$slope[at[pat$slope, , drop = FALSE]] <- TRUE
  model <- m
  model$W <- W
  model$nodes <- st$model$nodes
  model$node_weights <- st$model$node_weights
  model$dif <- which(rowSums(mask$intercept | mask$slope) > 0)
  model$dif_mask <- mask
  model$dif_slope <- any(mask$slope)
  per_item <- function(mk) {
    rows <- which(rowSums(mk) > 0)
    stats::setNames(lapply(rows, function(j) stats::reformulate(cols[mk[j, ]])), m$items[rows])
  }
  model$dif_formulas <- list(intercept = per_item(mask$intercept), slope = per_item(mask$slope))
  params <- fit$params
  params$delta <- params$kappa <- matrix(0, J, length(cols))
  if (length(st$own)) {
    params$delta[, seq_along(own_cols)] <- fit$params$delta
    if (isTRUE(m$dif_slope)) params$kappa[, seq_along(own_cols)] <- fit$params$kappa
  }
  user <- refit_em(model, params, utils::modifyList(control, list(
    progress_label = "refit of the chosen pattern")))
  em <- user$em
  model <- user$model
  if (!em$converged)
    warning("the refit of the chosen pattern did not converge; its last iterate is returned",
            call. = FALSE)
  svy <- fit_survey(fit)
  vc <- vcov_user_units(em$params, model, if (replicate_se(svy, control)) "none" else control$se,
                        survey = svy)
  call <- fit$call
  call$dif_items <- NULL
  call$dif <- if (length(model$dif_formulas$intercept)) model$dif_formulas$intercept
  call$dif_slope <- if (length(model$dif_formulas$slope)) model$dif_formulas$slope else FALSE
  out <- new_kelvo_fit(em, vc, model, control, call, proc.time()[["elapsed"]] - t0)
  out$data <- fit$data
  out$weights <- fit$weights
  out$survey <- svy
  if (replicate_se(svy, control)) out <- replicate_vcov(out)
  out
}
