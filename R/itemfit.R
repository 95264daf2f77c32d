# Descriptive item fit: observed against expected category proportions in
# groups of persons formed by their posterior mean of the trait.

#' Item fit by ability group (descriptive)
#'
#' For each item, the persons who answered it are grouped by the quantiles
#' of their posterior mean (EAP) of the trait given their other responses
#' (the item itself left out) and their covariates; in each group the
#' observed proportion of each category is set against the expected one,
#' the group mean of each person's model probability of the category
#' averaged over that same posterior (with the person's covariates for a DIF
#' item). Leaving the item out keeps its response from deciding both the
#' group and the expectation, so that under the model observed and expected
#' proportions agree on average in every group. The statistic of an item is
#' the Pearson-type
#' \deqn{X^2_j = \sum_g n_g \sum_c (O_{gc} - E_{gc})^2 / E_{gc}}{X2 = sum_g n_g sum_c (O[g,c] - E[g,c])^2 / E[g,c]}
#' with \eqn{G(H_j - 1)} minus the number of the item's parameters as
#' degrees of freedom.
#'
#' The statistic is descriptive: the groups are formed from the same
#' responses that are tested and the chi-square reference is only a rough
#' yardstick. Use it to spot items whose curves miss the data, not as a
#' formal test.
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param groups Number of ability groups (fewer when the posterior means
#'   have ties at the quantiles).
#' @param x A "kelvo_itemfit" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return An object of class "kelvo_itemfit": \code{statistics}, a data
#'   frame with one row per item ("item", "X2", "df", "p.value"),
#'   \code{observed} and \code{expected}, per item the G x H matrices of
#'   proportions, and \code{n}, per item the group sizes.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 5, n_cat = 3,
#'                       mean = NULL, variance = NULL, seed = 4)
#' fit <- kelvo_fit(sim$responses)
#' itemfit(fit)
#' @export
itemfit <- function(object, ...) UseMethod("itemfit")

#' @rdname itemfit
#' @export
itemfit.kelvo_fit <- function(object, groups = 5, ...) {
  if (!is.numeric(groups) || length(groups) != 1 || is.na(groups) || groups < 2 ||
      groups != round(groups))
    stop("`groups` must be a whole number of at least 2", call. = FALSE)
  model <- object$model
  params <- object$params
  alpha <- build_alpha(params$tau, model$n_cat)
  sh <- build_shifts(params, model)
  lm <- latent_moments(params, model)
  node_loglik <- function(y)
    loglik_nk_cpp(y, alpha, as.numeric(params$beta), as.numeric(model$nodes),
                  sh$intercept, sh$slope, sh$flags)
  J <- length(model$items)
  observed <- expected <- n_group <- vector("list", J)
  stat <- data.frame(item = model$items, X2 = NA_real_, df = NA_integer_, p.value = NA_real_)
  for (j in seq_len(J)) {
    H <- model$n_cat[j]
    # posterior given the other items: item j's responses set missing
    rest <- model$y
    rest[, j] <- NA_integer_
    w <- estep_cpp(node_loglik(rest), as.numeric(lm$mu), as.numeric(lm$sigma2),
                   as.numeric(model$nodes), as.numeric(model$node_weights))$w
    obs <- which(!is.na(model$y[, j]))
    eap <- drop(crossprod(w[, obs, drop = FALSE], model$nodes))
    breaks <- unique(stats::quantile(eap, seq(0, 1, length.out = groups + 1), names = FALSE))
    group <- if (length(breaks) > 1) cut(eap, breaks, include.lowest = TRUE, labels = FALSE)
             else rep(1L, length(eap))
    G <- max(group)
    ex <- expected_probs(j, params, model, w, obs)          # length(obs) x H
    g <- factor(group, levels = seq_len(G))
    n <- tabulate(g, nbins = G)
    O <- matrix(table(g, factor(model$y[obs, j], levels = seq_len(H))), G, H)
    E <- rowsum(ex, g, reorder = TRUE)
    E <- E[match(seq_len(G), as.integer(rownames(E))), , drop = FALSE]
    keep <- n > 0
    O <- O[keep, , drop = FALSE] / n[keep]
    E <- E[keep, , drop = FALSE] / n[keep]
    dimnames(O) <- dimnames(E) <- list(paste0("group", which(keep)), model$labels[[j]])
    x2 <- sum(n[keep] * (O - E)^2 / E)
    n_par <- H + if (j %in% model$dif) dif_n_shifts(model, j) else 0
    df <- as.integer(sum(keep) * (H - 1) - n_par)
    stat$X2[j] <- x2
    stat$df[j] <- df
    stat$p.value[j] <- if (df > 0) stats::pchisq(x2, df, lower.tail = FALSE) else NA_real_
    observed[[j]] <- O
    expected[[j]] <- E
    n_group[[j]] <- stats::setNames(n[keep], rownames(O))
  }
  names(observed) <- names(expected) <- names(n_group) <- model$items
  structure(list(statistics = stat, observed = observed, expected = expected,
                 n = n_group, groups = groups), class = "kelvo_itemfit")
}

# Posterior expectation of the category probabilities of item j for the
# persons `obs`: sum over the nodes of w[k, i] P(y_ij = c | theta_k, x_i).
expected_probs <- function(j, params, model, w, obs) {
  H <- model$n_cat[j]
  bounds <- c(Inf, params$tau[[j]], -Inf)
  wj <- w[, obs, drop = FALSE]
  if (!(j %in% model$dif)) {
    prob <- item_curves(j, params, model, model$nodes)$prob  # K x H
    return(crossprod(wj, prob))
  }
  sh <- item_shift(j, params, model, model$W[obs, , drop = FALSE])
  eta <- outer(model$nodes, sh$slope) + rep(sh$intercept, each = length(model$nodes))
  upper <- stats::plogis(eta + bounds[1])
  out <- matrix(0, length(obs), H)
  for (c in seq_len(H)) {
    lower <- stats::plogis(eta + bounds[c + 1])
    out[, c] <- colSums(wj * (upper - lower))
    upper <- lower
  }
  out
}

#' @rdname itemfit
#' @export
print.kelvo_itemfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Item fit: observed vs expected category proportions in up to %d groups\n", x$groups))
  cat("of the posterior mean given the other items (descriptive: a rough yardstick, not a formal test)\n\n")
  s <- x$statistics
  s$X2 <- round(s$X2, 2)
  s$p.value <- format.pval(s$p.value, digits = digits)
  print(s, row.names = FALSE)
  invisible(x)
}
