# Methods for "kelvo_fit" objects.

#' Coefficients of a kelvo fit, and the item parameters on the IRT scale
#'
#' By default the estimates in the model's own parametrisation (thresholds,
#' slopes, DIF coefficients, latent regression), named as in
#' \code{\link{kelvo_fit}}. With \code{irt = TRUE}, the item parameters on
#' the conventional IRT scale, with standard errors by the delta method from
#' \code{vcov(object)}.
#'
#' The scale of the latent trait. The intercepts of the latent regression
#' are fixed at 0, so theta is \eqn{N(0, 1)} for the person whose mean and
#' log-variance covariates are all 0: the reference. On the reference scale
#' (\code{scale = "reference"}) every coefficient is in the units of theta
#' there. Without a log-variance model, shifting a covariate only moves
#' theta and the thresholds that absorb it; with one, it also changes the
#' unit of theta (the latent SD at the new reference), and with it the
#' slopes, the slope shifts and the mean coefficients: adding c to a
#' covariate with log-variance coefficient \eqn{\lambda}{lambda} multiplies
#' the unit by \eqn{\exp(-\lambda c / 2)}{exp(-lambda c / 2)}, the slopes by
#' that factor and the mean coefficients by its inverse.
#' \code{scale = "sample"} reports every coefficient on the metric in which
#' theta has mean 0 and SD 1 over the persons of the fit (the mixture of
#' their priors \eqn{N(\mu_i, \sigma_i^2)}{N(mu[i], sigma[i]^2)}: theta less
#' the persons' mean of \eqn{\mu_i}{mu[i]}, divided by the square root of the
#' mean of \eqn{\sigma_i^2}{sigma[i]^2} plus the variance of
#' \eqn{\mu_i}{mu[i]}), with the thresholds and slope of a DIF item at the
#' persons' mean of its DIF covariates: nothing reported then depends on
#' where any covariate starts. Its standard errors are those of the
#' transformation to first order (delta method), the sample moments
#' included. The log-variance coefficients are the same on both scales.
#' \code{print()} and \code{summary()} state the reference and the persons'
#' mean and SD of theta on the reference scale.
#'
#' A fit whose reference lies so far outside the data that its estimates
#' there are not finite numbers (a covariate in the log-variance model
#' measured far from 0) moves the reference to the persons' means of the
#' covariates, warns, and reports on the sample scale by default.
#'
#' Item j's curves \eqn{P(y \ge c \mid \theta) = L(\alpha_{j,c-1} +
#' \beta_j\theta)}{P(y >= c | theta) = L(alpha[j, c-1] + beta[j] theta)} are,
#' on the IRT scale, \eqn{L(a_j(\theta - b_{j,c-1}))}{L(a[j] (theta - b[j, c-1]))}
#' with discrimination \eqn{a_j = \beta_j}{a[j] = beta[j]} and difficulties
#' \eqn{b_{jc} = -\alpha_{jc} / \beta_j}{b[j, c] = -alpha[j, c] / beta[j]},
#' increasing in c: \eqn{b_{jc}}{b[j, c]} is the trait at which a response
#' in category c + 1 or above has probability 1/2, on the chosen scale of
#' theta. The standard errors are those of these transformations of the
#' estimates to first order: with \eqn{G} the Jacobian of \eqn{(a, b)} in the
#' coefficients, the covariance is \eqn{G V G^T}{G V G'} (attribute "vcov").
#'
#' A DIF item's parameters depend on the person's DIF covariates \eqn{W}:
#' its discrimination is \eqn{\beta_j + W\kappa_j}{beta[j] + W kappa[j]} and its
#' difficulties \eqn{-(\alpha_{jc} + W\delta_j) / (\beta_j + W\kappa_j)}{-(alpha[j, c]
#' + W delta[j]) / (beta[j] + W kappa[j])}. The values given are those at
#' \eqn{W = 0} (the reference group of a factor) on the reference scale, at
#' the persons' mean of \eqn{W} on the sample scale. Without slope shifts, a
#' covariate vector \eqn{W} moves every difficulty of the item by
#' \eqn{-W\delta_j / \beta_j}{-W delta[j] / beta[j]} (a positive intercept
#' shift makes the item easier) and leaves the discrimination alone; with
#' slope shifts the discrimination changes too and the difficulties move by
#' different amounts.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param irt Give the item parameters on the IRT scale.
#' @param fixed Append the parameters of the fixed items of a fit with
#'   \code{kelvo_fit(fixed = )} ("item:a", "item:d1", ..., "item:g"), which
#'   were not estimated (see the section Fixed items of
#'   \code{\link{kelvo_fit}}).
#' @param scale The scale of the latent trait the estimates are on:
#'   \code{"reference"} (theta ~ N(0, 1) where the covariates are 0) or
#'   \code{"sample"} (theta with mean 0 and SD 1 over the persons); by
#'   default the fit's own, \code{"reference"} unless the fit moved its
#'   reference (see Details).
#' @param ... Not used.
#' @return With \code{irt = FALSE}, the named vector of estimates. With
#'   \code{irt = TRUE}, a data frame with one row per item parameter (row
#'   names "item3:discrimination", "item3:difficulty1", ...) and the columns
#'   \code{item}, \code{parameter}, \code{estimate} and \code{std.error};
#'   its attribute "vcov" is the delta-method covariance matrix of the
#'   estimates.
#' @seealso \code{\link{tidy.kelvo_fit}} for the estimates with standard
#'   errors as a data frame; \code{\link{predict.kelvo_fit}}, whose posterior
#'   moments of theta are on the reference scale.
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 4, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' coef(fit)
#' coef(fit, irt = TRUE)
#' # with a log-variance model the reference's unit moves with the coding of
#' # x1; on the sample scale it does not
#' fit2 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1)
#' fit3 <- kelvo_fit(sim$responses, transform(sim$data, x1 = x1 + 2),
#'                   mean = ~ x1, variance = ~ x1)
#' rbind(coef(fit2)["mean:x1"], coef(fit3)["mean:x1"])
#' rbind(coef(fit2, scale = "sample")["mean:x1"], coef(fit3, scale = "sample")["mean:x1"])
#' @export
coef.kelvo_fit <- function(object, irt = FALSE, scale = c("reference", "sample"),
                           fixed = FALSE, ...) {
  if (!is.logical(irt) || length(irt) != 1 || is.na(irt))
    stop("`irt` must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(fixed) || length(fixed) != 1 || is.na(fixed))
    stop("`fixed` must be TRUE or FALSE", call. = FALSE)
  scale <- resolve_scale(object, if (!missing(scale)) scale)
  if (irt) return(irt_parameters(object, scale))
  est <- scaled_coef(object, scale)
  if (fixed) c(est, fixed_coef(object$model$fixed)) else est
}

# The parameters of the fixed items of a checked table (check_fixed_items())
# as a named vector: per item its slope "item:a", intercepts "item:d1", ...
# and for a 3pl item "item:g" (NULL without fixed items).
fixed_coef <- function(fx) {
  if (is.null(fx)) return(NULL)
  unlist(lapply(seq_along(fx$item), function(i) {
    v <- c(a = fx$a[i], stats::setNames(fx$d[[i]], paste0("d", seq_along(fx$d[[i]]))),
           if (fx$model[i] == "3pl") c(g = fx$g[i]))
    stats::setNames(v, paste0(fx$item[i], ":", names(v)))
  }))
}

# Discriminations and difficulties of every item with their delta-method
# covariance.
irt_parameters <- function(object, scale = "reference") {
  est <- scaled_coef(object, scale)
  m <- object$model
  rows <- lapply(free_items(m), function(j) {
    it <- m$items[j]
    th <- sprintf("%s:threshold%d", it, seq_len(m$n_cat[j] - 1))
    data.frame(item = it, parameter = c("discrimination", sprintf("difficulty%d", seq_along(th))),
               slope = sprintf("%s:slope", it), threshold = c(NA, th), stringsAsFactors = FALSE)
  })
  tab <- do.call(rbind, rows)
  beta <- est[tab$slope]
  alpha <- est[tab$threshold]
  is_b <- !is.na(tab$threshold)
  value <- ifelse(is_b, -alpha / beta, beta)
  # Jacobian: a = beta; b = -alpha / beta
  G <- matrix(0, nrow(tab), length(est), dimnames = list(NULL, names(est)))
  G[cbind(seq_len(nrow(tab)), match(tab$slope, names(est)))] <- ifelse(is_b, alpha / beta^2, 1)
  G[cbind(which(is_b), match(tab$threshold[is_b], names(est)))] <- -1 / beta[is_b]
  V <- stats::vcov(object, scale = scale)
  V_irt <- G %*% V %*% t(G)
  nm <- paste(tab$item, tab$parameter, sep = ":")
  dimnames(V_irt) <- list(nm, nm)
  out <- data.frame(item = tab$item, parameter = tab$parameter, estimate = unname(value),
                    std.error = unname(std_errors(V_irt)), row.names = nm,
                    stringsAsFactors = FALSE)
  attr(out, "vcov") <- V_irt
  out
}

#' Expected item scores and residuals of a kelvo fit
#'
#' \code{fitted()} gives, for each person and item, the expected item score
#' under the person's posterior: the model's expected category
#' \eqn{E(y_{ij} \mid \theta) = \sum_c c P(y_{ij} = c \mid
#' \theta)}{E(y[i,j] | theta) = sum_c c P(y[i,j] = c | theta)} (with the
#' person's covariates for a DIF item) averaged over the posterior of the
#' person's trait given all their responses and covariates, computed on the
#' quadrature nodes. Scores are on the scale of the category codes
#' \eqn{1..H_j} (the item's categories in their order, whatever their
#' labels). \code{residuals()} gives the observed code minus that
#' expectation (\code{type = "response"}), or that difference divided by the
#' SD of the item score under the same posterior (\code{type = "pearson"};
#' the SD includes the uncertainty of the trait). Both are \code{NA} where
#' the response is missing. A fixed item's scores (\code{kelvo_fit(fixed
#' = )}) are on the codes \eqn{1..H} of its full category set, the one its
#' parameters describe, categories nobody chose included.
#'
#' With \code{na.action = na.exclude} in the fit, the persons left out for
#' missing covariates come back as rows of \code{NA} in their place, as
#' \code{\link[stats]{naresid}} does for \code{lm}: one row per row of the
#' data.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param type "response" or "pearson".
#' @param ... Not used.
#' @return A numeric matrix, one row per person and one column per item
#'   (named by the items).
#' @examples
#' sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3,
#'                       mean = NULL, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses)
#' head(fitted(fit))
#' colMeans(residuals(fit, type = "pearson")^2, na.rm = TRUE)
#' @export
fitted.kelvo_fit <- function(object, ...) {
  pad_excluded(item_score_moments(object)$mean, object$na.action)
}

#' @rdname fitted.kelvo_fit
#' @export
residuals.kelvo_fit <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  mom <- item_score_moments(object)
  res <- item_codes(object$model) - mom$mean
  if (type == "pearson") res <- res / sqrt(mom$var)
  dimnames(res) <- list(NULL, object$model$items)
  pad_excluded(res, object$na.action)
}

# Per-person rows of a fit (a vector, matrix or data frame) -> one row per
# row of the data, with rows of NA for the persons that na.exclude left
# out, as naresid() pads the residuals of lm; unchanged for other
# na.actions (na.omit: the fitted persons only).
pad_excluded <- function(x, na_action) {
  if (!inherits(na_action, "exclude") || !length(na_action)) return(x)
  n <- NROW(x)
  idx <- rep(NA_integer_, n + length(na_action))
  idx[-as.integer(na_action)] <- seq_len(n)
  if (is.null(dim(x))) return(unname(x[idx]))
  out <- x[idx, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The persons of a fit in chunks (ranges of persons) for the per-person
# outputs: each chunk's posterior lives only while its rows are filled in.
person_chunks <- function(model) chunk_ranges(nrow(model$y), persons_settings(model)$size)

# An N x J matrix of NA named by the items, for per-person item outputs.
person_item_matrix <- function(model)
  matrix(NA_real_, nrow(model$y), length(model$items), dimnames = list(NULL, model$items))

# The responses as the scores of fitted(): kelvo's codes, a fixed item's
# categories in its full set.
item_codes <- function(model) {
  y <- model$y
  fx <- model$fixed
  for (i in seq_along(fx$item)) y[, fx$index[i]] <- fx$columns[[i]][y[, fx$index[i]]]
  y
}

# Posterior mean and variance of the score on each item of the persons
# `idx` of the fit (all persons by default): N_idx x J, NA where the
# response is missing. The pass scores kelvo's codes; a fixed item some of
# whose categories nobody chose is scored over its full set here.
item_score_moments <- function(object, idx = NULL) {
  m <- object$model
  r <- if (is.null(idx)) persons_map(m, pass, object$params, list(item_moments = list()))
       else {
         r <- map_person_subset(m, idx, pass, object$params, list(item_moments = list()))
         r$persons
       }
  tr <- function(x) {
    x <- t(x)
    dimnames(x) <- list(NULL, m$items)
    x
  }
  out <- list(mean = tr(r$item_moments.item_mean), var = tr(r$item_moments.item_var))
  fx <- m$fixed
  unseen <- if (!is.null(fx)) which(fixed_unseen(fx)) else integer(0)
  if (length(unseen)) {
    fm <- if (is.null(idx)) persons_map(m, fixed_score_moments, object$params, unseen)
          else map_person_subset(m, idx, fixed_score_moments, object$params, unseen)$persons
    cols <- fx$index[unseen]
    y <- if (is.null(idx)) m$y[, cols, drop = FALSE] else m$y[idx, cols, drop = FALSE]
    out$mean[, cols] <- ifelse(is.na(y), NA_real_, t(fm$mean))
    out$var[, cols] <- ifelse(is.na(y), NA_real_, t(fm$var))
  }
  out
}

# One chunk's posterior mean and variance of the scores 1..H of the fixed
# items `which` (positions in model$fixed) over their full category sets:
# n x N each (chunks joined by columns).
fixed_score_moments <- function(model, params, which) {
  w <- e_step(params, model, posterior = TRUE)$w
  mom <- fixed_item_moments(model$fixed, model$nodes)
  m1 <- crossprod(mom$mean[, which, drop = FALSE], w)
  m2 <- crossprod(mom$var[, which, drop = FALSE] + mom$mean[, which, drop = FALSE]^2, w)
  list(sums = list(), persons = list(mean = m1, var = m2 - m1^2))
}

#' Log-likelihood, AIC and BIC of a kelvo fit
#'
#' \code{logLik()} is the marginal log-likelihood at the estimates (class
#' "logLik", with the number of coefficients as "df" and the persons as
#' "nobs"). For a fit with \code{weights} or a \code{design} it is the
#' weighted pseudo-log-likelihood \eqn{\sum_i w_i \ell_i}{sum_i w[i] l[i]}
#' on the weights as given (multiplying the weights by a constant
#' multiplies it by that constant), which is no likelihood of the data:
#' AIC and BIC are \code{NA} there, and \code{\link{anova.kelvo_fit}}
#' tests weighted fits by design-based tests.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param ... Further fits (\code{AIC()}, \code{BIC()}); not used by
#'   \code{logLik()}.
#' @param k The penalty per parameter of \code{AIC()}.
#' @return \code{logLik()}: an object of class "logLik". \code{AIC()},
#'   \code{BIC()}: a number, or a data frame for several fits, as
#'   \code{\link[stats]{AIC}} gives them; \code{NA} for weighted fits.
#' @export
logLik.kelvo_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            weighted = is_weighted(object), class = "logLik")
}

#' @rdname logLik.kelvo_fit
#' @export
AIC.kelvo_fit <- function(object, ..., k = 2) {
  fits <- list(object, ...)
  if (length(fits) == 1L) return(if (is_weighted(object)) NA_real_ else NextMethod())
  out <- NextMethod()
  out$AIC[vapply(fits, is_weighted, logical(1))] <- NA_real_
  out
}

#' @rdname logLik.kelvo_fit
#' @export
BIC.kelvo_fit <- function(object, ...) {
  fits <- list(object, ...)
  if (length(fits) == 1L) return(if (is_weighted(object)) NA_real_ else NextMethod())
  out <- NextMethod()
  out$BIC[vapply(fits, is_weighted, logical(1))] <- NA_real_
  out
}

# Is a fit weighted (by `weights` or a design)? A kelvo fit or another
# model (AIC() over fits of several classes).
is_weighted <- function(fit) inherits(fit, "kelvo_fit") && !is.null(fit_weights(fit))

#' @export
nobs.kelvo_fit <- function(object, ...) object$nobs

# Item parameters as tables: thresholds and slope of every item, and the
# DIF coefficients of the DIF items.
item_table <- function(object, p = object$params) {
  m <- object$model
  free <- free_items(m)
  if (!length(free)) return(NULL)
  H <- max(m$n_cat[free])
  tab <- matrix(NA_real_, length(free), H - 1,
                dimnames = list(m$items[free], paste0("threshold", seq_len(H - 1))))
  for (e in seq_along(free)) tab[e, seq_along(p$tau[[free[e]]])] <- p$tau[[free[e]]]
  cbind(tab, slope = p$beta[free])
}

# The fixed items' table as print() and summary() show it: one row per
# item, its model, slope, intercepts, lower asymptote (3pl) and constant D.
fixed_table <- function(model) {
  fx <- model$fixed
  if (is.null(fx)) return(NULL)
  tab <- fx$table[setdiff(names(fx$table), c("item", "categories"))]
  tab$g[tab$model != "3pl"] <- NA
  rownames(tab) <- fx$item
  tab
}

# Print the fixed items' table (fixed_table()), if any.
cat_fixed_items <- function(tab, digits) {
  if (is.null(tab)) return(invisible(NULL))
  cat("\nFixed items (held at the given parameters, no standard errors):\n")
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], function(x) round(x, digits))
  print(tab, na.print = "")
}

# DIF coefficients: one row per DIF item, one column per shift on a column
# of the DIF design (NA where the item has no such shift).
dif_table <- function(object, p = object$params) {
  m <- object$model
  if (!length(m$dif)) return(NULL)
  wn <- colnames(m$W)
  mask <- dif_mask(m)
  d <- p$delta[m$dif, , drop = FALSE]
  d[!mask$intercept[m$dif, , drop = FALSE]] <- NA
  dimnames(d) <- list(m$items[m$dif], paste0("dif:", wn))
  d <- d[, colSums(mask$intercept[m$dif, , drop = FALSE]) > 0, drop = FALSE]
  if (m$dif_slope) {
    k <- p$kappa[m$dif, , drop = FALSE]
    k[!mask$slope[m$dif, , drop = FALSE]] <- NA
    dimnames(k) <- list(m$items[m$dif], paste0("difslope:", wn))
    d <- cbind(d, k[, colSums(mask$slope[m$dif, , drop = FALSE]) > 0, drop = FALSE])
  }
  d
}

# The log-likelihood line of print() and summary(); for a weighted fit
# (`survey`, from survey_note()) the pseudo-log-likelihood, why AIC and
# BIC are not given, and the weights and design.
cat_loglik <- function(loglik, npar, aic, bic, survey = NULL) {
  if (is.null(survey)) {
    cat(sprintf("Log-likelihood %.4f, %d parameters, AIC %.2f, BIC %.2f\n", loglik, npar, aic,
                bic))
    return(invisible(NULL))
  }
  cat(sprintf("Weighted pseudo-log-likelihood %.4f, %d parameters (no AIC or BIC: not a likelihood of the sample)\n",
              loglik, npar))
  cat(survey$lines, sep = "\n")
}

# What print() and summary() say of a weighted fit's weights and design
# (NULL for an unweighted fit): list(lines, weights), `weights` the sum,
# persons of positive weight and Kish's effective sample size.
survey_note <- function(fit) {
  ws <- weights_summary(fit_weights(fit))
  if (is.null(ws)) return(NULL)
  svy <- fit_survey(fit)
  lines <- sprintf("Weights: sum %s over %d persons of positive weight, effective sample size %.1f (Kish)",
                   format(signif(ws$sum, 6), big.mark = ","), ws$n_positive, ws$n_eff)
  if (!is.null(svy)) lines <- c(lines, sprintf("Design: %s", design_description(svy)))
  list(lines = lines, weights = ws)
}

# One line on a design of the survey package: its PSUs and strata, or its
# replicates.
design_description <- function(svy) {
  d <- svy$design
  if (svy$type == "replicate")
    return(sprintf("%d replicate weights (%s), design df %d", ncol(svy$repweights),
                   svy$rep_type, design_df(svy)))
  # (a PSU is its id within its stratum)
  psu <- nrow(unique(data.frame(d$strata[[1]], d$cluster[[1]])))
  strata <- length(unique(d$strata[[1]]))
  sprintf("%d PSUs in %d strata, design df %d", psu, strata, design_df(svy))
}

# What the latent regression's table holds on a scale.
latent_heading <- function(scale, fixed = FALSE) {
  if (fixed) "intercepts free: the fixed items set the scale of theta"
  else if (identical(scale, "sample"))
    "on the sample scale, intercepts implied by mean 0 and SD 1"
  else "intercepts fixed at 0"
}

newton_note <- function(n) {
  if (is.null(n) || !n) "" else sprintf(" and %d Newton step%s", n, if (n == 1) "" else "s")
}

# The persons left out for missing covariates and those in the fit without
# any response (they carry only the latent regression's prior).
cat_persons_note <- function(na_action, n_no_response) {
  n_out <- length(na_action)
  if (n_out)
    cat(sprintf("%d person%s left out for missing covariates (na.action: %s)\n", n_out,
                if (n_out == 1) "" else "s", class(na_action)[1]))
  if (length(n_no_response) && n_no_response > 0)
    cat(sprintf("%d person%s without any response (kept: the latent regression alone describes them)\n",
                n_no_response, if (n_no_response == 1) "" else "s"))
}

#' @export
print.kelvo_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                            scale = c("reference", "sample"), ...) {
  scale <- resolve_scale(x, if (!missing(scale)) scale)
  m <- x$model
  est <- scaled_coef(x, scale)
  p <- unpack_params(est, m)
  cat("Ordinal item response model with latent regression, fitted by EM\n\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d persons, %d items (%s categories), %d quadrature nodes\n",
              x$nobs, length(m$items), paste(unique(range(m$n_cat)), collapse = " to "),
              length(m$nodes)))
  cat_persons_note(x$na.action, x$n_no_response)
  if (length(m$dif)) cat(sprintf("DIF items: %s\n", dif_description(m)))
  cat_loglik(x$loglik, length(x$coefficients), stats::AIC(x), stats::BIC(x),
             survey_note(x))
  if (!is.null(x$quad_error))
    cat(sprintf("Quadrature error of the log-likelihood about %.1e (quad_tol %g%s)\n",
                x$quad_error, quad_tol_of(x$control),
                if (is_weighted(x)) sprintf(" times the mean weight, %.4g", weight_scale(m))
                else ""))
  cat(sprintf("%s after %d EM iterations%s (%.2f s)\n",
              if (x$converged) "Converged" else "NOT converged", x$iterations,
              newton_note(x$newton), x$time))
  cat(strwrap(scale_description(x, scale)), sep = "\n")
  tab <- item_table(x, p)
  if (!is.null(tab)) {
    cat("\nItem parameters:\n")
    print(round(tab, digits), na.print = "")
  }
  cat_fixed_items(fixed_table(m), digits)
  if (length(m$dif)) {
    cat("\nDIF coefficients (shifts of the intercept and slope):\n")
    print(round(dif_table(x, p), digits), na.print = "")
  }
  lat <- est[is.na(param_layout(m)$item_of)]
  cat(sprintf("\nLatent regression (%s):\n", latent_heading(scale, !is.null(m$fixed))))
  if (length(lat)) print(round(lat, digits)) else cat("  none: theta ~ N(0, 1)\n")
  invisible(x)
}

#' Covariance matrix of the estimates of a kelvo fit
#'
#' The covariance matrix stored by \code{\link{kelvo_fit}} (of the type
#' chosen with \code{kelvo_control(se = )}), or one of another type computed
#' at the estimates. All types rest on one pass over the persons at the
#' estimate that gives the observed information and the per-person scores
#' of the marginal log-likelihood, both analytic:
#' \describe{
#'   \item{"hessian"}{the inverse observed information: the negative
#'     Hessian of the marginal log-likelihood, computed analytically at the
#'     estimate (the complete-data information less the missing information
#'     of the latent trait, by Louis' identity), with no numerical
#'     differentiation;}
#'   \item{"opg"}{the inverse of the outer product of the per-person scores;}
#'   \item{"sandwich"}{the robust \eqn{H^{-1} B H^{-1}}{H^-1 B H^-1}, with
#'     \eqn{H} the Hessian and \eqn{B} the outer product of the scores;}
#'   \item{"none"}{not computed: a matrix of \code{NA}.}
#' }
#' A singular, non-positive-definite or non-finite information matrix gives
#' a warning and a matrix of \code{NA}, never an error.
#'
#' For a fit with \code{weights} or a \code{design} (see the section Survey
#' data of \code{\link{kelvo_fit}}), "sandwich" is the design-based
#' covariance: each person a primary sampling unit without a design (type
#' "sandwich"), survey's linearisation of a \code{svydesign()} (type
#' "linearised"), the replicate variance of a \code{svrepdesign()} (type
#' "replicate"); "hessian" and "opg" are the covariances of frequency
#' weights.
#'
#' On the sample scale (\code{scale = "sample"}, see
#' \code{\link{coef.kelvo_fit}}) the matrix is \eqn{G V G^T}{G V G'}, with
#' \eqn{V} the matrix on the reference scale and \eqn{G} the Jacobian of the
#' map to the sample scale, the persons' mean and SD of theta included
#' (delta method).
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param type \code{NULL} for the stored matrix, or one of "hessian",
#'   "opg", "sandwich", "none" to compute that one.
#' @param scale The scale of the latent trait, \code{"reference"} or
#'   \code{"sample"}, as for \code{\link{coef.kelvo_fit}} (by default the
#'   fit's own).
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
vcov.kelvo_fit <- function(object, type = NULL, scale = c("reference", "sample"), ...) {
  scale <- resolve_scale(object, if (!missing(scale)) scale)
  svy <- fit_survey(object)
  V <- if (is.null(type) || identical(type, object$control$se)) object$vcov
       else if (replicate_se(svy, list(se = type))) replicate_vcov(object)$vcov
       else vcov_user_units(object$params, object$model, type, svy)
  scaled_vcov(object, V, scale)
}

#' Summary of a kelvo fit
#'
#' Tables of the item parameters (thresholds, slopes and DIF coefficients)
#' and of the latent regression, each with estimate, standard error, z
#' value and two-sided p value (normal reference), and the fit statistics,
#' on the scale of the latent trait chosen with \code{scale} (see
#' \code{\link{coef.kelvo_fit}}); the printout states that scale: where theta
#' is N(0, 1) and its mean and SD over the persons.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param scale \code{"reference"} or \code{"sample"}, as for
#'   \code{\link{coef.kelvo_fit}} (by default the fit's own).
#' @param x A "summary.kelvo_fit" object.
#' @param digits Significant digits in the tables.
#' @param signif.stars Show significance stars (see
#'   \code{\link[stats]{printCoefmat}}).
#' @param ... Passed to \code{\link[stats]{printCoefmat}} by the print
#'   method.
#' @return An object of class "summary.kelvo_fit": \code{coefficients}
#'   (the matrix of all coefficients with columns "Estimate", "Std. Error",
#'   "z value", "Pr(>|z|)", in the order of \code{coef(object)}; it is what
#'   \code{coef(summary(fit))} gives, as for \code{glm}), \code{items} and
#'   \code{latent} (its rows of the item parameters and of the latent
#'   regression), \code{stats} (named: "logLik", "AIC", "BIC"),
#'   \code{counts} (named integers: "N" persons, "npar" parameters,
#'   "iterations" of EM), \code{converged}, \code{se_type}, \code{scale}
#'   and \code{scale_description} (what theta is on that scale),
#'   \code{theta_moments} (named "mean", "sd": the persons' mean and SD of
#'   theta on the reference scale, which take \code{predict()}'s posterior
#'   moments to the sample scale as (mean - m) / s and sd / s),
#'   \code{call} and the item layout.
#' @seealso \code{\link{vcov.kelvo_fit}} for the standard errors.
#' @export
summary.kelvo_fit <- function(object, scale = c("reference", "sample"), ...) {
  scale <- resolve_scale(object, if (!missing(scale)) scale)
  est <- coef(object, scale = scale)
  vc <- vcov(object, scale = scale)
  se <- sqrt(pmax(diag(vc), 0))
  se[!is.finite(diag(vc)) | diag(vc) < 0] <- NA_real_
  z <- est / se
  tab <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  m <- object$model
  latent <- is.na(param_layout(m)$item_of)
  structure(list(
    coefficients = tab,
    items = tab[!latent, , drop = FALSE], latent = tab[latent, , drop = FALSE],
    stats = c(logLik = object$loglik, AIC = stats::AIC(object), BIC = stats::BIC(object)),
    survey = survey_note(object),
    counts = c(N = as.integer(object$nobs), npar = length(est),
               iterations = as.integer(object$iterations)),
    converged = object$converged, newton = object$newton, se_type = attr(vc, "type"), call = object$call,
    scale = scale, scale_description = scale_description(object, scale),
    theta_moments = unlist(latent_sample_moments(object$params, m)[c("mean", "sd")]),
    n_items = length(m$items), n_cat = m$n_cat, dif_items = m$items[m$dif],
    dif_slope = m$dif_slope, dif_description = dif_description(m), n_nodes = length(m$nodes),
    fixed = fixed_table(m),
    na.action = object$na.action, n_no_response = object$n_no_response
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
              x$counts[["N"]], x$n_items,
              paste(unique(range(x$n_cat)), collapse = " to "), x$n_nodes))
  cat_persons_note(x$na.action, x$n_no_response)
  if (length(x$dif_items))
    cat(sprintf("DIF items: %s\n", if (!is.null(x$dif_description)) x$dif_description else
                sprintf("%s (%s)", paste(x$dif_items, collapse = ", "),
                        if (x$dif_slope) "intercept and slope shifts" else "intercept shifts")))
  cat_loglik(s[["logLik"]], x$counts[["npar"]], s[["AIC"]], s[["BIC"]], x$survey)
  cat(sprintf("%s after %d EM iterations%s\n",
              if (x$converged) "Converged" else "NOT converged", x$counts[["iterations"]],
              newton_note(x$newton)))
  weighted <- !is.null(x$survey)
  se_note <- switch(x$se_type,
    hessian = if (weighted) "frequency weights (inverse weighted observed information)"
              else "observed information (Hessian of the marginal log-likelihood)",
    opg = if (weighted) "frequency weights (inverse weighted outer product of the scores)"
          else "outer product of the per-person scores",
    sandwich = if (weighted) "design-based sandwich, each person a primary sampling unit"
               else "robust sandwich (Hessian and outer product of the scores)",
    linearised = "design-based, linearised (Taylor series) on the design's PSUs and strata",
    replicate = "design-based, the variance of refits under the replicate weights",
    none = "not computed (se = \"none\")")
  cat(sprintf("Standard errors: %s\n", se_note))
  if (!is.null(x$scale_description)) cat(strwrap(x$scale_description), sep = "\n")
  if (nrow(x$items)) {
    cat("\nItem parameters:\n")
    stats::printCoefmat(x$items, digits = digits, signif.stars = signif.stars,
                        na.print = "NA", ...)
  }
  cat_fixed_items(x$fixed, digits)
  cat(sprintf("\nLatent regression (%s):\n", latent_heading(x$scale, !is.null(x$fixed))))
  if (nrow(x$latent))
    stats::printCoefmat(x$latent, digits = digits, signif.stars = signif.stars,
                        na.print = "NA", ...)
  else
    cat("  none: theta ~ N(0, 1)\n")
  invisible(x)
}

#' Likelihood-ratio and design-based tests of nested kelvo fits
#'
#' Compares fits of nested models on the same responses: the
#' likelihood-ratio statistic of each fit against the one before it, in
#' increasing number of parameters, with its chi-square p value (degrees of
#' freedom: the difference in the number of parameters), and AIC and BIC
#' side by side.
#'
#' The log-likelihoods do not depend on the scale of the latent trait nor
#' on where the covariates start, so neither do the tests.
#'
#' The fits must be on the same responses (same persons, items and
#' categories), and this is checked. Fits on their own automatic grids
#' compare whatever grids they chose (each log-likelihood is accurate to
#' its quadrature error estimate, below); a fit on a grid given with
#' \code{kelvo_control(nodes = )} compares only with fits on the same
#' grid, which is checked too. A fit
#' given twice is warned about (its rows are named apart). That the models are nested is the user's
#' responsibility: a warning is given when the coefficients of the smaller
#' model are not among those of the larger, or when the larger has the lower
#' log-likelihood (models not nested, or a fit that did not converge).
#'
#' Each log-likelihood is the model's integral to within its fit's
#' quadrature error estimate (\code{fit$quad_error}, see
#' \code{\link{kelvo_control}}). A likelihood-ratio statistic within twice
#' the summed errors of the two fits is reported as 0; one below minus that
#' bound, with nested coefficients, means the larger fit has not reached
#' its maximum: it is named in a warning and its statistic is \code{NA}.
#'
#' Weighted fits (with \code{weights} or a \code{design}) have a weighted
#' pseudo-log-likelihood, whose likelihood-ratio statistic is not
#' chi-square: they are compared by design-based tests that the
#' coefficients the larger fit adds are 0, on its covariance matrix
#' (design-based unless its \code{se} says otherwise), as the survey
#' package's \code{anova.svyglm()} and \code{regTermTest()} do:
#' \code{method = "LRT"} (the default) the Rao-Scott working likelihood
#' ratio, twice the difference of the weighted log-likelihoods (with the
#' weights scaled to mean 1, as the survey package scales them) referred to
#' the sum of one-degree chi-squares weighted by the design effects (the
#' eigenvalues of \eqn{V_0^{-1} V}{V0^-1 V} on the added coefficients, V
#' the design-based and \eqn{V_0}{V0} the frequency-weight covariance,
#' \code{survey::pchisqsum()}); \code{method = "Wald"} the Wald
#' statistic. With \code{test = "F"} the statistic over its degrees of
#' freedom is referred to the F distribution with the design's degrees of
#' freedom (PSUs less strata, or the replicate weights' rank less one;
#' the persons of positive weight less one without a design). The fits
#' must have the same weights. Neither test changes when the weights are
#' multiplied by a constant.
#'
#' @param object,... Two or more fits from \code{\link{kelvo_fit}}.
#' @param method,test The design-based test of weighted fits (see
#'   Details): "LRT" or "Wald", referred to "Chisq" or "F".
#' @return A data frame of class "anova" with one row per fit (named as the
#'   arguments) and the columns "npar", "logLik", "AIC", "BIC", "Chisq",
#'   "Df" and "Pr(>Chisq)"; for weighted fits "npar", "logLik", "Chisq"
#'   (or "F"), "Df" (and "ddf") and "Pr(>Chisq)" (or "Pr(>F)").
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 2)
#' fit0 <- kelvo_fit(sim$responses, sim$data)
#' fit1 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2)
#' anova(fit0, fit1)
#' @export
anova.kelvo_fit <- function(object, ..., method = c("LRT", "Wald"), test = c("Chisq", "F")) {
  method <- match.arg(method)
  test <- match.arg(test)
  fits <- c(list(object), list(...))
  labels <- c(deparse1(substitute(object)),
              vapply(as.list(substitute(list(...)))[-1], deparse1, character(1)))
  if (length(fits) < 2)
    stop("anova() compares two or more nested fits; for the tests of one fit see summary()",
         call. = FALSE)
  if (!all(vapply(fits, inherits, logical(1), "kelvo_fit")))
    stop("anova(): every argument must be a fit from kelvo_fit()", call. = FALSE)
  if (anyDuplicated(labels)) labels <- make.unique(labels, sep = "#")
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
    # grids chosen by the fits themselves serve every person's prior, so
    # each log-likelihood is accurate to the quadrature's (small) error;
    # a grid the user set is the same for both or the comparison is off
    auto <- isTRUE(fits[[1]]$control$auto_grid) && isTRUE(fits[[k]]$control$auto_grid)
    if (!auto && !isTRUE(all.equal(c(m$nodes, m$node_weights), c(ref$nodes, ref$node_weights),
                                   tolerance = 1e-12)))
      stop(sprintf("anova(): '%s' and '%s' use different quadrature grids (%d and %d nodes from %.3g to %.3g and %.3g to %.3g); their log-likelihoods are not comparable: fit both with the same kelvo_control(nodes = )",
                   labels[1], labels[k], length(ref$nodes), length(m$nodes), min(ref$nodes),
                   max(ref$nodes), min(m$nodes), max(m$nodes)), call. = FALSE)
  }
  for (k in seq_along(fits)[-1]) for (i in seq_len(k - 1)) {
    if (identical(coef(fits[[k]]), coef(fits[[i]])) && identical(fits[[k]]$loglik, fits[[i]]$loglik))
      warning(sprintf("anova(): '%s' and '%s' are the same fit", labels[i], labels[k]),
              call. = FALSE)
  }
  npar <- vapply(fits, function(f) length(coef(f)), integer(1))
  ord <- order(npar)
  fits <- fits[ord]
  labels <- labels[ord]
  npar <- npar[ord]
  weighted <- vapply(fits, is_weighted, logical(1))
  if (any(weighted)) return(anova_weighted(fits, labels, method, test))
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  n <- fits[[1]]$nobs
  df <- c(NA, diff(npar))
  chisq <- c(NA, 2 * diff(ll))
  chisq[which(df == 0)] <- NA
  df[which(df == 0)] <- NA
  # each log-likelihood is the integral to within its fit's quadrature
  # error estimate: differences within the summed bounds are no difference
  qe <- vapply(fits, function(f) if (is.null(f$quad_error)) 0 else f$quad_error, numeric(1))
  bound <- c(NA, 2 * (qe[-1] + qe[-length(qe)]))
  for (k in seq_along(fits)[-1]) {
    nested <- all(names(coef(fits[[k - 1]])) %in% names(coef(fits[[k]])))
    if (!nested)
      warning(sprintf("anova(): the coefficients of '%s' are not all in '%s'; the test assumes nested models",
                      labels[k - 1], labels[k]), call. = FALSE)
    if (is.na(chisq[k])) next
    if (abs(chisq[k]) <= bound[k]) {
      chisq[k] <- 0
    } else if (chisq[k] < 0) {
      if (nested)
        warning(sprintf(paste0(
          "anova(): '%s' has a log-likelihood %.4g below that of '%s', which it nests, beyond the ",
          "quadrature errors of both fits (%.2g and %.2g): the fit of '%s' has not reached its maximum ",
          "(refit it, e.g. with a smaller kelvo_control(tol_newton =) or from the estimates of '%s'); ",
          "its test is left out"),
          labels[k], -chisq[k] / 2, labels[k - 1], qe[k], qe[k - 1], labels[k], labels[k - 1]),
          call. = FALSE)
      else
        warning(sprintf("anova(): '%s' has the lower log-likelihood despite more parameters, beyond the quadrature errors of both fits; the models are not nested, or the fit of '%s' has not reached its maximum; its test is left out",
                        labels[k], labels[k]), call. = FALSE)
      chisq[k] <- NA
    }
  }
  out <- data.frame(npar = npar, logLik = ll, AIC = -2 * ll + 2 * npar,
                    BIC = -2 * ll + log(n) * npar, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = stats::pchisq(chisq, df, lower.tail = FALSE),
                    row.names = labels, check.names = FALSE)
  structure(out, heading = c("Likelihood-ratio tests of kelvo fits\n",
                             sprintf("Quadrature error of the log-likelihoods at most %.2g; statistics within the summed errors of two fits are 0\n",
                                     max(qe)),
                             paste0(labels, ": ", vapply(fits, function(f) one_line(f$call),
                                                          character(1)),
                                    collapse = "\n")),
            class = c("anova", "data.frame"))
}

# anova() of weighted fits (`fits` in increasing number of coefficients,
# named `labels`): each fit against the one before it by a design-based
# test of the coefficients it adds being 0 (design_test()), on the larger
# fit's covariance (of the type of its standard errors: design-based by
# default): Rao-Scott's working likelihood ratio (`method` "LRT", the
# difference of the weighted log-likelihoods referred to the sum of
# chi-squares its design effects weight, as survey's anova.svyglm()) or
# the Wald statistic; `test` "F" refers it to the design's degrees of
# freedom (design_df()). The fits must have the same weights.
anova_weighted <- function(fits, labels, method, test) {
  w <- fit_weights(fits[[1]])
  for (k in seq_along(fits)[-1])
    if (is.null(w) || !identical(fit_weights(fits[[k]]), w))
      stop(sprintf("anova(): '%s' and '%s' do not have the same weights; weighted fits are compared on the same weights (and design)",
                   labels[1], labels[k]), call. = FALSE)
  n <- length(fits)
  stat <- df <- ddf <- p <- rep(NA_real_, n)
  for (k in seq_len(n)[-1]) {
    big <- fits[[k]]
    small <- fits[[k - 1]]
    if (all_na(big$vcov))
      stop(sprintf("anova(): '%s' has no standard errors (se = \"none\"); the design-based test needs its covariance",
                   labels[k]), call. = FALSE)
    dd <- if (test == "F") design_df(fit_survey(big), fit_weights(big)) else Inf
    # the working likelihood ratio on the weights scaled to mean 1, as
    # survey's (its p value does not depend on the scale)
    s <- weight_scale(big$model)
    naive <- if (method == "LRT") stats::vcov(big, type = "hessian", scale = "reference") * s
    r <- design_test(big$coefficients, big$vcov, small$coefficients, method, ddf = dd,
                     loglik1 = big$loglik / s, loglik0 = small$loglik / s, naive1 = naive)
    stat[k] <- if (test == "F") r$F else r$chisq
    df[k] <- r$df
    ddf[k] <- dd
    p[k] <- r$p.value
  }
  out <- data.frame(npar = vapply(fits, function(f) length(f$coefficients), integer(1)),
                    logLik = vapply(fits, function(f) f$loglik, numeric(1)),
                    row.names = labels, check.names = FALSE)
  out[[if (test == "F") "F" else "Chisq"]] <- stat
  out$Df <- df
  if (test == "F") out$ddf <- ddf
  out[[if (test == "F") "Pr(>F)" else "Pr(>Chisq)"]] <- p
  types <- unique(vapply(fits[-1], function(f) attr(f$vcov, "type"), character(1)))
  structure(out, heading = c(
    sprintf("Design-based tests of weighted kelvo fits: %s\n",
            if (method == "LRT") "Rao-Scott working likelihood ratio (weighted pseudo-log-likelihoods)"
            else "Wald tests of the added coefficients"),
    sprintf("Covariance of the larger fit: %s; logLik: weighted pseudo-log-likelihood\n",
            paste(types, collapse = ", ")),
    paste0(labels, ": ", vapply(fits, function(f) one_line(f$call), character(1)),
           collapse = "\n")),
    class = c("anova", "data.frame"))
}

# A call on one line: deparse()'s line breaks and the indentation after
# them squeezed to single spaces.
one_line <- function(call) {
  gsub("[[:space:]]+", " ", paste(deparse(call, width.cutoff = 500L), collapse = " "))
}

#' Formulas and terms of a kelvo fit
#'
#' The model of \code{\link{kelvo_fit}} has three regressions on the
#' persons' covariates, so \code{formula()} and \code{terms()} give one of
#' each per part, in a list: \code{mean} and \code{variance} (the
#' one-sided formulas of the mean and the log-variance of the latent
#' trait; \code{~1} when that part has no covariates) and \code{dif} (the
#' formula of the DIF shifts, \code{NULL} without DIF items; the DIF items
#' are \code{attr(, "dif_items")} of the list). The terms are those of the
#' fit, with their \code{predvars} and factor levels, as used by
#' \code{\link[=predict.kelvo_fit]{predict}} for new persons.
#'
#' @param x A fit from \code{\link{kelvo_fit}}.
#' @param ... Not used.
#' @return A named list with elements \code{mean}, \code{variance} and
#'   \code{dif}: formulas for \code{formula()}, \code{terms} objects for
#'   \code{terms()}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' formula(fit)$mean
#' attr(terms(fit)$mean, "term.labels")
#' @export
formula.kelvo_fit <- function(x, ...) {
  out <- lapply(terms.kelvo_fit(x), function(tt) if (!is.null(tt)) stats::formula(tt))
  attributes(out) <- attributes(terms.kelvo_fit(x))
  out
}

#' @rdname formula.kelvo_fit
#' @export
terms.kelvo_fit <- function(x, ...) {
  m <- x$model
  part <- function(design) {
    tt <- attr(design, "terms")
    if (is.null(tt)) stats::terms(~1) else tt
  }
  structure(list(mean = part(m$X), variance = part(m$Z),
                 dif = if (length(m$dif)) part(m$W)),
            dif_items = m$items[m$dif])
}
