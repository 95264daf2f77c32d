# Limited-information model fit: M2 (and its collapsed forms) from the
# first- and second-order margins of the responses, with RMSEA, SRMSR,
# CFI and TLI.
#
# A statistic a is the mean, over the persons who answered its items, of
# u_a(y), a function of one item's response or a product of functions of
# two items' responses (category indicators, item scores). Its expectation
# under the model is the mean of the persons' own expectations: each
# person's prior from the latent regression and the person's DIF shifts.
# With e = p - pi(par) the residuals, Xi the covariance matrix of p (sum
# over persons of the covariance of u_i, divided by the counts of both
# statistics) and Delta = d pi / d par,
#   M2 = e' Dc (Dc' Xi Dc)^{-1} Dc' e,
# where the columns of Dc span the orthogonal complement of Delta's
# columns; M2 is chi-square with s - rank(Delta) degrees of freedom under
# the model (Maydeu-Olivares and Joe, 2005, 2006).

#' Limited-information model fit: M2, RMSEA, SRMSR, CFI, TLI
#'
#' The M2 statistic of Maydeu-Olivares and Joe from the univariate and
#' bivariate margins of the responses, with its degrees of freedom and p
#' value, the RMSEA based on it (with a confidence interval), the SRMSR of
#' the item correlations, and CFI and TLI against the independence model.
#'
#' The margins' expectations under the model integrate, for each person,
#' over that person's own prior of the latent regression (mean and
#' variance) with the person's DIF shifts, and are averaged over the
#' persons who answered the items of the margin (missing responses are
#' handled pairwise). The covariance matrix of the observed margins is the
#' sum of the persons' own covariances (given their covariates), so the
#' statistic is valid under a latent regression with a variance model and
#' DIF on any covariates, not only for a single population.
#'
#' \describe{
#'   \item{"M2"}{the indicators of the categories 2 to \eqn{H_j} of each
#'     item and of each pair of categories of two items: \eqn{\sum_j (H_j -
#'     1) + \sum_{j<k} (H_j - 1)(H_k - 1)} statistics;}
#'   \item{"M2*"}{Cai and Hansen's collapsed statistic (Maydeu-Olivares and
#'     Joe's \eqn{M_{ord}}): the means of the item scores (0 to \eqn{H_j -
#'     1}) and of the products of two items' scores, \eqn{J + J(J-1)/2}
#'     statistics; with polytomous items it often has too few degrees of
#'     freedom;}
#'   \item{"C2"}{Cai and Monroe's hybrid: the category indicators of each
#'     item and the products of two items' scores.}
#' }
#' For binary items the three are the same. The default is "M2" while its
#' statistics are few enough (the covariance matrix has their number
#' squared entries, and its cost grows with the number of groups of
#' persons with distinct DIF covariates and patterns of answered items);
#' beyond \code{max_stats} statistics the function refuses and names "C2",
#' which is what the general IRT packages report for polytomous items. It
#' refuses as well when the covariance matrix would take more than about
#' \eqn{10^{11}} operations: the nodes times half the statistics squared
#' for each group of persons with the same answered items and DIF
#' covariates (a continuous DIF covariate makes every person a group).
#' A type with no degrees of freedom (more free parameters than
#' statistics) is refused as well.
#'
#' The margins pooled over all persons are blind to much of what a model
#' with DIF adds: a model without an item's DIF can match that item's
#' pooled margins. Margins within the groups of a covariate
#' (\code{by}) are what detects an omitted DIF along it.
#'
#' RMSEA is \eqn{\sqrt{\max(M_2 - df, 0) / (df (N - 1))}}{sqrt(max(M2 - df,
#' 0) / (df (N - 1)))} with the interval from the noncentral chi-square;
#' SRMSR the root mean square of the differences between the observed and
#' the model's correlations of the item scores over the pairs of items
#' (each pair over the persons who answered both); CFI and TLI compare M2
#' with the M2 of the model of independent items with free category
#' probabilities.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param type "M2", "M2*" or "C2" (see Details).
#' @param by Optional grouping of the persons (the name of a variable of the
#'   fit's data, or a vector with one value per person): the margins are
#'   then those within each group, stacked, so that the statistic sees
#'   differences between the groups (such as DIF along the grouping) that
#'   the margins pooled over all persons hide. SRMSR stays that of the
#'   pooled correlations.
#' @param conf.level Level of the RMSEA interval.
#' @param max_stats Most statistics computed (see Details).
#' @param x A "kelvo_modelfit" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return An object of class "kelvo_modelfit": \code{statistic} (M2),
#'   \code{df}, \code{p.value}, \code{rmsea} with \code{rmsea_low} and
#'   \code{rmsea_high}, \code{srmsr}, \code{cfi}, \code{tli}, the null
#'   model's \code{statistic_null} and \code{df_null}, \code{type},
#'   \code{n} (persons), \code{groups} (of \code{by}) and \code{residuals} (a data frame of the
#'   statistics: observed and expected values and their difference).
#' @references Maydeu-Olivares, A. and Joe, H. (2006). Limited information
#'   goodness-of-fit testing in multidimensional contingency tables.
#'   Psychometrika, 71, 713-732. Cai, L. and Hansen, M. (2013).
#'   Limited-information goodness-of-fit testing of hierarchical item
#'   factor models. British Journal of Mathematical and Statistical
#'   Psychology, 66, 245-276.
#' @examples
#' sim <- kelvo_simulate(n_persons = 500, n_items = 6, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 4)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' modelfit(fit)
#' @export
modelfit <- function(fit, type = c("M2", "M2*", "C2"), by = NULL, conf.level = 0.90,
                     max_stats = 3000) {
  check_fit_arg(fit, "modelfit", at_optimum = TRUE)
  type <- match.arg(type)
  check_alpha(conf.level, "conf.level")
  model <- fit$model
  mar <- m2_margins(model, type)
  groups <- if (is.null(by)) list(all = seq_len(nrow(model$y)))
            else split(seq_len(nrow(model$y)), fit_grouping(fit, by))
  G <- length(groups)
  s <- nrow(mar$stats) * G
  if (s > max_stats)
    stop(sprintf("modelfit(): type = \"%s\" has %d statistics for %d items%s (max_stats = %d): its covariance matrix is too large; use type = \"C2\" (category margins of each item, products of the scores of two) or \"M2*\"",
                 type, s, length(model$items), if (G > 1) sprintf(" in %d groups", G) else "",
                 max_stats), call. = FALSE)
  P <- length(fit$coefficients)
  if (s <= P)
    stop(sprintf("modelfit(): type = \"%s\" has %d statistics for %d free parameters: no degrees of freedom are left; use %s",
                 type, s, P, switch(type, M2 = "a model with fewer parameters", C2 = "type = \"M2\"",
                                    "type = \"C2\" or \"M2\"")),
         call. = FALSE)
  # the pair sums cost the nodes times half the statistics squared for
  # each group of persons with the same answered items and DIF covariates
  work <- m2_group_count(model) * length(model$nodes) * nrow(mar$stats)^2 / 2
  if (work > m2_work_budget)
    stop(sprintf("modelfit(): type = \"%s\" would take about %.1e operations (%d statistics, %d nodes, %d groups of persons with distinct answered items and DIF covariates); use type = \"C2\" or \"M2*\", which have fewer statistics",
                 type, work, nrow(mar$stats), length(model$nodes), m2_group_count(model)),
         call. = FALSE)
  # the margins of each group of persons, stacked (persons are independent:
  # the covariance matrix is block-diagonal over the groups)
  group_model <- function(idx) {
    if (G == 1) return(model)
    m <- chunk_model(model, idx)
    m$persons <- model$persons
    m
  }
  parts <- lapply(groups, function(idx) persons_map(group_model(idx), m2_sums, fit$params, mar))
  n <- unlist(lapply(parts, `[[`, "n"), use.names = FALSE)
  labels <- if (G == 1) mar$labels else paste0(rep(names(groups), each = nrow(mar$stats)), ": ", mar$labels)
  if (any(n <= 0))
    stop(sprintf("modelfit(): nobody answered both items of the statistic '%s'",
                 labels[which(n <= 0)[1]]), call. = FALSE)
  p_obs <- unlist(lapply(parts, `[[`, "obs"), use.names = FALSE) / n
  p_exp <- unlist(lapply(parts, `[[`, "exp"), use.names = FALSE) / n
  Xi <- block_diagonal(lapply(parts, function(q) q$t1 - q$t2)) / tcrossprod(n)
  Delta <- do.call(rbind, lapply(parts, `[[`, "delta")) / n
  res <- m2_quadratic(p_obs - p_exp, Xi, Delta)
  N <- if (is.null(person_wt(model))) nrow(model$y) else sum(person_wt(model))
  # the independence model within each group: its parameters are the
  # group's own, so its statistic is the sum of the groups'
  nulls <- lapply(seq_len(G), function(g) {
    m <- group_model(groups[[g]])
    m2_null(m, mar, p_obs[(g - 1) * nrow(mar$stats) + seq_len(nrow(mar$stats))])
  })
  null <- list(statistic = sum(vapply(nulls, `[[`, numeric(1), "statistic")),
               df = sum(vapply(nulls, `[[`, numeric(1), "df")))
  rm <- rmsea_ci(res$statistic, res$df, N, conf.level)
  cfi <- 1 - max(res$statistic - res$df, 0) /
    max(null$statistic - null$df, res$statistic - res$df, 0)
  tli <- (null$statistic / null$df - res$statistic / res$df) / (null$statistic / null$df - 1)
  cor <- parts[[1]]$cor
  for (q in parts[-1]) cor <- add_sums(cor, q$cor)
  structure(list(
    statistic = res$statistic, df = res$df,
    p.value = stats::pchisq(res$statistic, res$df, lower.tail = FALSE),
    rmsea = rm$rmsea, rmsea_low = rm$low, rmsea_high = rm$high, conf.level = conf.level,
    srmsr = srmsr(cor), cfi = cfi, tli = tli,
    statistic_null = null$statistic, df_null = null$df, type = type, n = N, groups = G,
    residuals = data.frame(statistic = labels, observed = p_obs, expected = p_exp,
                           residual = p_obs - p_exp, n = n, stringsAsFactors = FALSE)),
    class = "kelvo_modelfit")
}

# Groups of persons with the same answered items and DIF covariates.
m2_group_count <- function(model) {
  used <- if (length(model$dif)) which(colSums(dif_mask(model)$intercept | dif_mask(model)$slope) > 0)
          else integer(0)
  obs <- !is.na(model$y)
  if (!length(used) && !anyNA(model$y)) return(1L)
  sum(!duplicated(cbind(obs * 1, model$W[, used, drop = FALSE])))
}

# The block-diagonal matrix of square matrices.
block_diagonal <- function(blocks) {
  if (length(blocks) == 1) return(blocks[[1]])
  size <- vapply(blocks, nrow, integer(1))
  out <- matrix(0, sum(size), sum(size))
  at <- c(0L, cumsum(size))
  for (b in seq_along(blocks)) out[at[b] + seq_len(size[b]), at[b] + seq_len(size[b])] <- blocks[[b]]
  out
}

# The statistics of a type: the items' functions (value vectors over each
# item's categories), the statistics as rows (item, function, item,
# function; 0-based, -1 for none), the pairs of functions of one item and
# their products' values, and labels.
m2_margins <- function(model, type) {
  J <- length(model$items)
  H <- model$n_cat
  uni <- if (type == "M2*") "score" else "cat"
  bi <- if (type == "M2") "cat" else "score"
  f_item <- integer(0)
  f_val <- list()
  f_lab <- character(0)
  by_item <- vector("list", J)
  for (t in seq_len(J)) {
    fs <- list()
    if ("cat" %in% c(uni, bi)) for (c in seq_len(H[t])[-1]) {
      f_val[[length(f_val) + 1]] <- as.numeric(seq_len(H[t]) == c)
      f_item <- c(f_item, t)
      f_lab <- c(f_lab, paste0(model$items[t], ":", model$labels[[t]][c]))
      fs$cat <- c(fs$cat, length(f_val))
    }
    if ("score" %in% c(uni, bi)) {
      f_val[[length(f_val) + 1]] <- seq_len(H[t]) - 1
      f_item <- c(f_item, t)
      f_lab <- c(f_lab, model$items[t])
      fs$score <- length(f_val)
    }
    by_item[[t]] <- fs
  }
  st <- list()
  for (t in seq_len(J)) for (f in by_item[[t]][[uni]]) st[[length(st) + 1]] <- c(t, f, 0L, 0L)
  for (t in seq_len(J - 1)) for (u in (t + 1):J)
    for (f in by_item[[t]][[bi]]) for (g in by_item[[u]][[bi]])
      st[[length(st) + 1]] <- c(t, f, u, g)
  st <- matrix(as.integer(unlist(st)), ncol = 4, byrow = TRUE)
  labels <- ifelse(st[, 3] == 0, f_lab[st[, 2]],
                   paste0(f_lab[st[, 2]], ifelse(bi == "score", " x ", " & "),
                          f_lab[pmax(st[, 4], 1L)]))
  # products of two functions of the same item
  Fn <- length(f_val)
  pair_of <- matrix(-1L, Fn, Fn)
  pairs <- list()
  for (f in seq_len(Fn)) for (g in seq_len(Fn)) {
    if (f_item[f] != f_item[g] || g < f) next
    pairs[[length(pairs) + 1]] <- c(f, g)
    pair_of[f, g] <- pair_of[g, f] <- length(pairs) - 1L
  }
  pairs <- matrix(unlist(pairs), ncol = 2, byrow = TRUE)
  list(stats = st, f_item = f_item, f_val = f_val, pairs = pairs, pair_of = pair_of,
       labels = labels, by_item = by_item,
       kernel_stats = cbind(st[, 1] - 1L, st[, 2] - 1L, st[, 3] - 1L, st[, 4] - 1L))
}

# E(f | theta_k) of every function (K x F) and E(f f' | theta_k) of every
# pair (K x P) from the items' category probabilities `probs` (one K x H
# matrix per item, NULL for an item not answered: zeros).
m2_tables <- function(probs, mar, K) {
  Fn <- length(mar$f_val)
  ef <- matrix(0, K, Fn)
  for (f in seq_len(Fn)) {
    p <- probs[[mar$f_item[f]]]
    if (!is.null(p)) ef[, f] <- p %*% mar$f_val[[f]]
  }
  eff <- matrix(0, K, nrow(mar$pairs))
  for (q in seq_len(nrow(mar$pairs))) {
    f <- mar$pairs[q, 1]
    p <- probs[[mar$f_item[f]]]
    if (!is.null(p)) eff[, q] <- p %*% (mar$f_val[[f]] * mar$f_val[[mar$pairs[q, 2]]])
  }
  list(ef = ef, eff = eff)
}

# E(u_a | theta_k) of every statistic (K x s) from the function table.
m2_statistic_table <- function(ef, mar) {
  st <- mar$stats
  G <- ef[, st[, 2], drop = FALSE]
  two <- st[, 3] > 0
  G[, two] <- G[, two] * ef[, st[two, 4], drop = FALSE]
  G
}

# The derivatives of item j's category probabilities at linear predictors
# eta = slope * nodes + intercept in its parameters (coef() order: the
# thresholds, the slope, the intercept shifts, the slope shifts on the
# covariate row w): K x H x n, with the parameters' positions. A fixed
# item has no parameters: its probabilities with no derivatives.
item_prob_derivs <- function(j, params, model, nodes, w, lay) {
  if (!is.na(fixed_at(model, j))) {
    p <- item_probs(j, params, model, nodes)
    return(list(d = array(0, c(length(nodes), ncol(p), 0L)), pos = integer(0), probs = p))
  }
  H <- model$n_cat[j]
  tau <- params$tau[[j]]
  dif <- j %in% model$dif
  shift_b <- if (dif) sum(w * params$delta[j, ]) else 0
  slope <- params$beta[j] + if (dif && isTRUE(model$dif_slope)) sum(w * params$kappa[j, ]) else 0
  eta <- slope * nodes + shift_b
  K <- length(nodes)
  dens <- matrix(0, K, H + 1)
  for (m in seq_len(H - 1)) {
    t <- tau[m] + eta
    dens[, m + 1] <- stats::plogis(t) * stats::plogis(t, lower.tail = FALSE)
  }
  d1 <- dens[, 1:H, drop = FALSE] - dens[, -1, drop = FALSE]     # dP_c / d eta
  J <- length(model$items)
  rows_d <- (lay$idx_delta - 1L) %% J + 1L
  rows_k <- (lay$idx_kappa - 1L) %% J + 1L
  cols_d <- (lay$idx_delta[rows_d == j] - 1L) %/% J + 1L
  cols_k <- (lay$idx_kappa[rows_k == j] - 1L) %/% J + 1L
  pos <- c(lay$tau_at[[j]], lay$pos_beta[j], lay$pos_delta[rows_d == j], lay$pos_kappa[rows_k == j])
  out <- array(0, c(K, H, length(pos)))
  for (m in seq_len(H - 1)) {
    out[, m, m] <- -dens[, m + 1]
    out[, m + 1, m] <- dens[, m + 1]
  }
  out[, , H] <- nodes * d1
  for (r in seq_along(cols_d)) out[, , H + r] <- w[cols_d[r]] * d1
  for (r in seq_along(cols_k)) out[, , H + length(cols_d) + r] <- nodes * w[cols_k[r]] * d1
  list(d = out, pos = pos, probs = cat_probs(tau, eta))
}

# Doubles of the groups' node tables handed to the pair sums at once.
m2_batch_doubles <- 2^22

# Most multiply-adds of the pair sums that modelfit() takes on (about a
# minute on one core).
m2_work_budget <- 1e11

# One chunk's sums for M2: observed and expected sums of the statistics,
# their counts, the two parts of the sum of the persons' covariances, the
# derivatives of the expected sums, and the moments of the item scores for
# the correlations.
m2_sums <- function(model, params, mar) {
  N <- nrow(model$y)
  J <- length(model$items)
  K <- length(model$nodes)
  nodes <- model$nodes
  lay <- param_layout(model)
  st <- mar$stats
  s <- nrow(st)
  wt <- person_wt(model)
  w1 <- if (is.null(wt)) rep(1, N) else wt
  obs <- !is.na(model$y)
  # observed values of the functions and statistics
  FU <- vapply(seq_along(mar$f_val), function(f) {
    v <- mar$f_val[[f]][model$y[, mar$f_item[f]]]
    v[is.na(v)] <- 0
    v
  }, numeric(N))
  FU <- matrix(FU, N)
  U <- FU[, st[, 2], drop = FALSE]
  O <- obs[, st[, 1], drop = FALSE] * 1
  two <- st[, 3] > 0
  U[, two] <- U[, two] * FU[, st[two, 4], drop = FALSE]
  O[, two] <- O[, two] * obs[, st[two, 3]]
  # groups of persons with the same answered items and DIF covariates
  used <- if (length(model$dif)) which(colSums(dif_mask(model)$intercept | dif_mask(model)$slope) > 0)
          else integer(0)
  key <- do.call(paste, c(as.data.frame(obs * 1), as.data.frame(model$W[, used, drop = FALSE]),
                          sep = "\r"))
  grp <- match(key, unique(key))
  G <- max(grp)
  prior <- prior_grid(params, model)
  lm <- latent_moments(params, model)
  # d log prior_ik / d mu_i and d log prior_ik / d log sigma2_i
  dev <- (matrix(nodes, N, K, byrow = TRUE) - lm$mu)
  dmu <- dev / lm$sigma2
  dmu <- dmu - rowSums(prior * dmu)
  dls <- 0.5 * (dev^2 / lm$sigma2 - 1)
  dls <- dls - rowSums(prior * dls)
  # the items without DIF have the same curves in every group
  ord_derivs <- lapply(seq_len(J), function(j)
    if (j %in% model$dif) NULL else item_prob_derivs(j, params, model, nodes, NULL, lay))
  # the groups' node tables go to the pair sums in batches of at most
  # m2_batch_doubles doubles
  Fn <- length(mar$f_val)
  Pn <- nrow(mar$pairs)
  batch <- max(1L, as.integer(m2_batch_doubles %/% (K * (Fn + Pn + 1))))
  t1 <- matrix(0, s, s)
  nb <- min(batch, G)
  ef_all <- array(0, c(K, Fn, nb))
  eff_all <- array(0, c(K, Pn, nb))
  wg_all <- matrix(0, K, nb)
  flush <- function(used) {
    t1 <<- t1 + m2_pairs_cpp(as.numeric(ef_all[, , seq_len(used), drop = FALSE]),
                             as.numeric(eff_all[, , seq_len(used), drop = FALSE]), mar$pair_of,
                             mar$kernel_stats, wg_all[, seq_len(used), drop = FALSE],
                             persons_settings(model)$threads)
  }
  M <- MD <- ME <- matrix(0, N, s)
  delta <- matrix(0, s, length(lay$names))
  cross_e <- cross_e2 <- cross_ee <- matrix(0, J, J)
  score_vals <- lapply(seq_len(J), function(j) seq_len(model$n_cat[j]) - 1)
  for (g in seq_len(G)) {
    idx <- which(grp == g)
    ans <- obs[idx[1], ]
    wrow <- model$W[idx[1], ]
    probs <- vector("list", J)
    derivs <- vector("list", J)
    for (j in which(ans)) {
      derivs[[j]] <- if (is.null(ord_derivs[[j]])) item_prob_derivs(j, params, model, nodes, wrow, lay)
                     else ord_derivs[[j]]
      probs[[j]] <- derivs[[j]]$probs
    }
    tab <- m2_tables(probs, mar, K)
    Gt <- m2_statistic_table(tab$ef, mar)
    b <- (g - 1L) %% nb + 1L
    ef_all[, , b] <- tab$ef
    eff_all[, , b] <- tab$eff
    pg <- prior[idx, , drop = FALSE]
    wg <- drop(crossprod(pg, w1[idx]))
    wg_all[, b] <- wg
    if (b == nb || g == G) flush(b)
    M[idx, ] <- pg %*% Gt
    MD[idx, ] <- (pg * dmu[idx, , drop = FALSE]) %*% Gt
    ME[idx, ] <- (pg * dls[idx, , drop = FALSE]) %*% Gt
    # item parameters: d E(u_a) through item j's factor of statistic a
    for (j in which(ans)) {
      if (!length(derivs[[j]]$pos)) next
      in1 <- which(st[, 1] == j)
      in2 <- which(st[, 3] == j)
      a <- c(in1, in2)
      fj <- c(st[in1, 2], st[in2, 4])
      other <- matrix(1, K, length(a))
      has2 <- st[in1, 3] > 0
      other[, which(has2)] <- tab$ef[, st[in1[has2], 4]]
      other[, length(in1) + seq_along(in2)] <- tab$ef[, st[in2, 2]]
      om <- wg * other
      dj <- derivs[[j]]
      for (f in unique(fj)) {
        sel <- fj == f
        v <- mar$f_val[[f]]
        dE <- matrix(0, K, length(dj$pos))
        for (c in which(v != 0)) dE <- dE + v[c] * dj$d[, c, ]
        delta[a[sel], dj$pos] <- delta[a[sel], dj$pos] + crossprod(om[, sel, drop = FALSE], dE)
      }
    }
    # item-score moments for the correlations (pairs answered by the group)
    es <- vapply(seq_len(J), function(j) if (ans[j]) drop(probs[[j]] %*% score_vals[[j]]) else numeric(K),
                 numeric(K))
    es2 <- vapply(seq_len(J), function(j) if (ans[j]) drop(probs[[j]] %*% score_vals[[j]]^2) else numeric(K),
                  numeric(K))
    es <- matrix(es, K)
    es2 <- matrix(es2, K)
    oj <- matrix(as.numeric(ans), K, J, byrow = TRUE)
    cross_ee <- cross_ee + crossprod(es, wg * es)
    cross_e <- cross_e + crossprod(wg * es, oj)
    cross_e2 <- cross_e2 + crossprod(wg * es2, oj)
  }
  delta[, lay$pos_gamma] <- crossprod(MD, w1 * model$X)
  delta[, lay$pos_lambda] <- crossprod(ME, w1 * model$Z)
  # observed item-score moments by pairs
  ys <- matrix(0, N, J)
  for (j in seq_len(J)) ys[, j] <- ifelse(obs[, j], model$y[, j] - 1, 0)
  ow <- obs * w1
  cor_sums <- list(n = crossprod(ow, obs * 1),
                   y = crossprod(ys * w1, obs * 1), y2 = crossprod(ys^2 * w1, obs * 1),
                   yy = crossprod(ys * w1, ys),
                   e = cross_e, e2 = cross_e2, ee = cross_ee)
  list(sums = list(obs = colSums(w1 * U), n = colSums(w1 * O), exp = colSums(w1 * M),
                   t1 = t1, t2 = crossprod(M, w1 * M), delta = delta, cor = cor_sums),
       persons = list())
}

# M2 from the residuals, the covariance matrix of the margins and the
# derivatives: the quadratic form in the residuals' part orthogonal to
# Delta's columns. Directions of that part with no variance (margins
# determined by others) are left out of the form and of the degrees of
# freedom.
m2_quadratic <- function(e, Xi, Delta) {
  s <- length(e)
  qrd <- qr(Delta, tol = 1e-10)
  q <- qrd$rank
  if (q >= s)
    stop(sprintf("modelfit(): the %d statistics leave no degrees of freedom after the %d estimated directions",
                 s, q), call. = FALSE)
  Dc <- qr.Q(qrd, complete = TRUE)[, (q + 1):s, drop = FALSE]
  A <- crossprod(Dc, Xi %*% Dc)
  A <- (A + t(A)) / 2
  z <- drop(crossprod(Dc, e))
  ev <- eigen(A, symmetric = TRUE)
  keep <- ev$values > max(ev$values) * 1e-10
  if (!any(keep)) stop("modelfit(): the margins have no variance under the model", call. = FALSE)
  u <- drop(crossprod(ev$vectors[, keep, drop = FALSE], z))
  list(statistic = sum(u^2 / ev$values[keep]), df = sum(keep))
}

# M2 of the model of independent items with free category probabilities
# (the observed proportions of each item among those who answered it),
# for CFI and TLI: its margins are products of the items' proportions,
# the same for every person with the same answered items.
m2_null <- function(model, mar, p_obs) {
  J <- length(model$items)
  wt <- person_wt(model)
  obs <- !is.na(model$y)
  w1 <- if (is.null(wt)) rep(1, nrow(obs)) else wt
  props <- lapply(seq_len(J), function(j) {
    tab <- vapply(seq_len(model$n_cat[j]), function(c) sum(w1[which(model$y[, j] == c)]), numeric(1))
    matrix(tab / sum(tab), 1)
  })
  key <- do.call(paste, c(as.data.frame(obs * 1), sep = "\r"))
  first <- !duplicated(key)
  counts <- as.numeric(tapply(w1, factor(key, levels = key[first]), sum))
  pats <- obs[first, , drop = FALSE]
  tab <- m2_tables(props, mar, 1L)
  st <- mar$stats
  s <- nrow(st)
  Gfull <- drop(m2_statistic_table(tab$ef, mar))
  Gp <- matrix(Gfull, nrow(pats), s, byrow = TRUE) *
    (pats[, st[, 1], drop = FALSE] & (st[, 3] == 0 | pats[, pmax(st[, 3], 1L), drop = FALSE]))
  efp <- array(0, c(1, length(mar$f_val), nrow(pats)))
  effp <- array(0, c(1, nrow(mar$pairs), nrow(pats)))
  for (g in seq_len(nrow(pats))) {
    efp[1, , g] <- tab$ef[1, ] * pats[g, mar$f_item]
    effp[1, , g] <- tab$eff[1, ] * pats[g, mar$f_item[mar$pairs[, 1]]]
  }
  t1 <- m2_pairs_cpp(as.numeric(efp), as.numeric(effp), mar$pair_of, mar$kernel_stats,
                     matrix(counts, 1), persons_settings(model)$threads)
  n <- colSums(counts * (pats[, st[, 1], drop = FALSE] &
                           (st[, 3] == 0 | pats[, pmax(st[, 3], 1L), drop = FALSE])))
  Xi <- (t1 - crossprod(Gp, counts * Gp)) / tcrossprod(n)
  # derivatives in the free probabilities (categories 2..H of each item;
  # the first takes up the rest)
  npar <- model$n_cat - 1L
  at <- c(0L, cumsum(npar))
  Delta <- matrix(0, s, sum(npar))
  for (a in seq_len(s)) {
    for (side in 1:2) {
      t <- st[a, 2 * side - 1]
      if (t == 0) next
      f <- st[a, 2 * side]
      other <- if (side == 1 && st[a, 3] > 0) tab$ef[1, st[a, 4]] else if (side == 2) tab$ef[1, st[a, 2]] else 1
      v <- mar$f_val[[f]]
      Delta[a, at[t] + seq_len(npar[t])] <- Delta[a, at[t] + seq_len(npar[t])] + other * (v[-1] - v[1])
    }
  }
  m2_quadratic(p_obs - Gfull, Xi, Delta)
}

# RMSEA from M2 and its interval from the noncentral chi-square.
rmsea_ci <- function(x2, df, N, level) {
  f <- function(ncp, p) stats::pchisq(x2, df, ncp = ncp) - p
  bound <- function(p) {
    if (f(0, p) < 0) return(0)
    hi <- max(1, x2)
    while (f(hi, p) > 0) hi <- 2 * hi
    stats::uniroot(f, c(0, hi), p = p, tol = 1e-10)$root
  }
  tail <- (1 - level) / 2
  scale <- df * (N - 1)
  list(rmsea = sqrt(max(x2 - df, 0) / scale),
       low = sqrt(bound(1 - tail) / scale), high = sqrt(bound(tail) / scale))
}

# SRMSR from the pairwise sums of the observed and the model's item-score
# moments: each pair's correlation over the persons who answered both.
srmsr <- function(cs) {
  n <- cs$n
  J <- nrow(n)
  r <- numeric(0)
  for (j in seq_len(J - 1)) for (k in (j + 1):J) {
    m <- n[j, k]
    if (m < 2) next
    # observed: means and variances over the pair's persons
    mj <- cs$y[j, k] / m
    mk <- cs$y[k, j] / m
    vj <- cs$y2[j, k] / m - mj^2
    vk <- cs$y2[k, j] / m - mk^2
    ro <- (cs$yy[j, k] / m - mj * mk) / sqrt(vj * vk)
    ej <- cs$e[j, k] / m
    ek <- cs$e[k, j] / m
    wj <- cs$e2[j, k] / m - ej^2
    wk <- cs$e2[k, j] / m - ek^2
    re <- (cs$ee[j, k] / m - ej * ek) / sqrt(wj * wk)
    r <- c(r, ro - re)
  }
  sqrt(mean(r^2))
}

#' @rdname modelfit
#' @export
print.kelvo_modelfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Limited-information fit (%s) of %s persons%s\n\n", x$type, format(x$n),
              if (x$groups > 1) sprintf(", margins within %d groups", x$groups) else ""))
  cat(sprintf("%s = %s on %d df, p = %s\n", x$type, format(x$statistic, digits = digits), x$df,
              format.pval(x$p.value, digits = digits)))
  cat(sprintf("RMSEA = %s (%g%% CI %s to %s)   SRMSR = %s\n", format(x$rmsea, digits = digits),
              100 * x$conf.level, format(x$rmsea_low, digits = digits),
              format(x$rmsea_high, digits = digits), format(x$srmsr, digits = digits)))
  cat(sprintf("CFI = %s   TLI = %s   (independence model: %s = %s on %d df)\n",
              format(x$cfi, digits = digits), format(x$tli, digits = digits), x$type,
              format(x$statistic_null, digits = digits), x$df_null))
  invisible(x)
}

#' @rdname modelfit
#' @method tidy kelvo_modelfit
#' @export
tidy.kelvo_modelfit <- function(x, ...) as_tidy_frame(x$residuals)

#' @rdname modelfit
#' @method glance kelvo_modelfit
#' @export
glance.kelvo_modelfit <- function(x, ...) {
  as_tidy_frame(data.frame(type = x$type, groups = x$groups, statistic = x$statistic, df = x$df,
                           p.value = x$p.value, rmsea = x$rmsea, rmsea_low = x$rmsea_low,
                           rmsea_high = x$rmsea_high, srmsr = x$srmsr, cfi = x$cfi,
                           tli = x$tli, nobs = x$n))
}
