# Test and item information at given trait values.

#' Test and item information
#'
#' The Fisher information \eqn{I_j(\theta) = \sum_c P_{jc}'(\theta)^2 /
#' P_{jc}(\theta)}{I_j(theta) = sum_c P'_jc(theta)^2 / P_jc(theta)} of each
#' chosen item at the trait values \code{theta}, their sum (the test
#' information of those items) and the standard error \eqn{1/\sqrt{I}}{1 /
#' sqrt(I)} that an ML estimate would have there. A DIF item's curve, and
#' so its information, depends on the person's covariates: it is given for
#' each row of \code{data} (a person with those covariates), or without
#' \code{data} at covariates 0.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param theta Trait values (finite).
#' @param items Names or indices of the items (by default all).
#' @param data Optional data frame of covariates (of the DIF formulas), one
#'   row per person profile.
#' @param x A "kelvo_information" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return A data frame of class "kelvo_information" with one row per
#'   trait value (and row of \code{data}): \code{profile} (the row of
#'   \code{data}, with \code{data}), \code{theta}, one column per chosen
#'   item, \code{test} and \code{se}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3,
#'                       mean = NULL, variance = NULL, dif = ~ x2,
#'                       dif_items = "item2", seed = 1)
#' fit <- kelvo_fit(sim$responses, sim$data, dif = ~ x2, dif_items = "item2")
#' information(fit, theta = c(-1, 0, 1))
#' information(fit, theta = 0, items = "item2", data = data.frame(x2 = c(0, 1)))
#' @export
information <- function(fit, theta = seq(-4, 4, by = 0.5), items = NULL, data = NULL) {
  check_fit_arg(fit, "information")
  model <- fit$model
  params <- fit$params
  if (!is.numeric(theta) || !length(theta) || !all(is.finite(theta)))
    stop("`theta` must be a numeric vector of finite values", call. = FALSE)
  idx <- if (is.null(items)) seq_along(model$items) else resolve_items(items, model)
  if (!length(idx)) stop("`items` is empty", call. = FALSE)
  if (is.null(data)) {
    W <- matrix(0, 1, ncol(model$W))
  } else {
    if (!is.data.frame(data) || !nrow(data))
      stop("`data` must be a data frame with at least one row", call. = FALSE)
    W <- new_design(model$W, data, nrow(data), "dif")
    if (!ncol(W)) W <- matrix(0, nrow(data), 0)
  }
  rows <- lapply(seq_len(nrow(W)), function(r) {
    info <- vapply(idx, function(j) {
      sh <- item_shift(j, params, model, W[r, , drop = FALSE])
      item_curves(j, params, model, theta, sh$intercept, sh$slope)$information
    }, numeric(length(theta)))
    info <- matrix(info, length(theta), dimnames = list(NULL, model$items[idx]))
    test <- rowSums(info)
    cbind(data.frame(profile = r, theta = theta), as.data.frame(info, optional = TRUE),
          test = test, se = 1 / sqrt(test))
  })
  out <- do.call(rbind, rows)
  if (is.null(data)) out$profile <- NULL
  structure(out, class = c("kelvo_information", "data.frame"), items = model$items[idx])
}

#' @rdname information
#' @export
print.kelvo_information <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Information of %d item(s) and their sum (test)%s\n", length(attr(x, "items")),
              if (is.null(x$profile)) "" else " for each covariate profile"))
  y <- as.data.frame(unclass(x), optional = TRUE)
  attr(y, "items") <- NULL
  print(y, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname information
#' @method tidy kelvo_information
#' @export
tidy.kelvo_information <- function(x, ...) {
  items <- attr(x, "items")
  prof <- if (is.null(x$profile)) rep(1L, nrow(x)) else x$profile
  long <- data.frame(profile = rep(prof, length(items) + 1L),
                     theta = rep(x$theta, length(items) + 1L),
                     item = rep(c(items, "test"), each = nrow(x)),
                     information = unlist(lapply(c(items, "test"), function(i) x[[i]]),
                                          use.names = FALSE),
                     stringsAsFactors = FALSE)
  if (is.null(x$profile)) long$profile <- NULL
  as_tidy_frame(long)
}

#' @rdname information
#' @method glance kelvo_information
#' @export
glance.kelvo_information <- function(x, ...) {
  prof <- if (is.null(x$profile)) rep(1L, nrow(x)) else x$profile
  rows <- lapply(split(seq_len(nrow(x)), prof), function(i) {
    k <- i[which.max(x$test[i])]
    data.frame(profile = prof[k], max_information = x$test[k], theta_max = x$theta[k],
               min_se = x$se[k])
  })
  out <- do.call(rbind, rows)
  if (is.null(x$profile)) out$profile <- NULL
  as_tidy_frame(out)
}
