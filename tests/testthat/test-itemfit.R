# itemfit(): S-X2 and RMSD against plain-R computations from their
# formulas, person weights against duplicated persons.

itemfit_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      sim <- kelvo_simulate(n_persons = 250, n_items = 5, n_cat = 3, mean = ~ x1,
                            variance = ~ x1, dif = ~ x2, dif_items = "item2", seed = 21)
      fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, dif = ~ x2,
                       dif_items = "item2", dif_slope = TRUE,
                       control = kelvo_control(verbose = FALSE))
      cache <<- list(fit = fit, sim = sim)
    }
    cache
  }
})

# Posterior of each person over the nodes in plain R (N x K).
ref_post <- function(fit) {
  lj <- ref_log_joint(kelvo:::pack_params(fit$params, fit$model), fit$model)
  post <- exp(lj - apply(lj, 1, max))
  post / rowSums(post)
}

# P(y_ij = c | theta_k) of item j for every person: N x K x H.
ref_item_probs <- function(fit, j) {
  m <- fit$model
  p <- fit$params
  b <- c(Inf, p$tau[[j]], -Inf)
  ish <- if (j %in% m$dif) drop(m$W %*% p$delta[j, ]) else rep(0, nrow(m$y))
  ssh <- if (j %in% m$dif && m$dif_slope) drop(m$W %*% p$kappa[j, ]) else rep(0, nrow(m$y))
  eta <- outer(ssh + p$beta[j], m$nodes) + ish
  simplify2array(lapply(seq_len(m$n_cat[j]), function(c) plogis(b[c] + eta) - plogis(b[c + 1] + eta)))
}

test_that("S-X2 is the plain-R statistic from the mixture of the persons' pattern probabilities", {
  fit <- itemfit_fit()$fit
  m <- fit$model
  itf <- itemfit(fit, mincell = 0)
  pp <- ref_pattern_probs(kelvo:::pack_params(fit$params, m), m)
  score <- rowSums(pp$patterns - 1)
  pbar <- colSums(pp$probs)
  Smax <- sum(m$n_cat - 1)
  S_obs <- rowSums(m$y - 1)
  for (j in seq_along(m$items)) {
    inner <- 1:(Smax - 1)
    Nm <- tabulate(S_obs + 1, Smax + 1)[inner + 1]
    E <- t(sapply(inner, function(s) {
      den <- sum(pbar[score == s])
      sapply(1:3, function(c) sum(pbar[score == s & pp$patterns[, j] == c]) / den)
    })) * Nm
    O <- t(sapply(inner, function(s) tabulate(m$y[S_obs == s, j], 3)))
    keep <- Nm > 0
    expect_equal(unname(itf$sx2[[j]]$E), unname(E[keep, ]), tolerance = 1e-10)
    expect_equal(unname(itf$sx2[[j]]$O), unname(O[keep, ]))
    x2 <- sum(ifelse(E[keep, ] > 0, (O[keep, ] - E[keep, ])^2 / E[keep, ], 0))
    expect_equal(itf$statistics$S_X2[j], x2, tolerance = 1e-10)
    npar <- 3 + if (j == 2) 2 else 0
    expect_equal(itf$statistics$df_S_X2[j], sum(keep) * 2 - npar)
  }
  # pooling: every pooled group reaches the smallest expected count
  pooled <- itemfit(fit, mincell = 5)$sx2
  for (j in seq_along(m$items)) {
    expect_true(all(pooled[[j]]$E >= 5))
    expect_equal(colSums(pooled[[j]]$O), colSums(itf$sx2[[j]]$O))
  }
})

test_that("RMSD is the plain-R root mean square deviation of the posterior-weighted curves, overall and by group", {
  fit <- itemfit_fit()$fit
  m <- fit$model
  grp <- ifelse(itemfit_fit()$sim$data$x1 > 0, "high", "low")
  itf <- itemfit(fit, stat = "rmsd", by = grp)
  post <- ref_post(fit)
  rmsd <- function(j, rows) {
    rows <- rows[!is.na(m$y[rows, j])]
    w <- post[rows, , drop = FALSE]
    P <- ref_item_probs(fit, j)[rows, , , drop = FALSE]
    Nk <- colSums(w)
    d <- sapply(1:3, function(c) (colSums(w * (m$y[rows, j] == c)) - colSums(w * P[, , c])) / Nk)
    sqrt(sum(Nk / sum(Nk) * d^2) / 3)
  }
  for (j in seq_along(m$items)) {
    expect_equal(itf$statistics$RMSD[j], rmsd(j, seq_len(nrow(m$y))), tolerance = 1e-9)
    expect_equal(itf$statistics[["RMSD:high"]][j], rmsd(j, which(grp == "high")), tolerance = 1e-9)
    expect_equal(itf$statistics[["RMSD:low"]][j], rmsd(j, which(grp == "low")), tolerance = 1e-9)
  }
})

test_that("weights of 2 give what the duplicated persons give, for every statistic", {
  fit <- itemfit_fit()$fit
  m <- fit$model
  dup <- fit
  dup$model <- kelvo:::chunk_model(m, c(1:250, 3, 3, 40))
  wtd <- fit
  wtd$model$weights <- replace(rep(1, 250), c(3, 40), c(3, 2))
  a <- itemfit(dup, stat = c("sx2", "rmsd", "x2"))
  b <- itemfit(wtd, stat = c("sx2", "rmsd", "x2"))
  expect_equal(b$statistics, a$statistics, tolerance = 1e-10)
})

test_that("S-X2 and RMSD single out an item whose curve is not monotone", {
  sim <- kelvo_simulate(n_persons = 1500, n_items = 6, n_cat = 3, mean = NULL,
                        variance = NULL, seed = 21)
  r <- sim$responses
  r$item6 <- 1L + (abs(sim$theta) > 0.6) + (abs(sim$theta) > 1.3)
  fit <- kelvo_fit(r, control = kelvo_control(verbose = FALSE, se = "none"))
  st <- itemfit(fit, stat = c("sx2", "rmsd"))$statistics
  expect_lt(st$p_S_X2[6], 1e-10)
  expect_equal(which.max(st$S_X2 / st$df_S_X2), 6)
  expect_gt(st$RMSD[6], 0.1)
  expect_true(all(st$RMSD[1:5] < 0.05))
})

test_that("itemfit() checks its arguments and says when S-X2 has no persons", {
  fit <- itemfit_fit()$fit
  expect_error(itemfit(fit, stat = "G2"), "`stat` must be one or more of")
  expect_error(itemfit(fit, mincell = -1), "`mincell` must be a non-negative number")
  expect_error(itemfit(fit, stat = "rmsd", by = 1:3), "`by` must name a variable")
  expect_error(itemfit(fit, by = "x1"), "`by` applies to stat = \"rmsd\"")
  expect_error(itemfit(fit, gruops = 3), "unknown argument `gruops`")
  f2 <- fit
  f2$model$y[cbind(seq_len(250), rep(1:5, length.out = 250))] <- NA
  expect_error(itemfit(f2), "S-X2 needs persons who answered every item")
  out <- itemfit(fit, stat = c("sx2", "rmsd", "x2"))
  expect_output(print(out), "S-X2: summed-score groups of the 250 persons")
  expect_equal(nrow(tidy(out)), 5)
  expect_equal(glance(out)$n_items, 5)
})

test_that("every statistic is the same with the persons in small chunks", {
  fit <- itemfit_fit()$fit
  small <- fit
  small$model$persons$size <- 37L
  expect_equal(itemfit(small, stat = c("sx2", "rmsd", "x2"))$statistics,
               itemfit(fit, stat = c("sx2", "rmsd", "x2"))$statistics, tolerance = 1e-12)
  expect_equal(modelfit(small)$statistic, modelfit(fit)$statistic, tolerance = 1e-10)
  expect_equal(scores(small, "wle"), scores(fit, "wle"), tolerance = 1e-12)
  # (the population density's sums are added in another order: the same
  # root to the solver's tolerance)
  expect_equal(scores(small, "map", prior = "population"), scores(fit, "map", prior = "population"),
               tolerance = 1e-9)
  expect_equal(personfit(small), personfit(fit), tolerance = 1e-12)
  expect_equal(reliability(small), reliability(fit), tolerance = 1e-12)
  expect_equal(dif_effects(small)$estimate, dif_effects(fit)$estimate, tolerance = 1e-12)
})

test_that("the compiled node tables of a DIF item are the R category probabilities, far out too", {
  tau <- c(2, 0.5, -1, -3)
  b <- c(0, 5, -30, 300)
  s <- c(1, -2, 0.5, 3)
  nodes <- c(-200, -6, 0, 1.5, 40)
  p <- kelvo:::item_node_probs_cpp(tau, b, s, nodes, 2L)
  expect_equal(dim(p), c(4L, 5L, 5L))
  ref <- kelvo:::cat_probs(tau, outer(s, nodes) + b)
  expect_equal(as.vector(p), as.vector(ref), tolerance = 1e-15)
  expect_equal(apply(p, 1:2, sum), matrix(1, 4, 5), tolerance = 1e-15)
  expect_error(kelvo:::item_node_probs_cpp(tau, 1:2, s, nodes, 1L), "differ in length")
})
