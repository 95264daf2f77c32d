# Methods for "kelvo_fit" objects.

#' @export
coef.kelvo_fit <- function(object, ...) object$coefficients

#' @export
logLik.kelvo_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.kelvo_fit <- function(object, ...) object$nobs

# Item parameters as tables: thresholds and slope of every item, and the
# DIF coefficients of the DIF items.
item_table <- function(object) {
  m <- object$model
  p <- object$params
  H <- max(m$n_cat)
  tab <- matrix(NA_real_, length(m$items), H - 1,
                dimnames = list(m$items, paste0("threshold", seq_len(H - 1))))
  for (j in seq_along(m$items)) tab[j, seq_along(p$tau[[j]])] <- p$tau[[j]]
  cbind(tab, slope = p$beta)
}

dif_table <- function(object) {
  m <- object$model
  if (!length(m$dif)) return(NULL)
  wn <- colnames(m$W)
  d <- object$params$delta[m$dif, , drop = FALSE]
  dimnames(d) <- list(m$items[m$dif], paste0("dif:", wn))
  if (m$dif_slope) {
    k <- object$params$kappa[m$dif, , drop = FALSE]
    dimnames(k) <- list(m$items[m$dif], paste0("difslope:", wn))
    d <- cbind(d, k)
  }
  d
}

#' @export
print.kelvo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  m <- x$model
  cat("Ordinal item response model with latent regression, fitted by EM\n\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d persons, %d items (%s categories), %d quadrature nodes\n",
              x$nobs, length(m$items), paste(unique(range(m$n_cat)), collapse = " to "),
              length(m$nodes)))
  if (length(m$dif))
    cat(sprintf("DIF items: %s (%s)\n", paste(m$items[m$dif], collapse = ", "),
                if (m$dif_slope) "intercept and slope shifts" else "intercept shifts"))
  cat(sprintf("Log-likelihood %.4f, %d parameters, AIC %.2f, BIC %.2f\n",
              x$loglik, length(x$coefficients), stats::AIC(x), stats::BIC(x)))
  cat(sprintf("%s after %d EM iterations (%.2f s)\n\n",
              if (x$converged) "Converged" else "NOT converged", x$iterations, x$time))
  cat("Item parameters:\n")
  print(round(item_table(x), digits), na.print = "")
  if (length(m$dif)) {
    cat("\nDIF coefficients (shifts of the intercept and slope):\n")
    print(round(dif_table(x), digits))
  }
  lat <- x$coefficients[grepl("^(mean|logvar):", names(x$coefficients))]
  cat("\nLatent regression (intercepts fixed at 0):\n")
  if (length(lat)) print(round(lat, digits)) else cat("  none: theta ~ N(0, 1)\n")
  invisible(x)
}
