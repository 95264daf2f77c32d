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
#' @param na.action What to do with new persons whose covariates are
#'   missing: \code{na.fail} (the default) refuses them, naming the
#'   covariate; \code{na.omit} leaves them out of the result and
#'   \code{na.exclude} gives them rows of NA; \code{na.pass} scores them
#'   under the population prior (the distribution of the trait over the
#'   fitted persons, see \code{\link{scores}}) in place of the latent
#'   regression's, with their responses to DIF items whose shifts need a
#'   missing covariate left out, and says so in a message.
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
#' nd <- sim$data[251:255, ]
#' nd$x1[2] <- NA
#' predict(fit, newresponses = sim$responses[251:255, ], newdata = nd,
#'         na.action = na.pass)
#' @export
predict.kelvo_fit <- function(object, newresponses = NULL, newdata = NULL,
                              na.action = stats::na.fail, ...) {
  check_no_dots(list(...), "predict", "it gives the posterior mean and SD of the trait")
  if (is.null(newresponses) && is.null(newdata)) {
    # persons left out by na.exclude come back as NA rows
    if (!inherits(object$na.action, "exclude")) return(object$theta)
    return(as.data.frame(lapply(object$theta, stats::napredict, omit = object$na.action)))
  }
  np <- new_persons_frame(object, newresponses, newdata, na.action)
  model <- grid_for_persons(np$model, object$params, object$control)
  out <- if (is.null(np$fill)) theta_frame(e_step(object$params, model))
  else {
    model$person_extra <- list(population = np$fill$population)
    res <- persons_map(model, score_sums, object$params, "eap", "model",
                       population_grid(object))
    data.frame(mean = res$score, sd = res$se)
  }
  np$restore(out)
}

# The new persons of `newresponses` and `newdata` as a model of the fit,
# with those whose covariates are missing handled by `na.action` (see
# predict.kelvo_fit): list(model, fill, restore). `fill` is NULL unless
# na.pass let such persons through: then `fill$population` marks the
# persons who take the population prior (their mean or variance
# covariates missing), whose rows of the designs hold zeros, and their
# responses to DIF items with a missing shift covariate are set missing.
# `restore` puts the persons left out by na.exclude back as rows of NA.
new_persons_frame <- function(fit, newresponses, newdata, na.action) {
  how <- na_action_kind(na.action)
  model <- new_persons_model(fit$model, newresponses, newdata, na_ok = how != "fail")
  nas <- model$na_rows
  model$na_rows <- NULL
  keep_all <- function(x) x
  if (is.null(nas)) return(list(model = model, fill = NULL, restore = keep_all))
  N <- nrow(model$y)
  latent <- seq_len(N) %in% c(nas$mean, nas$variance)
  dif_na <- nas$dif_cols
  any_na <- latent | (if (is.null(dif_na)) FALSE else rowSums(dif_na) > 0)
  if (how %in% c("omit", "exclude")) {
    keep <- which(!any_na)
    if (!length(keep))
      stop("`newdata`: every new person has a missing covariate: nobody is left to score",
           call. = FALSE)
    model <- chunk_model(model, keep)
    model$persons <- NULL
    omitted <- structure(which(any_na), class = how)
    restore <- if (how == "exclude") function(x) pad_excluded(x, omitted)
               else function(x) structure(x, na.action = omitted)
    return(list(model = model, fill = NULL, restore = restore))
  }
  lost <- 0L
  if (!is.null(dif_na)) {
    mask <- dif_mask(model)
    uses <- mask$intercept | mask$slope
    for (j in model$dif) {
      gone <- rowSums(dif_na[, uses[j, ], drop = FALSE]) > 0
      lost <- lost + sum(gone & !is.na(model$y[, j]))
      model$y[gone, j] <- NA_integer_
    }
  }
  message(sprintf("%d new person(s) with missing covariates: %s%s", sum(any_na),
                  if (any(latent)) sprintf("%d scored under the population prior", sum(latent)) else "",
                  if (lost) sprintf("%s%d response(s) to DIF items left out (their shifts need a missing covariate)",
                                    if (any(latent)) "; " else "", lost) else ""))
  list(model = model, fill = list(population = latent), restore = keep_all)
}

# na.fail, na.omit, na.exclude or na.pass (the function or its name) -> its
# short name.
na_action_kind <- function(na.action) {
  if (is.character(na.action) && length(na.action) == 1)
    na.action <- tryCatch(get(na.action, mode = "function"), error = function(e) NULL)
  for (k in c("fail", "omit", "exclude", "pass"))
    if (identical(na.action, get(paste0("na.", k), envir = asNamespace("stats")))) return(k)
  stop("`na.action` must be na.fail, na.omit, na.exclude or na.pass (or its name)", call. = FALSE)
}

# The fit's model with the responses and designs of new persons (without
# the fitted persons' weights: a new person's posterior is its own). With
# `na_ok`, covariates may be missing: their rows of the designs hold zeros
# and `na_rows` lists them (by design; for the DIF design a persons x
# columns matrix of the columns that could not be formed).
new_persons_model <- function(model, newresponses, newdata, na_ok = FALSE) {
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
  nas <- list()
  designs <- c(mean = "X", variance = "Z", dif = "W")
  for (what in names(designs)) {
    d <- designs[[what]]
    model[[d]] <- new_design(model[[d]], newdata, n, what, na_ok)
    rows <- attr(model[[d]], "na_rows")
    attr(model[[d]], "na_rows") <- NULL
    if (length(rows)) nas[[what]] <- rows
  }
  if (length(nas$dif)) nas$dif_cols <- nas$dif
  nas$dif <- NULL
  if (length(nas)) model$na_rows <- nas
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
# levels; the columns must be those of the fit. A missing covariate is an
# error, or with `na_ok` a zero in the columns it enters, the rows (for
# the mean and variance designs) or the persons x columns matrix of those
# entries (for the DIF design) in attribute "na_rows".
new_design <- function(design, newdata, n, what, na_ok = FALSE) {
  tt <- attr(design, "terms")
  if (isTRUE(attr(design, "intercept"))) {
    # a free intercept (a fit with fixed items): the column of ones first
    rest <- new_design(design_without_intercept(design), newdata, n, what, na_ok)
    return(with_intercept(rest, n))
  }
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
  na_var <- matrix(FALSE, n, 0)
  for (v in names(mf)) {
    nas <- which(if (is.matrix(mf[[v]])) rowSums(is.na(mf[[v]])) > 0 else is.na(mf[[v]]))
    if (length(nas) && !na_ok)
      stop(sprintf("`newdata`: covariate '%s' is NA for %d person(s) (first: row %d); na.action = na.omit, na.exclude or na.pass lets such persons through",
                   v, length(nas), nas[1]), call. = FALSE)
    if (!length(nas)) next
    # a placeholder value, the entries it makes set to zero below
    x <- mf[[v]]
    if (is.factor(x)) x[nas] <- levels(x)[1]
    else if (is.matrix(x)) x[nas, ] <- 0
    else x[nas] <- if (is.logical(x)) FALSE else if (is.character(x)) x[!is.na(x)][1] else 0
    mf[[v]] <- x
    na_var <- cbind(na_var, stats::setNames(data.frame(seq_len(n) %in% nas), v))
  }
  X <- stats::model.matrix(tt, mf, contrasts.arg = attr(design, "contrasts"))
  assign <- attr(X, "assign")[colnames(X) != "(Intercept)"]
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (!identical(colnames(X), colnames(design)))
    stop(sprintf("`newdata`: the `%s` design has columns %s, the fit had %s", what,
                 paste(colnames(X), collapse = ", "), paste(colnames(design), collapse = ", ")),
         call. = FALSE)
  na_rows <- NULL
  if (ncol(na_var)) {
    fac <- attr(tt, "factors")
    na_var <- as.matrix(as.data.frame(na_var))
    # entries of column c are missing where a variable of its term is
    hit <- matrix(FALSE, n, ncol(X))
    for (v in colnames(na_var))
      hit <- hit | outer(na_var[, v], fac[v, assign] > 0)
    X[hit] <- 0
    na_rows <- if (what == "dif") hit else which(rowSums(hit) > 0)
  }
  if (!all(is.finite(X)))
    stop(sprintf("`newdata`: the `%s` design has non-finite values", what), call. = FALSE)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  # a fit whose reference was moved holds the covariates less it
  ref <- attr(design, "reference")
  if (!is.null(ref)) X <- X - rep(ref, each = nrow(X))
  if (!is.null(na_rows)) attr(X, "na_rows") <- na_rows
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
