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

#' Covariance matrix of the estimates of a kelvo fit
#'
#' The covariance matrix stored by \code{\link{kelvo_fit}} (of the type
#' chosen with \code{kelvo_control(se = )}), or one of another type computed
#' at the estimates. All types rest on the per-person scores of the marginal
#' log-likelihood at the estimate (\code{\link{scores_cpp}}):
#' \describe{
#'   \item{"hessian"}{the inverse observed information: the Hessian of the
#'     marginal log-likelihood by central differences of the analytic summed
#'     score in each coefficient (relative step 1e-4), symmetrised;}
#'   \item{"opg"}{the inverse of the outer product of the per-person scores;}
#'   \item{"sandwich"}{the robust \eqn{H^{-1} B H^{-1}}{H^-1 B H^-1}, with
#'     \eqn{H} the Hessian and \eqn{B} the outer product of the scores;}
#'   \item{"none"}{not computed: a matrix of \code{NA}.}
#' }
#' A singular, non-positive-definite or non-finite information matrix gives
#' a warning and a matrix of \code{NA}, never an error.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param type \code{NULL} for the stored matrix, or one of "hessian",
#'   "opg", "sandwich", "none" to compute that one.
#' @param ... Not used.
#' @return A square matrix with the names of \code{coef(object)}; its
#'   attribute "type" says how it was computed.
#' @examples
#' sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' sqrt(diag(vcov(fit)))
#' sqrt(diag(vcov(fit, type = "sandwich")))
#' @export
vcov.kelvo_fit <- function(object, type = NULL, ...) {
  if (is.null(type)) return(object$vcov)
  kelvo_vcov(object$params, object$model, type)
}

#' Summary of a kelvo fit
#'
#' Tables of the item parameters (thresholds, slopes and DIF coefficients)
#' and of the latent regression, each with estimate, standard error, z
#' value and two-sided p value (normal reference), and the fit statistics.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param x A "summary.kelvo_fit" object.
#' @param digits Significant digits in the tables.
#' @param signif.stars Show significance stars (see
#'   \code{\link[stats]{printCoefmat}}).
#' @param ... Passed to \code{\link[stats]{printCoefmat}} by the print
#'   method.
#' @return An object of class "summary.kelvo_fit": \code{items} and
#'   \code{latent} (matrices with columns "Estimate", "Std. Error", "z
#'   value", "Pr(>|z|)"), \code{stats} (named: "logLik", "AIC", "BIC", "N",
#'   "npar", "iterations"), \code{converged}, \code{se_type}, \code{call}
#'   and the item layout.
#' @seealso \code{\link{vcov.kelvo_fit}} for the standard errors.
#' @export
summary.kelvo_fit <- function(object, ...) {
  est <- coef(object)
  vc <- vcov(object)
  se <- sqrt(pmax(diag(vc), 0))
  se[!is.finite(diag(vc)) | diag(vc) < 0] <- NA_real_
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  latent <- grepl("^(mean|logvar):", names(est))
  m <- object$model
  structure(list(
    items = tab[!latent, , drop = FALSE], latent = tab[latent, , drop = FALSE],
    stats = c(logLik = object$loglik, AIC = stats::AIC(object), BIC = stats::BIC(object),
              N = object$nobs, npar = length(est), iterations = object$iterations),
    converged = object$converged, se_type = attr(vc, "type"), call = object$call,
    n_items = length(m$items), n_cat = m$n_cat, dif_items = m$items[m$dif],
    dif_slope = m$dif_slope, n_nodes = length(m$nodes)
  ), class = "summary.kelvo_fit")
}

#' @rdname summary.kelvo_fit
#' @export
print.summary.kelvo_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    signif.stars = getOption("show.signif.stars"), ...) {
  s <- x$stats
  cat("Ordinal item response model with latent regression, fitted by EM\n\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d persons, %d items (%s categories), %d quadrature nodes\n",
              as.integer(s[["N"]]), x$n_items,
              paste(unique(range(x$n_cat)), collapse = " to "), x$n_nodes))
  if (length(x$dif_items))
    cat(sprintf("DIF items: %s (%s)\n", paste(x$dif_items, collapse = ", "),
                if (x$dif_slope) "intercept and slope shifts" else "intercept shifts"))
  cat(sprintf("Log-likelihood %.4f, %d parameters, AIC %.2f, BIC %.2f\n",
              s[["logLik"]], as.integer(s[["npar"]]), s[["AIC"]], s[["BIC"]]))
  cat(sprintf("%s after %d EM iterations\n",
              if (x$converged) "Converged" else "NOT converged", as.integer(s[["iterations"]])))
  se_note <- switch(x$se_type,
    hessian = "observed information (Hessian of the marginal log-likelihood)",
    opg = "outer product of the per-person scores",
    sandwich = "robust sandwich (Hessian and outer product of the scores)",
    none = "not computed (se = \"none\")")
  cat(sprintf("Standard errors: %s\n", se_note))
  cat("\nItem parameters:\n")
  stats::printCoefmat(x$items, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("\nLatent regression (intercepts fixed at 0):\n")
  if (nrow(x$latent))
    stats::printCoefmat(x$latent, digits = digits, signif.stars = signif.stars,
                        na.print = "NA", ...)
  else
    cat("  none: theta ~ N(0, 1)\n")
  invisible(x)
}

#' Likelihood-ratio test of nested kelvo fits
#'
#' Compares fits of nested models on the same responses: the
#' likelihood-ratio statistic of each fit against the one before it, in
#' increasing number of parameters, with its chi-square p value (degrees of
#' freedom: the difference in the number of parameters), and AIC and BIC
#' side by side.
#'
#' The fits must be on the same responses (same persons, items and
#' categories); this is checked. That the models are nested is the user's
#' responsibility: a warning is given when the coefficients of the smaller
#' model are not among those of the larger, or when the larger has the lower
#' log-likelihood (models not nested, or a fit that did not converge).
#'
#' @param object,... Two or more fits from \code{\link{kelvo_fit}}.
#' @return A data frame of class "anova" with one row per fit (named as the
#'   arguments) and the columns "npar", "logLik", "AIC", "BIC", "Chisq",
#'   "Df" and "Pr(>Chisq)".
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 2)
#' fit0 <- kelvo_fit(sim$responses, sim$data)
#' fit1 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2)
#' anova(fit0, fit1)
#' @export
anova.kelvo_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  labels <- c(deparse1(substitute(object)),
              vapply(as.list(substitute(list(...)))[-1], deparse1, character(1)))
  if (length(fits) < 2)
    stop("anova() compares two or more nested fits; for the tests of one fit see summary()",
         call. = FALSE)
  if (!all(vapply(fits, inherits, logical(1), "kelvo_fit")))
    stop("anova(): every argument must be a fit from kelvo_fit()", call. = FALSE)
  ref <- fits[[1]]$model
  for (k in seq_along(fits)[-1]) {
    m <- fits[[k]]$model
    why <- if (nrow(m$y) != nrow(ref$y)) sprintf("%d and %d persons", nrow(ref$y), nrow(m$y))
           else if (!identical(m$items, ref$items)) "different items"
           else if (!identical(unname(m$n_cat), unname(ref$n_cat)) || !identical(m$labels, ref$labels))
             "different categories"
           else if (!identical(unname(m$y), unname(ref$y))) "different responses"
    if (!is.null(why))
      stop(sprintf("anova(): '%s' and '%s' are not fitted to the same responses (%s)",
                   labels[1], labels[k], why), call. = FALSE)
  }
  npar <- vapply(fits, function(f) length(coef(f)), integer(1))
  ord <- order(npar)
  fits <- fits[ord]
  labels <- labels[ord]
  npar <- npar[ord]
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  n <- fits[[1]]$nobs
  df <- c(NA, diff(npar))
  chisq <- c(NA, 2 * diff(ll))
  chisq[which(df == 0)] <- NA
  df[which(df == 0)] <- NA
  for (k in seq_along(fits)[-1]) {
    if (!all(names(coef(fits[[k - 1]])) %in% names(coef(fits[[k]]))))
      warning(sprintf("anova(): the coefficients of '%s' are not all in '%s'; the test assumes nested models",
                      labels[k - 1], labels[k]), call. = FALSE)
    if (!is.na(chisq[k]) && chisq[k] < 0)
      warning(sprintf("anova(): '%s' has the lower log-likelihood despite more parameters; the models may not be nested or a fit has not converged",
                      labels[k]), call. = FALSE)
  }
  out <- data.frame(npar = npar, logLik = ll, AIC = -2 * ll + 2 * npar,
                    BIC = -2 * ll + log(n) * npar, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = stats::pchisq(chisq, df, lower.tail = FALSE),
                    row.names = labels, check.names = FALSE)
  structure(out, heading = c("Likelihood-ratio tests of kelvo fits\n",
                             paste0(labels, ": ", vapply(fits, function(f)
                               paste(deparse(f$call), collapse = " "), character(1)),
                               collapse = "\n")),
            class = c("anova", "data.frame"))
}
