#' Simulate responses from the model
#'
#' Draws latent traits and graded responses from the model that
#' \code{\link{kelvo_fit}} estimates, with given or default parameters.
#'
#' @param n_persons Number of persons (ignored when \code{data} is given).
#' @param n_items Number of items.
#' @param n_cat Number of categories per item (recycled), at least 2.
#' @param data Data frame of person covariates; by default \code{x1}
#'   (standard normal) and \code{x2} (0/1 with probability 1/2).
#' @param mean,variance,dif,dif_items,dif_slope The model, as in
#'   \code{\link{kelvo_fit}} (DIF terms per item included).
#' @param coef Named parameter vector in the layout of \code{coef()} of a
#'   fit, on the reference scale (theta ~ N(0, 1) where the covariates of
#'   \code{mean} and \code{variance} are 0); \code{NULL} for default values (thresholds spread over
#'   \eqn{[-1.5, 1.5]}, slopes in \eqn{[0.8, 2]}, DIF effects of
#'   \eqn{\pm 0.5}, DIF slopes of 0.3, mean coefficients 0.5, -0.5, ...,
#'   log-variance coefficients 0.3).
#' @param missing Probability that a response is missing (completely at
#'   random).
#' @param seed Optional seed for \code{set.seed}.
#' @return A list with \code{responses} (data frame of integer items
#'   \code{item1}, ...), \code{data}, \code{coef} (the true parameters, named
#'   as \code{coef()} of a fit) and \code{theta} (the drawn traits).
#' @export
kelvo_simulate <- function(n_persons = 1000, n_items = 10, n_cat = 4, data = NULL,
                           mean = ~ x1 + x2, variance = ~ x1, dif = NULL,
                           dif_items = NULL, dif_slope = FALSE, coef = NULL,
                           missing = 0, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  if (is.null(data)) {
    if (!is.numeric(n_persons) || length(n_persons) != 1 || n_persons < 1)
      stop("`n_persons` must be a positive whole number", call. = FALSE)
    data <- data.frame(x1 = stats::rnorm(n_persons), x2 = stats::rbinom(n_persons, 1, 0.5))
  }
  N <- nrow(data)
  if (!is.numeric(n_items) || length(n_items) != 1 || n_items < 1)
    stop("`n_items` must be a positive whole number", call. = FALSE)
  n_cat <- rep_len(as.integer(n_cat), n_items)
  if (anyNA(n_cat) || any(n_cat < 2))
    stop("`n_cat` must be whole numbers of at least 2", call. = FALSE)
  if (!is.numeric(missing) || length(missing) != 1 || missing < 0 || missing >= 1)
    stop("`missing` must be a probability in [0, 1)", call. = FALSE)
  items <- paste0("item", seq_len(n_items))
  shifts <- dif_terms(dif_by_item(dif, dif_items, dif_slope, items), data, N, items)
  model <- c(list(items = items, n_cat = n_cat,
                  X = build_design(mean, data, N, "mean"),
                  Z = build_design(variance, data, N, "variance")),
             shifts[c("W", "dif", "dif_slope", "dif_mask", "dif_formulas")])
  nm <- coef_names(model)
  if (is.null(coef)) {
    coef <- default_coef(model)
  } else {
    if (!is.numeric(coef) || !setequal(names(coef), nm))
      stop(sprintf("`coef` must be a numeric vector named %s", paste(nm, collapse = ", ")),
           call. = FALSE)
    coef <- coef[nm]
  }
  params <- unpack_params(coef, model)
  theta <- stats::rnorm(N, drop(model$X %*% params$gamma),
                        sqrt(exp(drop(model$Z %*% params$lambda))))
  # the items as the columns of the data frame, one at a time: no N x J
  # matrix beside them (the draws are those of a matrix filled by columns)
  y <- vector("list", n_items)
  names(y) <- items
  for (j in seq_len(n_items)) {
    eta <- params$beta[j] * theta
    if (j %in% model$dif) {
      eta <- eta + drop(model$W %*% params$delta[j, ])
      if (model$dif_slope) eta <- eta + theta * drop(model$W %*% params$kappa[j, ])
    }
    u <- stats::runif(N)
    yj <- rep(1L, N)
    # P(y >= c), c = 2..H, against one uniform draw per person
    for (t in params$tau[[j]]) yj <- yj + (stats::plogis(t + eta) > u)
    y[[j]] <- yj
  }
  if (missing > 0)
    for (j in seq_len(n_items)) y[[j]][stats::runif(N) < missing] <- NA
  list(responses = as.data.frame(y), data = data, coef = coef, theta = theta)
}

default_coef <- function(model) {
  nm <- coef_names(model)
  v <- stats::setNames(numeric(length(nm)), nm)
  for (j in seq_along(model$items)) {
    H <- model$n_cat[j]
    it <- model$items[j]
    th <- if (H == 2) 0 else seq(1.5, -1.5, length.out = H - 1)
    jitter <- if (H == 2) 0.5 else 0.25 * 3 / (H - 2)
    v[sprintf("%s:threshold%d", it, seq_len(H - 1))] <- th + stats::runif(H - 1, -jitter, jitter)
    v[sprintf("%s:slope", it)] <- stats::runif(1, 0.8, 2)
  }
  dif <- grep(":dif:", nm)
  v[dif] <- rep_len(c(0.5, -0.5), length(dif))
  v[grep(":difslope:", nm)] <- 0.3
  mean <- grep("^mean:", nm)
  v[mean] <- rep_len(c(0.5, -0.5), length(mean))
  v[grep("^logvar:", nm)] <- 0.3
  v
}
