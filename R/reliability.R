# Reliability of the trait estimates: empirical (from the EAP scores and
# their posterior SDs) and marginal (from the test information over the
# population distribution of the trait), overall and by groups.

#' Reliability: empirical (EAP) and marginal
#'
#' \describe{
#'   \item{empirical}{\eqn{\mathrm{var}(\hat\theta) / (\mathrm{var}(\hat\theta)
#'     + \overline{SE^2})}{var(EAP) / (var(EAP) + mean(PSD^2))}, from the
#'     EAP scores and their posterior SDs (\code{\link{scores}});}
#'   \item{marginal}{the average, over the population distribution of the
#'     trait and the persons' covariates, of the reliability at each trait
#'     value, \eqn{\sigma^2 I(\theta) / (\sigma^2 I(\theta) + 1)}{s2 I(theta)
#'     / (s2 I(theta) + 1)}, where \eqn{I} is the test information of the
#'     person's answered items (the DIF items at the person's covariates) and
#'     \eqn{\sigma^2}{s2} the variance of the trait in the population (the
#'     mixture of the persons' priors). For a standard normal trait and
#'     complete responses this is \eqn{1 - E[1/(1 + I(\theta))]}.}
#' }
#' With \code{by}, both are also given within each group, with the variance
#' of the trait within the group: under a latent regression it leaves out
#' the differences between the groups' means, so that a group's trait
#' variance, and with it the reliability of the scores within the group,
#' is mostly smaller than the sample's (not always: a group whose own
#' latent variance is larger can exceed it). Persons' weights (if any)
#' weight every mean.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param by Optional grouping of the fitted persons: the name of a
#'   variable of the fit's data, or a vector with one value per person.
#' @param prior The prior of the EAP scores of the empirical reliability,
#'   as for \code{\link{scores}}.
#' @param x A "kelvo_reliability" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return A data frame of class "kelvo_reliability": one row for all
#'   persons and one per group of \code{by}, with \code{group}, \code{n},
#'   \code{variance} (of the trait in the population or group),
#'   \code{empirical} and \code{marginal}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 8, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 5)
#' sim$data$grp <- ifelse(sim$data$x1 > 0, "high", "low")
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' reliability(fit, by = "grp")
#' @export
reliability <- function(fit, by = NULL, prior = c("model", "population")) {
  check_fit_arg(fit, "reliability")
  prior <- match.arg(prior)
  model <- fit$model
  N <- nrow(model$y)
  g <- if (is.null(by)) factor(rep("all", N)) else fit_grouping(fit, by)
  eap <- if (prior == "model") fit$theta else {
    s <- scores(fit, "eap", "population")
    data.frame(mean = s$score, sd = s$se)[!is.na(pad_excluded(seq_len(N), fit$na.action)), ]
  }
  model$person_extra <- list(group = as.integer(g))
  sums <- persons_map(model, reliability_sums, fit$params, nlevels(g))
  wt <- person_wt(model)
  if (is.null(wt)) wt <- rep(1, N)
  groups <- if (is.null(by)) list(all = seq_len(N))
            else c(list(all = seq_len(N)), split(seq_len(N), g))
  rows <- lapply(seq_along(groups), function(k) {
    idx <- groups[[k]]
    w <- wt[idx]
    n <- sum(w)
    m <- sum(w * eap$mean[idx]) / n
    v_eap <- sum(w * (eap$mean[idx] - m)^2) / (n - 1)
    emp <- v_eap / (v_eap + sum(w * eap$sd[idx]^2) / n)
    col <- if (k == 1) seq_len(nlevels(g)) else k - 1
    pm <- sum(sums$prior_mean[col]) / sum(sums$n[col])
    pv <- sum(sums$prior_m2[col]) / sum(sums$n[col]) - pm^2
    data.frame(group = names(groups)[k], n = n, variance = pv, empirical = emp,
               marginal = NA_real_, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  # the marginal reliability within the groups takes each group's own
  # trait variance
  if (!is.null(by)) model$person_extra$group_var <- out$variance[-1][as.integer(g)]
  marg <- persons_map(model, marginal_rel_sums, fit$params, nlevels(g), out$variance[1])
  out$marginal[1] <- sum(marg$all) / sum(sums$n)
  if (!is.null(by)) out$marginal[-1] <- marg$within / sums$n
  structure(out, class = c("kelvo_reliability", "data.frame"), prior = prior)
}

# One chunk's weighted counts and the first two moments of the persons'
# priors per group (integer codes in model$person_extra$group, 1..G).
reliability_sums <- function(model, params, G) {
  lm <- latent_moments(params, model)
  wt <- person_wt(model)
  if (is.null(wt)) wt <- rep(1, length(lm$mu))
  grp <- factor(model$person_extra$group, levels = seq_len(G))
  sum_by <- function(x) {
    s <- tapply(wt * x, grp, sum)
    s[is.na(s)] <- 0
    as.numeric(s)
  }
  list(sums = list(n = sum_by(1), prior_mean = sum_by(lm$mu),
                   prior_m2 = sum_by(lm$sigma2 + lm$mu^2)),
       persons = list())
}

# One chunk's sums of the reliability at each node over the persons'
# priors: with the sample's trait variance (`all`) and with each group's
# (`within`, the group's variance in model$person_extra$group_var).
marginal_rel_sums <- function(model, params, G, var_all) {
  prior <- prior_grid(params, model)
  info <- person_node_information(model, params)
  wt <- person_wt(model)
  rel <- function(v) rowSums(prior * (v * info / (v * info + 1)))
  all <- wsum(rel(var_all), wt)
  within <- numeric(G)
  ex <- model$person_extra
  if (!is.null(ex$group_var)) {
    r <- rel(ex$group_var)
    if (!is.null(wt)) r <- wt * r
    s <- tapply(r, factor(ex$group, levels = seq_len(G)), sum)
    s[is.na(s)] <- 0
    within <- as.numeric(s)
  }
  list(sums = list(all = all, within = within), persons = list())
}

# Test information of each person's answered items at the nodes (N x K),
# the DIF items at the person's covariates.
person_node_information <- function(model, params) {
  K <- length(model$nodes)
  ans <- !is.na(model$y)
  ord <- setdiff(seq_along(model$items), model$dif)
  # the items without DIF: the answered items' curves, one product
  info <- vapply(ord, function(j)
    item_curves(j, params, model, model$nodes, 0, params$beta[j])$information, numeric(K))
  out <- ans[, ord, drop = FALSE] %*% t(matrix(info, K))
  for (j in model$dif) {
    a <- which(ans[, j])
    if (!length(a)) next
    sh <- person_item_shift(j, params, model)
    s <- sh$slope[a]
    cp <- cat_probs_deriv(params$tau[[j]], outer(s, model$nodes) + sh$intercept[a])
    term <- ifelse(cp$p > 0, cp$d1^2 / cp$p, 0)
    out[a, ] <- out[a, ] + matrix(rowSums(term), length(a)) * s^2
  }
  out
}

#' @rdname reliability
#' @export
print.kelvo_reliability <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Reliability of the trait estimates (empirical: EAP, %s prior; marginal: test information over the population)\n\n",
              attr(x, "prior")))
  y <- as.data.frame(unclass(x))
  attr(y, "prior") <- NULL
  print(y, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname reliability
#' @method tidy kelvo_reliability
#' @export
tidy.kelvo_reliability <- function(x, ...) {
  y <- as.data.frame(unclass(x))
  attr(y, "prior") <- NULL
  as_tidy_frame(y)
}

#' @rdname reliability
#' @method glance kelvo_reliability
#' @export
glance.kelvo_reliability <- function(x, ...) {
  as_tidy_frame(data.frame(n = x$n[1], variance = x$variance[1], empirical = x$empirical[1],
                           marginal = x$marginal[1]))
}
