# Inference at the estimate: per-person scores of the marginal
# log-likelihood (through scores_cpp), the observed information by central
# differences of the summed score, and the covariance matrices built from
# them ("hessian", "opg", "sandwich").

# Relative step of the central differences of the summed score. The
# truncation error is of order step^2, the rounding error of order
# 1e-16 / step relative to the score's terms: 1e-4 balances the two.
hessian_step <- 1e-4

# Smallest eigenvalue, relative to the largest, at which an information
# matrix still counts as positive definite. The differenced Hessian carries
# noise of about 1e-12 relative, so a singular model falls below this.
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
                   as.numeric(model$nodes), as.numeric(model$weights),
                   as.numeric(lm$mu), as.numeric(lm$sigma2), model$X, model$Z,
                   sh$intercept, sh$slope, model$W, sh$flags, model$dif_slope,
                   as.integer(model$n_cat), TRUE)
  s <- rbind(sc$s_item[item_score_order(model), , drop = FALSE], sc$s_gamma, sc$s_lambda)
  rownames(s) <- coef_names(model)
  list(scores = s, loglik = sc$loglik)
}

# Second derivatives of the marginal log-likelihood at `v`: column k is the
# central difference of the summed score in coefficient k, with step
# hessian_step * max(1, |v_k|); the result is symmetrised.
observed_hessian <- function(v, model, step = hessian_step) {
  P <- length(v)
  H <- matrix(NA_real_, P, P, dimnames = list(names(v), names(v)))
  for (k in seq_len(P)) {
    h <- step * max(1, abs(v[k]))
    up <- v
    down <- v
    up[k] <- v[k] + h
    down[k] <- v[k] - h
    g_up <- rowSums(person_scores(up, model)$scores)
    g_down <- rowSums(person_scores(down, model)$scores)
    H[, k] <- (g_up - g_down) / (up[k] - down[k])
  }
  (H + t(H)) / 2
}

# Inverse of a symmetric information matrix, or NULL (with the reason) when
# it is not finite, singular or not positive definite.
invert_information <- function(info) {
  if (!all(is.finite(info)))
    return(list(inverse = NULL, reason = "has non-finite entries"))
  if (!length(info)) return(list(inverse = info, reason = NULL))
  eig <- eigen(info, symmetric = TRUE)
  ev <- eig$values
  if (ev[length(ev)] <= information_tol * max(abs(ev))) {
    # the coefficients that carry the (near) null direction
    v <- eig$vectors[, length(ev)]
    involved <- rownames(info)[order(-abs(v))][abs(v)[order(-abs(v))] > 0.25]
    involved <- utils::head(involved, 4)
    return(list(inverse = NULL, reason = sprintf(
      "is singular or not positive definite (smallest eigenvalue %.3g, largest %.3g%s)",
      ev[length(ev)], ev[1],
      if (length(involved)) paste0("; look at ", paste(involved, collapse = ", ")) else "")))
  }
  inv <- eig$vectors %*% (t(eig$vectors) / ev)
  inv <- (inv + t(inv)) / 2
  dimnames(inv) <- dimnames(info)
  list(inverse = inv, reason = NULL)
}

na_vcov <- function(nm) matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))

#' Covariance matrix of the estimates
#'
#' The covariance matrix of the estimates of a model fitted by
#' \code{\link{kelvo_fit}}, from the per-person scores of the marginal
#' log-likelihood at the estimate (\code{\link{scores_cpp}}):
#' \describe{
#'   \item{"hessian"}{the inverse observed information, the negative
#'     Hessian of the marginal log-likelihood by central differences of the
#'     analytic summed score (symmetrised);}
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
#' @return A square matrix named by the coefficients, with attribute
#'   "type".
#' @keywords internal
#' @noRd
kelvo_vcov <- function(params, model, type = c("hessian", "opg", "sandwich", "none")) {
  type <- match.arg(type)
  v <- pack_params(params, model)
  nm <- names(v)
  out <- tryCatch({
    if (type == "none") {
      na_vcov(nm)
    } else {
      S <- person_scores(v, model)$scores
      B <- tcrossprod(S)
      if (type == "opg") {
        inv <- invert_information(B)
        what <- "outer product of the scores"
      } else {
        inv <- invert_information(-observed_hessian(v, model))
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
