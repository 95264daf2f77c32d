# Item curves (category probabilities, expected score, information) at
# given trait values and covariates, and the plot method built on them.

# Linear predictor pieces of item j for covariate rows W (n x r): the
# intercept shift and the slope, one per row (one row of zeros for an
# ordinary item or a model without DIF).
item_shift <- function(j, params, model, W) {
  if (!(j %in% model$dif))
    return(list(intercept = 0, slope = params$beta[j]))
  slope <- params$beta[j] + if (model$dif_slope) drop(W %*% params$kappa[j, ]) else 0
  list(intercept = drop(W %*% params$delta[j, ]),
       slope = rep_len(slope, nrow(W)))
}

# Category probabilities, expected score and information of item j at the
# trait values `theta`, for one covariate row (intercept shift b, slope s):
# P(y = c) = L(a[c-1] + eta) - L(a[c] + eta), eta = s theta + b. A fixed
# item's curves are those of its model over its full category set
# (labelled by it), whatever was observed.
item_curves <- function(j, params, model, theta, b = 0, s = params$beta[j]) {
  i <- fixed_at(model, j)
  if (!is.na(i)) {
    cv <- fixed_item_curves(model$fixed, i, theta, deriv = TRUE)
    labels <- model$fixed$categories[[i]]
    colnames(cv$p) <- labels
    return(list(prob = cv$p, expected = drop(cv$p %*% category_values(labels)),
                information = rowSums(cv$p * cv$dlogp^2)))
  }
  bounds <- c(Inf, params$tau[[j]], -Inf)
  H <- model$n_cat[j]
  eta <- s * theta + b
  cum <- stats::plogis(outer(eta, bounds, "+"))            # P(y >= c), c = 1..H+1
  dens <- cum * (1 - cum)                                  # L' (0 at the infinite bounds)
  prob <- cum[, 1:H, drop = FALSE] - cum[, 2:(H + 1), drop = FALSE]
  dprob <- s * (dens[, 1:H, drop = FALSE] - dens[, 2:(H + 1), drop = FALSE])
  colnames(prob) <- model$labels[[j]]
  # a category whose probability underflows to 0 adds nothing (its
  # derivative vanishes faster)
  list(prob = prob, expected = drop(prob %*% category_values(model$labels[[j]])),
       information = rowSums(ifelse(prob > 0, dprob^2 / prob, 0)))
}

# Values of the categories for the expected score: the labels when they are
# numbers, else 1..H.
category_values <- function(labels) {
  v <- suppressWarnings(as.numeric(labels))
  if (anyNA(v)) seq_along(labels) else v
}

# Items chosen by name or index; `arg` names the argument in messages.
resolve_items <- function(items, model, arg = "items") {
  if (is.character(items)) {
    idx <- match(items, model$items)
    if (anyNA(idx))
      stop(sprintf("`%s`: unknown item(s) %s", arg,
                   paste0("'", items[is.na(idx)], "'", collapse = ", ")), call. = FALSE)
    return(idx)
  }
  if (!is.numeric(items) || any(is.na(items) | items != round(items) | items < 1 |
                                 items > length(model$items)))
    stop(sprintf("`%s` must be item names or indices in 1..%d", arg, length(model$items)),
         call. = FALSE)
  as.integer(items)
}

#' Plots of a kelvo fit
#'
#' Base-graphics plots of a fitted model:
#' \describe{
#'   \item{"curves"}{the category response curves \eqn{P(y_j = c \mid
#'     \theta)}{P(y[j] = c | theta)} of the chosen items, one panel per
#'     item;}
#'   \item{"expected"}{the expected score curves \eqn{E(y_j \mid
#'     \theta)}{E(y[j] | theta)} of the chosen items (on the scale of the
#'     category labels when these are numbers, else 1 to \eqn{H_j});}
#'   \item{"information"}{the test information (the sum over all items) and
#'     the information of the chosen items;}
#'   \item{"trace"}{the marginal log-likelihood at every accepted point of
#'     the fit, in order, across all its grids: each point marked by the
#'     step that reached it (the start of a run on a grid, an EM step, a
#'     Newton step, a chord step), each change of grid by a dotted line.}
#' }
#' The curves of a DIF item depend on the person covariates: they are drawn
#' for each row of \code{newdata} (one line type per row), or, without it,
#' at covariates 0.
#'
#' @param x A fit from \code{\link{kelvo_fit}}.
#' @param type One of "curves", "expected", "information", "trace".
#' @param items Names or indices of the items to draw; by default the first
#'   four for "curves" and "expected" and none (test information only) for
#'   "information".
#' @param newdata Data frame of covariate values (of the DIF formula) at
#'   which to draw the DIF items.
#' @param theta Trait values at which the curves are drawn.
#' @param ... Further graphical parameters passed to
#'   \code{\link[graphics]{matplot}} or \code{\link[graphics]{plot}}.
#' @return Invisibly, what was drawn: for "curves", "expected" and
#'   "information" a list with \code{theta} and, per chosen item, a list (one
#'   element per covariate row) of the probability matrices, expected scores
#'   or information values, plus \code{test} (test information, one column
#'   per covariate row) for "information"; for "trace" the log-likelihood
#'   trace.
#' @examples
#' sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, dif = ~ x2,
#'                       dif_items = "item2", seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2,
#'                  dif_items = "item2")
#' plot(fit, items = 1:2)
#' plot(fit, type = "expected", items = "item2", newdata = data.frame(x2 = 0:1))
#' plot(fit, type = "information", items = 1:4)
#' plot(fit, type = "trace")
#' @export
plot.kelvo_fit <- function(x, type = c("curves", "expected", "information", "trace"),
                           items = NULL, newdata = NULL,
                           theta = seq(-4, 4, length.out = 201), ...) {
  type <- match.arg(type)
  if (type == "trace") {
    plot_trace(x, ...)
    return(invisible(x$trace))
  }
  model <- x$model
  params <- x$params
  if (!is.numeric(theta) || length(theta) < 2 || !all(is.finite(theta)))
    stop("`theta` must be a numeric vector of at least two finite values", call. = FALSE)
  if (is.null(items))
    items <- if (type == "information") integer(0) else seq_len(min(4L, length(model$items)))
  idx <- resolve_items(items, model)
  if (is.null(newdata) || !length(model$dif)) {
    W <- matrix(0, 1, ncol(model$W))
    rows <- "covariates 0"
  } else {
    if (!is.data.frame(newdata) || !nrow(newdata))
      stop("`newdata` must be a data frame with at least one row", call. = FALSE)
    W <- new_design(model$W, newdata, nrow(newdata), "dif")
    vars <- all.vars(attr(model$W, "terms"))
    rows <- apply(format(newdata[, vars, drop = FALSE]), 1,
                  function(r) paste(vars, trimws(r), sep = " = ", collapse = ", "))
  }
  # curves of item j for each covariate row (a single row for an ordinary item)
  curves <- function(j) {
    sh <- item_shift(j, params, model, W)
    n_rows <- if (j %in% model$dif) nrow(W) else 1L
    lapply(seq_len(n_rows), function(r)
      item_curves(j, params, model, theta, b = sh$intercept[min(r, length(sh$intercept))],
                  s = sh$slope[min(r, length(sh$slope))]))
  }
  out <- list(theta = theta)
  if (type == "information") {
    all_curves <- lapply(seq_along(model$items), curves)
    test <- vapply(seq_len(nrow(W)), function(r)
      Reduce(`+`, lapply(all_curves, function(cv) cv[[min(r, length(cv))]]$information)),
      numeric(length(theta)))
    test <- matrix(test, length(theta))
    cols <- grDevices::hcl.colors(max(length(idx), 1), "Dark 3")
    ymax <- max(test, unlist(lapply(all_curves[idx], function(cv) lapply(cv, `[[`, "information"))))
    graphics::matplot(theta, test, type = "l", lty = seq_len(ncol(test)), col = "black",
                      lwd = 2, ylim = c(0, ymax), xlab = expression(theta),
                      ylab = "Information", main = "Test and item information", ...)
    for (k in seq_along(idx)) {
      cv <- all_curves[[idx[k]]]
      for (r in seq_along(cv))
        graphics::lines(theta, cv[[r]]$information, col = cols[k], lty = r)
    }
    graphics::legend("topright", c("test", model$items[idx]), col = c("black", cols[seq_along(idx)]),
                     lwd = c(2, rep(1, length(idx))), bty = "n", cex = 0.8)
    if (nrow(W) > 1)
      graphics::legend("topleft", rows, lty = seq_len(nrow(W)), bty = "n", cex = 0.8)
    for (k in seq_along(idx)) out[[model$items[idx[k]]]] <- lapply(all_curves[[idx[k]]], `[[`, "information")
    out$test <- test
    return(invisible(out))
  }
  if (!length(idx)) stop("`items` is empty", call. = FALSE)
  if (length(idx) > 1) {
    # one panel per item; a single item leaves the caller's layout alone
    op <- graphics::par(mfrow = grDevices::n2mfrow(length(idx)))
    on.exit(graphics::par(op))
  }
  for (j in idx) {
    cv <- curves(j)
    dif_note <- if (j %in% model$dif && nrow(W) > 1) " (DIF item)" else
                if (j %in% model$dif) paste0(" (DIF item, ", rows[1], ")") else ""
    if (type == "curves") {
      labels <- colnames(cv[[1]]$prob)
      cols <- grDevices::hcl.colors(length(labels), "Dark 3")
      for (r in seq_along(cv)) {
        if (r == 1)
          graphics::matplot(theta, cv[[r]]$prob, type = "l", lty = r, col = cols, ylim = c(0, 1),
                            xlab = expression(theta), ylab = "Probability",
                            main = paste0(model$items[j], dif_note), ...)
        else
          graphics::matlines(theta, cv[[r]]$prob, lty = r, col = cols)
      }
      graphics::legend("right", labels, col = cols, lty = 1, bty = "n", cex = 0.8,
                       title = "category")
      out[[model$items[j]]] <- lapply(cv, `[[`, "prob")
    } else {
      ex <- vapply(cv, `[[`, numeric(length(theta)), "expected")
      graphics::matplot(theta, ex, type = "l", lty = seq_along(cv), col = "black",
                        ylim = range(category_values(colnames(cv[[1]]$prob))),
                        xlab = expression(theta), ylab = "Expected score",
                        main = paste0(model$items[j], dif_note), ...)
      out[[model$items[j]]] <- lapply(cv, `[[`, "expected")
    }
    if (length(cv) > 1)
      graphics::legend("topleft", rows, lty = seq_along(cv), bty = "n", cex = 0.8)
  }
  invisible(out)
}

# The steps that reach a point of a fit's trace, and how the trace plot
# marks them.
trace_phases <- c("start", "EM", "Newton", "chord")
trace_pch <- c(start = 1, EM = 20, Newton = 17, chord = 2)

# The trace of a fit as a data frame: each accepted point's log-likelihood,
# the step that reached it and its grid (fits made before the phases were
# kept: EM, or Newton where trace_newton says so).
trace_frame <- function(fit) {
  n <- length(fit$trace)
  phase <- fit$trace_phase
  if (length(phase) != n)
    phase <- if (length(fit$trace_newton) == n) ifelse(fit$trace_newton, "Newton", "EM")
             else rep("EM", n)
  grid <- if (length(fit$trace_grid) == n) fit$trace_grid else rep(1L, n)
  data.frame(point = seq_len(n), loglik = fit$trace,
             phase = factor(phase, levels = trace_phases), grid = grid)
}

plot_trace <- function(fit, ...) {
  tr <- trace_frame(fit)
  graphics::plot(tr$point, tr$loglik, type = "l", col = "grey60",
                 xlab = "Accepted point (all grids)", ylab = "Marginal log-likelihood",
                 main = "Log-likelihood trace", ...)
  graphics::points(tr$point, tr$loglik, pch = trace_pch[as.character(tr$phase)])
  starts <- tr$point[c(FALSE, diff(tr$grid) != 0)]
  if (length(starts)) {
    graphics::abline(v = starts - 0.5, lty = 3, col = "grey40")
    graphics::mtext(sprintf("grid %d", tr$grid[starts]), side = 3, at = starts - 0.5,
                    line = 0.2, cex = 0.7, adj = 0)
  }
  shown <- levels(droplevels(tr$phase))
  graphics::legend("bottomright", legend = shown, pch = trace_pch[shown], bty = "n")
  invisible(tr)
}
