# Inference at the estimate: the observed information of the marginal
# log-likelihood and the per-person scores (the information accumulator of
# the pass over the persons, by the missing-information identity), and the
# covariance matrices built from them ("hessian", "opg", "sandwich").

# Smallest eigenvalue, relative to the largest, at which an information
# matrix still counts as positive definite: a singular model falls below
# this through rounding alone.
information_tol <- 1e-10

# The information accumulator's settings: the information itself, the
# per-person scores, and the sum of the scores' outer products: "none",
# "frequency" (sum_i w_i s_i s_i': person i counts w_i times, as dif_scan's
# multipliers and frequency weights have it) or "sampling" (sum_i w_i^2 s_i
# s_i': the meat of the sandwich of sampling weights).
information_want <- function(information = TRUE, scores = FALSE, outer = "none") {
  list(information = list(information = information, scores = scores, outer = outer))
}

# The outer product a model's weights call for (model$weight_kind, NULL:
# frequency).
outer_kind <- function(model) {
  if (identical(model$weight_kind, "sampling")) "sampling" else "frequency"
}

# Rows of the information accumulator (item blocks with their shifts on
# every column of W, then gamma, lambda) in the order of coef().
information_order <- function(model) {
  n_item <- sum(model$n_cat[free_items(model)]) + length(model$dif) * ncol(model$W) * (1 + isTRUE(model$dif_slope))
  c(item_score_order(model), n_item + seq_len(ncol(model$X) + ncol(model$Z)))
}

# An information pass's results over persons (persons_map()'s form) in the
# order of coef(), named: information, gradient, outer, loglik, and the
# scores and posterior moments where they were asked for.
information_result <- function(r, model, type = "hessian", scores = FALSE, moments = FALSE) {
  nm <- coef_names(model)
  idx <- information_order(model)
  s <- r$information
  name <- function(m) {
    m <- m[idx, idx, drop = FALSE]
    dimnames(m) <- list(nm, nm)
    m
  }
  outer <- if (!is.null(s$outer)) name(s$outer)
  out <- list(information = if (type == "opg") outer else if (!is.null(s$information))
                name(s$information),
              gradient = stats::setNames(s$gradient[idx], nm), outer = outer, loglik = s$loglik)
  if (scores) {
    out$scores <- r$information.scores[idx, , drop = FALSE]
    rownames(out$scores) <- nm
  }
  if (moments) out[c("eap", "vpost")] <- list(r$information.mean, r$information.var)
  out
}

# Per-person scores at packed parameters `v`: a P x N matrix, one row per
# coefficient in the order of coef() (named), one column per person, and
# the marginal log-likelihood. Each row summed over persons is the
# derivative of the marginal log-likelihood.
person_scores <- function(v, model) {
  r <- persons_map(model, pass, unpack_params(v, model), information_want(FALSE, TRUE))
  res <- information_result(r, model, scores = TRUE)
  list(scores = res$scores, loglik = res$loglik)
}

#' Observed information and per-person scores
#'
#' At the parameters \code{params}, the information matrix of the marginal
#' log-likelihood of the persons in \code{model} (any subset of persons:
#' every part is a sum over persons, so the results of chunks of persons
#' add up), their per-person scores and their log-likelihood.
#'
#' @param params Parameters as a list (\code{fit$params}).
#' @param model The data side of a fit (\code{fit$model}), possibly a
#'   subset of its persons.
#' @param type "hessian": the negative Hessian of the marginal
#'   log-likelihood; "opg": the outer product of the per-person scores.
#' @param scores Return the per-person scores (P x N). Without them only
#'   sums over persons come back, so the persons' passes run in chunks (and
#'   on the fit's workers) in memory that does not grow with N.
#' @param outer Also sum the outer products of the per-person scores
#'   (the Newton steps of the fit need it only for the "opg" and
#'   "sandwich" standard errors).
#' @param weights NULL, or a vector of one multiplier c_i (any sign) per
#'   person: the information, gradient, sum of outer products and
#'   log-likelihood are then the sums of c_i times person i's terms (the
#'   per-person scores are not weighted). They multiply the model's own
#'   person weights (\code{model$weights}), if any.
#' @return A list: \code{information}, P x P, named by
#'   \code{coef_names(model)} (coef() order); \code{gradient}, the summed
#'   scores; \code{outer}, the sum of the outer products of the per-person
#'   scores; \code{loglik}; with \code{scores = TRUE}, \code{scores}, P x
#'   N, one column per person, rows named likewise; with \code{moments},
#'   each person's posterior mean and variance of theta (\code{eap},
#'   \code{vpost}, as in an E-step).
#' @param moments Also return the persons' posterior means and variances.
#' @keywords internal
#' @noRd
model_information <- function(params, model, type = c("hessian", "opg"), scores = TRUE,
                              weights = NULL, outer = TRUE, moments = FALSE) {
  # (match.arg() for anything but a full name: it costs more than the rest
  # of this function's R code)
  type <- if (length(type) == 1L && type %in% c("hessian", "opg")) type else match.arg(type)
  if (!is.null(weights)) {
    if (!is.numeric(weights) || length(weights) != nrow(model$y) || !all(is.finite(weights)))
      stop("`weights` must be a finite numeric vector with one entry per person", call. = FALSE)
    # the multipliers travel with the persons (chunk_model() subsets them);
    # the workers' blocks carry the model's own weights only, so a pass
    # with multipliers runs in this process
    model$weights <- if (is.null(model$weights)) as.numeric(weights)
                     else as.numeric(weights) * model$weights
    model$persons$cluster <- NULL
  }
  want <- information_want(type != "opg", scores,
                           if (outer || type == "opg") outer_kind(model) else "none")
  information_result(persons_map(model, pass, params, want), model, type, scores, moments)
}

# model_information() of the persons `idx` of `model` (no per-person
# scores), in this process.
subset_information <- function(params, model, idx, type = "hessian", outer = TRUE) {
  want <- information_want(type != "opg", FALSE,
                           if (outer || type == "opg") outer_kind(model) else "none")
  r <- map_person_subset(model, idx, pass, params, want)
  information_result(c(r$sums, r$persons), model, type)
}

# Inverse of a symmetric information matrix, or NULL (with the reason) when
# it is not finite, singular or not positive definite.
invert_information <- function(info) {
  if (!all(is.finite(info)))
    return(list(inverse = NULL, reason = "has non-finite entries"))
  if (!length(info)) return(list(inverse = info, reason = NULL))
  # the eigenvalues decide; the vectors are needed only to name the
  # coefficients of a (near) null direction
  ev <- eigen(info, symmetric = TRUE, only.values = TRUE)$values
  if (ev[length(ev)] <= information_tol * max(abs(ev))) {
    eig <- eigen(info, symmetric = TRUE)
    ev <- eig$values
    # the coefficients that carry the (near) null direction
    v <- eig$vectors[, length(ev)]
    involved <- rownames(info)[order(-abs(v))][abs(v)[order(-abs(v))] > 0.25]
    involved <- utils::head(involved, 4)
    return(list(inverse = NULL, reason = sprintf(
      "is singular or not positive definite (smallest eigenvalue %.3g, largest %.3g%s)",
      ev[length(ev)], ev[1],
      if (length(involved)) paste0("; look at ", paste(involved, collapse = ", ")) else "")))
  }
  # positive definite and far from singular: the inverse from the Cholesky
  # factor (symmetric as formed), from the eigenvectors should the factor
  # fail on rounding
  R <- tryCatch(chol(info), error = function(e) NULL)
  inv <- if (!is.null(R)) chol2inv(R) else {
    eig <- eigen(info, symmetric = TRUE)
    inv <- eig$vectors %*% (t(eig$vectors) / eig$values)
    (inv + t(inv)) / 2
  }
  dimnames(inv) <- dimnames(info)
  list(inverse = inv, reason = NULL)
}

na_vcov <- function(nm) matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))

#' Covariance matrix of the estimates
#'
#' The covariance matrix of the estimates of a model fitted by
#' \code{\link{kelvo_fit}}, from the observed information and the
#' per-person scores of the marginal log-likelihood at the estimate
#' (\code{model_information}):
#' \describe{
#'   \item{"hessian"}{the inverse observed information, the negative
#'     Hessian of the marginal log-likelihood (\code{model_information});}
#'   \item{"opg"}{the inverse of the outer product of the per-person scores;}
#'   \item{"sandwich"}{the robust \eqn{H^{-1} B H^{-1}}{H^-1 B H^-1}, with
#'     \eqn{H} the Hessian and \eqn{B} the outer product of the scores;}
#'   \item{"none"}{a matrix of \code{NA}.}
#' }
#' A singular, non-positive-definite or non-finite information gives a
#' warning and a matrix of \code{NA}; it is never an error.
#'
#' @param params Parameters as a list (\code{fit$params}).
#' @param model The data side of a fit (\code{fit$model}).
#' @param type One of "hessian", "opg", "sandwich", "none".
#' @param information The result of \code{model_information(params, model,
#'   "hessian")} when it is already at hand (it is then not recomputed;
#'   "opg" and "sandwich" take its scores).
#' @param survey For a model with person weights, the fit's design
#'   ("kelvo_survey", NULL for none): see weighted_vcov() for what each
#'   type is then.
#' @return A square matrix named by the coefficients, with attribute
#'   "type" ("linearised" for the sandwich on a linearisation design).
#' @keywords internal
#' @noRd
kelvo_vcov <- function(params, model, type = c("hessian", "opg", "sandwich", "none"),
                       information = NULL, survey = NULL) {
  type <- if (length(type) == 1L && type %in% c("hessian", "opg", "sandwich", "none")) type
          else match.arg(type)
  v <- pack_params(params, model)
  nm <- names(v)
  weighted <- !is.null(model$weights)
  if (weighted && type == "opg") {
    # the frequency-weight outer product, sum_i w_i s_i s_i'
    model$weight_kind <- "frequency"
    information <- NULL
  }
  out <- tryCatch({
    if (type == "none") {
      na_vcov(nm)
    } else {
      mi <- information
      progress <- progress_new("standard errors")
      on.exit(progress$done())
      if (is.null(mi)) {
        progress$note("information matrix")
        mi <- model_information(params, model, if (type == "opg") "opg" else "hessian",
                                scores = FALSE)
      }
      B <- if (type == "hessian") NULL else if (!is.null(mi$outer)) mi$outer
           else tcrossprod(mi$scores)
      progress$tick("information matrix")
      if (type == "opg") {
        inv <- invert_information(B)
        what <- "outer product of the scores"
      } else {
        inv <- invert_information(mi$information)
        what <- "observed information"
      }
      if (is.null(inv$inverse)) {
        warning(sprintf("the %s %s: standard errors are NA", what, inv$reason), call. = FALSE)
        na_vcov(nm)
      } else if (weighted) {
        weighted_vcov(params, model, type, mi, inv$inverse, survey)
      } else if (type == "sandwich") {
        s <- inv$inverse %*% B %*% inv$inverse
        (s + t(s)) / 2
      } else {
        inv$inverse
      }
    }
  }, error = function(e) {
    warning(sprintf("standard errors could not be computed (%s): they are NA",
                    conditionMessage(e)), call. = FALSE)
    na_vcov(nm)
  })
  dimnames(out) <- list(nm, nm)
  if (is.null(attr(out, "type"))) attr(out, "type") <- type
  out
}
