# Inference at the estimate: the observed information of the marginal
# log-likelihood and the per-person scores (information_cpp, by the
# missing-information identity), and the covariance matrices built from
# them ("hessian", "opg", "sandwich"). person_scores() gives the scores
# through scores_cpp.

# Smallest eigenvalue, relative to the largest, at which an information
# matrix still counts as positive definite: a singular model falls below
# this through rounding alone.
information_tol <- 1e-10

# Per-person scores at packed parameters `v`: a P x N matrix, one row per
# coefficient in the order of coef() (named), one column per person, and
# the marginal log-likelihood. Each row summed over persons is the
# derivative of the marginal log-likelihood.
person_scores <- function(v, model) {
  p <- unpack_params(v, model)
  sh <- build_shifts(p, model)
  lm <- latent_moments(p, model)
  sc <- scores_cpp(model$y, build_alpha(p$tau, model$n_cat), as.numeric(p$beta),
                   as.numeric(model$nodes), as.numeric(model$node_weights),
                   as.numeric(lm$mu), as.numeric(lm$sigma2), model$X, model$Z,
                   sh$intercept, sh$slope, model$W, sh$flags, model$dif_slope,
                   as.integer(model$n_cat), TRUE)
  s <- rbind(sc$s_item[item_score_order(model), , drop = FALSE], sc$s_gamma, sc$s_lambda)
  rownames(s) <- coef_names(model)
  list(scores = s, loglik = sc$loglik)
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
#'   (P x P per person: as costly as the information itself for many
#'   coefficients; the Newton steps of the fit need it only for the "opg"
#'   and "sandwich" standard errors).
#' @param weights NULL, or a vector of one weight c_i (any sign) per person:
#'   the information, gradient, sum of outer products and log-likelihood
#'   are then the sums of c_i times person i's terms (the per-person scores
#'   are not weighted).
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
    # the weights travel with the persons (chunk_model() subsets them); the
    # workers' blocks carry none, so a weighted pass runs in this process
    model$person_weights <- as.numeric(weights)
    model$persons$cluster <- NULL
  }
  persons_map(model, information_sums, params, type, scores, outer, moments)
}

# model_information() of the persons of one chunk model, on the chunk's
# threads. Without `scores` (type "hessian", no person weights), the summed
# scores come back as `gradient` instead of the per-person scores.
chunk_information <- function(params, model, type, scores = TRUE) {
  nm <- coef_names(model)
  sh <- build_shifts(params, model)
  lm <- latent_moments(params, model)
  ic <- information_cpp(model$y, build_alpha(params$tau, model$n_cat), as.numeric(params$beta),
                        as.numeric(model$nodes), as.numeric(model$node_weights),
                        as.numeric(lm$mu), as.numeric(lm$sigma2), model$X, model$Z,
                        sh$intercept, sh$slope, model$W, sh$flags, model$dif_slope,
                        as.integer(model$n_cat), as.numeric(model$person_weights),
                        persons_settings(model)$threads)
  # kernel rows: item blocks (thresholds, shifts on every column of W,
  # slope), gamma, lambda
  n_item <- nrow(ic$scores) - ncol(model$X) - ncol(model$Z)
  idx <- c(item_score_order(model), n_item + seq_len(ncol(model$X) + ncol(model$Z)))
  cw <- model$person_weights
  if (!scores && type != "opg" && is.null(cw)) {
    # each coefficient's scores summed as the rows of the reordered scores
    # would be
    g <- rowSums(ic$scores)[idx]
    names(g) <- nm
    info <- ic$information[idx, idx, drop = FALSE]
    dimnames(info) <- list(nm, nm)
    return(list(information = info, gradient = g, loglik = ic$loglik, eap = ic$mean,
                vpost = ic$var))
  }
  scores <- ic$scores[idx, , drop = FALSE]
  rownames(scores) <- nm
  info <- if (type != "opg") ic$information[idx, idx, drop = FALSE]
          else if (is.null(cw)) tcrossprod(scores) else scores %*% (cw * t(scores))
  dimnames(info) <- list(nm, nm)
  list(information = info, scores = scores, loglik = ic$loglik, weights = cw, eap = ic$mean,
       vpost = ic$var)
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
#' @return A square matrix named by the coefficients, with attribute
#'   "type".
#' @keywords internal
#' @noRd
kelvo_vcov <- function(params, model, type = c("hessian", "opg", "sandwich", "none"),
                       information = NULL) {
  type <- if (length(type) == 1L && type %in% c("hessian", "opg", "sandwich", "none")) type
          else match.arg(type)
  v <- pack_params(params, model)
  nm <- names(v)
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
  attr(out, "type") <- type
  out
}
