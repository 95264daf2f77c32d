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
#' For every tested shift the result also holds its direction, in a table
#' with one row per item and shift (attribute \code{"terms"}, or
#' \code{tidy(x, terms = TRUE)}), whose columns read as those of
#' \code{tidy()} on a fit: \code{estimate} is the one-step estimate of the
#' item's shifts,
#' \eqn{(I_{tt} - I_{tn} I_{nn}^{-1} I_{nt})^{-1} U}{(I_tt - I_tn I_nn^-1 I_nt)^-1 U},
#' \code{std.error} its standard error (the square root of the diagonal of
#' that inverse, or of its sandwich with \code{type = "sandwich"}),
#' \code{statistic} the Wald z, \code{estimate / std.error}, and
#' \code{p.value} its two-sided normal p value: a test of the shift given
#' the item's other tested shifts. \code{score.statistic} and
#' \code{score.p.value} are the one-degree-of-freedom score test of the
#' shift alone (the item's other shifts held at 0): its efficient score
#' over its standard deviation. With one shift per item (\code{df = 1}) the
#' two z agree; with several, the shifts' estimates are adjusted for each
#' other and the score z of a shift is not, so they can differ widely, in
#' sign too (correlated covariates such as age and education). The item's
#' joint test is the \code{statistic} of the item table.
#'
#' The covariates of \code{dif} are taken from \code{data}, by default the
#' data frame given to \code{\link{kelvo_fit}}; another data frame must
#' have the same rows (the persons the fit left out for missing covariates
#' stay out of the scan). Persons of the fit with a missing value of a
#' scanned covariate are left out of the scan, with a message, as the fit's
#' \code{na.action} would (with \code{na.fail} this is an error). The fit's
#' estimate is then not the optimum for the persons left, so the model is
#' first refitted to them (EM from the fit's estimates): the score tests,
#' the information they use and the refits of \code{confirm} and
#' \code{purify} are all of the same persons. A covariate that is constant
#' over the scanned persons is refused, as in \code{kelvo_fit}: its shift
#' would be confounded with the item's thresholds.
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
#' returned as attribute \code{"fit"}. In refits the fit's own DIF items
#' keep their own terms and the flagged items shift on the columns of
#' \code{dif} (and with \code{slope}, their slopes too): the refit's call
#' gives the DIF terms per item. When every other item has become a DIF
#' item, the last one is the only anchor left, and where its shifts would
#' then be confounded with the latent regression (a covariate of the mean
#' or variance model) it is not tested: its row is \code{NA}, with a warning
#' that says why.
#'
#' Every test takes the other items as anchors, free of DIF. When half of
#' the items or more are flagged (the fit's own DIF items counted), that
#' premise fails for most of them and the shifts are measured against the
#' few items left: a warning names them, and \code{\link{dif_anchors}} shows
#' whether the conclusions hold under other choices of anchors.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param dif One-sided formula over \code{data}: the covariates of the
#'   tested shifts. Default: the fit's own \code{dif} covariates, else the
#'   covariates of its mean model.
#' @param items Names or indices of the items to test. Default: every item
#'   that is not a DIF item of the fit.
#' @param slope Also test slope shifts (non-uniform DIF), jointly with the
#'   intercept shifts. Default: the fit's \code{dif_slope} (\code{FALSE}
#'   for a fit without slope shifts, as \code{kelvo_fit()}'s default), the
#'   same default as \code{\link{dif_path}} and \code{\link{dif_anchors}}.
#'   The fit's own DIF items keep their own terms either way.
#' @param adjust Adjustment of the p values for the number of items, a
#'   method of \code{\link[stats]{p.adjust}}.
#' @param type Information: "hessian", "opg" or "sandwich". Default: the
#'   fit's standard-error type (\code{kelvo_control(se = )}), "hessian" if
#'   that is "none". On a fit with \code{weights} or a \code{design} (whose
#'   default is "sandwich") every sum is weighted: "sandwich" takes the
#'   design-based variance of the efficient scores (each person a PSU
#'   without a design; survey's linearised variance of a
#'   \code{svydesign()}; the variance of the scores' totals under the
#'   replicate weights of a \code{svrepdesign()}), "hessian" and "opg"
#'   treat the weights as frequency weights (the tests of the data with
#'   each person counted w times).
#' @param alpha Level at which an adjusted p value flags an item.
#' @param confirm Confirm each flagged item by a likelihood-ratio refit.
#' @param purify Refit with the flagged items as DIF items and scan the
#'   other items again, until no new item is flagged.
#' @param data Data frame of the covariates of \code{dif}, one row per row
#'   of the data the fit was given. Default: the fit's data.
#' @return A data frame of class "kelvo_dif_scan", one row per tested item
#'   in item order, with columns \code{item}, \code{statistic} (the score
#'   statistic), \code{df}, \code{p.value}, \code{p.adjusted},
#'   \code{flagged}; \code{step} (the scan a row comes from) with
#'   \code{purify}; \code{lr.statistic} and \code{lr.p.value} (for a
#'   fit with weights or a design and \code{type = "sandwich"}, the
#'   design-based Rao-Scott working likelihood ratio and its p value, as
#'   \code{\link{anova.kelvo_fit}} computes them) with
#'   \code{confirm} (\code{NA} for items not flagged). Attribute
#'   \code{"terms"}: a data frame with one row per item and tested shift
#'   (\code{item}, \code{term} as in \code{coef()}, e.g. "dif:x1",
#'   "difslope:x1", \code{estimate} the one-step estimate,
#'   \code{std.error}, \code{statistic} = \code{estimate / std.error} (Wald
#'   z), \code{p.value} its p value, \code{score.statistic} the score z of
#'   the shift alone, \code{score.p.value} its p value; see Details); also
#'   available as \code{tidy(x, terms = TRUE)}. Further attributes:
#'   \code{"type"}, \code{"adjust"}, \code{"alpha"}, \code{"covariates"},
#'   \code{"slope"} and, with \code{purify} or when persons were left out,
#'   \code{"fit"} (the last refit); with \code{confirm}, \code{"refits"}
#'   (the refit of each flagged item, named by the item; see
#'   \code{\link{dif_effects}}). Subsetting the rows keeps the class
#'   (the shifts table follows the items kept); a subset without the
#'   columns of the item table, or of its attributes, is a plain data
#'   frame.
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
                     type = NULL, alpha = 0.05, confirm = FALSE, purify = FALSE,
                     data = NULL) {
  if (!inherits(fit, "kelvo_fit"))
    stop("`fit` must be a fit from kelvo_fit()", call. = FALSE)
  m <- fit$model
  data_label <- if (is.null(data)) "the fit's data (the `data` of kelvo_fit())"
                else sprintf("`data` (%s)", deparse1(substitute(data)))
  design <- scan_design(fit, dif, data, data_label)
  W <- design$W
  slope <- default_slope(slope, m)
  tested <- scan_items(items, m)
  check_adjust(adjust, alpha)
  type <- scan_type(type, fit)
  confirm <- check_flag(confirm, "confirm")
  purify <- check_flag(purify, "purify")
  if (!isTRUE(fit$converged))
    warning("the fit did not converge: the score tests take its last iterate as the estimate",
            call. = FALSE)

  # persons the scan leaves out (a missing value of a scanned covariate):
  # the fit's estimate is not the optimum of the others, and the score
  # tests, refits and likelihood ratios must all be of the same persons, so
  # the fit is refitted to them first
  base <- if (is.null(design$keep)) fit else refit_persons(fit, design$keep, design$na.action)
  # the fit's design, of the persons scanned
  svy <- fit_survey(fit)
  if (!is.null(design$keep)) svy <- survey_keep(svy, setdiff(seq_len(nrow(m$y)), design$keep))
  bases <- list(base)
  # scan, and with purify refit with the flagged items and scan the rest
  progress <- progress_new("DIF scan")
  on.exit(progress$done())
  flagged_set <- integer(0)
  rows <- list()
  terms <- list()
  step <- 1L
  todo <- tested
  repeat {
    progress$tick(sprintf("score tests of %d item%s", length(todo), if (length(todo) == 1) "" else "s"))
    sc <- score_tests(base, W, slope, todo, type,
                      base_label = if (step > 1L) "purified refit" else "fit", svy = svy)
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
    base <- refit_dif(fit, base, c(m$dif, flagged_set), W, slope,
                      label = sprintf("purify refit %d", step))
    step <- step + 1L
    bases[[step]] <- base
  }
  if (step > 1L) base$vcov <- vcov_user_units(base$params, base$model, fit$control$se, svy)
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
    refits <- list()
    for (i in which(out$flagged)) {
      j <- match(out$item[i], m$items)
      b <- bases[[if (purify) out$step[i] else 1L]]
      alt <- refit_dif(fit, b, c(b$model$dif, j), W, slope,
                       label = sprintf("confirm refit %s", out$item[i]))
      refits[[out$item[i]]] <- alt
      if (!is.null(svy_w <- scan_survey(fit, svy, type))) {
        rs <- confirm_design(alt, b, svy_w, fit$control)
        out$lr.statistic[i] <- rs$chisq
        out$lr.p.value[i] <- rs$p.value
        next
      }
      out$lr.statistic[i] <- lr_within_error(alt, b, out$item[i])
      out$lr.p.value[i] <- stats::pchisq(out$lr.statistic[i], out$df[i], lower.tail = FALSE)
    }
  }
  # the fit's own DIF items are no anchors either
  warn_few_anchors("dif_scan", c(m$items[m$dif], out$item[out$flagged %in% TRUE]), m$items,
                   if (length(m$dif)) "are DIF items of the fit or flagged" else "are flagged",
                   setdiff(colnames(W), colnames(m$X)))
  covariates <- colnames(W)
  structure(out, class = c("kelvo_dif_scan", "data.frame"), terms = tt, type = type,
            adjust = adjust, alpha = alpha, covariates = covariates, slope = slope,
            fit = if (purify || !is.null(design$keep)) base else NULL,
            refits = if (confirm) refits, weights = scan_weights(fit, svy, type))
}

# Warn when half of the items or more carry DIF (`dif_items`, by name):
# every conclusion about DIF rests on the items taken as anchors (free of
# DIF), and with few left they decide the story. `found` says how the
# items came to carry DIF ("are flagged").
warn_few_anchors <- function(caller, dif_items, items, found, outside = character(0)) {
  dif_items <- items[items %in% dif_items]
  J <- length(items)
  if (!length(dif_items) || length(dif_items) < J / 2) return(invisible(FALSE))
  anchors <- setdiff(items, dif_items)
  warning(sprintf(paste0(
    "%s(): %d of the %d items %s (%s): the shifts are then measured against %s, and so is ",
    "the latent regression; where DIF is common, an item without it can look shifted and one ",
    "with it can look clean. See whether the conclusions hold under other anchors with ",
    "dif_anchors(), and anchor on items known to be free of DIF%s"),
    caller, length(dif_items), J, found, paste(dif_items, collapse = ", "),
    if (!length(anchors)) "no item left as an anchor"
    else if (length(anchors) == 1L) sprintf("the one item left as the anchor (%s)", anchors)
    else sprintf("the %d items left as anchors (%s)", length(anchors),
                 paste(anchors, collapse = ", ")),
    if (!length(outside)) "" else {
      q <- paste0("'", outside, "'", collapse = ", ")
      sprintf(paste0(". %s %s not in the mean model, so the latent trait is taken not to depend ",
                     "on %s: if it does, every item looks shifted; put %s in `mean` to tell the ",
                     "two apart"), q, if (length(outside) > 1) "are" else "is",
              if (length(outside) > 1) "them" else "it", q)
    }), call. = FALSE)
  invisible(TRUE)
}

# The adjustment of the p values and the level that flags an item.
check_adjust <- function(adjust, alpha) {
  if (!is.character(adjust) || length(adjust) != 1 || !adjust %in% stats::p.adjust.methods)
    stop(sprintf("`adjust` must be one of %s",
                 paste0('"', stats::p.adjust.methods, '"', collapse = ", ")), call. = FALSE)
  if (!is.numeric(alpha) || length(alpha) != 1 || is.na(alpha) || alpha <= 0 || alpha >= 1)
    stop("`alpha` must be a single number between 0 and 1", call. = FALSE)
}

# The slope shifts of a scan, path or anchor refit: given, else those of
# the fit (FALSE unless it has slope shifts).
default_slope <- function(slope, m) {
  if (is.null(slope)) isTRUE(m$dif_slope) else check_flag(slope, "slope")
}

check_flag <- function(x, what) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    stop(sprintf("`%s` must be TRUE or FALSE", what), call. = FALSE)
  x
}

# The design of the tested shifts: from the `dif` formula over `data` (the
# fit's data by default), else the fit's DIF design, else its mean design.
# The rows of `data` are those given to kelvo_fit(): the persons the fit
# left out stay out, and the fit's persons with a missing value of a
# scanned covariate are left out of the scan as the fit's na.action would
# (with a message), or refused where that is na.fail. Returns the design
# (rows: the scanned persons), `keep` (those persons among the fit's, NULL
# for all of them) and the na.action record of a refit to them. `caller`
# (dif_scan, dif_path or dif_anchors) names the function in messages.
scan_design <- function(fit, dif, data = NULL, data_label = "the fit's data",
                        caller = "dif_scan") {
  m <- fit$model
  # dif_path() takes no data of its own
  takes_data <- caller != "dif_path"
  data_hint <- if (takes_data) sprintf("give a data frame that holds it, row for row, with %s(data = )", caller)
               else "refit the fit with a data frame that holds it"
  N <- nrow(m$y)
  if (is.null(dif)) {
    W <- if (length(m$dif)) m$W else m$X
    if (!ncol(W))
      stop("`dif`: the fit has neither DIF covariates nor mean covariates to test; give `dif`, e.g. dif = ~ group",
           call. = FALSE)
    return(list(W = W, keep = NULL))
  }
  if (!inherits(dif, "formula") || length(dif) != 2L)
    stop("`dif` must be a one-sided formula such as ~ x1 + x2", call. = FALSE)
  vars <- all.vars(dif)
  explicit <- !is.null(data)
  if (!explicit) data <- fit$data
  if (is.null(data)) {
    if (length(vars))
      stop(sprintf("`dif`: the fit holds no data to evaluate the formula on; %srefit it with kelvo_fit()",
                   if (takes_data) sprintf("give the covariates with %s(data = ) or ", caller) else ""),
           call. = FALSE)
    W <- build_design(dif, NULL, N, "dif")
    if (!ncol(W)) stop("`dif` has no covariate columns: nothing to test", call. = FALSE)
    return(list(W = W, keep = NULL))
  }
  if (!is.data.frame(data))
    stop("`data` must be a data frame of person covariates, one row per row of the fit's data",
         call. = FALSE)
  omitted <- fit$na.action
  n_rows <- N + length(omitted)
  if (nrow(data) != n_rows)
    stop(sprintf("%s has %d rows, but the fit was to %d rows of data%s: give the data frame the fit was fitted to (with any further covariates as columns)",
                 data_label, nrow(data), n_rows,
                 if (length(omitted)) sprintf(" (%d persons, %d left out for missing covariates)",
                                              N, length(omitted)) else ""), call. = FALSE)
  missing_vars <- setdiff(vars, names(data))
  if (length(missing_vars))
    stop(sprintf("`dif`: %s not found in %s%s", paste0("'", missing_vars, "'", collapse = ", "),
                 data_label, if (explicit) "" else paste0("; ", data_hint)),
         call. = FALSE)
  rows <- setdiff(seq_len(n_rows), omitted)       # the fit's persons, as rows of data
  # only the scanned covariates, and their rows of the fit's persons (a
  # copy of the persons' data otherwise)
  if (!"." %in% vars) data <- data[intersect(vars, names(data))]
  if (length(omitted)) data <- data[rows, , drop = FALSE]
  scanned <- data[intersect(vars, names(data))]
  nas <- scan_missing(scanned)
  keep <- NULL
  na_action <- NULL
  if (any(nas)) {
    first <- rows[which(nas)[1]]
    bad <- names(scanned)[vapply(scanned, anyNA, logical(1))]
    what <- paste0("'", bad, "'", collapse = ", ")
    if (scan_na_fails(fit))
      stop(sprintf("`dif`: %s is NA for %d of the fit's persons (first: row %d of %s), and the fit's na.action is na.fail; refit with na.action = na.omit, or give complete covariates",
                   what, sum(nas), first, data_label), call. = FALSE)
    if (sum(nas) == N)
      stop(sprintf("`dif`: %s is NA for every person of the fit: nothing is left to scan", what),
           call. = FALSE)
    keep <- which(!nas)
    message(sprintf("%s(): %d of the fit's %d persons have a missing value of %s and are left out of the %s (first: row %d of %s); the model is refitted to the other %d, so that %s",
                    caller, sum(nas), N, what,
                    switch(caller, dif_path = "path", dif_anchors = "refits", "scan"), first,
                    data_label, length(keep),
                    switch(caller, dif_path = "the path and its refit are of the same persons",
                           "the tests compare models of the same persons")))
    na_action <- sort(c(as.integer(omitted), rows[nas]))
    names(na_action) <- if (!is.null(rownames(data))) {
      all_names <- character(n_rows)
      all_names[rows] <- rownames(data)
      if (length(omitted)) all_names[omitted] <- names(omitted)
      all_names[na_action]
    }
    class(na_action) <- if (inherits(omitted, "exclude")) "exclude" else "omit"
    data <- data[keep, , drop = FALSE]
  }
  # a factor level only the persons left out had is no column of the design
  W <- build_design(dif, droplevels(data), nrow(data), "dif")
  if (!ncol(W))
    stop("`dif` has no covariate columns: nothing to test", call. = FALSE)
  check_shift_design(W)
  list(W = W, keep = keep, na.action = na_action)
}

# The rank checks of a design of tested shifts, on its centred columns:
# the shifts are fitted on centred columns (the thresholds absorb where a
# covariate starts), so a covariate far from 0 (x + 1e7) is judged as x
# itself. A column constant to its rounding shifts an item as its
# thresholds do: nothing to test.
check_shift_design <- function(W) {
  if (!ncol(W)) return(invisible(NULL))
  Wc <- shift_design(W, -colMeans(W))
  size <- apply(abs(W), 2, max)
  flat <- apply(abs(Wc), 2, max) <= shift_flat_share * size
  if (any(flat))
    stop(sprintf("`dif`: the design is rank deficient: %s %s constant; a constant shifts an item as its thresholds do, drop it",
                 paste0("'", colnames(W)[flat], "'", collapse = ", "),
                 if (sum(flat) > 1) "are" else "is"), call. = FALSE)
  check_design_rank(Wc, "dif")
}

# A column whose values all lie within this share of their size of their
# mean differs from a constant by rounding only.
shift_flat_share <- 64 * .Machine$double.eps

# Which rows of the data frame `vars` have a missing value.
scan_missing <- function(vars) {
  nas <- logical(nrow(vars))
  for (v in vars) nas <- nas | if (length(dim(v)) == 2L) rowSums(is.na(v)) > 0 else is.na(v)
  nas
}

# Whether the fit was fitted with na.action = na.fail (given in its call,
# else the session's option), under which missing covariates are refused.
scan_na_fails <- function(fit) {
  a <- fit$call$na.action
  if (is.null(a)) a <- getOption("na.action", "na.omit")
  if (is.function(a)) return(identical(a, stats::na.fail))
  name <- if (is.character(a)) a[1] else deparse1(a)
  identical(sub("^stats:::?", "", name), "na.fail")
}

# The fit refitted to its persons `keep` (EM from its estimates, its
# control settings), recording as left out both the persons the fit left
# out and those it now leaves out (`na_action`, rows of the fit's data).
refit_persons <- function(fit, keep, na_action) {
  t0 <- proc.time()[["elapsed"]]
  model <- chunk_model(fit$model, keep)
  model$na.action <- na_action
  user <- refit_em(model, fit$params, fit$control)
  em <- user$em
  model <- user$model
  if (!em$converged)
    warning(sprintf("the refit to the %d persons of the scan did not converge in %d iterations (maxit)",
                    length(keep), fit$control$maxit), call. = FALSE)
  out <- new_kelvo_fit(em, kelvo_vcov(em$params, model, "none"), model, fit$control, fit$call,
                       proc.time()[["elapsed"]] - t0)
  out$data <- fit$data
  out
}

# Tested items: given (names or indices, none of them a DIF item of the
# fit) or every item that is not a DIF item of the fit; in item order.
scan_items <- function(items, m) {
  if (is.null(items)) {
    idx <- ordinary_items(m)
    if (!length(idx))
      stop("`items`: every item is a DIF item or a fixed item of the fit; there is nothing to test",
           call. = FALSE)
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
  refuse_fixed_tested(idx, m, "`items`")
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

# The fit's model and parameters with the items `extra` that are not DIF
# items of the fit made DIF items with zero shifts on W's columns (intercept,
# and slope with `slope`), over the union of the fit's DIF columns and W's
# columns; the fit's DIF items keep their own terms. The log-likelihood is
# the fit's; the names of the fit's coefficients are kept.
augment_model <- function(params, model, W, slope, extra) {
  W_fit <- if (length(model$dif)) model$W else model$W[, 0, drop = FALSE]
  shared <- intersect(colnames(W), colnames(W_fit))
  for (k in shared)
    if (!isTRUE(all.equal(unname(W[, k]), unname(W_fit[, k]))))
      stop(sprintf("`dif`: the column '%s' differs from the fit's DIF covariate of that name",
                   k), call. = FALSE)
  new <- setdiff(colnames(W), colnames(W_fit))
  W_aug <- if (ncol(W_fit) && !length(new)) W_fit          # keeps its terms
           else if (!ncol(W_fit)) W
           else {
             x <- cbind(W_fit, W[, new, drop = FALSE])
             attributes(x) <- list(dim = dim(x), dimnames = list(NULL, c(colnames(W_fit), new)))
             x
           }
  J <- length(model$items)
  r <- ncol(W_aug)
  cols <- seq_len(ncol(W_fit))
  mask <- full_dif_mask(model$items, W_aug, integer(0), FALSE)
  own <- dif_mask(model)
  if (length(model$dif)) {
    mask$intercept[, cols] <- own$intercept
    mask$slope[, cols] <- own$slope
  }
  added <- setdiff(extra, model$dif)
  mask$intercept[added, colnames(W)] <- TRUE
  if (slope) mask$slope[added, colnames(W)] <- TRUE
  aug <- model
  aug$W <- W_aug
  aug$dif <- sort(union(model$dif, extra))
  aug$dif_mask <- mask
  aug$dif_slope <- any(mask$slope)
  # the formulas of the shifts, where known (the new items': W's own)
  f_new <- scan_formula(W)
  fm <- model$dif_formulas
  if (is.null(fm) && length(model$dif))
    fm <- list(intercept = stats::setNames(rep(list(scan_formula(W_fit)), length(model$dif)),
                                           model$items[model$dif]),
               slope = if (isTRUE(model$dif_slope))
                 stats::setNames(rep(list(scan_formula(W_fit)), length(model$dif)),
                                 model$items[model$dif]))
  fm$intercept[model$items[added]] <- list(f_new)
  if (slope) fm$slope[model$items[added]] <- list(f_new)
  order_items <- function(x) x[order(match(names(x), model$items))]
  aug$dif_formulas <- list(intercept = order_items(as.list(fm$intercept)),
                           slope = order_items(as.list(fm$slope)))
  p <- params
  p$delta <- matrix(0, J, r)
  p$kappa <- matrix(0, J, r)
  if (length(model$dif)) {
    p$delta[model$dif, cols] <- params$delta[model$dif, cols]
    if (model$dif_slope) p$kappa[model$dif, cols] <- params$kappa[model$dif, cols]
  }
  list(model = aug, params = p)
}

# Largest number of distinct rows of the shift design, as a share of the
# persons, for which the information is summed over groups of persons.
group_share <- 0.1

# Information, summed scores and summed outer products of the per-person
# scores of the augmented model `aug` at its parameters (the fit's, with
# zero shifts for the new DIF items), in the rows and columns of the fit's
# coefficients and of the new shifts on the columns of W, from the fit's
# own model. At a zero shift, item j's intercept shift on column l acts on
# person i as W[i, l] times a common shift of its thresholds, and its slope
# shift as W[i, l] times its slope: person i's log-likelihood is the fit's
# at A_i theta, with A_i = A_0 + sum_l W[i, l] A_l linear in W[i, ], so its
# information is A_i' H_i A_i, its scores A_i' S_i and their outer product
# A_i' S_i S_i' A_i (H_i, S_i: the fit's, of person i). Summed over persons,
#   A_0' H A_0 + sum_l (A_0' H[l] A_l + t.) + sum_{l, l'} A_l' H[l, l'] A_l',
# with H[l] and H[l, l'] the fit's information with person weights W[, l]
# and W[, l] W[, l'], and likewise the outer products and the scores. When
# the rows of W take few distinct values (groups), A_i is constant within a
# group and one pass over the groups, sum_g A_g' I_g A_g, is cheaper. Only
# sums over persons are formed, chunk by chunk, so memory does not grow
# with the number of persons beyond a few vectors. Rows of other
# coefficients of the augmented model are 0 (they are not used). Without
# `with_outer` the outer products are not summed (`outer` is NULL; with
# type "opg" they are the information and are always summed).
augmented_information <- function(params, model, aug, W, type, with_outer = TRUE) {
  with_outer <- with_outer || type == "opg"
  N <- nrow(model$y)
  nm_fit <- names(pack_params(params, model))
  nm_aug <- coef_names(aug$model)
  P <- length(nm_aug)
  maps <- augment_maps(model, aug, W, nm_fit, nm_aug)
  A0 <- maps$A0
  Al <- maps$Al
  info <- outer <- matrix(0, P, P, dimnames = list(nm_aug, nm_aug))
  gradient <- stats::setNames(numeric(P), nm_aug)
  sym <- function(x) (x + t(x)) / 2
  groups <- row_groups(W, group_share * N)
  if (!is.null(groups)) {
    loglik <- 0
    for (g in groups) {
      # the group's persons chunk by chunk, not a copy of their responses
      sub <- subset_information(params, model, g, type, with_outer)
      A <- A0
      for (k in colnames(W)) A <- A + W[g[1], k] * Al[[k]]
      info <- info + crossprod(A, sub$information %*% A)
      if (with_outer) outer <- outer + crossprod(A, sub$outer %*% A)
      gradient <- gradient + drop(crossprod(A, sub$gradient))
      loglik <- loglik + sub$loglik
    }
    return(list(information = sym(info), gradient = gradient,
                outer = if (with_outer) sym(outer), loglik = loglik))
  }
  # the nonzero blocks of the A_l: fit rows, augmented columns
  fi <- match(nm_fit, nm_aug)
  blk <- lapply(Al, function(A) {
    rows <- which(rowSums(A != 0) > 0)
    cols <- which(colSums(A != 0) > 0)
    list(rows = rows, cols = cols, B = A[rows, cols, drop = FALSE])
  })
  # passes with person weights 1, W[, a] and W[, a] W[, b] (b <= a)
  pass <- function(c) model_information(params, model, "hessian", scores = FALSE, weights = c,
                                        outer = with_outer)
  whole <- model_information(params, model, "hessian", scores = FALSE, outer = with_outer)
  r <- ncol(W)
  single <- lapply(seq_len(r), function(a) pass(W[, a]))
  double <- lapply(seq_len(r), function(a) lapply(seq_len(a), function(b) pass(W[, a] * W[, b])))
  assemble <- function(get) {
    out <- matrix(0, P, P, dimnames = list(nm_aug, nm_aug))
    out[fi, fi] <- get(whole)
    for (a in seq_len(r)) {
      ba <- blk[[a]]
      cross <- get(single[[a]])[, ba$rows, drop = FALSE] %*% ba$B
      out[fi, ba$cols] <- out[fi, ba$cols, drop = FALSE] + cross
      out[ba$cols, fi] <- out[ba$cols, fi, drop = FALSE] + t(cross)
      for (b in seq_len(a)) {
        bb <- blk[[b]]
        x <- crossprod(ba$B, get(double[[a]][[b]])[ba$rows, bb$rows, drop = FALSE] %*% bb$B)
        out[ba$cols, bb$cols] <- out[ba$cols, bb$cols, drop = FALSE] + x
        if (a != b) out[bb$cols, ba$cols] <- out[bb$cols, ba$cols, drop = FALSE] + t(x)
      }
    }
    sym(out)
  }
  outer <- if (with_outer) assemble(function(x) x$outer)
  info <- if (type == "opg") outer else assemble(function(x) x$information)
  gradient[fi] <- whole$gradient
  for (a in seq_len(r)) {
    ba <- blk[[a]]
    gradient[ba$cols] <- gradient[ba$cols] + drop(crossprod(ba$B, single[[a]]$gradient[ba$rows]))
  }
  list(information = info, gradient = gradient, outer = outer, loglik = whole$loglik)
}

# The maps of augmented_information(): A_0 (the fit's coefficients `nm_fit`
# among the augmented model's `nm_aug`), and A_l per column of W, whose
# entries 1 map a new shift (column) to the fit's coefficients it moves
# (rows).
augment_maps <- function(model, aug, W, nm_fit, nm_aug) {
  A0 <- matrix(0, length(nm_fit), length(nm_aug))
  A0[cbind(seq_along(nm_fit), match(nm_fit, nm_aug))] <- 1
  Al <- lapply(stats::setNames(nm = colnames(W)), function(k) A0 * 0)
  for (j in setdiff(aug$model$dif, model$dif)) {
    it <- model$items[j]
    thr <- match(sprintf("%s:threshold%d", it, seq_len(model$n_cat[j] - 1)), nm_fit)
    slp <- match(sprintf("%s:slope", it), nm_fit)
    for (k in colnames(W)) {
      Al[[k]][thr, match(sprintf("%s:dif:%s", it, k), nm_aug)] <- 1
      ks <- match(sprintf("%s:difslope:%s", it, k), nm_aug)
      if (!is.na(ks)) Al[[k]][slp, ks] <- 1
    }
  }
  list(A0 = A0, Al = Al)
}

# The design variance of the total of the persons' weighted efficient
# scores E_i = S_t,i - G S_n,i of the tested shifts `t_idx` (S_i person
# i's scores in the augmented model, A_i' times the fit's; see
# augmented_information()), on the model's scaled weights: survey's
# linearised variance of the design `svy`, or the replicate variance of
# the totals under each replicate's weights.
scan_design_variance <- function(params, model, aug, W, G, t_idx, n_idx, svy) {
  nm_fit <- names(pack_params(params, model))
  nm_aug <- coef_names(aug$model)
  maps <- augment_maps(model, aug, W, nm_fit, nm_aug)
  S <- person_scores(pack_params(params, model), model)$scores
  Sa <- crossprod(maps$A0, S)
  for (k in colnames(W))
    Sa <- Sa + crossprod(maps$Al[[k]], S) * rep(W[, k], each = length(nm_aug))
  E <- Sa[t_idx, , drop = FALSE] - G %*% Sa[n_idx, , drop = FALSE]
  rownames(E) <- nm_aug[t_idx]
  if (svy$type == "linearised")
    return(survey_vcov_linear(E, diag(nrow(E)), model$weights, svy))
  total <- drop(E %*% user_weights(model))
  V <- survey_vcov_replicate(t(E %*% svy$repweights), total, svy)
  V / weight_scale(model)^2
}

# The persons grouped by equal rows of W: a list of their indices, groups
# in the order of their first person, or NULL when there are more than
# `most` groups. Through one ordering of the rows, without a key per person.
row_groups <- function(W, most) {
  N <- nrow(W)
  if (!ncol(W) || N < 2L) return(if (N) list(seq_len(N)) else list())
  o <- do.call(order, lapply(seq_len(ncol(W)), function(k) W[, k]))
  i <- o[-1L]
  j <- o[-N]
  new <- logical(N - 1L)
  for (k in seq_len(ncol(W))) new <- new | W[i, k] != W[j, k]
  new[is.na(new)] <- TRUE
  if (1 + sum(new) > most) return(NULL)
  id <- integer(N)
  id[o] <- cumsum(c(1L, new))
  id <- match(id, unique(id))
  split(seq_len(N), id)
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
#
# With person weights: for "hessian" and "opg" the tests of frequency
# weights (sums on the weights as given, as for the persons duplicated);
# for "sandwich" the variance of the efficient score is design-based: the
# fit's design `svy` (survey's linearised or replicate variance), or each
# person a PSU without one (the sums' outer products centred, times n / (n
# - 1), as in the fit's sandwich).
score_tests <- function(base, W, slope, todo, type, base_label = "fit", svy = NULL) {
  W_user <- W
  # on the centred designs (the fit's information in the user's units is
  # ill-conditioned when a covariate lies far from 0), the tested design too;
  # the tested shifts are carried back to the user's units at the end
  inner <- scan_internal(base, W, slope)
  m <- inner$model
  W <- inner$W
  params <- inner$params
  weighted <- !is.null(m$weights)
  if (weighted && type != "sandwich") m$weight_kind <- "frequency"
  aug <- augment_model(params, m, W, slope, todo)
  # the outer products of the scores only where they are used (the
  # design's variance takes the persons' scores instead)
  info <- augmented_information(params, m, aug, W, if (type == "opg") "opg" else "hessian",
                                with_outer = type != "hessian" && is.null(svy))
  if (weighted && type != "sandwich") {
    # (the fit's sums are on weights of mean 1)
    s <- weight_scale(m)
    info$information <- info$information * s
    info$gradient <- info$gradient * s
  }
  I <- info$information
  nm <- rownames(I)
  n_idx <- match(names(pack_params(params, m)), nm)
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
  # scores E_i = S_t,i - G S_n,i, whose sum is the efficient score U and
  # the sum of whose outer products, from those of the scores O, is
  # O_tt - G O_nt - O_tn G' + G O_nn G'
  G <- I[t_idx, n_idx, drop = FALSE] %*% inv$inverse
  g <- info$gradient
  U <- g[t_idx] - drop(G %*% g[n_idx])
  I_eff_all <- I[t_idx, t_idx, drop = FALSE] - G %*% I[n_idx, t_idx, drop = FALSE]
  if (type == "sandwich" && !is.null(svy)) {
    EE <- scan_design_variance(params, m, aug, W, G, t_idx, n_idx, svy)
  } else if (type == "sandwich") {
    O <- info$outer
    GO <- G %*% O[n_idx, t_idx, drop = FALSE]
    EE <- O[t_idx, t_idx, drop = FALSE] - GO - t(GO) + G %*% O[n_idx, n_idx, drop = FALSE] %*% t(G)
    EE <- (EE + t(EE)) / 2
    if (weighted) EE <- sandwich_meat(EE, U, sum(m$weights > 0))
  }
  # tested shifts per unit of the user's covariates: scores go through T',
  # informations through T' I T (T the derivative of the internal shifts)
  Tt <- kronecker(diag(length(todo)), inner$T)
  U <- drop(crossprod(Tt, U))
  if (type == "sandwich") EE <- crossprod(Tt, EE %*% Tt)
  I_eff_all <- crossprod(Tt, I_eff_all %*% Tt)

  df <- length(tt)
  stat <- rep(NA_real_, length(todo))
  terms <- vector("list", length(todo))
  singular <- character(0)
  lone <- lone_anchor(base, W_user, slope, todo)
  for (k in seq_along(todo)) {
    if (todo[k] %in% lone) {
      terms[[k]] <- data.frame(item = m$items[todo[k]], term = tt, estimate = NA_real_,
                               std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
                               score.statistic = NA_real_, score.p.value = NA_real_,
                               stringsAsFactors = FALSE)
      next
    }
    b <- (k - 1) * df + seq_len(df)
    u <- U[b]
    I_eff <- I_eff_all[b, b, drop = FALSE]
    I_eff <- (I_eff + t(I_eff)) / 2
    V <- if (type == "sandwich") EE[b, b, drop = FALSE] else I_eff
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
    # a row's statistic is its estimate over its standard error (the Wald z
    # of the one-step estimate, given the item's other shifts); the
    # standardised score of the shift alone (the others held at 0) is a
    # different test of its own, and may even differ in sign
    wald <- est / se
    terms[[k]] <- data.frame(item = m$items[todo[k]], term = tt, estimate = est, std.error = se,
                             statistic = wald, p.value = 2 * stats::pnorm(-abs(wald)),
                             score.statistic = z, score.p.value = 2 * stats::pnorm(-abs(z)),
                             stringsAsFactors = FALSE)
  }
  if (length(lone))
    warning(sprintf(paste0(
      "'%s' cannot be tested: every other item is a DIF item of the %s, so '%s' is the only ",
      "anchor left, and with its shifts too the model is not identified (shifts of every item on ",
      "a covariate of the latent regression are a shift of the latent mean or variance): no test ",
      "(NA). The shifts found for the other items are measured against '%s' alone; see ",
      "dif_anchors() for how the conclusions depend on the choice of anchors"),
      m$items[lone], base_label, m$items[lone], m$items[lone]), call. = FALSE)
  if (length(singular))
    warning(sprintf("the efficient information of the shifts of %s is singular (they are confounded with the coefficients of the %s): no test (NA)",
                    paste0("'", singular, "'", collapse = ", "), base_label), call. = FALSE)
  table <- data.frame(item = m$items[todo], statistic = stat, df = df,
                      p.value = stats::pchisq(stat, df, lower.tail = FALSE),
                      stringsAsFactors = FALSE)
  list(table = table, terms = do.call(rbind, terms))
}

# The item of `todo` that is the last of `base` without DIF (every other
# item a DIF item) when the model in which it shifts on W too is not
# identified (no anchor; see check_dif_anchor()): its shifts cannot be
# tested. integer(0) otherwise.
lone_anchor <- function(base, W, slope, todo) {
  m <- base$model
  J <- length(m$items)
  if (length(todo) != 1L || length(union(m$dif, todo)) < J || todo %in% m$dif) return(integer(0))
  aug <- augment_model(base$params, m, W, slope, todo)$model
  ok <- tryCatch({
    check_dif_anchor(aug)
    TRUE
  }, error = function(e) FALSE)
  if (ok) integer(0) else todo
}

# The fit `base` and the tested design W on the internal scale of the
# fit: designs centred and scaled as the fit's (its grid carried along); W's columns that are DIF covariates of the fit as the fit's, the
# others centred at their means. At zero shifts the constant part of a
# tested shift is one of the item's threshold and slope, so the tested
# shifts on the centred columns are, with a = o_X gamma and s the latent
# SD's scale, delta_c = sc (delta + a kappa) and kappa_c = s sc kappa per
# column: T is the derivative of (delta_c, kappa_c) in (delta, kappa).
scan_internal <- function(base, W, slope) {
  m0 <- base$model
  m <- internal_model(m0, base$params)
  params <- internal_params(base$params, m)
  af <- latent_affine(base$params$gamma, base$params$lambda, m$origin)
  o <- colMeans(W)
  o[!is.finite(o)] <- 0
  sc <- design_scales(shift_design(W, -o))
  shared <- if (length(m0$dif)) match(colnames(W), colnames(m0$W)) else rep(NA_integer_, ncol(W))
  o[!is.na(shared)] <- m$origin$W[shared[!is.na(shared)]]
  sc[!is.na(shared)] <- m$scales$W[shared[!is.na(shared)]]
  Wi <- rescale_design(shift_design(W, -o), 1 / sc)
  r <- ncol(W)
  Tm <- diag(sc, r)
  if (slope) Tm <- rbind(cbind(Tm, af$a * Tm), cbind(matrix(0, r, r), af$s * Tm))
  list(model = m, params = params, W = Wi, T = Tm)
}

# Refit with the items `dif_idx` as DIF items: those that are DIF items of
# `from` with their own terms, the others shifting on W (with slope shifts
# if `slope`), by the EM of kelvo_fit() started from the estimates of
# `from` with zero shifts for the new DIF items, with the control settings
# of the original `fit`. The result is a "kelvo_fit" whose call names the
# refitted model (DIF terms per item), without standard errors (NA). `label`
# names the refit in the progress lines.
refit_dif <- function(fit, from, dif_idx, W, slope, label = "refit") {
  t0 <- proc.time()[["elapsed"]]
  dif_idx <- sort(unique(dif_idx))
  start <- augment_model(from$params, from$model, W, slope, dif_idx)
  model <- start$model
  params <- start$params
  if (is.null(attr(model$W, "terms")) && ncol(model$W)) {
    # the fit's and the scan's columns together: the design of all the
    # formulas, with its terms (for predict() on the refit)
    rebuilt <- refit_design(fit, model)
    if (!is.null(rebuilt)) {
      k <- match(colnames(rebuilt), colnames(model$W))
      params$delta <- params$delta[, k, drop = FALSE]
      params$kappa <- params$kappa[, k, drop = FALSE]
      model$W <- rebuilt
      model$dif_mask <- lapply(model$dif_mask, function(m) m[, k, drop = FALSE])
    }
  }
  control <- fit$control
  control$progress_label <- label
  user <- refit_em(model, params, control)
  em <- user$em
  model <- user$model
  items <- model$items[dif_idx]
  if (!em$converged)
    warning(sprintf("the refit with DIF items %s did not converge in %d iterations (maxit)",
                    paste(items, collapse = ", "), control$maxit), call. = FALSE)
  vc <- kelvo_vcov(em$params, model, "none")
  call <- fit$call
  fm <- model$dif_formulas
  same <- function(fs) length(unique(lapply(fs, function(f) paste(deparse(f), collapse = " ")))) == 1L
  common <- length(fm$intercept) && same(fm$intercept) &&
    (!length(fm$slope) || identical(names(fm$slope), names(fm$intercept)) &&
       same(c(fm$intercept[1], fm$slope)))
  if (common) {
    # one formula for all DIF items, as kelvo_fit() takes it
    call$dif <- fm$intercept[[1]]
    call$dif_items <- names(fm$intercept)
    call$dif_slope <- length(fm$slope) > 0
  } else {
    call$dif_items <- NULL
    call$dif <- if (length(fm$intercept)) fm$intercept
    call$dif_slope <- if (length(fm$slope)) fm$slope else FALSE
  }
  out <- new_kelvo_fit(em, vc, model, fit$control, call, proc.time()[["elapsed"]] - t0)
  out$data <- fit$data
  out
}

# EM from `params` (the user's units) for `model` on its grid, run on the
# centred designs as kelvo_fit() runs it, so that where a covariate starts
# changes nothing; the result (em, model) in the user's units, with the
# quadrature error of its log-likelihood.
refit_em <- function(model, params, control) {
  model$origin <- design_origins(model, isTRUE(control$auto_grid))
  inner <- internal_model(model, params)
  em <- run_em(internal_params(params, inner), inner, control)
  em$quad_error <- quad_check(em$params, inner)$error
  unscale_em(weighted_em_totals(em, inner), NULL, inner)
}

# The design of the DIF formulas of `model` (a refit's) built over the
# fit's data (its persons), when that gives the same columns as
# model$W; else NULL.
refit_design <- function(fit, model) {
  data <- fit$data
  if (is.null(data)) return(NULL)
  if (length(fit$na.action)) data <- data[-fit$na.action, , drop = FALSE]
  N <- nrow(model$y)
  if (nrow(data) != N) return(NULL)
  byitem <- c(model$dif_formulas, list(common = NULL))
  W <- tryCatch(dif_terms(byitem, data, N, model$items)$W, error = function(e) NULL)
  if (is.null(W) || !setequal(colnames(W), colnames(model$W))) return(NULL)
  if (!isTRUE(all.equal(as.vector(W), as.vector(model$W[, colnames(W), drop = FALSE]))))
    return(NULL)
  W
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

# What a scan of a weighted fit rests on, for its print(): NULL for an
# unweighted fit.
scan_weights <- function(fit, svy, type) {
  if (is.null(fit_weights(fit))) return(NULL)
  if (type != "sandwich") return("frequency weights")
  sprintf("design-based: %s", if (is.null(svy)) "each person a PSU"
          else if (svy$type == "linearised") "the design's linearised variance"
          else "the replicate weights' variance")
}

# The design of a weighted fit's design-based confirmation (`svy`, the
# fit's design of the persons scanned, or an empty "kelvo_survey" of
# weights alone), or NULL where the refits are compared by the plain
# likelihood ratio: unweighted fits, and the frequency weights of scans of
# type "hessian" or "opg".
scan_survey <- function(fit, svy, type) {
  if (is.null(fit_weights(fit)) || type != "sandwich") return(NULL)
  if (!is.null(svy)) svy else structure(list(type = "weights"), class = "kelvo_survey")
}

# The design-based confirmation of a weighted fit's flagged item: the
# Rao-Scott working likelihood ratio of the refit `alt` against `base`
# (design_test()), on the refit's design-based covariance (the sandwich
# of weights alone, the linearised or the replicate covariance of `svy`).
confirm_design <- function(alt, base, svy, control) {
  alt$survey <- if (svy$type != "weights") svy
  alt$control <- control
  V <- if (replicate_se(alt$survey, control)) replicate_vcov(alt)$vcov
       else vcov_user_units(alt$params, alt$model, "sandwich", alt$survey)
  # (on the weights scaled to mean 1, as anova() of weighted fits)
  s <- weight_scale(alt$model)
  naive <- vcov_user_units(alt$params, alt$model, "hessian") * s
  design_test(alt$coefficients, V, base$coefficients, "LRT", loglik1 = alt$loglik / s,
              loglik0 = base$loglik / s, naive1 = naive)
}

# A formula for a design: its terms, else its column names.
scan_formula <- function(W) {
  tt <- attr(W, "terms")
  if (!is.null(tt)) return(stats::formula(tt))
  stats::reformulate(colnames(W))
}

# Columns of the item table and attributes every method of the class
# relies on; a subset without them is a plain data frame.
scan_columns <- c("item", "statistic", "df", "p.value", "p.adjusted", "flagged")
scan_attributes <- c("terms", "type", "adjust", "alpha", "covariates", "slope")

is_whole_scan <- function(x) {
  all(scan_columns %in% names(x)) && all(scan_attributes %in% names(attributes(x)))
}

# Plain data frame: the scan's own attributes dropped.
as_plain_frame <- function(x) {
  attributes(x) <- list(names = names(x), row.names = attr(x, "row.names"), class = "data.frame")
  x
}

#' @rdname dif_scan
#' @param i,j Rows and columns, as for a data frame.
#' @param drop As for a data frame.
#' @export
`[.kelvo_dif_scan` <- function(x, i, j, drop) {
  at <- attributes(x)
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  for (a in setdiff(scan_attributes, names(attributes(out)))) attr(out, a) <- at[[a]]
  if (!is.null(at$fit) && is.null(attr(out, "fit"))) attr(out, "fit") <- at$fit
  if (!is_whole_scan(out)) return(as_plain_frame(out))
  tt <- attr(out, "terms")
  attr(out, "terms") <- tt[tt$item %in% out$item, , drop = FALSE]
  class(out) <- at$class
  out
}

#' @rdname dif_scan
#' @param x A "kelvo_dif_scan" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @export
print.kelvo_dif_scan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is_whole_scan(x)) {
    # columns or attributes removed by hand: what is left is a data frame
    print(as_plain_frame(x), digits = digits, ...)
    return(invisible(x))
  }
  slope <- attr(x, "slope")
  cov <- attr(x, "covariates")
  type <- switch(attr(x, "type"), hessian = "observed information",
                 opg = "outer product of the scores", sandwich = "robust (sandwich)",
                 attr(x, "type"))
  weights <- attr(x, "weights")
  if (!is.null(weights))
    type <- if (startsWith(weights, "design")) weights else paste0(type, ", ", weights)
  cat("Score tests of DIF, one item at a time, from one fit\n")
  cat(sprintf("Shifts tested: intercept%s on %s (df = %d per item); %s\n",
              if (isTRUE(slope)) " and slope" else "", paste(cov, collapse = ", "),
              length(cov) * (1 + isTRUE(slope)), type))
  fl <- x$flagged %in% TRUE
  cat(sprintf("%d of %d items flagged at %s (p values adjusted by %s%s)\n\n", sum(fl), nrow(x),
              format(attr(x, "alpha")), attr(x, "adjust"),
              if (!is.null(x$step)) sprintf(", purified in %d scans", max(x$step)) else ""))
  if (!is.null(x$lr.statistic) && !is.null(weights) && startsWith(weights, "design"))
    cat("Confirmations (lr.*): Rao-Scott working likelihood ratios of the refits, design-based\n\n")
  ord <- c(which(fl)[order(x$p.value[fl])], which(!fl))
  tab <- as_plain_frame(x)[ord, , drop = FALSE]
  for (k in c("statistic", "lr.statistic"))
    if (!is.null(tab[[k]])) tab[[k]] <- round(tab[[k]], 2)
  for (k in c("p.value", "p.adjusted", "lr.p.value"))
    if (!is.null(tab[[k]])) tab[[k]] <- format.pval(tab[[k]], digits = digits, na.form = "")
  tab$flagged <- ifelse(fl[ord], "*", "")
  names(tab)[names(tab) == "flagged"] <- ""
  print(tab, row.names = FALSE)
  tt <- attr(x, "terms")
  tt <- tt[tt$item %in% x$item[fl], , drop = FALSE]
  if (nrow(tt)) {
    cat("\nShifts of the flagged items (one-step estimates; z = estimate / std.error):\n")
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
#' @param terms In \code{tidy()} (a tibble when the tibble package is
#'   installed, as for a fit): the table of the tested shifts instead of
#'   the table of the items.
#' @importFrom generics tidy
#' @export
tidy.kelvo_dif_scan <- function(x, terms = FALSE, ...) {
  if (check_flag(terms, "terms")) {
    if (is.null(attr(x, "terms")))
      stop("`x` has lost the table of the tested shifts (a subset of its columns?); use tidy() on the scan itself",
           call. = FALSE)
    return(as_tidy_frame(attr(x, "terms")))
  }
  out <- as_plain_frame(x)
  attr(out, "row.names") <- seq_len(nrow(x))
  as_tidy_frame(out)
}
