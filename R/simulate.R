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
#' @param fixed Items of given parameters, a table as
#'   \code{kelvo_fit(fixed = )} takes (graded, 2PL, 3PL and generalized
#'   partial credit items; see \code{\link{fixed_from_difficulty}}). An
#'   item named like a simulated graded item (\code{item1}, ...) takes
#'   its place, the others are added after them. Their responses are the
#'   codes of the table's \code{categories}, else 1 to the number of
#'   categories. With fixed items the intercepts of the mean and
#'   log-variance regressions are coefficients (\code{mean:(Intercept)},
#'   \code{logvar:(Intercept)}; 0 by default), as in a fit with them.
#' @param seed Optional seed for \code{set.seed}.
#' @return A list with \code{responses} (data frame of integer items
#'   \code{item1}, ..., then the fixed items), \code{data}, \code{coef}
#'   (the true parameters, named as \code{coef()} of a fit; the fixed
#'   items have none) and \code{theta} (the drawn traits).
#' @export
kelvo_simulate <- function(n_persons = 1000, n_items = 10, n_cat = 4, data = NULL,
                           mean = ~ x1 + x2, variance = ~ x1, dif = NULL,
                           dif_items = NULL, dif_slope = FALSE, coef = NULL,
                           missing = 0, seed = NULL, fixed = NULL) {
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
  tab <- if (!is.null(fixed)) check_fixed_table(fixed)
  if (!is.null(tab)) items <- c(items, setdiff(tab$item, items))
  shifts <- dif_terms(dif_by_item(dif, dif_items, dif_slope, items), data, N, items)
  X <- build_design(mean, data, N, "mean")
  Z <- build_design(variance, data, N, "variance")
  fx <- simulated_fixed(tab, items, shifts$dif)
  if (!is.null(fx)) {
    X <- with_intercept(X, N)
    Z <- with_intercept(Z, N)
    n_cat <- c(n_cat, integer(length(items) - n_items))
    n_cat[fx$index] <- lengths(fx$categories)
  }
  model <- c(list(items = items, n_cat = n_cat, X = X, Z = Z),
             shifts[c("W", "dif", "dif_slope", "dif_mask", "dif_formulas")],
             list(fixed = fx))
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
  y <- vector("list", length(items))
  names(y) <- items
  for (j in free_items(model)) {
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
  if (!is.null(fx)) y[fx$index] <- fixed_responses(fx, theta)
  if (missing > 0)
    for (j in seq_along(items)) y[[j]][stats::runif(N) < missing] <- NA
  list(responses = as.data.frame(y), data = data, coef = coef, theta = theta)
}

# The checked fixed items (check_fixed_items()) of a simulation with the
# items `items`: their categories those of the table, else 1..H.
simulated_fixed <- function(tab, items, dif) {
  if (is.null(tab)) return(NULL)
  n_d <- rowSums(!is.na(as.matrix(tab[intercept_columns(names(tab))])))
  H <- ifelse(tab$model %in% c("2pl", "3pl"), 2L, n_d + 1L)
  labels <- lapply(items, function(it) character(0))
  at <- match(tab$item, items)
  for (i in seq_along(at)) {
    cats <- if (!is.null(tab$categories)) tab$categories[[i]]
    labels[[at[i]]] <- if (is.null(cats)) as.character(seq_len(H[i])) else cats
  }
  check_fixed_items(tab, NULL, list(items = items, labels = labels), dif)
}

# Responses of the fixed items at the traits theta: a list, one vector per
# item, of its categories' labels.
fixed_responses <- function(fx, theta) {
  draws <- fixed_item_draws(fx, theta)
  lapply(seq_along(fx$item), function(i) labelled_codes(draws[, i], fx$categories[[i]]))
}

# Category codes 1..H as their labels: integers where the labels are whole
# numbers, else a factor with the labels as levels.
labelled_codes <- function(codes, labels) {
  num <- suppressWarnings(as.numeric(labels))
  if (!anyNA(num) && all(num == round(num) & abs(num) < 1e9)) as.integer(labels[codes])
  else factor(labels[codes], levels = labels)
}

default_coef <- function(model) {
  nm <- coef_names(model)
  v <- stats::setNames(numeric(length(nm)), nm)
  for (j in free_items(model)) {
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
  # (the intercepts of a model with fixed items: 0)
  mean <- setdiff(grep("^mean:", nm), match("mean:(Intercept)", nm))
  v[mean] <- rep_len(c(0.5, -0.5), length(mean))
  v[setdiff(grep("^logvar:", nm), match("logvar:(Intercept)", nm))] <- 0.3
  v
}

#' Simulate responses from a fitted model
#'
#' Draws new responses of the fitted persons from a fit of
#' \code{\link{kelvo_fit}}: each person's trait from the person's prior
#' (the latent regression at the person's covariates), the graded items'
#' responses with the person's DIF shifts, and the fixed items'
#' (\code{kelvo_fit(fixed = )}) from their own models. A response missing
#' in the fitted data stays missing, so that every simulated set has the
#' data's design. The sets can be refitted with the fit's call and
#' \code{data} (a parametric bootstrap).
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param nsim Number of sets of responses.
#' @param seed As in \code{\link[stats]{simulate}}: \code{NULL}, or an
#'   integer for \code{set.seed} (the random number state is restored
#'   afterwards).
#' @param ... Not used.
#' @return A list of \code{nsim} data frames, one row per fitted person
#'   and one column per item, each item's responses as its categories'
#'   labels (integers where they are whole numbers, else factors; a fixed
#'   item's over its full category set), with the attribute "seed" as
#'   \code{\link[stats]{simulate}} sets it.
#' @examples
#' sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 2)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' new <- simulate(fit, nsim = 2, seed = 1)
#' head(new[[1]])
#' @importFrom stats simulate
#' @export
simulate.kelvo_fit <- function(object, nsim = 1, seed = NULL, ...) {
  check_no_dots(list(...), "simulate", "see ?simulate.kelvo_fit")
  if (!is.numeric(nsim) || length(nsim) != 1 || is.na(nsim) || nsim < 1 || nsim != round(nsim))
    stop("`nsim` must be a positive whole number", call. = FALSE)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed))
      stop("`seed` must be NULL or one number", call. = FALSE)
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
  model <- object$model
  params <- object$params
  lm <- latent_moments(params, model)
  N <- nrow(model$y)
  fx <- model$fixed
  free <- free_items(model)
  out <- lapply(seq_len(nsim), function(s) {
    theta <- stats::rnorm(N, lm$mu, sqrt(lm$sigma2))
    y <- vector("list", length(model$items))
    names(y) <- model$items
    for (j in free) {
      sh <- item_shift(j, params, model, model$W)
      eta <- sh$slope * theta + sh$intercept
      u <- stats::runif(N)
      yj <- rep(1L, N)
      for (t in params$tau[[j]]) yj <- yj + (stats::plogis(t + eta) > u)
      y[[j]] <- labelled_codes(yj, model$labels[[j]])
    }
    if (!is.null(fx)) y[fx$index] <- fixed_responses(fx, theta)
    for (j in seq_along(y)) y[[j]][is.na(model$y[, j])] <- NA
    as.data.frame(y, optional = TRUE)
  })
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- rng
  out
}
