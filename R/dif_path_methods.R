# Methods of a penalised DIF path ("kelvo_dif_path"): print (the chosen
# pattern first), coef at any weight, plot, tidy, summary.

#' @rdname dif_path
#' @param x,object A "kelvo_dif_path" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @export
print.kelvo_dif_path <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Penalised DIF path (%s%s), %d weights from %.4g to %.4g; %d penalised shifts of %d items\n",
              x$penalty, if (identical(x$penalty, "mcp")) sprintf(", gamma = %g", x$gamma) else "",
              length(x$lambda), x$lambda_max, if (length(x$lambda)) min(x$lambda) else NA,
              length(x$penalized), length(x$items)))
  if (!is.null(x$stopped)) cat("Stopped early:", x$stopped, "\n")
  if (is.na(x$selected)) {
    cat("No solution on the path\n")
    return(invisible(x))
  }
  s <- x$selected
  cat(sprintf("Chosen by %s: lambda = %.4g (step %d), %d nonzero shifts, log-likelihood %.2f\n\n",
              toupper(x$criterion), x$lambda[s], s, x$nonzero[s], x$loglik[s]))
  pat <- x$pattern
  if (nrow(pat)) {
    pat$estimate <- signif(pat$estimate, digits)
    if (inherits(x$refit, "kelvo_fit")) {
      cf <- coef(x$refit)
      pat$refit <- signif(unname(cf[paste(pat$item, pat$term, sep = ":")]), digits)
    }
    print(pat, row.names = FALSE)
  } else {
    cat("No item shifts at the chosen weight\n")
  }
  cat("\n")
  tab <- path_table(x)
  tab$lambda <- signif(tab$lambda, digits)
  tab$loglik <- round(tab$loglik, 2)
  tab$bic <- round(tab$bic, 2)
  tab$aic <- round(tab$aic, 2)
  tab$kkt <- signif(tab$kkt, 2)
  tab[[" "]] <- ifelse(seq_len(nrow(tab)) == s, "*", "")
  print(tab, row.names = FALSE)
  invisible(x)
}

# One row per weight: the path's criteria.
path_table <- function(x) {
  data.frame(step = seq_along(x$lambda), lambda = x$lambda, nonzero = x$nonzero, df = x$df,
             loglik = x$loglik, bic = x$bic, aic = x$aic, kkt = x$kkt)
}

#' @rdname dif_path
#' @param s A penalty weight for \code{coef()} (also accepted as
#'   \code{coef(path, lambda = )}); default the chosen one. Between two weights of the path
#'   the coefficients are interpolated linearly in \eqn{\log\lambda}{log
#'   lambda}, the scale on which the path's weights are spaced (glmnet's
#'   \code{coef(exact = FALSE)} interpolates linearly in lambda itself); a
#'   shift that is 0 at either end is 0. At or above the largest weight the
#'   first solution (no shifts) is returned; below the smallest it is an
#'   error.
#' @export
coef.kelvo_dif_path <- function(object, s = NULL, ...) {
  dots <- list(...)
  if (!is.null(dots$lambda)) {
    if (!is.null(s))
      stop("give the penalty weight once: `s` or `lambda`, not both", call. = FALSE)
    s <- dots$lambda
  }
  B <- object$coefficients
  if (!ncol(B)) stop("the path has no solutions", call. = FALSE)
  if (is.null(s)) return(B[, object$selected])
  if (!is.numeric(s) || length(s) != 1 || !is.finite(s) || s <= 0)
    stop("`s` must be a single positive penalty weight", call. = FALSE)
  lam <- object$lambda
  if (s >= lam[1]) return(B[, 1])
  if (s < lam[length(lam)])
    stop(sprintf("`s` = %.4g is below the smallest weight of the path (%.4g)", s,
                 lam[length(lam)]), call. = FALSE)
  hit <- which(abs(lam - s) <= 1e-12 * s)
  if (length(hit)) return(B[, hit[1]])
  hi <- max(which(lam > s))
  lo <- hi + 1
  w <- (log(lam[hi]) - log(s)) / (log(lam[hi]) - log(lam[lo]))
  out <- (1 - w) * B[, hi] + w * B[, lo]
  pen <- object$penalized
  out[pen][B[pen, hi] == 0 | B[pen, lo] == 0] <- 0
  out
}

#' @rdname dif_path
#' @param type In \code{plot()}: "coefficients" (the shifts against log
#'   lambda, the chosen weight marked) or "criterion" (BIC and AIC against
#'   log lambda); both run from the largest weight on the left to the
#'   smallest on the right, where the shifts still nonzero are labelled.
#' @param main Title of the plot.
#' @export
plot.kelvo_dif_path <- function(x, type = c("coefficients", "criterion"), main = NULL, ...) {
  type <- match.arg(type)
  if (!length(x$lambda)) stop("the path has no solutions", call. = FALSE)
  ll <- log(x$lambda)
  sel <- x$selected
  if (type == "coefficients") {
    # the shifts as the table gives them: per unit of each covariate
    B <- x$coefficients[x$penalized, , drop = FALSE]
    on <- rowSums(B != 0) > 0
    col <- ifelse(on, seq_len(nrow(B)) %% 8 + 1, "grey70")
    last <- B[, ncol(B)]
    lab <- which(last != 0)
    # room on the right for the labels of the shifts still nonzero at the
    # end of the path
    cex <- 0.7
    if (length(lab)) {
      width <- max(graphics::strwidth(rownames(B)[lab], units = "inches", cex = cex))
      op <- graphics::par(mar = graphics::par("mar") +
                            c(0, 0, 0, width / graphics::par("csi") + 0.5))
      on.exit(graphics::par(op), add = TRUE)
    }
    # the path from the largest weight (no shifts) on the left to the
    # smallest on the right, next to the labels of its last solution
    graphics::matplot(ll, t(B), type = "l", lty = ifelse(on, 1, 3), col = col,
                      xlim = rev(range(ll)), xlab = "log lambda",
                      ylab = "shift (per unit of the covariate)",
                      main = if (is.null(main)) "Penalised DIF path" else main, ...)
    graphics::abline(h = 0, col = "grey50")
    graphics::abline(v = ll[sel], lty = 2)
    if (length(lab)) {
      at <- label_positions(last[lab], graphics::strheight("M", cex = cex) * 1.3)
      right <- graphics::par("usr")[2]
      graphics::segments(ll[length(ll)], last[lab], right, at, col = col[lab], xpd = NA)
      graphics::text(right, at, rownames(B)[lab], pos = 4, cex = cex, col = col[lab], xpd = NA)
    }
  } else {
    yl <- range(c(x$bic, x$aic))
    graphics::plot(ll, x$bic, type = "b", pch = 19, xlim = rev(range(ll)), ylim = yl,
                   xlab = "log lambda",
                   ylab = "criterion", main = if (is.null(main)) "BIC and AIC along the path" else main,
                   ...)
    graphics::lines(ll, x$aic, type = "b", pch = 1, lty = 2)
    graphics::abline(v = ll[sel], lty = 2)
    graphics::legend("topright", c("BIC", "AIC"), pch = c(19, 1), lty = c(1, 2), bty = "n")
  }
  invisible(x)
}

# Heights for labels at the values y that keep neighbours at least `gap`
# apart, each as near its value as that allows: the sorted values pushed
# apart upwards, then the whole run moved back so that it is centred on
# the values (in the values' order).
label_positions <- function(y, gap) {
  o <- order(y)
  z <- y[o]
  for (i in seq_along(z)[-1]) z[i] <- max(z[i], z[i - 1] + gap)
  z <- z - (mean(z) - mean(y))
  out <- numeric(length(y))
  out[o] <- z
  out
}

#' @rdname dif_path
#' @param all In \code{tidy()} (a tibble when the tibble package is
#'   installed, as for a fit): every coefficient at every weight, not only
#'   the nonzero shifts.
#' @export
tidy.kelvo_dif_path <- function(x, all = FALSE, ...) {
  all <- check_flag(all, "all")
  B <- x$coefficients
  rows <- if (all) rownames(B) else x$penalized
  if (!ncol(B) || !length(rows))
    return(as_tidy_frame(data.frame(term = character(0), step = integer(0),
                                    estimate = numeric(0), lambda = numeric(0),
                                    selected = logical(0))))
  out <- data.frame(term = rep(rows, ncol(B)), step = rep(seq_len(ncol(B)), each = length(rows)),
                    estimate = as.vector(B[rows, , drop = FALSE]),
                    lambda = rep(x$lambda, each = length(rows)), stringsAsFactors = FALSE)
  out$selected <- out$step == x$selected
  if (!all) out <- out[out$estimate != 0, , drop = FALSE]
  rownames(out) <- NULL
  as_tidy_frame(out)
}

#' @rdname dif_path
#' @export
summary.kelvo_dif_path <- function(object, ...) {
  structure(list(path = path_table(object), pattern = object$pattern,
                 selected = object$selected, criterion = object$criterion,
                 penalty = object$penalty, lambda_max = object$lambda_max,
                 stopped = object$stopped, refit = object$refit, time = object$time),
            class = "summary.kelvo_dif_path")
}

#' @rdname dif_path
#' @export
print.summary.kelvo_dif_path <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Penalised DIF path (%s), lambda_max %.4g; chosen by %s: step %s\n",
              x$penalty, x$lambda_max, toupper(x$criterion), format(x$selected)))
  if (!is.null(x$stopped)) cat("Stopped early:", x$stopped, "\n")
  tab <- x$path
  for (k in c("lambda", "kkt")) tab[[k]] <- signif(tab[[k]], digits)
  for (k in c("loglik", "bic", "aic")) tab[[k]] <- round(tab[[k]], 2)
  print(tab, row.names = FALSE)
  cat("\nChosen shifts:\n")
  if (nrow(x$pattern)) print(x$pattern, row.names = FALSE, digits = digits) else cat("none\n")
  if (inherits(x$refit, "kelvo_fit")) {
    cat("\nUnpenalised refit of the chosen pattern:\n")
    cf <- coef(x$refit)
    se <- sqrt(pmax(diag(x$refit$vcov), 0))
    lay <- param_layout(x$refit$model)
    sh <- sort(c(lay$pos_delta, lay$pos_kappa))
    print(data.frame(term = names(cf)[sh], estimate = signif(cf[sh], digits),
                     std.error = signif(se[sh], digits)), row.names = FALSE)
  }
  invisible(x)
}
