# Item fit: S-X2 on summed-score groups, RMSD between the observed and the
# model's item curves, and the X2 of observed against expected category
# proportions in groups of the leave-item-out EAP.

#' Item fit: S-X2, RMSD and X2
#'
#' \describe{
#'   \item{"sx2"}{Orlando and Thissen's S-X2 (Kang and Chen's form for
#'     polytomous items): the persons who answered every item are grouped
#'     by their summed score \eqn{S = \sum_j (y_j - 1)}; in each group with
#'     \eqn{0 < S < S_{max}} the observed proportion of each category of
#'     item j is set against the model's \eqn{P(y_j = c \mid S)}, where the
#'     joint distribution of \eqn{y_j} and \eqn{S} is that of the sample:
#'     the mixture, over the persons, of the distribution under each
#'     person's own prior and DIF shifts (by the recursion of Lord and
#'     Wingersky at each node). Adjacent score groups are pooled until every
#'     expected count is at least \code{mincell}; \eqn{X^2 = \sum_g \sum_c
#'     (O_{gc} - E_{gc})^2 / E_{gc}}{X2 = sum_g sum_c (O - E)^2 / E} on
#'     counts, with \eqn{G (H_j - 1)} minus the item's number of parameters
#'     as degrees of freedom;}
#'   \item{"rmsd"}{the root mean square deviation between the item's
#'     "observed" category curves (at each node, the posterior-weighted
#'     proportion of each category among the persons who answered it) and
#'     the model's (the same posterior weights on each person's own curve),
#'     weighted by the posterior density of the trait and averaged over the
#'     categories: \eqn{\sqrt{H^{-1} \sum_c \sum_k f_k (O_{kc} -
#'     E_{kc})^2}}{sqrt(mean_c sum_k f_k (O[k,c] - E[k,c])^2)} (for a binary
#'     item the usual RMSD of its curve). With \code{by}, within each group
#'     as well. An effect size, not a test: values above 0.1 or so are
#'     commonly read as misfit;}
#'   \item{"x2"}{observed against expected category proportions in
#'     \code{groups} groups of the persons' posterior mean given their
#'     other responses (the item itself left out); descriptive: the chi-square
#'     reference with \eqn{G(H_j - 1)} minus the item's parameters as df is
#'     a rough yardstick.}
#' }
#' Persons' weights (if any) weight every count. S-X2 uses only the
#' persons who answered every item (their number is reported).
#'
#' In a fit with fixed items (\code{kelvo_fit(fixed = )}) the fixed items
#' get every statistic from their own models' curves, with no parameters
#' to subtract from their degrees of freedom: their fit is the check of a
#' link to the calibration the parameters come from. Scores and categories
#' are kelvo's codes of the observed categories; a category of a fixed
#' item that nobody chose enters as a cell that is never observed (S-X2
#' conditions on the observed categories).
#'
#' @param object A fit from \code{\link{kelvo_fit}}.
#' @param stat One or more of "sx2", "rmsd", "x2".
#' @param groups For "x2": the number of ability groups.
#' @param mincell For "sx2": the smallest expected count of a cell.
#' @param by For "rmsd": a grouping of the fitted persons (the name of a
#'   variable of the fit's data, or a vector with one value per person).
#' @param x A "kelvo_itemfit" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return An object of class "kelvo_itemfit": \code{statistics}, a data
#'   frame with one row per item and, per statistic, "S_X2", "df_S_X2",
#'   "p_S_X2"; "RMSD" (and "RMSD:<group>" with \code{by}); "X2", "df",
#'   "p.value"; and per statistic its tables: \code{sx2} (per item the
#'   observed and expected counts in the pooled score groups, and the
#'   number of persons used), \code{rmsd} (per item the observed and model
#'   curves at the nodes) and, for "x2", \code{observed}, \code{expected}
#'   and \code{n} (per item the G x H proportions and the group sizes).
#' @references Orlando, M. and Thissen, D. (2000). Likelihood-based
#'   item-fit indices for dichotomous item response theory models. Applied
#'   Psychological Measurement, 24, 50-64. Kang, T. and Chen, T. T. (2008).
#'   Performance of the generalized S-X2 item fit index for polytomous IRT
#'   models. Journal of Educational Measurement, 45, 391-406.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 5, n_cat = 3,
#'                       mean = NULL, variance = NULL, seed = 4)
#' fit <- kelvo_fit(sim$responses)
#' itemfit(fit)
#' itemfit(fit, stat = c("rmsd", "x2"))
#' @export
itemfit <- function(object, ...) UseMethod("itemfit")

#' @rdname itemfit
#' @export
itemfit.kelvo_fit <- function(object, stat = "sx2", groups = 5, mincell = 1, by = NULL, ...) {
  check_no_dots(list(...), "itemfit", "see ?itemfit")
  check_fit_arg(object, "itemfit", at_optimum = TRUE)
  if (!is.character(stat) || !length(stat) || !all(stat %in% c("sx2", "rmsd", "x2")))
    stop("`stat` must be one or more of \"sx2\", \"rmsd\", \"x2\"", call. = FALSE)
  stat <- unique(stat)
  if (!is.numeric(groups) || length(groups) != 1 || is.na(groups) || groups < 2 ||
      groups != round(groups))
    stop("`groups` must be a whole number of at least 2", call. = FALSE)
  if (!is.numeric(mincell) || length(mincell) != 1 || is.na(mincell) || mincell < 0)
    stop("`mincell` must be a non-negative number", call. = FALSE)
  if (!is.null(by) && !"rmsd" %in% stat)
    stop("`by` applies to stat = \"rmsd\"", call. = FALSE)
  model <- object$model
  out <- structure(list(statistics = data.frame(item = model$items, stringsAsFactors = FALSE),
                        stat = stat, groups = groups),
                   class = "kelvo_itemfit")
  if ("sx2" %in% stat) {
    sx <- sx2_items(object, mincell)
    out$statistics <- cbind(out$statistics, sx$table)
    out$sx2 <- sx$detail
  }
  if ("rmsd" %in% stat) {
    rm <- rmsd_items(object, by)
    out$statistics <- cbind(out$statistics, rm$table)
    out$rmsd <- rm$detail
  }
  if ("x2" %in% stat) {
    x2 <- x2_items(object, groups)
    out$statistics <- cbind(out$statistics, x2$table)
    out[c("observed", "expected", "n")] <- x2[c("observed", "expected", "n")]
  }
  out
}

# Number of free parameters of item j (none for a fixed item).
item_n_params <- function(model, j) {
  if (!is.na(fixed_at(model, j))) return(0L)
  model$n_cat[j] + if (j %in% model$dif) dif_n_shifts(model, j) else 0
}

# ---- S-X2 ------------------------------------------------------------------

# Distribution of a sum of item scores after one more item: R (n x (S+1))
# the distribution so far at n rows (nodes, or persons at nodes), P (n x H)
# the item's category probabilities there; the item adds c - 1 to the sum.
add_item_score <- function(R, P) {
  H <- ncol(P)
  S <- ncol(R)
  out <- matrix(0, nrow(R), S + H - 1)
  for (c in seq_len(H)) out[, c - 1 + seq_len(S)] <- out[, c - 1 + seq_len(S)] + R * P[, c]
  out
}

# Distribution of the sum of the items `items` (their node tables `probs`,
# each n x H) at each row: n x (S+1).
score_distribution <- function(probs, items, n) {
  R <- matrix(1, n, 1)
  for (j in items) R <- add_item_score(R, probs[[j]])
  R
}

# Per node k: sum_s A[k, s] Q[k, m - s] (convolution along the score).
convolve_rows <- function(A, Q) {
  out <- matrix(0, nrow(A), ncol(A) + ncol(Q) - 1)
  for (s in seq_len(ncol(A))) out[, s - 1 + seq_len(ncol(Q))] <- out[, s - 1 + seq_len(ncol(Q))] + A[, s] * Q
  out
}

sx2_items <- function(fit, mincell) {
  model <- fit$model
  params <- fit$params
  J <- length(model$items)
  ord <- setdiff(seq_len(J), model$dif)
  K <- length(model$nodes)
  # the items without DIF: their curves and score distributions are the
  # same for everyone, formed once
  probs <- lapply(seq_len(J), function(j)
    if (j %in% model$dif) NULL else item_probs(j, params, model))
  Q <- score_distribution(probs, ord, K)
  Qm <- lapply(seq_len(J), function(j) if (j %in% ord) score_distribution(probs, setdiff(ord, j), K))
  sums <- persons_map(model, sx2_sums, params, probs)
  Smax <- sum(model$n_cat - 1L)
  n_used <- sum(sums$N)
  if (n_used == 0)
    stop("itemfit(): S-X2 needs persons who answered every item; there are none (use stat = \"rmsd\")",
         call. = FALSE)
  denom <- colSums(convolve_rows(sums$A, Q))                  # P(S = m), m = 0..Smax, summed
  table <- data.frame(S_X2 = NA_real_, df_S_X2 = NA_integer_, p_S_X2 = NA_real_)[rep(1, J), ]
  rownames(table) <- NULL
  detail <- vector("list", J)
  for (j in seq_len(J)) {
    H <- model$n_cat[j]
    joint <- matrix(0, Smax + 1, H)                            # sum_i P_i(S = m, y_j = c)
    if (j %in% ord) {
      C <- convolve_rows(sums$A, Qm[[j]])
      for (c in seq_len(H)) joint[c - 1 + seq_len(ncol(C)), c] <- colSums(probs[[j]][, c] * C)
    } else {
      Bj <- sums$B[[match(j, model$dif)]]                      # K x H x (S_D-j + 1)
      for (c in seq_len(H)) {
        C <- convolve_rows(matrix(Bj[, c, ], K), Q)
        joint[c - 1 + seq_len(ncol(C)), c] <- colSums(C)
      }
    }
    cond <- joint / denom                                      # P(y_j = c | S = m)
    inner <- 2:Smax                                            # 0 < S < Smax
    Nm <- sums$N[inner]
    O <- sums$O[[j]][inner, , drop = FALSE]
    E <- cond[inner, , drop = FALSE] * Nm
    keep <- Nm > 0
    pooled <- pool_score_groups(O[keep, , drop = FALSE], E[keep, , drop = FALSE],
                                (inner - 1)[keep], mincell)
    x2 <- sum(ifelse(pooled$E > 0, (pooled$O - pooled$E)^2 / pooled$E, 0))
    df <- as.integer(nrow(pooled$O) * (H - 1) - item_n_params(model, j))
    table$S_X2[j] <- x2
    table$df_S_X2[j] <- df
    table$p_S_X2[j] <- if (df > 0) stats::pchisq(x2, df, lower.tail = FALSE) else NA_real_
    detail[[j]] <- pooled
  }
  names(detail) <- model$items
  list(table = table, detail = c(detail, list(n = n_used)))
}

# Pool adjacent score groups (rows, in score order) until every expected
# count of a pooled group is at least `mincell`; a short last run joins
# the group before it.
pool_score_groups <- function(O, E, scores, mincell) {
  n <- nrow(O)
  grp <- integer(n)
  g <- 1L
  acc <- rep(0, ncol(E))
  for (r in seq_len(n)) {
    grp[r] <- g
    acc <- acc + E[r, ]
    if (all(acc >= mincell)) {
      g <- g + 1L
      acc <- acc * 0
    }
  }
  if (n && any(acc > 0) && g > 1L && any(grp == g)) grp[grp == g] <- g - 1L
  Op <- rowsum(O, grp, reorder = TRUE)
  Ep <- rowsum(E, grp, reorder = TRUE)
  lab <- vapply(split(scores, grp), function(s)
    if (length(s) == 1) as.character(s) else paste0(min(s), "-", max(s)), character(1))
  dimnames(Op) <- dimnames(Ep) <- list(lab, NULL)
  list(O = Op, E = Ep)
}

# One chunk's sums for S-X2 over the persons who answered every item: the
# node weights of the DIF items' score distribution A (K x (S_D + 1): the
# sum over persons of weight x prior x that distribution), for each DIF
# item j the same with its category (B, K x H x (S_D-j + 1)), and the
# observed counts: N[m + 1] persons with summed score m, O[[j]][m + 1, c]
# of them in category c of item j. `probs`: the node tables of the items
# without DIF.
sx2_sums <- function(model, params, probs) {
  J <- length(model$items)
  K <- length(model$nodes)
  Smax <- sum(model$n_cat - 1L)
  full <- which(rowSums(is.na(model$y)) == 0)
  wt <- person_wt(model)
  w1 <- if (is.null(wt)) rep(1, nrow(model$y)) else wt
  dif <- model$dif
  SD <- sum(model$n_cat[dif] - 1L)
  A <- matrix(0, K, SD + 1)
  B <- lapply(dif, function(j) array(0, c(K, model$n_cat[j], SD - model$n_cat[j] + 2L)))
  N <- numeric(Smax + 1)
  O <- lapply(seq_len(J), function(j) matrix(0, Smax + 1, model$n_cat[j]))
  if (length(full)) {
    sub <- chunk_model(model, full)
    wf <- w1[full]
    om <- prior_grid(params, sub) * wf                      # n x K
    if (!length(dif)) {
      A[, 1] <- colSums(om)
    } else {
      n <- length(full)
      # the DIF items' node tables for each person: rows (person, node)
      dp <- lapply(seq_len(J), function(j) {
        if (!(j %in% dif)) return(NULL)
        matrix(node_probs(j, params, sub), n * K)
      })
      D <- score_distribution(dp, dif, n * K)
      omv <- as.vector(om)
      for (s in seq_len(SD + 1)) A[, s] <- colSums(matrix(omv * D[, s], n))
      for (q in seq_along(dif)) {
        j <- dif[q]
        Dm <- score_distribution(dp, setdiff(dif, j), n * K)
        for (c in seq_len(model$n_cat[j]))
          for (s in seq_len(ncol(Dm)))
            B[[q]][, c, s] <- colSums(matrix(omv * dp[[j]][, c] * Dm[, s], n))
      }
    }
    score <- rowSums(sub$y - 1L)
    N <- vapply(0:Smax, function(m) sum(wf[score == m]), numeric(1))
    for (j in seq_len(J)) {
      cell <- score * model$n_cat[j] + sub$y[, j]
      O[[j]][] <- tabulate_weighted(cell, wf, (Smax + 1) * model$n_cat[j])
      O[[j]] <- matrix(O[[j]], Smax + 1, model$n_cat[j], byrow = TRUE)
    }
  }
  list(sums = list(A = A, B = B, N = N, O = O), persons = list())
}

# Weighted counts of the codes 1..n.
tabulate_weighted <- function(code, w, n) {
  out <- numeric(n)
  s <- rowsum(w, code, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

# ---- RMSD ------------------------------------------------------------------

rmsd_items <- function(fit, by) {
  model <- fit$model
  J <- length(model$items)
  g <- if (is.null(by)) NULL else fit_grouping(fit, by)
  G <- if (is.null(g)) 1L else nlevels(g)
  model$person_extra <- list(group = if (is.null(g)) rep(1L, nrow(model$y)) else as.integer(g))
  sums <- persons_map(model, rmsd_sums, fit$params, G)
  # sqrt(mean over categories of sum_k f_k (O - E)^2 / N_k^2) from K x H
  # sums O, E and the K posterior masses N_k
  rmsd_of <- function(O, E, Nk) {
    d <- (O - E) / Nk
    d[Nk == 0, ] <- 0
    sqrt(sum(Nk / sum(Nk) * d^2) / ncol(O))
  }
  table <- data.frame(RMSD = vapply(seq_len(J), function(j)
    rmsd_of(apply(sums$O[[j]], 1:2, sum), apply(sums$E[[j]], 1:2, sum), rowSums(sums$Nk[[j]])),
    numeric(1)))
  if (G > 1)
    for (gi in seq_len(G))
      table[[paste0("RMSD:", levels(g)[gi])]] <- vapply(seq_len(J), function(j)
        rmsd_of(sums$O[[j]][, , gi], sums$E[[j]][, , gi], sums$Nk[[j]][, gi]), numeric(1))
  detail <- lapply(seq_len(J), function(j) {
    Nk <- rowSums(sums$Nk[[j]])
    list(nodes = model$nodes, observed = apply(sums$O[[j]], 1:2, sum) / Nk,
         expected = apply(sums$E[[j]], 1:2, sum) / Nk, density = Nk / sum(Nk))
  })
  names(detail) <- model$items
  list(table = table, detail = detail)
}

# One chunk's posterior-weighted sums per item and group: observed
# category counts O and the model's E at each node (K x H x G), and the
# posterior mass Nk (K x G) of the persons who answered the item. For an
# item without DIF every sum is one product of the posterior with the
# persons' indicators of (category, group).
rmsd_sums <- function(model, params, G) {
  w <- e_step(params, model, posterior = TRUE)$w                 # K x N
  wt <- person_wt(model)
  w1 <- if (is.null(wt)) rep(1, ncol(w)) else wt
  grp <- model$person_extra$group
  J <- length(model$items)
  K <- length(model$nodes)
  N <- nrow(model$y)
  O <- E <- Nk <- vector("list", J)
  for (j in seq_len(J)) {
    H <- model$n_cat[j]
    y <- model$y[, j]
    ans <- which(!is.na(y))
    # columns (category, group): the weight of each answering person
    ind <- matrix(0, N, H * G)
    ind[cbind(ans, (grp[ans] - 1L) * H + y[ans])] <- w1[ans]
    Oj <- array(w %*% ind, c(K, H, G))
    Nk[[j]] <- apply(Oj, c(1, 3), sum)
    O[[j]] <- Oj
    if (!(j %in% model$dif)) {
      p <- item_probs(j, params, model)                              # K x H
      E[[j]] <- array(vapply(seq_len(G), function(g) Nk[[j]][, g] * p, p), c(K, H, G))
      next
    }
    E[[j]] <- array(0, c(K, H, G))
    if (!length(ans)) next
    p <- node_probs(j, params, chunk_model(model, ans))             # n x K x H
    for (gi in seq_len(G)) {
      sel <- which(grp[ans] == gi)
      if (!length(sel)) next
      wa <- w[, ans[sel], drop = FALSE] * rep(w1[ans[sel]], each = K)
      for (c in seq_len(H)) E[[j]][, c, gi] <- rowSums(wa * t(matrix(p[sel, , c], length(sel))))
    }
  }
  list(sums = list(O = O, E = E, Nk = Nk), persons = list())
}

# ---- X2 by leave-item-out EAP groups ----------------------------------------

x2_items <- function(fit, groups) {
  model <- fit$model
  params <- fit$params
  J <- length(model$items)
  # pass 1: each person's leave-item-out EAP for every item answered
  loo <- t(persons_map(model, loo_eap_sums, params)$eap)
  grp <- matrix(NA_integer_, nrow(loo), J)
  wt <- person_wt(model)
  for (j in seq_len(J)) {
    obs <- which(!is.na(model$y[, j]))
    eap <- loo[obs, j]
    breaks <- unique(weighted_quantiles(eap, if (is.null(wt)) NULL else wt[obs],
                                        seq(0, 1, length.out = groups + 1)))
    grp[obs, j] <- if (length(breaks) > 1) cut(eap, breaks, include.lowest = TRUE, labels = FALSE)
                   else 1L
  }
  G <- max(grp, na.rm = TRUE)
  # pass 2: observed and expected counts per group
  model$person_extra <- list(group = grp)
  sums <- persons_map(model, x2_sums, params, G)
  observed <- expected <- n_group <- vector("list", J)
  stat <- data.frame(X2 = rep(NA_real_, J), df = NA_integer_, p.value = NA_real_)
  for (j in seq_len(J)) {
    H <- model$n_cat[j]
    n <- sums$n[[j]]
    keep <- n > 0
    O <- sums$O[[j]][keep, , drop = FALSE] / n[keep]
    E <- sums$E[[j]][keep, , drop = FALSE] / n[keep]
    dimnames(O) <- dimnames(E) <- list(paste0("group", which(keep)), model$labels[[j]])
    x2 <- sum(n[keep] * (O - E)^2 / E)
    df <- as.integer(sum(keep) * (H - 1) - item_n_params(model, j))
    stat$X2[j] <- x2
    stat$df[j] <- df
    stat$p.value[j] <- if (df > 0) stats::pchisq(x2, df, lower.tail = FALSE) else NA_real_
    observed[[j]] <- O
    expected[[j]] <- E
    n_group[[j]] <- stats::setNames(n[keep], rownames(O))
  }
  names(observed) <- names(expected) <- names(n_group) <- model$items
  list(table = stat, observed = observed, expected = expected, n = n_group)
}

# Quantiles (R's default type 7) of x with frequency weights w (NULL for
# ones): those of the sample in which each value appears w times, the
# order statistics at non-integer ranks taken from the cumulative weights.
weighted_quantiles <- function(x, w, probs) {
  if (is.null(w)) return(stats::quantile(x, probs, names = FALSE))
  o <- order(x)
  x <- x[o]
  cw <- cumsum(w[o])
  n <- cw[length(cw)]
  order_stat <- function(r) x[pmin(findInterval(r - 1e-9 * n, cw) + 1L, length(x))]
  h <- (n - 1) * probs + 1
  lo <- floor(h)
  q <- order_stat(lo) + (h - lo) * (order_stat(lo + 1) - order_stat(lo))
  # the ends are the extremes whatever the weights (a first weight below 1
  # would put rank 1 past the smallest value, outside every group)
  q[probs <= 0] <- x[1]
  q[probs >= 1] <- x[length(x)]
  q
}

# Each person's posterior over the nodes given the other items, for item j
# (K x n for the persons `a` who answered it): the full posterior w with
# item j's factor divided out, rescaled to sum to 1.
loo_posterior <- function(w, p, j, model, a, params) {
  y <- model$y[a, j]
  py <- if (length(dim(p)) == 2) t(p[, y, drop = FALSE])          # n x K
        else {
          n <- length(a)
          K <- dim(p)[2]
          matrix(p[cbind(rep(seq_len(n), K), rep(seq_len(K), each = n), rep(y, K))], n)
        }
  r <- ifelse(py > 0, t(w[, a, drop = FALSE]) / py, 0)
  tot <- rowSums(r)
  bad <- which(!(tot > 0 & is.finite(tot)))
  if (length(bad)) {
    # where the division lost every node (the posterior underflowed where
    # the item's probability did not), the posterior of the other items
    # from their node log-likelihood
    sub <- chunk_model(model, a[bad])
    sub$y[, j] <- NA_integer_
    ll <- node_loglik(params, sub)
    r[bad, ] <- posterior_grid(ll, log(prior_grid(params, sub)))
    tot[bad] <- 1
  }
  t(r / tot)
}

# For the persons `a` who answered item j without DIF: their
# leave-item-out posterior sums, by the category c' they answered, as
# products of the posterior with the ratios of the item's category
# probabilities: sum_k w_ik f(k) / P_c'(k) for f = 1, the nodes and each
# P_c. Returns list(total, mean (sum of nodes), expected (n x H)), the
# sums before division by total. Where a ratio has a zero denominator the
# node is left out (its posterior weight is zero as well).
loo_ordinary <- function(w, j, params, model, a) {
  p <- item_probs(j, params, model)                                   # K x H
  H <- ncol(p)
  y <- model$y[a, j]
  n <- length(a)
  total <- mean <- numeric(n)
  expected <- matrix(0, n, H)
  for (c in seq_len(H)) {
    sel <- which(y == c)
    if (!length(sel)) next
    inv <- ifelse(p[, c] > 0, 1 / p[, c], 0)
    f <- cbind(inv, model$nodes * inv, p * inv)
    s <- crossprod(w[, a[sel], drop = FALSE], f)                     # n_c x (H + 2)
    total[sel] <- s[, 1]
    mean[sel] <- s[, 2]
    expected[sel, ] <- s[, -(1:2), drop = FALSE]
  }
  list(total = total, mean = mean, expected = expected)
}

# One chunk's leave-item-out EAPs (J x N, NA where the item is missing),
# from one E-step.
loo_eap_sums <- function(model, params) {
  w <- e_step(params, model, posterior = TRUE)$w
  J <- length(model$items)
  out <- matrix(NA_real_, nrow(model$y), J)
  for (j in seq_len(J)) {
    a <- which(!is.na(model$y[, j]))
    if (!length(a)) next
    lo <- if (j %in% model$dif) NULL else loo_ordinary(w, j, params, model, a)
    if (!is.null(lo) && all(lo$total > 0 & is.finite(lo$total))) {
      out[a, j] <- lo$mean / lo$total
    } else {
      p <- node_probs(j, params, chunk_model(model, a))
      out[a, j] <- drop(crossprod(loo_posterior(w, p, j, model, a, params), model$nodes))
    }
  }
  # (one column per person: chunks are joined by columns)
  list(sums = list(), persons = list(eap = t(out)))
}

# One chunk's observed and expected category counts (G x H per item) in
# the groups of model$person_extra$group (N x J).
x2_sums <- function(model, params, G) {
  w <- e_step(params, model, posterior = TRUE)$w
  wt <- person_wt(model)
  grp <- model$person_extra$group
  J <- length(model$items)
  O <- E <- lapply(model$n_cat, function(H) matrix(0, G, H))
  n <- lapply(seq_len(J), function(j) numeric(G))
  for (j in seq_len(J)) {
    a <- which(!is.na(model$y[, j]))
    if (!length(a)) next
    H <- model$n_cat[j]
    lo <- if (j %in% model$dif) NULL else loo_ordinary(w, j, params, model, a)
    ex <- if (!is.null(lo) && all(lo$total > 0 & is.finite(lo$total))) lo$expected / lo$total
    else {
      p <- node_probs(j, params, chunk_model(model, a))
      wl <- loo_posterior(w, p, j, model, a, params)                  # K x n
      e <- if (length(dim(p)) == 2) crossprod(wl, p)
           else vapply(seq_len(H), function(c) colSums(wl * t(matrix(p[, , c], length(a)))),
                       numeric(length(a)))
      matrix(e, length(a))
    }
    wa <- if (is.null(wt)) rep(1, length(a)) else wt[a]
    g <- factor(grp[a, j], levels = seq_len(G))
    n[[j]] <- as.numeric(tapply(wa, g, sum, default = 0))
    O[[j]] <- rowsum(outer(model$y[a, j], seq_len(H), "==") * wa, g, reorder = TRUE)[as.character(seq_len(G)), , drop = FALSE]
    E[[j]] <- rowsum(ex * wa, g, reorder = TRUE)[as.character(seq_len(G)), , drop = FALSE]
    O[[j]][is.na(O[[j]])] <- 0
    E[[j]][is.na(E[[j]])] <- 0
  }
  list(sums = list(O = O, E = E, n = n), persons = list())
}

#' @rdname itemfit
#' @export
print.kelvo_itemfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Item fit\n")
  if ("sx2" %in% x$stat)
    cat(sprintf("  S-X2: summed-score groups of the %s persons who answered every item\n",
                format(x$sx2$n)))
  if ("rmsd" %in% x$stat)
    cat("  RMSD: observed against model category curves over the posterior density (an effect size)\n")
  if ("x2" %in% x$stat)
    cat(sprintf("  X2: up to %d groups of the posterior mean given the other items (descriptive: a rough yardstick, not a formal test)\n",
                x$groups))
  cat("\n")
  s <- x$statistics
  for (nm in names(s)) {
    if (grepl("^p", nm)) s[[nm]] <- format.pval(s[[nm]], digits = digits)
    else if (is.double(s[[nm]])) s[[nm]] <- signif(s[[nm]], digits)
  }
  print(s, row.names = FALSE)
  invisible(x)
}

#' @rdname itemfit
#' @method tidy kelvo_itemfit
#' @export
tidy.kelvo_itemfit <- function(x, ...) as_tidy_frame(x$statistics)

#' @rdname itemfit
#' @method glance kelvo_itemfit
#' @export
glance.kelvo_itemfit <- function(x, ...) {
  s <- x$statistics
  out <- data.frame(n_items = nrow(s))
  if (!is.null(s$p_S_X2)) {
    out$n_sx2_p05 <- sum(s$p_S_X2 < 0.05, na.rm = TRUE)
    out$min_p_sx2 <- suppressWarnings(min(s$p_S_X2, na.rm = TRUE))
  }
  if (!is.null(s$RMSD)) out$max_rmsd <- max(s$RMSD, na.rm = TRUE)
  if (!is.null(s$p.value)) out$n_x2_p05 <- sum(s$p.value < 0.05, na.rm = TRUE)
  as_tidy_frame(out)
}
