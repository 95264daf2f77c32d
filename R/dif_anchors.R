# How the conclusions about DIF depend on the anchor items: one refit per
# choice of anchors, every other item a DIF item, and per refit the items
# whose shifts differ from 0 and the latent regression.

#' DIF and the latent regression under each choice of anchor items
#'
#' Every conclusion about DIF rests on anchors: items taken to be free of
#' DIF, against which the shifts of the others and the latent regression
#' are measured. \code{dif_scan()} tests each item against all the others
#' and \code{dif_path()} lets the penalty choose, and both are then told by
#' the items without DIF; when DIF is common (half of the items or more),
#' that choice decides the story. \code{dif_anchors()} shows whether the
#' story holds under other anchors: for each anchor set (by default every
#' single item in turn), the model in which every other item is a DIF item
#' (intercept and, with \code{slope}, slope shifts on every covariate of
#' \code{dif}) is refitted, each of those items' shifts is tested by a Wald
#' test (jointly per item; p values adjusted among the items of the set),
#' and the latent regression is reported.
#'
#' If the anchors of a set are free of DIF, that set's refit is the right
#' model and its tests and latent regression are unbiased (if imprecise:
#' one anchor carries the whole scale). Sets that agree tell a story that
#' does not hang on one item; a set whose refit flags most items and moves
#' the latent regression points at an anchor with DIF of its own. The fit's
#' own DIF items keep their terms in every refit and are never anchors.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}: the model without the
#'   shifts of \code{dif}.
#' @param dif One-sided formula over \code{data}: the covariates of the
#'   shifts. Default: the fit's own \code{dif} covariates, else the
#'   covariates of its mean model.
#' @param anchors The anchor sets: a list of vectors of item names or
#'   indices (one set each), or a vector (each item its own set). Default:
#'   every item that is not a DIF item of the fit, one at a time.
#' @param slope Also slope shifts (non-uniform DIF). Default: the fit's
#'   \code{dif_slope}, as in \code{\link{dif_scan}} and \code{\link{dif_path}}.
#' @param type Information of the Wald tests: "hessian", "opg" or
#'   "sandwich". Default: the fit's standard-error type, "hessian" if that
#'   is "none".
#' @param adjust,alpha Adjustment of the p values among the items of a set
#'   (a method of \code{\link[stats]{p.adjust}}) and the level that flags
#'   an item.
#' @param data Data frame of the covariates of \code{dif}, one row per row
#'   of the data the fit was given. Default: the fit's data.
#' @return An object of class "kelvo_dif_anchors", a list: \code{sets} (one
#'   row per anchor set: \code{set}, \code{anchors}, \code{flagged} (the
#'   items flagged, comma-separated), \code{n_flagged}, \code{loglik},
#'   \code{converged}); \code{items} (one row per set and non-anchor item:
#'   \code{set}, \code{anchors}, \code{item}, \code{statistic} (Wald
#'   chi-square of its shifts), \code{df}, \code{p.value},
#'   \code{p.adjusted}, \code{flagged}); \code{shifts} (one row per set and
#'   shift: \code{set}, \code{anchors}, \code{item}, \code{term},
#'   \code{estimate}, \code{std.error}, \code{statistic} (z), \code{p.value});
#'   \code{latent} (one row per set and coefficient of the latent
#'   regression, with the same columns but \code{item}); \code{reference}
#'   (the latent regression of \code{fit}, where every item is an anchor);
#'   \code{tested} (the items that take part, in item order) and
#'   \code{covariates}, \code{slope}, \code{type}, \code{adjust},
#'   \code{alpha}, \code{call}. \code{tidy(x, what = )} returns one of the
#'   tables; \code{plot(x)} draws the latent regression per set (or, with
#'   \code{type = "items"}, the flags).
#' @seealso \code{\link{dif_scan}}, \code{\link{dif_path}}.
#' @examples
#' \donttest{
#' sim <- kelvo_simulate(n_persons = 1000, n_items = 5, n_cat = 4,
#'                       mean = ~ x2, variance = NULL, dif = ~ x2,
#'                       dif_items = 1:3, seed = 5)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2,
#'                  control = kelvo_control(progress = FALSE))
#' anc <- dif_anchors(fit, dif = ~ x2)
#' anc
#' plot(anc)
#' }
#' @export
dif_anchors <- function(fit, dif = NULL, anchors = NULL, slope = NULL, type = NULL,
                        adjust = "BH", alpha = 0.05, data = NULL) {
  if (!inherits(fit, "kelvo_fit"))
    stop("`fit` must be a fit from kelvo_fit()", call. = FALSE)
  m <- fit$model
  data_label <- if (is.null(data)) "the fit's data (the `data` of kelvo_fit())"
                else sprintf("`data` (%s)", deparse1(substitute(data)))
  design <- scan_design(fit, dif, data, data_label, caller = "dif_anchors")
  W <- design$W
  slope <- default_slope(slope, m)
  type <- scan_type(type, fit)
  check_adjust(adjust, alpha)
  sets <- anchor_sets(anchors, m)
  if (!isTRUE(fit$converged))
    warning("the fit did not converge: the refits start from its last iterate", call. = FALSE)
  base <- if (is.null(design$keep)) fit else refit_persons(fit, design$keep, design$na.action)
  # a weighted fit's design, of the persons the refits take
  svy <- fit_survey(fit)
  if (!is.null(design$keep)) svy <- survey_keep(svy, setdiff(seq_len(nrow(m$y)), design$keep))
  free <- ordinary_items(m)
  progress <- progress_new("DIF anchors", total = length(sets))
  on.exit(progress$done())
  rows <- list()
  for (k in seq_along(sets)) {
    a <- sets[[k]]
    label <- paste(m$items[a], collapse = ", ")
    refit <- refit_dif(fit, base, c(m$dif, setdiff(free, a)), W, slope,
                       label = sprintf("anchors %s", label))
    rows[[k]] <- anchor_tests(refit, setdiff(free, a), type, adjust, alpha, k, label, svy)
    progress$tick("anchors %s", label)
  }
  bind <- function(what) {
    out <- do.call(rbind, lapply(rows, `[[`, what))
    rownames(out) <- NULL
    out
  }
  items <- bind("items")
  set_rows <- data.frame(
    set = seq_along(sets), anchors = vapply(rows, `[[`, "", "anchors"),
    flagged = vapply(seq_along(sets), function(k)
      paste(items$item[items$set == k & items$flagged %in% TRUE], collapse = ", "), ""),
    n_flagged = vapply(seq_along(sets), function(k)
      sum(items$flagged[items$set == k] %in% TRUE), integer(1)),
    loglik = vapply(rows, `[[`, 0, "loglik"),
    converged = vapply(rows, `[[`, TRUE, "converged"), stringsAsFactors = FALSE)
  structure(list(sets = set_rows, items = items, shifts = bind("shifts"), latent = bind("latent"),
                 reference = latent_rows(base, 0L, "every item", type, svy)[-(1:2)],
                 tested = m$items[free], covariates = colnames(W), slope = slope, type = type,
                 adjust = adjust,
                 alpha = alpha, call = match.call()),
            class = "kelvo_dif_anchors")
}

# The anchor sets as a list of sorted item indices, none a DIF item of the
# fit, each leaving at least one item to test.
anchor_sets <- function(anchors, m) {
  free <- ordinary_items(m)
  if (length(free) < 2L)
    stop("`fit` has fewer than two items without DIF: there is no choice of anchors", call. = FALSE)
  if (is.null(anchors)) return(as.list(free))
  if (!is.list(anchors)) anchors <- as.list(anchors)
  if (!length(anchors)) stop("`anchors` is empty", call. = FALSE)
  lapply(anchors, function(a) {
    if (!length(a)) stop("`anchors`: an anchor set is empty", call. = FALSE)
    idx <- sort(unique(resolve_items(a, m, "anchors")))
    own <- intersect(idx, m$dif)
    if (length(own))
      stop(sprintf("`anchors`: %s %s DIF item(s) of the fit, which cannot be anchors",
                   paste0("'", m$items[own], "'", collapse = ", "),
                   if (length(own) > 1) "are" else "is"), call. = FALSE)
    if (!length(setdiff(free, idx)))
      stop(sprintf("`anchors`: the set %s leaves no item to test",
                   paste(m$items[idx], collapse = ", ")), call. = FALSE)
    idx
  })
}

# The Wald tests of the shifts of the items `tested` in `refit` (jointly
# per item, then per shift), the latent regression, for set k.
anchor_tests <- function(refit, tested, type, adjust, alpha, k, label, svy = NULL) {
  m <- refit$model
  V <- vcov_user_units(refit$params, m, type, svy)
  b <- pack_params(refit$params, m)
  lay <- param_layout(m)
  shift_pos <- sort(c(lay$pos_delta, lay$pos_kappa))
  se <- std_errors(V)
  items <- lapply(tested, function(j) {
    pos <- shift_pos[lay$item_of[shift_pos] == j]
    inv <- invert_information(V[pos, pos, drop = FALSE])
    stat <- if (is.null(inv$inverse)) NA_real_
            else max(0, drop(crossprod(b[pos], inv$inverse %*% b[pos])))
    data.frame(item = m$items[j], statistic = stat, df = length(pos),
               p.value = stats::pchisq(stat, length(pos), lower.tail = FALSE),
               stringsAsFactors = FALSE)
  })
  items <- do.call(rbind, items)
  items$p.adjusted <- stats::p.adjust(items$p.value, method = adjust)
  items$flagged <- !is.na(items$p.adjusted) & items$p.adjusted < alpha
  pos <- shift_pos[lay$item_of[shift_pos] %in% tested]
  z <- b[pos] / se[pos]
  shifts <- data.frame(item = m$items[lay$item_of[pos]],
                       term = substring(names(b)[pos], nchar(m$items[lay$item_of[pos]]) + 2L),
                       estimate = unname(b[pos]), std.error = unname(se[pos]),
                       statistic = unname(z), p.value = unname(2 * stats::pnorm(-abs(z))),
                       stringsAsFactors = FALSE)
  front <- function(x) cbind(data.frame(set = k, anchors = label, stringsAsFactors = FALSE), x)
  list(items = front(items), shifts = front(shifts), latent = latent_rows(refit, k, label, type, svy),
       anchors = label, loglik = refit$loglik, converged = isTRUE(refit$converged))
}

# The latent regression of a fit as rows (set, anchors, term, estimate,
# std.error, statistic, p.value).
latent_rows <- function(fit, k, label, type, svy = NULL) {
  m <- fit$model
  lay <- param_layout(m)
  pos <- c(lay$pos_gamma, lay$pos_lambda)
  b <- pack_params(fit$params, m)
  # (a weighted fit's design-based covariance is its "sandwich")
  stored <- attr(fit$vcov, "type")
  V <- if (identical(stored, type) ||
           type == "sandwich" && isTRUE(stored %in% c("linearised", "replicate"))) fit$vcov
       else vcov_user_units(fit$params, m, type, svy)
  se <- std_errors(V)[pos]
  z <- b[pos] / se
  data.frame(set = rep(k, length(pos)), anchors = rep(label, length(pos)), term = names(b)[pos],
             estimate = unname(b[pos]), std.error = unname(se), statistic = unname(z),
             p.value = unname(2 * stats::pnorm(-abs(z))), stringsAsFactors = FALSE)
}

#' @rdname dif_anchors
#' @param x A "kelvo_dif_anchors" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @export
print.kelvo_dif_anchors <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  type <- switch(x$type, hessian = "observed information", opg = "outer product of the scores",
                 sandwich = "robust (sandwich)", x$type)
  cat("DIF under each choice of anchor items (every other item a DIF item)\n")
  cat(sprintf("Shifts: intercept%s on %s; Wald tests (%s), p values adjusted by %s, flagged at %s\n\n",
              if (isTRUE(x$slope)) " and slope" else "", paste(x$covariates, collapse = ", "),
              type, x$adjust, format(x$alpha)))
  tab <- x$sets[c("anchors", "n_flagged", "flagged")]
  names(tab) <- c("anchors", "n", "flagged")
  lat <- x$latent
  for (t in unique(lat$term)) {
    r <- lat[lat$term == t, , drop = FALSE]
    tab[[t]] <- sprintf("%s (%s)", format(signif(r$estimate[match(x$sets$set, r$set)], digits)),
                        format(signif(r$std.error[match(x$sets$set, r$set)], 2)))
  }
  print(tab, row.names = FALSE, right = FALSE)
  if (nrow(x$reference)) {
    cat("\nEvery item an anchor (the fit):",
        paste(sprintf("%s %s (%s)", x$reference$term, format(signif(x$reference$estimate, digits)),
                      format(signif(x$reference$std.error, 2))), collapse = "; "), "\n")
  }
  # how often each item is flagged among the sets that test it
  it <- x$items
  lv <- intersect(x$tested, it$item)
  per <- tapply(it$flagged %in% TRUE, factor(it$item, levels = lv), sum)
  of <- tapply(it$flagged, factor(it$item, levels = lv), length)
  cat("\nFlagged under", paste(sprintf("%s %d/%d", names(per), per, of), collapse = ", "),
      "anchor sets\n")
  invisible(x)
}

#' @rdname dif_anchors
#' @param what In \code{tidy()}: the table, "latent" (the latent regression
#'   per set), "items" (the item tests), "shifts" or "sets".
#' @export
tidy.kelvo_dif_anchors <- function(x, what = c("latent", "items", "shifts", "sets"), ...) {
  what <- match.arg(what)
  as_tidy_frame(x[[what]])
}

#' @rdname dif_anchors
#' @param type In \code{plot()}: "latent" (each coefficient of the latent
#'   regression with its 95\% interval per anchor set, the fit's as a
#'   dashed line) or "items" (which items each set flags).
#' @param main Title of the plot.
#' @export
plot.kelvo_dif_anchors <- function(x, type = c("latent", "items"), main = NULL, ...) {
  type <- match.arg(type)
  sets <- x$sets
  n <- nrow(sets)
  if (type == "latent") {
    lat <- x$latent
    terms <- unique(lat$term)
    if (!length(terms))
      stop("the model has no latent regression to draw; use plot(x, type = \"items\")",
           call. = FALSE)
    op <- graphics::par(mfrow = c(1, length(terms)), mar = c(8, 4, 3, 1))
    on.exit(graphics::par(op))
    for (t in terms) {
      r <- lat[lat$term == t, , drop = FALSE]
      r <- r[match(sets$set, r$set), , drop = FALSE]
      lo <- r$estimate - stats::qnorm(0.975) * r$std.error
      hi <- r$estimate + stats::qnorm(0.975) * r$std.error
      ref <- x$reference$estimate[x$reference$term == t]
      yl <- range(c(lo, hi, r$estimate, ref), finite = TRUE)
      graphics::plot(seq_len(n), r$estimate, pch = 19, ylim = yl, xaxt = "n", xlab = "",
                     ylab = "estimate (95% interval)", xlim = c(0.5, n + 0.5),
                     main = if (is.null(main)) t else main, ...)
      ok <- is.finite(lo) & is.finite(hi)
      graphics::segments(seq_len(n)[ok], lo[ok], seq_len(n)[ok], hi[ok])
      if (length(ref)) graphics::abline(h = ref, lty = 2, col = "grey40")
      graphics::axis(1, at = seq_len(n), labels = sets$anchors, las = 2, cex.axis = 0.8)
      graphics::mtext("anchors", side = 1, line = 6.5, cex = 0.8)
    }
  } else {
    it <- x$items
    items <- unique(it$item)
    M <- matrix(NA_real_, length(items), n)
    M[cbind(match(it$item, items), it$set)] <- as.numeric(it$flagged %in% TRUE)
    op <- graphics::par(mar = c(8, 6, 3, 1))
    on.exit(graphics::par(op))
    graphics::image(seq_len(n), seq_along(items), t(M), col = c("grey90", "firebrick"),
                    zlim = c(0, 1), xaxt = "n", yaxt = "n", xlab = "", ylab = "",
                    main = if (is.null(main)) "Items flagged under each anchor set" else main, ...)
    graphics::axis(1, at = seq_len(n), labels = sets$anchors, las = 2, cex.axis = 0.8)
    graphics::axis(2, at = seq_along(items), labels = items, las = 1, cex.axis = 0.8)
    graphics::mtext("anchors", side = 1, line = 6.5, cex = 0.8)
  }
  invisible(x)
}
