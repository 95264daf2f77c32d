# Score (Lagrange-multiplier) tests of DIF for every item from one fit
# without DIF for them, likelihood-ratio refits to confirm, purification,
# and the methods of the result.
#
# The fit is embedded in an augmented model in which every tested item is
# a DIF item with zero shifts; at that point the augmented model has the
# fit's log-likelihood, and its scores and information at the fit's
# estimate give, for each item, the efficient score of its shifts (the
# score adjusted for the estimated coefficients of the fit) and the
# information it is weighed with.

#' Score tests of DIF for every item
#'
#' Tests, for each item, the hypothesis that its intercept (and, with
#' \code{slope = TRUE}, its slope) does not shift with the covariates of
#' \code{dif}, from the single fit in which it does not: a score
#' (Lagrange-multiplier) test at the fit's estimate, so that no model is
#' refitted per item.
#'
#' The fit is the model under "no DIF" for the tested items (its own DIF
#' items, if any, keep their shifts and are not tested). For item \eqn{j}
#' with shift coefficients \eqn{t} (one per column of the \code{dif} design,
#' twice that with slope shifts) and the fit's coefficients \eqn{n}, the
#' score \eqn{s} and information \eqn{I} of the model in which item \eqn{j}
#' is a DIF item are evaluated at the fit's estimate with \eqn{t = 0}. The
#' efficient score
#' \deqn{U = s_t - I_{tn} I_{nn}^{-1} s_n}{U = s_t - I_tn I_nn^-1 s_n}
#' removes what the estimated coefficients of the fit explain, and
#' \deqn{S = U^\top (I_{tt} - I_{tn} I_{nn}^{-1} I_{nt})^{-1} U}{S = U' (I_tt - I_tn I_nn^-1 I_nt)^-1 U}
#' is chi-square with \eqn{\dim t}{dim t} degrees of freedom when the item
#' has no DIF. One information computation, at the fit's estimate, serves
#' every item. \code{type} chooses the information: "hessian" (the observed
#' information), "opg" (the outer product of the per-person scores) or
#' "sandwich" (the observed information for the adjustment and, as the
#' variance of \eqn{U}, the outer product of the per-person efficient
#' scores: robust to a misspecified model).
#'
#' For every tested shift the result also holds its direction: the
#' standardised efficient score (a one-degree-of-freedom test of that
#' shift alone) and the one-step estimate of the shifts of the item,
#' \eqn{(I_{tt} - I_{tn} I_{nn}^{-1} I_{nt})^{-1} U}{(I_tt - I_tn I_nn^-1 I_nt)^-1 U},
#' with its standard error.
#'
#' With \code{confirm = TRUE} each flagged item is refitted as a DIF item
#' (EM from the fit's estimates, the fit's control settings) and the
#' likelihood-ratio statistic against the fit is added: 0 when the two
#' log-likelihoods differ by less than their summed quadrature error
#' estimates, \code{NA} with a warning when the refit falls short of the fit
#' by more (the refit has not reached its maximum). With
#' \code{purify = TRUE} the flagged items become DIF items of a refit, the
#' other items are scanned again against it, and so on until no further
#' item is flagged; each row then comes from the scan in which the item was
#' flagged (or, for the items never flagged, from the last scan), with its
#' p value adjusted among the items of that scan, and the final refit is
#' returned as attribute \code{"fit"}. Refits need the \code{dif}
#' covariates and slope shifts of the fit's own DIF items to be those of
#' the scan.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param dif One-sided formula over the fit's data: the covariates of the
#'   tested shifts. Default: the fit's own \code{dif} formula, else the
#'   covariates of its mean model.
#' @param items Names or indices of the items to test. Default: every item
#'   that is not a DIF item of the fit.
#' @param slope Also test slope shifts. Default: the fit's
#'   \code{dif_slope}.
#' @param adjust Adjustment of the p values for the number of items, a
#'   method of \code{\link[stats]{p.adjust}}.
#' @param type Information: "hessian", "opg" or "sandwich". Default: the
#'   fit's standard-error type (\code{kelvo_control(se = )}), "hessian" if
#'   that is "none".
#' @param alpha Level at which an adjusted p value flags an item.
#' @param confirm Confirm each flagged item by a likelihood-ratio refit.
#' @param purify Refit with the flagged items as DIF items and scan the
#'   other items again, until no new item is flagged.
#' @return A data frame of class "kelvo_dif_scan", one row per tested item
#'   in item order, with columns \code{item}, \code{statistic} (the score
#'   statistic), \code{df}, \code{p.value}, \code{p.adjusted},
#'   \code{flagged}; \code{step} (the scan a row comes from) with
#'   \code{purify}; \code{lr.statistic} and \code{lr.p.value} with
#'   \code{confirm} (\code{NA} for items not flagged). Attribute
#'   \code{"terms"}: a data frame with one row per item and tested shift
#'   (\code{item}, \code{term} as in \code{coef()}, e.g. "dif:x1",
#'   "difslope:x1", \code{estimate} the one-step estimate,
#'   \code{std.error}, \code{statistic} the standardised efficient score,
#'   \code{p.value}); also available as \code{tidy(x, terms = TRUE)}.
#'   Further attributes: \code{"type"}, \code{"adjust"}, \code{"alpha"},
#'   \code{"covariates"}, \code{"slope"} and, with \code{purify},
#'   \code{"fit"}.
#' @seealso \code{\link{kelvo_fit}}; \code{\link{anova.kelvo_fit}} for
#'   likelihood-ratio tests of given fits.
#' @examples
#' sim <- kelvo_simulate(n_persons = 800, n_items = 8, n_cat = 3,
#'                       mean = ~ x2, variance = NULL, dif = ~ x2,
#'                       dif_items = c(2, 6), seed = 3)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2,
#'                  control = kelvo_control(verbose = FALSE))
#' scan <- dif_scan(fit, dif = ~ x2)
#' scan
#' # directions of the flagged items' shifts
#' subset(attr(scan, "terms"), item %in% scan$item[scan$flagged])
#' plot(scan)
#' \donttest{
#' # confirm the flagged items by likelihood-ratio refits
#' dif_scan(fit, dif = ~ x2, confirm = TRUE)
#' }
#' @export
dif_scan <- function(fit, dif = NULL, items = NULL, slope = NULL, adjust = "BH",
                     type = NULL, alpha = 0.05, confirm = FALSE, purify = FALSE) {
  if (!inherits(fit, "kelvo_fit"))
    stop("`fit` must be a fit from kelvo_fit()", call. = FALSE)
  m <- fit$model
  W <- scan_design(fit, dif)
  slope <- if (is.null(slope)) isTRUE(m$dif_slope) else check_flag(slope, "slope")
  tested <- scan_items(items, m)
  if (!is.character(adjust) || length(adjust) != 1 || !adjust %in% stats::p.adjust.methods)
    stop(sprintf("`adjust` must be one of %s",
                 paste0('"', stats::p.adjust.methods, '"', collapse = ", ")), call. = FALSE)
  type <- scan_type(type, fit)
  if (!is.numeric(alpha) || length(alpha) != 1 || is.na(alpha) || alpha <= 0 || alpha >= 1)
    stop("`alpha` must be a single number between 0 and 1", call. = FALSE)
  confirm <- check_flag(confirm, "confirm")
  purify <- check_flag(purify, "purify")
  if ((confirm || purify) && length(m$dif) &&
      (!identical(colnames(m$W), colnames(W)) || m$dif_slope != slope))
    stop(sprintf("`%s`: refits give every DIF item the same shifts, so the fit's DIF items must shift on the covariates of `dif` (%s) %s slope shifts as the scan does; the fit's shift on %s%s",
                 if (confirm) "confirm" else "purify", paste(colnames(W), collapse = ", "),
                 if (slope) "with" else "without", paste(colnames(m$W), collapse = ", "),
                 if (m$dif_slope) " with slope shifts" else ""), call. = FALSE)
  if (!isTRUE(fit$converged))
    warning("the fit did not converge: the score tests take its last iterate as the estimate",
            call. = FALSE)

  # scan, and with purify refit with the flagged items and scan the rest
  base <- fit
  bases <- list(fit)
  flagged_set <- integer(0)
  rows <- list()
  terms <- list()
  step <- 1L
  todo <- tested
  repeat {
    sc <- score_tests(base, W, slope, todo, type)
    sc$table$p.adjusted <- stats::p.adjust(sc$table$p.value, method = adjust)
    sc$table$flagged <- !is.na(sc$table$p.adjusted) & sc$table$p.adjusted < alpha
    sc$table$step <- step
    new <- todo[sc$table$flagged]
    keep <- if (purify && length(new) && length(new) < length(todo)) new else todo
    rows[[step]] <- sc$table[match(keep, todo), , drop = FALSE]
    terms[[step]] <- sc$terms[sc$terms$item %in% m$items[keep], , drop = FALSE]
    if (!purify || !length(new) || length(new) == length(todo)) break
    flagged_set <- c(flagged_set, new)
    todo <- setdiff(todo, new)
    base <- refit_dif(fit, base, c(m$dif, flagged_set), W, slope)
    step <- step + 1L
    bases[[step]] <- base
  }
  if (step > 1L) base$vcov <- kelvo_vcov(base$params, base$model, fit$control$se)
  out <- do.call(rbind, rows)
  out <- out[order(match(out$item, m$items[tested])), , drop = FALSE]
  tt <- do.call(rbind, terms)
  tt <- tt[order(match(tt$item, m$items[tested])), , drop = FALSE]
  rownames(out) <- NULL
  rownames(tt) <- NULL
  if (!purify) out$step <- NULL

  if (confirm) {
    out$lr.statistic <- NA_real_
    out$lr.p.value <- NA_real_
    for (i in which(out$flagged)) {
      j <- match(out$item[i], m$items)
      b <- bases[[if (purify) out$step[i] else 1L]]
      alt <- refit_dif(fit, b, c(b$model$dif, j), W, slope)
      out$lr.statistic[i] <- lr_within_error(alt, b, out$item[i])
      out$lr.p.value[i] <- stats::pchisq(out$lr.statistic[i], out$df[i], lower.tail = FALSE)
    }
  }
  covariates <- colnames(W)
  structure(out, class = c("kelvo_dif_scan", "data.frame"), terms = tt, type = type,
            adjust = adjust, alpha = alpha, covariates = covariates, slope = slope,
            fit = if (purify) base else NULL)
}

check_flag <- function(x, what) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    stop(sprintf("`%s` must be TRUE or FALSE", what), call. = FALSE)
  x
}

# The design of the tested shifts: from the `dif` formula over the fit's
# data, else the fit's DIF design, else its mean design.
scan_design <- function(fit, dif) {
  m <- fit$model
  N <- nrow(m$y)
  if (is.null(dif)) {
    W <- if (length(m$dif)) m$W else m$X
    if (!ncol(W))
      stop("`dif`: the fit has neither DIF covariates nor mean covariates to test; give `dif`, e.g. dif = ~ group",
           call. = FALSE)
    return(W)
  }
  if (is.null(fit$data) && length(all.vars(dif)))
    stop("`dif`: the fit holds no data to evaluate the formula on; refit it with kelvo_fit()",
         call. = FALSE)
  W <- build_design(dif, fit$data, N, "dif")
  if (!ncol(W))
    stop("`dif` has no covariate columns: nothing to test", call. = FALSE)
  W
}

# Tested items: given (names or indices, none of them a DIF item of the
# fit) or every item that is not a DIF item of the fit; in item order.
scan_items <- function(items, m) {
  if (is.null(items)) {
    idx <- setdiff(seq_along(m$items), m$dif)
    if (!length(idx))
      stop("`items`: every item is a DIF item of the fit; there is nothing to test", call. = FALSE)
    return(idx)
  }
  if (!length(items))
    stop("`items` is empty: name the items to test, or leave it NULL for all", call. = FALSE)
  idx <- resolve_items(items, m)
  if (anyDuplicated(idx))
    stop(sprintf("`items`: item '%s' is given twice", m$items[idx[anyDuplicated(idx)]]),
         call. = FALSE)
  own <- intersect(idx, m$dif)
  if (length(own))
    stop(sprintf("`items`: %s %s DIF item(s) of the fit, whose shifts are estimated, not tested",
                 paste0("'", m$items[own], "'", collapse = ", "),
                 if (length(own) > 1) "are" else "is"), call. = FALSE)
  sort(idx)
}

scan_type <- function(type, fit) {
  types <- c("hessian", "opg", "sandwich")
  if (is.null(type)) {
    se <- fit$control$se
    return(if (!is.null(se) && se %in% types) se else "hessian")
  }
  if (!is.character(type) || length(type) != 1 || is.na(type) || !type %in% types)
    stop(sprintf("`type` must be one of %s", paste0('"', types, '"', collapse = ", ")),
         call. = FALSE)
  type
}

# The fit's model and parameters with the items `extra` made DIF items with
# zero shifts, over the union of the fit's DIF columns and W's columns,
# with slope shifts if `slope` or the fit has them. The log-likelihood is
# the fit's; the names of the fit's coefficients are kept.
augment_model <- function(params, model, W, slope, extra) {
  W_fit <- if (length(model$dif)) model$W else model$W[, 0, drop = FALSE]
  shared <- intersect(colnames(W), colnames(W_fit))
  for (k in shared)
    if (!isTRUE(all.equal(unname(W[, k]), unname(W_fit[, k]))))
      stop(sprintf("`dif`: the column '%s' differs from the fit's DIF covariate of that name",
                   k), call. = FALSE)
  new <- setdiff(colnames(W), colnames(W_fit))
  W_aug <- cbind(W_fit, W[, new, drop = FALSE])
  attributes(W_aug) <- list(dim = dim(W_aug), dimnames = list(NULL, c(colnames(W_fit), new)))
  aug <- model
  aug$W <- W_aug
  aug$dif <- sort(union(model$dif, extra))
  aug$dif_slope <- length(aug$dif) > 0 && (slope || isTRUE(model$dif_slope))
  J <- length(model$items)
  r <- ncol(W_aug)
  p <- params
  p$delta <- matrix(0, J, r)
  p$kappa <- matrix(0, J, r)
  if (length(model$dif)) {
    cols <- seq_len(ncol(W_fit))
    p$delta[model$dif, cols] <- params$delta[model$dif, cols]
    if (model$dif_slope) p$kappa[model$dif, cols] <- params$kappa[model$dif, cols]
  }
  list(model = aug, params = p)
}

# Largest number of distinct rows of the shift design, as a share of the
# persons, for which the information is summed over groups of persons.
group_share <- 0.1

# Information and per-person scores of the augmented model `aug` at its
# parameters (the fit's, with zero shifts for the new DIF items), in the
# rows and columns of the fit's coefficients and of the new shifts on the
# columns of W, from the fit's own model. At a zero shift, item j's
# intercept shift on column l acts on person i as W[i, l] times a common
# shift of its thresholds, and its slope shift as W[i, l] times its slope:
# person i's log-likelihood is the fit's at A_i theta, with A_i = A_0 +
# sum_l W[i, l] A_l linear in W[i, ], so its information is A_i' H_i A_i
# and its scores A_i' S_i (H_i, S_i: the fit's, of person i). Summed over
# persons,
#   A_0' H A_0 + sum_l (A_0' H[l] A_l + t.) + sum_{l, l'} A_l' H[l, l'] A_l',
# with H[l] and H[l, l'] the fit's information with person weights W[, l]
# and W[, l] W[, l']. When the rows of W take few distinct values (groups),
# A_i is constant within a group and one pass over the groups, sum_g A_g'
# I_g A_g, is cheaper. Rows of other coefficients of the augmented model
# are 0 (they are not used).
augmented_information <- function(params, model, aug, W, type) {
  N <- nrow(model$y)
  nm_fit <- names(pack_params(params, model))
  nm_aug <- coef_names(aug$model)
  P <- length(nm_aug)
  # A_0, and A_l per column of W: its entries 1 map a new shift (column)
  # to the fit's coefficients it moves (rows)
  A0 <- matrix(0, length(nm_fit), P)
  A0[cbind(seq_along(nm_fit), match(nm_fit, nm_aug))] <- 1
  Al <- lapply(stats::setNames(nm = colnames(W)), function(k) A0 * 0)
  for (j in setdiff(aug$model$dif, model$dif)) {
    it <- model$items[j]
    thr <- match(sprintf("%s:threshold%d", it, seq_len(model$n_cat[j] - 1)), nm_fit)
    slp <- match(sprintf("%s:slope", it), nm_fit)
    for (k in colnames(W)) {
      Al[[k]][thr, match(sprintf("%s:dif:%s", it, k), nm_aug)] <- 1
      if (aug$model$dif_slope)
        Al[[k]][slp, match(sprintf("%s:difslope:%s", it, k), nm_aug)] <- 1
    }
  }
  key <- do.call(paste, lapply(seq_len(ncol(W)), function(k) sprintf("%.17g", W[, k])))
  groups <- split(seq_len(N), factor(key, levels = unique(key)))
  info <- matrix(0, P, P, dimnames = list(nm_aug, nm_aug))
  scores <- matrix(0, P, N, dimnames = list(nm_aug, NULL))
  if (length(groups) <= group_share * N) {
    loglik <- 0
    for (g in groups) {
      sub <- model_information(params, chunk_model(model, g), type)
      A <- A0
      for (k in colnames(W)) A <- A + W[g[1], k] * Al[[k]]
      info <- info + crossprod(A, sub$information %*% A)
      scores[, g] <- crossprod(A, sub$scores)
      loglik <- loglik + sub$loglik
    }
    return(list(information = (info + t(info)) / 2, scores = scores, loglik = loglik))
  }
  # the nonzero blocks of the A_l: fit rows, augmented columns
  fi <- match(nm_fit, nm_aug)
  blk <- lapply(Al, function(A) {
    rows <- which(rowSums(A != 0) > 0)
    cols <- which(colSums(A != 0) > 0)
    list(rows = rows, cols = cols, B = A[rows, cols, drop = FALSE])
  })
  whole <- model_information(params, model, "hessian")
  scores[fi, ] <- whole$scores
  for (k in colnames(W)) {
    b <- blk[[k]]
    x <- crossprod(b$B, whole$scores[b$rows, , drop = FALSE])
    scores[b$cols, ] <- scores[b$cols, , drop = FALSE] + x * rep(W[, k], each = nrow(x))
  }
  if (type == "opg") {
    info[] <- tcrossprod(scores)
  } else {
    weighted <- function(c) model_information(params, model, "hessian", scores = FALSE,
                                              weights = c)$information
    info[fi, fi] <- whole$information
    for (a in seq_len(ncol(W))) {
      ba <- blk[[colnames(W)[a]]]
      Ha <- weighted(W[, a])
      cross <- Ha[, ba$rows, drop = FALSE] %*% ba$B
      info[fi, ba$cols] <- info[fi, ba$cols, drop = FALSE] + cross
      info[ba$cols, fi] <- info[ba$cols, fi, drop = FALSE] + t(cross)
      for (b in seq_len(a)) {
        bb <- blk[[colnames(W)[b]]]
        Hab <- weighted(W[, a] * W[, b])
        x <- crossprod(ba$B, Hab[ba$rows, bb$rows, drop = FALSE] %*% bb$B)
        info[ba$cols, bb$cols] <- info[ba$cols, bb$cols, drop = FALSE] + x
        if (a != b) info[bb$cols, ba$cols] <- info[bb$cols, ba$cols, drop = FALSE] + t(x)
      }
    }
  }
  list(information = (info + t(info)) / 2, scores = scores, loglik = whole$loglik)
}

# Terms of the tested shifts on the columns of W, as in coef() after the
# item name.
tested_terms <- function(W, slope) {
  c(paste0("dif:", colnames(W)), if (slope) paste0("difslope:", colnames(W)))
}

# Score tests of the items `todo` against a fit `base`: one information
# computation at its estimate in the augmented model, then per item the
# efficient score and its information. Returns the item table (without
# the adjustment) and the table of the tested shifts.
score_tests <- function(base, W, slope, todo, type) {
  m <- base$model
  aug <- augment_model(base$params, m, W, slope, todo)
  info <- augmented_information(base$params, m, aug, W, if (type == "opg") "opg" else "hessian")
  I <- info$information
  S <- info$scores
  nm <- rownames(S)
  n_idx <- match(names(pack_params(base$params, m)), nm)
  tt <- tested_terms(W, slope)
  t_idx <- match(paste(rep(m$items[todo], each = length(tt)), tt, sep = ":"), nm)
  if (anyNA(n_idx) || anyNA(t_idx))
    stop("internal: the augmented model lacks coefficients of the fit or tested shifts", call. = FALSE)
  inv <- invert_information(I[n_idx, n_idx, drop = FALSE])
  if (is.null(inv$inverse))
    stop(sprintf("the %s of the fit's coefficients %s: the score tests need it invertible",
                 if (type == "opg") "outer product of the scores" else "observed information",
                 inv$reason), call. = FALSE)
  # G = I_tn I_nn^-1 for all tested shifts at once; per-person efficient
  # scores E = S_t - G S_n, whose sum is the efficient score U
  G <- I[t_idx, n_idx, drop = FALSE] %*% inv$inverse
  E <- S[t_idx, , drop = FALSE] - G %*% S[n_idx, , drop = FALSE]
  U <- rowSums(E)
  I_eff_all <- I[t_idx, t_idx, drop = FALSE] - G %*% I[n_idx, t_idx, drop = FALSE]

  df <- length(tt)
  stat <- rep(NA_real_, length(todo))
  terms <- vector("list", length(todo))
  singular <- character(0)
  for (k in seq_along(todo)) {
    b <- (k - 1) * df + seq_len(df)
    u <- U[b]
    I_eff <- I_eff_all[b, b, drop = FALSE]
    I_eff <- (I_eff + t(I_eff)) / 2
    V <- if (type == "sandwich") tcrossprod(E[b, , drop = FALSE]) else I_eff
    iv <- invert_information(V)
    ie <- if (type == "sandwich") invert_information(I_eff) else iv
    est <- se <- z <- rep(NA_real_, df)
    if (is.null(iv$inverse) || is.null(ie$inverse)) {
      singular <- c(singular, m$items[todo[k]])
    } else {
      stat[k] <- max(0, drop(crossprod(u, iv$inverse %*% u)))
      z <- u / sqrt(diag(V))
      est <- drop(ie$inverse %*% u)
      cov_est <- if (type == "sandwich") ie$inverse %*% V %*% ie$inverse else ie$inverse
      se <- sqrt(pmax(diag(cov_est), 0))
    }
    terms[[k]] <- data.frame(item = m$items[todo[k]], term = tt, estimate = est, std.error = se, statistic = z,
                             p.value = 2 * stats::pnorm(-abs(z)), stringsAsFactors = FALSE)
  }
  if (length(singular))
    warning(sprintf("the efficient information of the shifts of %s is singular: no test (NA)",
                    paste0("'", singular, "'", collapse = ", ")), call. = FALSE)
  table <- data.frame(item = m$items[todo], statistic = stat, df = df,
                      p.value = stats::pchisq(stat, df, lower.tail = FALSE),
                      stringsAsFactors = FALSE)
  list(table = table, terms = do.call(rbind, terms))
}

# Refit with the items `dif_idx` as DIF items shifting on W (with slope
# shifts if `slope`), by the EM of kelvo_fit() started from the estimates
# of `from` with zero shifts for the new DIF items, with the control
# settings of the original `fit`. The result is a "kelvo_fit" whose call
# names the refitted model, without standard errors (NA).
refit_dif <- function(fit, from, dif_idx, W, slope) {
  t0 <- proc.time()[["elapsed"]]
  dif_idx <- sort(unique(dif_idx))
  start <- augment_model(from$params, from$model, W, slope, dif_idx)
  model <- start$model
  model$W <- W
  model$dif_slope <- slope
  params <- start$params
  params$delta <- params$delta[, match(colnames(W), colnames(start$model$W)), drop = FALSE]
  params$kappa <- params$kappa[, match(colnames(W), colnames(start$model$W)), drop = FALSE]
  control <- fit$control
  em <- run_em(params, model, control)
  em$quad_error <- quad_check(em$params, model)$error
  items <- model$items[dif_idx]
  if (!em$converged)
    warning(sprintf("the refit with DIF items %s did not converge in %d iterations (maxit)",
                    paste(items, collapse = ", "), control$maxit), call. = FALSE)
  vc <- kelvo_vcov(em$params, model, "none")
  call <- fit$call
  call$dif <- scan_formula(W)
  call$dif_items <- items
  call$dif_slope <- slope
  out <- new_kelvo_fit(em, vc, model, control, call, proc.time()[["elapsed"]] - t0)
  out$data <- fit$data
  out
}

# The likelihood-ratio statistic of the refit `alt` (item `item` a DIF
# item) against `base`, within the quadrature errors of both: 0 when the
# two log-likelihoods differ by less than their summed errors; NA with a
# warning when the refit, which nests the base, falls short of it by more
# (the refit did not reach its maximum).
lr_within_error <- function(alt, base, item) {
  err <- function(f) if (is.null(f$quad_error)) 0 else f$quad_error
  stat <- 2 * (alt$loglik - base$loglik)
  bound <- 2 * (err(alt) + err(base))
  if (abs(stat) <= bound) return(0)
  if (stat > 0) return(stat)
  warning(sprintf(paste0(
    "dif_scan(): the refit with item '%s' as a DIF item has a log-likelihood %.4g below the fit ",
    "without it, beyond the quadrature errors of both (%.2g and %.2g): the refit has not reached ",
    "its maximum; its likelihood-ratio statistic is NA"),
    item, -stat / 2, err(alt), err(base)), call. = FALSE)
  NA_real_
}

# A formula for a design: its terms, else its column names.
scan_formula <- function(W) {
  tt <- attr(W, "terms")
  if (!is.null(tt)) return(stats::formula(tt))
  stats::reformulate(colnames(W))
}

#' @rdname dif_scan
#' @param x A "kelvo_dif_scan" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @export
print.kelvo_dif_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  slope <- attr(x, "slope")
  cov <- attr(x, "covariates")
  type <- switch(attr(x, "type"), hessian = "observed information",
                 opg = "outer product of the scores", sandwich = "robust (sandwich)")
  cat("Score tests of DIF, one item at a time, from one fit\n")
  cat(sprintf("Shifts tested: intercept%s on %s (df = %d per item); %s\n",
              if (isTRUE(slope)) " and slope" else "", paste(cov, collapse = ", "),
              length(cov) * (1 + isTRUE(slope)), type))
  fl <- x$flagged
  cat(sprintf("%d of %d items flagged at %s (p values adjusted by %s%s)\n\n", sum(fl), nrow(x),
              format(attr(x, "alpha")), attr(x, "adjust"),
              if (!is.null(x$step)) sprintf(", purified in %d scans", max(x$step)) else ""))
  ord <- c(which(fl)[order(x$p.value[fl])], which(!fl))
  tab <- as.data.frame(x)[ord, , drop = FALSE]
  for (k in c("statistic", "lr.statistic"))
    if (!is.null(tab[[k]])) tab[[k]] <- round(tab[[k]], 2)
  for (k in c("p.value", "p.adjusted", "lr.p.value"))
    if (!is.null(tab[[k]])) tab[[k]] <- format.pval(tab[[k]], digits = digits, na.form = "")
  tab$flagged <- ifelse(tab$flagged, "*", "")
  names(tab)[names(tab) == "flagged"] <- ""
  print(tab, row.names = FALSE)
  tt <- attr(x, "terms")
  tt <- tt[tt$item %in% x$item[fl], , drop = FALSE]
  if (nrow(tt)) {
    cat("\nShifts of the flagged items (one-step estimates; z: standardised efficient score):\n")
    tt <- tt[order(match(tt$item, x$item[ord])), , drop = FALSE]
    tab <- data.frame(item = tt$item, term = tt$term,
                      estimate = signif(tt$estimate, digits),
                      std.error = signif(tt$std.error, digits),
                      z = round(tt$statistic, 2),
                      p.value = format.pval(tt$p.value, digits = digits))
    print(tab, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname dif_scan
#' @param main Title of the plot.
#' @export
plot.kelvo_dif_scan <- function(x, main = "Score tests of DIF", ...) {
  alpha <- attr(x, "alpha")
  y <- -log10(pmax(x$p.adjusted, .Machine$double.xmin))
  y[is.na(y)] <- 0
  n <- nrow(x)
  col <- ifelse(x$flagged, "firebrick", "grey40")
  graphics::plot(seq_len(n), y, type = "h", lwd = 2, col = col, xaxt = "n", xlab = "",
                 ylab = sprintf("-log10 adjusted p value (%s)", attr(x, "adjust")),
                 ylim = c(0, max(y, -log10(alpha)) * 1.05), main = main, ...)
  graphics::points(seq_len(n), y, pch = ifelse(x$flagged, 19, 1), col = col)
  graphics::abline(h = -log10(alpha), lty = 2)
  graphics::axis(1, at = seq_len(n), labels = x$item, las = 2, cex.axis = 0.8)
  invisible(x)
}

#' @rdname dif_scan
#' @param terms In \code{tidy()}: the table of the tested shifts instead of
#'   the table of the items.
#' @importFrom generics tidy
#' @export
tidy.kelvo_dif_scan <- function(x, terms = FALSE, ...) {
  if (check_flag(terms, "terms")) return(attr(x, "terms"))
  out <- x
  attributes(out) <- list(names = names(x), row.names = seq_len(nrow(x)), class = "data.frame")
  out
}
