# Posterior of the latent trait for the fitted or for new persons, and the
# recoding of new responses and covariates through what the fit stored.

#' Posterior means and SDs of the latent trait
#'
#' The posterior mean (EAP) and standard deviation of each person's latent
#' trait at the estimates, by the fit's quadrature: for the fitted persons by
#' default, or for new persons given their responses and covariates.
#'
#' They are on the fit's reference scale, as its coefficients are: theta ~
#' N(0, 1) where the covariates of the mean and log-variance models are 0
#' (or, for a fit that moved its reference, at the persons' means; see
#' \code{\link{coef.kelvo_fit}}). On the sample scale, where theta has mean 0
#' and SD 1 over the fitted persons, they are (mean - m) / s and sd / s,
#' with m and s the persons' mean and SD of theta on the reference scale
#' (\code{summary(fit)$theta_moments}).
#'
#' New responses are recoded with the categories of the fit (an unknown
#' category is an error naming the item and the value) and matched to the
#' items by column name (all the fit's items must be present; other columns
#' are ignored) or, without column names, by position. New covariates go
#' through the terms and factor levels of the fit's formulas, as
#' \code{predict.lm} does. Without \code{newresponses}, the persons of
#' \code{newdata} have no responses and the result is the prior of the
#' latent regression on the quadrature grid. Data-dependent terms such as
#' \code{poly(x, 2)} or \code{scale(x)} keep the bases computed on the
#' fitted persons, so the fitted persons given as new data get their fitted
#' posterior, and a single new person works. For the fitted persons of a
#' fit with \code{na.action = na.exclude}, the persons left out come back
#' as rows of NA.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param newresponses Matrix or data frame of responses of new persons, in
#'   the form given to \code{kelvo_fit} (\code{NA} missing).
#' @param newdata Data frame of the new persons' covariates, one row per
#'   person; needed when the model has covariates.
#' @param ... Not used: any other argument (such as \code{type}, which
#'   \code{predict.lm} takes) is an error rather than silently ignored,
#'   since the result is always the posterior of the trait.
#' @return A data frame with columns \code{mean} and \code{sd}, one row per
#'   person.
#' @examples
#' sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 1)
#' fit <- kelvo_fit(sim$responses[1:250, ], sim$data[1:250, ], mean = ~ x1)
#' head(predict(fit))
#' predict(fit, newresponses = sim$responses[251:255, ],
#'         newdata = sim$data[251:255, ])
#' @export
predict.kelvo_fit <- function(object, newresponses = NULL, newdata = NULL, ...) {
  check_no_dots(list(...), "predict", "it gives the posterior mean and SD of the trait")
  if (is.null(newresponses) && is.null(newdata)) {
    # persons left out by na.exclude come back as NA rows
    if (!inherits(object$na.action, "exclude")) return(object$theta)
    return(as.data.frame(lapply(object$theta, stats::napredict, omit = object$na.action)))
  }
  model <- new_persons_model(object$model, newresponses, newdata)
  model <- grid_for_persons(model, object$params, object$control)
  es <- e_step(object$params, model)
  theta_frame(es)
}

# The fit's model with the responses and designs of new persons (without
# the fitted persons' weights: a new person's posterior is its own).
new_persons_model <- function(model, newresponses, newdata) {
  model[c("weights", "weight_scale", "weight_kind")] <- NULL
  n <- NULL
  if (!is.null(newresponses)) {
    model$y <- recode_new_responses(newresponses, model)
    n <- nrow(model$y)
  }
  uses_covariates <- ncol(model$X) + ncol(model$Z) + ncol(model$W) > 0
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata))
      stop("`newdata` must be a data frame of person covariates", call. = FALSE)
    if (!is.null(n) && nrow(newdata) != n)
      stop(sprintf("`newdata` has %d rows but `newresponses` has %d; they must describe the same persons",
                   nrow(newdata), n), call. = FALSE)
    n <- nrow(newdata)
  } else if (uses_covariates) {
    vars <- unique(unlist(lapply(list(model$X, model$Z, model$W), function(d)
      if (is.null(attr(d, "terms"))) character(0) else all.vars(attr(d, "terms")))))
    stop(sprintf("`newdata` is needed: the model uses the covariate(s) %s",
                 paste0("'", vars, "'", collapse = ", ")), call. = FALSE)
  }
  if (is.null(newresponses))
    model$y <- matrix(NA_integer_, n, length(model$items), dimnames = list(NULL, model$items))
  model$X <- new_design(model$X, newdata, n, "mean")
  model$Z <- new_design(model$Z, newdata, n, "variance")
  model$W <- new_design(model$W, newdata, n, "dif")
  model
}

# New responses -> integer codes 1..H_j with the fit's category labels.
recode_new_responses <- function(newresponses, model) {
  if (!(is.matrix(newresponses) || is.data.frame(newresponses)))
    stop("`newresponses` must be a matrix or a data frame with one column per item", call. = FALSE)
  items <- model$items
  J <- length(items)
  cn <- colnames(newresponses)
  if (!is.null(cn)) {
    idx <- match(items, cn)
    if (anyNA(idx))
      stop(sprintf("`newresponses` lacks the item(s) %s",
                   paste0("'", items[is.na(idx)], "'", collapse = ", ")), call. = FALSE)
  } else {
    if (ncol(newresponses) != J)
      stop(sprintf("`newresponses` has %d unnamed columns but the fit has %d items",
                   ncol(newresponses), J), call. = FALSE)
    idx <- seq_len(J)
  }
  y <- matrix(NA_integer_, nrow(newresponses), J, dimnames = list(NULL, items))
  for (j in seq_len(J)) {
    x <- if (is.data.frame(newresponses)) newresponses[[idx[j]]] else newresponses[, idx[j]]
    lab <- model$labels[[j]]
    # character numbers of an item with numeric categories, as the fit read them
    if (is.character(x) && !anyNA(suppressWarnings(as.numeric(lab))))
      x <- character_numbers(x, items[j], "newresponses")
    if (is.factor(x) || is.character(x)) {
      code <- match(as.character(x), lab)
    } else if (is.numeric(x) || is.logical(x) && all(is.na(x))) {
      # numeric items were labelled by their values; compare as numbers
      code <- match(as.numeric(x), suppressWarnings(as.numeric(lab)))
    } else {
      stop(sprintf("`newresponses`: item '%s' is %s; responses must be integers, factors or ordered factors",
                   items[j], class(x)[1]), call. = FALSE)
    }
    bad <- which(is.na(code) & !is.na(x))
    if (length(bad))
      stop(sprintf("`newresponses`: item '%s' has the value '%s' (row %d), not a category of the fit (%s)",
                   items[j], as.character(x[bad[1]]), bad[1],
                   paste0("'", lab, "'", collapse = ", ")), call. = FALSE)
    y[, j] <- code
  }
  y
}

# A design of the fit for new persons, through its stored terms and factor
# levels; the columns must be those of the fit.
new_design <- function(design, newdata, n, what) {
  tt <- attr(design, "terms")
  if (is.null(tt) || !ncol(design)) return(matrix(0, n, 0))
  vars <- all.vars(tt)
  missing_vars <- setdiff(vars, names(newdata))
  if (length(missing_vars))
    stop(sprintf("`newdata`: %s not found (needed by `%s`)",
                 paste0("'", missing_vars, "'", collapse = ", "), what), call. = FALSE)
  mf <- tryCatch(
    stats::model.frame(tt, newdata, xlev = attr(design, "xlevels"), na.action = stats::na.pass),
    warning = function(w) stop(sprintf("`newdata` (`%s`): %s", what, conditionMessage(w)),
                               call. = FALSE),
    error = function(e) stop(sprintf("`newdata` (`%s`): %s", what, conditionMessage(e)),
                             call. = FALSE))
  for (v in names(mf)) {
    nas <- which(if (is.matrix(mf[[v]])) rowSums(is.na(mf[[v]])) > 0 else is.na(mf[[v]]))
    if (length(nas))
      stop(sprintf("`newdata`: covariate '%s' is NA for %d person(s) (first: row %d)",
                   v, length(nas), nas[1]), call. = FALSE)
  }
  X <- stats::model.matrix(tt, mf, contrasts.arg = attr(design, "contrasts"))
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (!identical(colnames(X), colnames(design)))
    stop(sprintf("`newdata`: the `%s` design has columns %s, the fit had %s", what,
                 paste(colnames(X), collapse = ", "), paste(colnames(design), collapse = ", ")),
         call. = FALSE)
  if (!all(is.finite(X)))
    stop(sprintf("`newdata`: the `%s` design has non-finite values", what), call. = FALSE)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  # a fit whose reference was moved holds the covariates less it
  ref <- attr(design, "reference")
  if (!is.null(ref)) X <- X - rep(ref, each = nrow(X))
  X
}

# Refuse arguments that a method would otherwise swallow in `...` (a
# misspelt argument, or one such as `type` that other predict() methods
# take), naming them.
check_no_dots <- function(dots, fun, what) {
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  nm[!nzchar(nm)] <- "(unnamed)"
  stop(sprintf("%s(): unknown argument%s %s for a kelvo fit (%s)", fun,
               if (length(nm) > 1) "s" else "", paste0("`", nm, "`", collapse = ", "), what),
       call. = FALSE)
}
