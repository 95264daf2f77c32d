# modelfit(): M2 and its companions against plain-R computations over all
# response patterns, person by person.

# The statistics of type "M2" or "C2" as rows of 0/1/score weights on the
# patterns.
ref_margin_map <- function(pats, H, type) {
  J <- ncol(pats)
  rows <- list()
  for (j in 1:J) for (c in 2:H[j]) rows[[length(rows) + 1]] <- as.numeric(pats[, j] == c)
  for (j in 1:(J - 1)) for (k in (j + 1):J) {
    if (type == "M2") {
      for (c in 2:H[j]) for (d in 2:H[k])
        rows[[length(rows) + 1]] <- as.numeric(pats[, j] == c & pats[, k] == d)
    } else {
      rows[[length(rows) + 1]] <- (pats[, j] - 1) * (pats[, k] - 1)
    }
  }
  do.call(rbind, rows)
}

# M2 with complete responses, person by person: the residual of the mean
# margins, the mean of the persons' covariances, the numerical Jacobian.
ref_m2 <- function(fit, type) {
  m <- fit$model
  v <- kelvo:::pack_params(fit$params, m)
  pp <- ref_pattern_probs(v, m)
  Tm <- ref_margin_map(pp$patterns, m$n_cat, type)
  key <- apply(pp$patterns, 1, paste, collapse = ",")
  N <- nrow(m$y)
  obs <- Tm %*% (tabulate(match(apply(m$y, 1, paste, collapse = ","), key), nrow(pp$patterns)) / N)
  pi_bar <- function(v) drop(Tm %*% colMeans(ref_pattern_probs(v, m)$probs))
  Xi <- Reduce(`+`, lapply(seq_len(N), function(i) {
    q <- pp$probs[i, ]
    Tm %*% (diag(q) - tcrossprod(q)) %*% t(Tm)
  })) / N^2
  D <- numDeriv::jacobian(pi_bar, v)
  e <- obs - pi_bar(v)
  Dc <- qr.Q(qr(D), complete = TRUE)[, -seq_len(qr(D)$rank), drop = FALSE]
  z <- crossprod(Dc, e)
  list(statistic = drop(t(z) %*% solve(t(Dc) %*% Xi %*% Dc, z)), df = ncol(Dc),
       expected = pi_bar(v), observed = drop(obs))
}

modelfit_fits <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      ctl <- kelvo_control(verbose = FALSE)
      sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3, mean = NULL,
                            variance = NULL, seed = 11)
      plain <- kelvo_fit(sim$responses, control = ctl)
      sim2 <- kelvo_simulate(n_persons = 150, n_items = 5, n_cat = 3, mean = ~ x1,
                             variance = ~ x1, dif = ~ x2, dif_items = "item2", seed = 12)
      full <- kelvo_fit(sim2$responses, sim2$data, mean = ~ x1, variance = ~ x1,
                        dif = ~ x2, dif_items = "item2", dif_slope = TRUE, control = ctl)
      cache <<- list(plain = plain, full = full, sim2 = sim2, ctl = ctl)
    }
    cache
  }
})

test_that("M2 and C2 equal the plain-R statistic over all patterns, with and without covariates and DIF", {
  f <- modelfit_fits()
  for (case in list(list(f$plain, "M2"), list(f$plain, "C2"), list(f$full, "M2"),
                    list(f$full, "C2"))) {
    fit <- case[[1]]
    type <- case[[2]]
    mf <- modelfit(fit, type = type)
    ref <- ref_m2(fit, type)
    expect_equal(mf$residuals$expected, ref$expected, tolerance = 1e-10)
    expect_equal(mf$residuals$observed, ref$observed, tolerance = 1e-12)
    expect_lt(abs(mf$statistic - ref$statistic), 1e-6 * max(1, ref$statistic))
    expect_equal(mf$df, ref$df)
    expect_equal(mf$p.value, pchisq(ref$statistic, ref$df, lower.tail = FALSE), tolerance = 1e-6)
  }
})

test_that("the derivatives of the expected margins are those of numDeriv", {
  fit <- modelfit_fits()$full
  m <- fit$model
  mar <- kelvo:::m2_margins(m, "M2")
  v <- kelvo:::pack_params(fit$params, m)
  expected <- function(v) {
    s <- kelvo:::persons_map(m, kelvo:::m2_sums, kelvo:::unpack_params(v, m), mar)
    s$exp / s$n
  }
  s <- kelvo:::persons_map(m, kelvo:::m2_sums, fit$params, mar)
  expect_equal(s$delta / s$n, numDeriv::jacobian(expected, v), tolerance = 1e-8)
})

test_that("RMSEA, its interval, SRMSR, CFI and TLI follow their formulas", {
  fit <- modelfit_fits()$plain
  mf <- modelfit(fit)
  N <- nrow(fit$model$y)
  expect_equal(mf$rmsea, sqrt(max(mf$statistic - mf$df, 0) / (mf$df * (N - 1))))
  # the interval's ends: noncentralities where the observed M2 is at the
  # 95th and 5th percentiles
  lo2 <- mf$rmsea_low^2 * mf$df * (N - 1)
  hi2 <- mf$rmsea_high^2 * mf$df * (N - 1)
  if (lo2 > 0) expect_equal(pchisq(mf$statistic, mf$df, ncp = lo2), 0.95, tolerance = 1e-6)
  expect_equal(pchisq(mf$statistic, mf$df, ncp = hi2), 0.05, tolerance = 1e-6)
  # SRMSR: observed against model correlations of the item scores
  m <- fit$model
  pp <- ref_pattern_probs(kelvo:::pack_params(fit$params, m), m)
  pbar <- colMeans(pp$probs)
  sc <- pp$patterns - 1
  mu <- colSums(sc * pbar)
  S <- crossprod(sc * pbar, sc) - tcrossprod(mu)
  R_model <- cov2cor(S)
  R_obs <- cor(m$y)
  expect_equal(mf$srmsr, sqrt(mean((R_obs - R_model)[lower.tri(R_obs)]^2)), tolerance = 1e-10)
  expect_equal(mf$cfi, 1 - max(mf$statistic - mf$df, 0) /
                 max(mf$statistic_null - mf$df_null, mf$statistic - mf$df, 0))
  expect_equal(mf$tli, (mf$statistic_null / mf$df_null - mf$statistic / mf$df) /
                 (mf$statistic_null / mf$df_null - 1))
  expect_equal(mf$df_null, nrow(mf$residuals) - sum(m$n_cat - 1))
  g <- glance(mf)
  expect_equal(g$statistic, mf$statistic)
  expect_equal(nrow(tidy(mf)), nrow(mf$residuals))
  expect_output(print(mf), "RMSEA = .*SRMSR = .*\nCFI = ")
})

test_that("the independence model's M2 is the plain-R statistic of independent items", {
  fit <- modelfit_fits()$plain
  m <- fit$model
  pats <- as.matrix(expand.grid(lapply(m$n_cat, seq_len)))
  Tm <- ref_margin_map(pats, m$n_cat, "M2")
  N <- nrow(m$y)
  marg <- lapply(seq_along(m$items), function(j) tabulate(m$y[, j], m$n_cat[j]) / N)
  pat_prob <- function(q) {
    at <- c(0, cumsum(m$n_cat - 1))
    pr <- lapply(seq_along(m$items), function(j) {
      x <- q[at[j] + seq_len(m$n_cat[j] - 1)]
      c(1 - sum(x), x)
    })
    apply(pats, 1, function(r) prod(mapply(function(p, c) p[c], pr, r)))
  }
  q0 <- unlist(lapply(marg, `[`, -1))
  p0 <- pat_prob(q0)
  key <- apply(pats, 1, paste, collapse = ",")
  phat <- tabulate(match(apply(m$y, 1, paste, collapse = ","), key), nrow(pats)) / N
  e <- Tm %*% (phat - p0)
  Xi <- Tm %*% (diag(p0) - tcrossprod(p0)) %*% t(Tm) / N
  D <- Tm %*% numDeriv::jacobian(pat_prob, q0)
  Dc <- qr.Q(qr(D), complete = TRUE)[, -seq_len(qr(D)$rank), drop = FALSE]
  z <- crossprod(Dc, e)
  mf <- modelfit(fit)
  expect_equal(mf$statistic_null, drop(t(z) %*% solve(t(Dc) %*% Xi %*% Dc, z)), tolerance = 1e-6)
})

test_that("missing responses are handled pairwise and weights of 2 count as two persons", {
  f <- modelfit_fits()
  fit <- f$full
  m <- fit$model
  set.seed(5)
  m$y[sample(length(m$y), 60)] <- NA
  fit$model <- m
  mf <- modelfit(fit)
  # observed margins over those who answered the items of the margin
  ok <- !is.na(m$y[, 1]) & !is.na(m$y[, 2])
  r <- mf$residuals
  expect_equal(r$observed[r$statistic == "item1:2 & item2:3"],
               mean(m$y[ok, 1] == 2 & m$y[ok, 2] == 3))
  expect_equal(r$n[r$statistic == "item1:2 & item2:3"], sum(ok))
  # expected: the mean of those persons' own margins
  pp <- ref_pattern_probs(kelvo:::pack_params(fit$params, m), m)
  sel <- pp$patterns[, 1] == 2 & pp$patterns[, 2] == 3
  expect_equal(r$expected[r$statistic == "item1:2 & item2:3"],
               mean(rowSums(pp$probs[ok, sel, drop = FALSE])), tolerance = 1e-10)
  # person 7 twice, against a weight of 2
  dup <- fit
  dup$model <- kelvo:::chunk_model(m, c(1:150, 7))
  dup$model$persons <- m$persons
  wtd <- fit
  wtd$model$weights <- replace(rep(1, 150), 7, 2)
  a <- modelfit(dup)
  b <- modelfit(wtd)
  expect_equal(b$statistic, a$statistic, tolerance = 1e-9)
  expect_equal(b$residuals, a$residuals, tolerance = 1e-12)
  expect_equal(b$srmsr, a$srmsr, tolerance = 1e-12)
  expect_equal(b$statistic_null, a$statistic_null, tolerance = 1e-9)
})

test_that("margins within groups: the stacked plain-R statistic, the groups' independence models added", {
  fit <- modelfit_fits()$full
  m <- fit$model
  g <- modelfit_fits()$sim2$data$x2
  mf <- modelfit(fit, by = g)
  v <- kelvo:::pack_params(fit$params, m)
  pp <- ref_pattern_probs(v, m)
  Tm <- ref_margin_map(pp$patterns, m$n_cat, "M2")
  key <- apply(pp$patterns, 1, paste, collapse = ",")
  pk <- match(apply(m$y, 1, paste, collapse = ","), key)
  idx <- split(seq_len(nrow(m$y)), g)
  pi_bar <- function(v) {
    pr <- ref_pattern_probs(v, m)$probs
    unlist(lapply(idx, function(i) drop(Tm %*% colMeans(pr[i, , drop = FALSE]))))
  }
  obs <- unlist(lapply(idx, function(i) drop(Tm %*% tabulate(pk[i], nrow(pp$patterns))) / length(i)))
  blocks <- lapply(idx, function(i) Reduce(`+`, lapply(i, function(k) {
    q <- pp$probs[k, ]
    Tm %*% (diag(q) - tcrossprod(q)) %*% t(Tm)
  })) / length(i)^2)
  Xi <- kelvo:::block_diagonal(blocks)
  D <- numDeriv::jacobian(pi_bar, v)
  e <- obs - pi_bar(v)
  Dc <- qr.Q(qr(D), complete = TRUE)[, -seq_len(qr(D)$rank), drop = FALSE]
  z <- crossprod(Dc, e)
  ref <- drop(t(z) %*% solve(t(Dc) %*% Xi %*% Dc, z))
  expect_lt(abs(mf$statistic - ref), 1e-6 * max(1, ref))
  expect_equal(mf$df, ncol(Dc))
  expect_equal(mf$residuals$expected, unname(pi_bar(v)), tolerance = 1e-10)
  nulls <- vapply(idx, function(i) {
    f <- fit
    f$model <- kelvo:::chunk_model(m, i)
    modelfit(f)$statistic_null
  }, numeric(1))
  expect_equal(mf$statistic_null, sum(nulls), tolerance = 1e-10)
  expect_equal(mf$srmsr, modelfit(fit)$srmsr, tolerance = 1e-12)
  expect_output(print(mf), "margins within 2 groups")
})

test_that("modelfit() refuses what it cannot compute, naming the way out", {
  fit <- modelfit_fits()$plain
  expect_error(modelfit(fit, type = "M2*"), "no degrees of freedom are left; use type = \"C2\" or \"M2\"")
  expect_error(modelfit(fit, max_stats = 10), "has 32 statistics for 4 items .*use type = \"C2\"")
  expect_error(modelfit(fit, conf.level = 2), "`conf.level` must be a number between 0 and 1")
  expect_error(modelfit(list()), "needs a fit from kelvo_fit")
})

test_that("under the model M2's p values are uniform; margins by group see an omitted DIF item (slow)", {
  skip_if_not(nzchar(Sys.getenv("KELVO_SLOW_TESTS")), "set KELVO_SLOW_TESTS=1 for the calibration")
  # a reduced version of bench/calibration_fit.R: 60 replications
  set.seed(20)
  d <- data.frame(x1 = rnorm(800), x2 = rbinom(800, 1, 0.5))
  truth <- kelvo_simulate(n_items = 6, n_cat = 3, data = d, mean = ~ x1 + x2, variance = ~ x1,
                          dif = ~ x2, dif_items = "item2", dif_slope = TRUE, seed = 21)$coef
  truth["item2:dif:x2"] <- 1
  ctl <- kelvo_control(verbose = FALSE)
  p <- p_omit <- numeric(60)
  for (r in seq_along(p)) {
    sim <- kelvo_simulate(n_items = 6, n_cat = 3, data = d, mean = ~ x1 + x2, variance = ~ x1,
                          dif = ~ x2, dif_items = "item2", dif_slope = TRUE, coef = truth,
                          seed = 500 + r)
    fit <- kelvo_fit(sim$responses, d, mean = ~ x1 + x2, variance = ~ x1, dif = ~ x2,
                     dif_items = "item2", dif_slope = TRUE, control = ctl)
    p[r] <- modelfit(fit)$p.value
    omit <- kelvo_fit(sim$responses, d, mean = ~ x1 + x2, variance = ~ x1, control = ctl)
    p_omit[r] <- modelfit(omit, by = d$x2)$p.value
  }
  expect_gt(ks.test(p, "punif")$p.value, 0.01)
  expect_lt(mean(p < 0.05), 0.15)
  expect_gt(mean(p_omit < 0.05), 0.2)
})
