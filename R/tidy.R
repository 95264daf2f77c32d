# Fits as data frames, in the vocabulary of the generics package: one row
# per coefficient (tidy), one row per fit (glance), one row per person
# (augment).

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

# The part of the model each coefficient belongs to and its item, from the
# coefficient names ("item3:threshold2", "item3:dif:x1", "mean:x1", ...).
coef_parts <- function(model) {
  nm <- coef_names(model)
  J <- length(model$items)
  component <- character(length(nm))
  item <- rep(NA_character_, length(nm))
  pos <- 0L
  mask <- dif_mask(model)
  for (j in free_items(model)) {
    H <- model$n_cat[j]
    kinds <- c(rep("threshold", H - 1), "slope")
    if (j %in% model$dif) {
      kinds <- c(kinds, rep("dif", sum(mask$intercept[j, ])))
      if (model$dif_slope) kinds <- c(kinds, rep("difslope", sum(mask$slope[j, ])))
    }
    idx <- pos + seq_along(kinds)
    component[idx] <- kinds
    item[idx] <- model$items[j]
    pos <- pos + length(kinds)
  }
  latent <- seq_len(length(nm) - pos) + pos
  component[latent] <- sub(":.*$", "", nm[latent])
  data.frame(term = nm, component = component, item = item, stringsAsFactors = FALSE)
}

#' Tidy, glance and augment a kelvo fit
#'
#' Data frames in the vocabulary of the \pkg{generics} package (as used by
#' broom): \code{tidy()} one row per coefficient, \code{glance()} one row
#' for the fit, \code{augment()} one row per person. All return tibbles
#' when the \pkg{tibble} package is installed (as broom's tidiers do), and
#' otherwise data frames whose \code{print()} takes tibble's \code{n}
#' (rows shown), so that \code{print(tidy(fit), n = 50)} works either way.
#'
#' \code{tidy()} has the columns \code{term} (the name in
#' \code{coef(x)}), \code{component} (the part of the model the coefficient
#' belongs to: "threshold", "slope", "dif" and "difslope" for the item
#' parameters and the shifts of the DIF items, "mean" and "logvar" for the
#' latent regression, "fixed" for the parameters of fixed items, the rows
#' \code{coef(x, fixed = TRUE)} adds, whose standard errors and tests
#' are \code{NA}), \code{item} (the item, \code{NA} for the latent
#' regression), \code{estimate}, \code{std.error} (from \code{vcov(x)};
#' \code{NA} when not computed), \code{statistic} (the z value) and
#' \code{p.value} (two-sided, normal reference), and with \code{conf.int =
#' TRUE} the Wald interval \code{conf.low}, \code{conf.high}; all on the
#' scale of the latent trait chosen with \code{scale} (see
#' \code{\link{coef.kelvo_fit}}).
#'
#' \code{glance()} has \code{logLik}, \code{AIC}, \code{BIC}, \code{nobs}
#' (persons), \code{df} (number of parameters), \code{iterations} (EM
#' iterations), \code{converged} and \code{quad_error} (the quadrature
#' error estimate of the log-likelihood, see \code{\link{kelvo_control}}).
#' A fit with \code{weights} or a \code{design} has the weighted
#' pseudo-log-likelihood as \code{logLik}, \code{NA} as \code{AIC} and
#' \code{BIC} (see \code{\link{logLik.kelvo_fit}}), and the columns
#' \code{sum_weights}, \code{n_eff} (Kish's effective sample size,
#' \eqn{(\sum w)^2 / \sum w^2}{(sum w)^2 / sum w^2}), \code{se_type} (the
#' covariance of the standard errors: "sandwich", "linearised",
#' "replicate", or "hessian" for frequency weights) and \code{note}.
#'
#' \code{augment()} adds to the persons' data the posterior mean
#' \code{.mean} and posterior SD \code{.sd} of the latent trait (the columns
#' of \code{\link[=predict.kelvo_fit]{predict}}, on the reference scale).
#' For the fitted persons the data are \code{data} when given (the
#' covariate data frame of the fit,
#' one row per person), otherwise the responses (with the fit's category
#' labels) and the columns of the fit's covariate designs. For new persons
#' (\code{newresponses} and/or \code{newdata}) they are \code{newdata} and
#' \code{newresponses} side by side.
#' With \code{na.action = na.exclude} in the fit, the fitted persons'
#' table has one row per row of the data, with \code{NA} for the persons
#' left out (\code{data} given with all its rows, as to
#' \code{kelvo_fit}, or the default table with rows of \code{NA}).
#'
#' @param x A fit from \code{\link{kelvo_fit}}.
#' @param conf.int Add Wald confidence limits.
#' @param conf.level Their level.
#' @param scale \code{"reference"} or \code{"sample"}, as for
#'   \code{\link{coef.kelvo_fit}} (by default the fit's own).
#' @param data Data frame of the fitted persons, one row per person, to
#'   which the columns are added.
#' @param newresponses,newdata Responses and covariates of new persons, as
#'   for \code{\link[=predict.kelvo_fit]{predict}}.
#' @param ... Not used.
#' @return A tibble, or a data frame without the \pkg{tibble} package.
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, dif = ~ x2,
#'                       dif_items = 2, seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2,
#'                  dif_items = "item2")
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit, data = sim$data))
#' @name kelvo_tidiers
NULL

#' @rdname kelvo_tidiers
#' @method tidy kelvo_fit
#' @export
tidy.kelvo_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                           scale = c("reference", "sample"), ...) {
  if (!is.logical(conf.int) || length(conf.int) != 1 || is.na(conf.int))
    stop("`conf.int` must be TRUE or FALSE", call. = FALSE)
  check_level(conf.level)
  scale <- resolve_scale(x, if (!missing(scale)) scale)
  out <- coef_parts(x$model)
  est <- coef(x, scale = scale)
  se <- std_errors(stats::vcov(x, scale = scale))
  out$estimate <- unname(est)
  out$std.error <- unname(se)
  out$statistic <- unname(est / se)
  out$p.value <- 2 * stats::pnorm(-abs(out$statistic))
  fv <- fixed_coef(x$model$fixed)
  if (length(fv))
    out <- rbind(out, data.frame(term = names(fv), component = "fixed",
                                 item = sub(":[^:]*$", "", names(fv)), estimate = unname(fv),
                                 std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
                                 stringsAsFactors = FALSE))
  if (conf.int) {
    q <- stats::qnorm(1 - (1 - conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  as_tidy_frame(out)
}

#' @rdname kelvo_tidiers
#' @method glance kelvo_fit
#' @export
glance.kelvo_fit <- function(x, ...) {
  ll <- stats::logLik(x)
  out <- data.frame(
    logLik = as.numeric(ll), AIC = stats::AIC(x), BIC = stats::BIC(x),
    nobs = as.integer(x$nobs), df = as.integer(attr(ll, "df")),
    iterations = as.integer(x$iterations), converged = isTRUE(x$converged),
    quad_error = if (is.null(x$quad_error)) NA_real_ else x$quad_error)
  ws <- weights_summary(fit_weights(x))
  if (!is.null(ws)) {
    out$sum_weights <- ws$sum
    out$n_eff <- ws$n_eff
    out$se_type <- attr(x$vcov, "type")
    out$note <- "weighted pseudo-log-likelihood: AIC and BIC not defined"
  }
  as_tidy_frame(out)
}

#' @rdname kelvo_tidiers
#' @method augment kelvo_fit
#' @export
augment.kelvo_fit <- function(x, data = NULL, newresponses = NULL, newdata = NULL, ...) {
  if (!is.null(newresponses) || !is.null(newdata)) {
    if (!is.null(data))
      stop("give either `data` (the fitted persons) or `newresponses`/`newdata` (new persons)",
           call. = FALSE)
    post <- stats::predict(x, newresponses = newresponses, newdata = newdata)
    parts <- Filter(Negate(is.null), list(
      if (!is.null(newdata)) as.data.frame(newdata),
      if (!is.null(newresponses)) as.data.frame(newresponses)))
    base <- do.call(cbind, parts)
    rownames(base) <- NULL
  } else {
    post <- x$theta
    if (!is.null(data)) {
      if (!is.data.frame(data))
        stop("`data` must be a data frame with one row per fitted person", call. = FALSE)
      n_all <- x$nobs + length(x$na.action)
      if (length(x$na.action) && nrow(data) == n_all) {
        # the data given to kelvo_fit(): na.exclude keeps every row (NA
        # for the persons left out), other na.actions drop them
        if (inherits(x$na.action, "exclude")) post <- pad_excluded(post, x$na.action)
        else data <- data[-x$na.action, , drop = FALSE]
      } else if (nrow(data) != x$nobs) {
        stop(sprintf("`data` has %d rows but the fit has %d persons", nrow(data), x$nobs),
             call. = FALSE)
      }
      base <- data
    } else {
      base <- pad_excluded(fitted_persons_frame(x$model), x$na.action)
      post <- pad_excluded(post, x$na.action)
    }
  }
  base$.mean <- post$mean
  base$.sd <- post$sd
  as_tidy_frame(base)
}

# The tables of the tidiers: a tibble when the tibble package is installed
# (the class broom's users work with), otherwise the data frame with the
# class "kelvo_frame", whose print() takes tibble's `n`.
as_tidy_frame <- function(x, tibble = has_tibble()) {
  if (tibble) return(tibble::as_tibble(x))
  x <- as.data.frame(x, stringsAsFactors = FALSE)
  class(x) <- c("kelvo_frame", "data.frame")
  x
}

has_tibble <- function() requireNamespace("tibble", quietly = TRUE)

#' @export
print.kelvo_frame <- function(x, n = NULL, ...) {
  rows <- nrow(x)
  show <- if (is.null(n)) rows else max(0L, min(rows, as.integer(n)))
  y <- x[seq_len(show), , drop = FALSE]
  class(y) <- "data.frame"
  print(y, ...)
  if (show < rows) cat(sprintf("# ... with %d more row%s\n", rows - show,
                               if (rows - show == 1) "" else "s"))
  invisible(x)
}

# The fitted persons as a data frame: responses with the fit's category
# labels (numbers where the labels are numbers, otherwise factors), then the
# columns of the covariate designs not already present.
fitted_persons_frame <- function(model) {
  cols <- lapply(seq_along(model$items), function(j) {
    lab <- model$labels[[j]]
    v <- lab[model$y[, j]]
    num <- suppressWarnings(as.numeric(lab))
    if (!anyNA(num)) num[model$y[, j]] else factor(v, levels = lab)
  })
  names(cols) <- model$items
  out <- as.data.frame(cols, optional = TRUE)
  ref <- reference_values(model)
  designs <- list(shift_design(model$X, ref$X), shift_design(model$Z, ref$Z), model$W)
  for (d in designs)
    for (k in seq_len(ncol(d)))
      if (!colnames(d)[k] %in% names(out)) out[[colnames(d)[k]]] <- unname(d[, k])
  out
}

# Standard errors from a covariance matrix: NA where the variance is not a
# finite non-negative number.
std_errors <- function(V) {
  v <- diag(V)
  se <- rep(NA_real_, length(v))
  ok <- is.finite(v) & v >= 0
  se[ok] <- sqrt(v[ok])
  names(se) <- rownames(V)
  se
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    stop("`conf.level` must be a number between 0 and 1", call. = FALSE)
}
