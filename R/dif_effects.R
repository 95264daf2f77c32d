# Effect sizes of DIF: differences in an item's expected score between
# persons with the same trait and different covariate values, averaged
# over the sample's own trait values and covariates.

#' DIF effect sizes: expected-score differences
#'
#' For each DIF item and each covariate its shifts depend on, the
#' difference in the item's expected score \eqn{E(y_j \mid \theta, x)}
#' between persons with the same trait and different values of the
#' covariate, the other covariates kept at each person's own values:
#' \describe{
#'   \item{signed}{\eqn{\frac{1}{N}\sum_i \int [E(y_j \mid \theta, x_i^{(1)})
#'     - E(y_j \mid \theta, x_i^{(0)})]\, p(\theta \mid y_i, x_i)\, d\theta}{the
#'     mean over the persons of the difference averaged over each person's
#'     posterior}: the average advantage the item gives at value 1 over
#'     value 0 (Meade's signed item difference in the sample);}
#'   \item{unsigned}{the same with the absolute difference (the unsigned
#'     difference: crossing curves do not cancel).}
#' }
#' For a factor (or logical, or character) covariate, each level is set
#' against the reference level; for a numeric covariate, the effect is per
#' unit (the derivative of the expected score in the covariate, averaged;
#' for the unsigned effect its absolute value) or, with \code{at}, between
#' two stated values. The expected score is on the scale of the item's
#' category labels when they are numbers (else 1 to \eqn{H_j}); the
#' standardised effects divide it by the standard deviation of the item's
#' observed scores. Each person's posterior (the trait distribution over
#' which the effects are averaged) is that of the fit.
#'
#' Standard errors come from the delta method with the covariance matrix
#' of the item's parameters from \code{vcov()}, the posterior held fixed;
#' for the unsigned effect they are only meaningful when the difference
#' keeps one sign over most of the sample. A fit without standard errors
#' (\code{se = "none"}, or the refits of \code{dif_scan()}) has its
#' covariance matrix computed here.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}, a path from
#'   \code{\link{dif_path}} (its refit), or a scan from
#'   \code{\link{dif_scan}} with \code{confirm = TRUE} (the refit of each
#'   confirmed item).
#' @param items Names or indices of DIF items (by default all).
#' @param at Named list of pairs of values, \code{list(age = c(20, 40))},
#'   for the covariates whose effect is wanted between two values (the
#'   second against the first); for a factor, two levels.
#' @param conf.level Level of the confidence intervals.
#' @param x A "kelvo_dif_effects" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return A data frame of class "kelvo_dif_effects" with one row per item,
#'   covariate contrast and measure: \code{item}, \code{covariate},
#'   \code{contrast}, \code{measure} ("signed", "unsigned"),
#'   \code{estimate}, \code{std.error}, \code{conf.low}, \code{conf.high},
#'   \code{sd} (of the item's observed scores) and the standardised
#'   \code{estimate_std}, \code{conf.low_std}, \code{conf.high_std}.
#' @references Meade, A. W. (2010). A taxonomy of effect size measures for
#'   the differential functioning of items and scales. Journal of Applied
#'   Psychology, 95, 728-743.
#' @examples
#' sim <- kelvo_simulate(n_persons = 600, n_items = 6, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, dif = ~ x2,
#'                       dif_items = "item2", seed = 7)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2,
#'                  dif_items = "item2")
#' dif_effects(fit)
#' dif_effects(fit, at = list(x2 = c(-1, 1)))
#' @export
dif_effects <- function(fit, items = NULL, at = NULL, conf.level = 0.95) {
  check_level(conf.level)
  if (!is.null(at) && (!is.list(at) || is.null(names(at)) || any(!nzchar(names(at))) ||
                       any(lengths(at) != 2)))
    stop("`at` must be a named list of pairs of values, such as list(age = c(20, 40))",
         call. = FALSE)
  if (inherits(fit, "kelvo_dif_path")) {
    if (is.null(fit$refit))
      stop("dif_effects(): the path has no refit; run dif_path(refit = TRUE)", call. = FALSE)
    fit <- fit$refit
  }
  if (inherits(fit, "kelvo_dif_scan")) {
    refits <- attr(fit, "refits")
    if (!length(refits))
      stop("dif_effects(): the scan has no refits; run dif_scan(confirm = TRUE) (and flag an item)",
           call. = FALSE)
    parts <- lapply(names(refits), function(it)
      dif_effects(refits[[it]], items = it, at = at, conf.level = conf.level))
    return(structure(do.call(rbind, parts), class = c("kelvo_dif_effects", "data.frame"),
                     conf.level = conf.level))
  }
  check_fit_arg(fit, "dif_effects", at_optimum = TRUE)
  model <- fit$model
  if (!length(model$dif)) stop("dif_effects(): the fit has no DIF items", call. = FALSE)
  idx <- if (is.null(items)) model$dif else resolve_items(items, model)
  if (!all(idx %in% model$dif))
    stop(sprintf("`items`: %s %s no DIF item", paste0("'", model$items[setdiff(idx, model$dif)], "'", collapse = ", "),
                 if (length(setdiff(idx, model$dif)) > 1) "are" else "is"), call. = FALSE)
  V <- fit_vcov(fit)
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  data <- fitted_data(fit)
  # every (item, covariate contrast) at once: one pass over the persons,
  # one posterior per chunk
  cases <- list()
  extra <- list()
  for (j in idx) for (v in item_dif_vars(model, j))
    for (ct in dif_contrasts(model, data, v, at[[v]])) {
      k <- length(cases) + 1L
      extra[[paste0("w0_", k)]] <- ct$W0
      extra[[paste0("w1_", k)]] <- ct$W1
      cases[[k]] <- list(j = j, v = v, label = ct$label, scale = ct$scale)
    }
  model$person_extra <- extra
  sums <- persons_map(model, dif_effect_sums, fit$params, vapply(cases, `[[`, numeric(1), "j"))
  lay <- param_layout(model)
  rows <- list()
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    s <- sums$effects[[k]]
    pos <- item_param_positions(model, cs$j, lay)
    Vj <- V[pos, pos, drop = FALSE]
    sdj <- item_score_sd(model, cs$j)
    for (measure in c("signed", "unsigned")) {
      est <- s[[measure]] / sums$n / cs$scale
      g <- s[[paste0("grad_", measure)]] / sums$n / cs$scale
      se <- sqrt(max(drop(t(g) %*% Vj %*% g), 0))
      rows[[length(rows) + 1]] <- data.frame(
        item = model$items[cs$j], covariate = cs$v, contrast = cs$label, measure = measure,
        estimate = est, std.error = se, conf.low = est - z * se, conf.high = est + z * se,
        sd = sdj, estimate_std = est / sdj, conf.low_std = (est - z * se) / sdj,
        conf.high_std = (est + z * se) / sdj, stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(out, class = c("kelvo_dif_effects", "data.frame"), conf.level = conf.level)
}

# The covariance matrix of a fit's estimates; computed when the fit has
# none.
fit_vcov <- function(fit) {
  V <- fit$vcov
  if (is.null(V) || all(is.na(V))) V <- vcov_user_units(fit$params, fit$model, "hessian")
  V
}

# The fit's data rows of the fitted persons (NULL without data).
fitted_data <- function(fit) {
  d <- fit$data
  if (is.null(d)) return(NULL)
  if (length(fit$na.action) && nrow(d) == nrow(fit$model$y) + length(fit$na.action))
    d <- d[-as.integer(fit$na.action), , drop = FALSE]
  d
}

# Covariates of item j's DIF formulas: variables of the data when the
# design keeps its terms, else the design's own columns.
item_dif_vars <- function(model, j) {
  mask <- dif_mask(model)
  cols <- colnames(model$W)[mask$intercept[j, ] | mask$slope[j, ]]
  if (is.null(attr(model$W, "terms"))) return(cols)
  it <- model$items[j]
  fs <- c(model$dif_formulas$intercept[it], model$dif_formulas$slope[it])
  fs <- fs[!vapply(fs, is.null, logical(1))]
  if (!length(fs)) return(all.vars(attr(model$W, "terms")))
  unique(unlist(lapply(fs, all.vars)))
}

# Positions in coef() of item j's parameters (thresholds, slope, shifts).
item_param_positions <- function(model, j, lay = param_layout(model)) {
  J <- length(model$items)
  rows_d <- (lay$idx_delta - 1L) %% J + 1L
  rows_k <- (lay$idx_kappa - 1L) %% J + 1L
  c(lay$tau_at[[j]], lay$pos_beta[j], lay$pos_delta[rows_d == j], lay$pos_kappa[rows_k == j])
}

# Weighted SD of item j's observed scores on the scale of its labels.
item_score_sd <- function(model, j) {
  y <- model$y[, j]
  ok <- !is.na(y)
  x <- category_values(model$labels[[j]])[y[ok]]
  wt <- person_wt(model)
  w <- if (is.null(wt)) rep(1, sum(ok)) else wt[ok]
  m <- sum(w * x) / sum(w)
  sqrt(sum(w * (x - m)^2) / (sum(w) - 1))
}

# The covariate contrasts of variable v: list of list(W0, W1, scale,
# label), W0 and W1 the DIF designs of the fitted persons with v set to the
# two values (scale: what the difference is divided by, 2h for a
# derivative by central differences).
dif_contrasts <- function(model, data, v, at) {
  W <- model$W
  N <- nrow(W)
  terms_mode <- !is.null(attr(W, "terms"))
  if (terms_mode && is.null(data))
    stop("dif_effects(): the fit holds no data to rebuild its DIF design from", call. = FALSE)
  x <- if (terms_mode) data[[v]] else W[, v]
  set <- function(value) {
    if (!terms_mode) {
      out <- W
      out[, v] <- value
      return(unclass(out))
    }
    d <- data
    d[[v]] <- if (is.factor(x)) factor(rep_len(value, N), levels = levels(x)) else rep_len(value, N)
    new_design(W, d, N, "dif")
  }
  lev <- if (terms_mode) attr(W, "xlevels")[[v]] else NULL
  if (is.logical(x)) lev <- c("FALSE", "TRUE")
  if (!is.null(lev) || is.factor(x) || is.character(x)) {
    if (is.null(lev)) lev <- if (is.factor(x)) levels(x) else sort(unique(x))
    conv <- function(l) if (is.logical(x)) as.logical(l) else l
    pairs <- if (!is.null(at)) {
      bad <- setdiff(as.character(at), lev)
      if (length(bad))
        stop(sprintf("`at$%s`: %s is not a level of '%s' (%s)", v, paste0("'", bad, "'", collapse = ", "),
                     v, paste0("'", lev, "'", collapse = ", ")), call. = FALSE)
      list(as.character(at))
    } else lapply(lev[-1], function(l) c(lev[1], l))
    return(lapply(pairs, function(p)
      list(W0 = set(conv(p[1])), W1 = set(conv(p[2])), scale = 1,
           label = sprintf("%s vs %s", p[2], p[1]))))
  }
  if (!is.numeric(x)) stop(sprintf("dif_effects(): covariate '%s' is neither numeric nor a factor", v),
                           call. = FALSE)
  if (!is.null(at)) {
    if (!is.numeric(at) || !all(is.finite(at)))
      stop(sprintf("`at$%s` must be two finite numbers", v), call. = FALSE)
    return(list(list(W0 = set(at[1]), W1 = set(at[2]), scale = 1,
                     label = sprintf("%s vs %s", format(at[2]), format(at[1])))))
  }
  # per unit: central differences of the design at each person's value
  s <- stats::sd(x)
  h <- 1e-4 * (if (is.finite(s) && s > 0) s else 1)
  list(list(W0 = set(x - h), W1 = set(x + h), scale = 2 * h, label = "per unit"))
}

# One chunk's sums for the effects of the DIF items `items` (one per
# contrast k, between the designs person_extra$w0_k and $w1_k): the
# weighted count, and per contrast the signed and unsigned differences of
# the expected score averaged over each person's posterior, with their
# gradients in the item's parameters.
dif_effect_sums <- function(model, params, items) {
  w <- t(e_step(params, model, posterior = TRUE)$w)              # N x K
  wt <- person_wt(model)
  if (!is.null(wt)) w <- w * wt
  nodes <- model$nodes
  effects <- lapply(seq_along(items), function(k) {
    j <- items[k]
    vals <- category_values(model$labels[[j]])
    e1 <- expected_score_grad(j, params, model, model$person_extra[[paste0("w1_", k)]], nodes, vals)
    e0 <- expected_score_grad(j, params, model, model$person_extra[[paste0("w0_", k)]], nodes, vals)
    d <- e1$value - e0$value                                      # N x K
    sg <- sign(d)
    gd <- e1$grad - e0$grad                                       # N x K x n_par
    np <- dim(gd)[3]
    list(signed = sum(w * d), unsigned = sum(w * abs(d)),
         grad_signed = vapply(seq_len(np), function(q) sum(w * gd[, , q]), numeric(1)),
         grad_unsigned = vapply(seq_len(np), function(q) sum(w * sg * gd[, , q]), numeric(1)))
  })
  list(sums = list(n = if (is.null(wt)) nrow(w) else sum(wt), effects = effects),
       persons = list())
}

# Expected score of item j (category values `vals`) for each person (rows
# of the DIF design Wd) at each node, and its gradient in the item's
# parameters (thresholds, slope, intercept shifts, slope shifts of the
# item's mask): list(value = N x K, grad = N x K x n).
expected_score_grad <- function(j, params, model, Wd, nodes, vals) {
  tau <- params$tau[[j]]
  H <- length(tau) + 1L
  mask <- dif_mask(model)
  mi <- which(mask$intercept[j, ])
  ms <- if (isTRUE(model$dif_slope)) which(mask$slope[j, ]) else integer(0)
  b <- drop(Wd %*% params$delta[j, ])
  N <- nrow(Wd)
  s <- rep_len(params$beta[j] + if (isTRUE(model$dif_slope)) drop(Wd %*% params$kappa[j, ]) else 0, N)
  K <- length(nodes)
  eta <- outer(s, nodes) + b
  value <- matrix(vals[1], N, K)
  deta <- matrix(0, N, K)
  grad <- array(0, c(N, K, H + length(mi) + length(ms)))
  # E(y) = v_1 + sum_m (v_{m+1} - v_m) L(tau_m + eta)
  for (m in seq_len(H - 1)) {
    t <- tau[m] + eta
    L <- stats::plogis(t)
    dens <- L * stats::plogis(t, lower.tail = FALSE)
    step <- vals[m + 1] - vals[m]
    value <- value + step * L
    deta <- deta + step * dens
    grad[, , m] <- step * dens
  }
  theta <- matrix(nodes, N, K, byrow = TRUE)
  grad[, , H] <- theta * deta
  for (q in seq_along(mi)) grad[, , H + q] <- Wd[, mi[q]] * deta
  for (q in seq_along(ms)) grad[, , H + length(mi) + q] <- Wd[, ms[q]] * theta * deta
  list(value = value, grad = grad)
}

#' @rdname dif_effects
#' @export
print.kelvo_dif_effects <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("DIF effect sizes: expected-score differences at equal trait (%g%% CI)\n\n",
              100 * attr(x, "conf.level")))
  y <- as.data.frame(unclass(x))[c("item", "covariate", "contrast", "measure", "estimate",
                                   "conf.low", "conf.high", "estimate_std")]
  attr(y, "conf.level") <- NULL
  for (nm in c("estimate", "conf.low", "conf.high", "estimate_std")) y[[nm]] <- signif(y[[nm]], digits)
  print(y, row.names = FALSE)
  invisible(x)
}

#' @rdname dif_effects
#' @method tidy kelvo_dif_effects
#' @export
tidy.kelvo_dif_effects <- function(x, ...) {
  y <- as.data.frame(unclass(x))
  attr(y, "conf.level") <- NULL
  as_tidy_frame(y)
}

#' @rdname dif_effects
#' @method glance kelvo_dif_effects
#' @export
glance.kelvo_dif_effects <- function(x, ...) {
  s <- x[x$measure == "signed", ]
  as_tidy_frame(data.frame(n_items = length(unique(x$item)), n_contrasts = nrow(s),
                           max_abs_signed_std = max(abs(s$estimate_std)),
                           max_unsigned_std = max(x$estimate_std[x$measure == "unsigned"]),
                           conf.level = attr(x, "conf.level")))
}
