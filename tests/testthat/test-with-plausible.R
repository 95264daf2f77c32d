# Analyses of plausible values pooled by Rubin's rules: the pooling
# against a hand computation and mitools::MIcombine, with_plausible()'s
# data (rows of the fitted persons, the values, the weights), the
# replicate within-variance against svyglm, the errors; the coverage of
# its intervals (slow).

sv <- function(name) getFromNamespace(name, "kelvo")

# A fit of the mean on x1 + x2; `na_rows`: persons whose x1 is then missing.
pv_fit <- function(n = 300, seed = 1, na_rows = integer(0), na.action = stats::na.omit) {
  sim <- kelvo_simulate(n_persons = n, n_items = 5, n_cat = 3, mean = ~ x1 + x2,
                        variance = NULL, seed = seed)
  sim$data$x1[na_rows] <- NA
  list(sim = sim, fit = kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, na.action = na.action))
}

# Barnard and Rubin's degrees of freedom, written out from their paper
# (Biometrika 1999, eq. 3 and the definition of gamma-hat).
barnard_rubin <- function(qbar_var_within, between, m, df_com) {
  Tt <- qbar_var_within + (1 + 1 / m) * between
  gamma <- (1 + 1 / m) * between / Tt
  nu_m <- (m - 1) / gamma^2
  nu_obs <- (df_com + 1) / (df_com + 3) * df_com * (1 - gamma)
  1 / (1 / nu_m + 1 / nu_obs)
}

test_that("Rubin's rules: the pooled table is the formula's, and mitools::MIcombine's without a complete-data df", {
  skip_if_not_installed("mitools")
  set.seed(3)
  n <- 60
  x <- stats::rnorm(n)
  y <- 1 + 0.5 * x + stats::rnorm(n)
  miss <- stats::runif(n) < 0.3
  # a crude imputation of the missing y, enough to give between-variance
  results <- lapply(1:6, function(k) {
    yy <- y
    yy[miss] <- 1 + 0.5 * x[miss] + stats::rnorm(sum(miss), 0, 1.3)
    stats::lm(yy ~ x)
  })
  est <- lapply(results, coef)
  var <- lapply(results, stats::vcov)
  pooled <- sv("rubin_pool")(est, var, Inf)
  ref <- mitools::MIcombine(results)
  expect_equal(coef(pooled), coef(ref), tolerance = 1e-12)
  expect_equal(vcov(pooled), stats::vcov(ref), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(pooled$df, ref$df, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(pooled$fmi, ref$missinfo, tolerance = 1e-12, ignore_attr = TRUE)
  # by hand, with a complete-data df (Barnard-Rubin)
  Q <- do.call(rbind, est)
  W <- Reduce(`+`, var) / 6
  B <- stats::cov(Q)
  with_df <- sv("rubin_pool")(est, var, 58)
  expect_equal(with_df$vcov, W + (7 / 6) * B, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(with_df$between, B, tolerance = 1e-12, ignore_attr = TRUE)
  br <- barnard_rubin(diag(W), diag(B), 6, 58)
  expect_equal(with_df$df, br, tolerance = 1e-12, ignore_attr = TRUE)
  expect_true(all(with_df$df < pooled$df) && all(with_df$df < 58))
  r <- (7 / 6) * diag(B) / diag(W)
  expect_equal(with_df$riv, r, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(with_df$fmi, (r + 2 / (br + 3)) / (r + 1), tolerance = 1e-12, ignore_attr = TRUE)
  # identical estimates: no between-variance, the within-variance alone
  same <- sv("rubin_pool")(rep(est[1], 3), rep(var[1], 3), Inf)
  expect_equal(same$vcov, var[[1]], ignore_attr = TRUE)
  expect_true(all(same$df == Inf) && all(same$fmi == 0))
  expect_error(sv("rubin_pool")(est[1], var[1]), "at least two results")
  expect_error(sv("rubin_pool")(list(est[[1]], est[[2]][2:1]), var[1:2]), "result 2 has the coefficients x, \\(Intercept\\)")
})

test_that("with_plausible() pools fun over sets of values drawn with parameter draws, on the fitted persons' rows", {
  for (na in c("na.omit", "na.exclude")) {
    ff <- pv_fit(seed = 5, na_rows = c(5, 50, 120), na.action = get(na))
    fit <- ff$fit
    d <- ff$sim$data
    set.seed(6)
    pv <- plausible_values(fit, 4, parameter_draws = TRUE)
    set.seed(6)
    out <- with_plausible(fit, function(d) stats::lm(pv ~ x1 + x2, data = d), n = 4)
    expect_s3_class(out, "kelvo_pool")
    expect_length(out$results, 4)
    kept <- setdiff(seq_len(nrow(d)), c(5, 50, 120))
    for (k in 1:4) {
      mf <- out$results[[k]]$model
      expect_identical(nrow(mf), length(kept), info = na)
      expect_equal(mf$pv, unname(pv[if (nrow(pv) == nrow(d)) kept else seq_along(kept), k]),
                   info = na)
      expect_equal(mf$x1, d$x1[kept], info = na)
    }
    # the formula, by hand from $results (df.residual of lm: the complete-data df)
    Q <- t(vapply(out$results, coef, numeric(3)))
    W <- Reduce(`+`, lapply(out$results, stats::vcov)) / 4
    expect_equal(coef(out), colMeans(Q))
    expect_equal(vcov(out), W + 1.25 * stats::cov(Q), ignore_attr = TRUE)
    expect_identical(out$df_complete, as.numeric(length(kept) - 3))
    tt <- tidy(out)
    expect_named(tt, c("term", "estimate", "std.error", "statistic", "df", "p.value", "conf.low",
                       "conf.high", "fmi"))
    se <- sqrt(diag(vcov(out)))
    expect_equal(tt$std.error, unname(se))
    expect_equal(tt$conf.high, unname(coef(out) + stats::qt(0.975, out$df) * se))
    expect_equal(tt$p.value, unname(2 * stats::pt(-abs(coef(out) / se), out$df)))
    expect_equal(unname(confint(out, "x1", level = 0.9)),
                 matrix(coef(out)[["x1"]] + c(-1, 1) * stats::qt(0.95, out$df[["x1"]]) * se[["x1"]], 1))
    expect_output(print(out), "Pooled over 4 sets of plausible values")
  }
  # pooled over the values, the latent regression is the fit's within its
  # standard errors (values out of line with the persons would give 0)
  gap <- coef(out)[c("x1", "x2")] - coef(fit)[c("mean:x1", "mean:x2")]
  expect_true(all(abs(gap) < 2 * sqrt(diag(vcov(out)))[c("x1", "x2")]))
})

test_that("weighted fits: .weight holds the weights; replicate designs give replicate within-variances", {
  skip_if_not_installed("survey")
  ff <- pv_fit(n = 240, seed = 7)
  fit <- ff$fit
  d <- ff$sim$data
  set.seed(8)
  d$school <- rep(1:24, each = 10)
  d$w <- stats::runif(240, 1, 4)
  fit$weights <- d$w   # as a weighted fit will hold them
  seen <- NULL
  set.seed(9)
  out <- with_plausible(fit, function(d) {
    seen <<- d
    stats::lm(pv ~ x1 + x2, data = d, weights = .weight)
  }, n = 3)
  expect_identical(seen$.weight, d$w)
  expect_equal(stats::weights(out$results[[1]]), d$w)
  # a replicate design: each result's within-variance is svyglm's replicate
  # variance of the same analysis on the same values
  rep <- survey::as.svrepdesign(survey::svydesign(ids = ~ school, weights = ~ w, data = d),
                                type = "JK1")
  fit$survey <- sv("survey_design")(rep, d)
  set.seed(10)
  out <- with_plausible(fit, function(d) stats::lm(pv ~ x1 + x2, data = d, weights = .weight), n = 3)
  within <- lapply(out$results, function(r) {
    des <- stats::update(rep, pv = r$model$pv)
    stats::vcov(survey::svyglm(pv ~ x1 + x2, design = des))
  })
  expect_equal(out$within, Reduce(`+`, within) / 3, tolerance = 1e-10, ignore_attr = TRUE)
  # a plain vector of estimates (no vcov() needed there)
  set.seed(10)
  means <- with_plausible(fit, function(d) c(mean = stats::weighted.mean(d$pv, d$.weight)), n = 3)
  ref <- lapply(out$results, function(r) {
    des <- stats::update(rep, pv = r$model$pv)
    stats::vcov(survey::svymean(~ pv, des))
  })
  expect_equal(unname(diag(means$within)), mean(unlist(ref)), tolerance = 1e-10)
})

test_that("with_plausible() refuses what it cannot pool", {
  ff <- pv_fit(n = 150, seed = 11)
  fit <- ff$fit
  f_lm <- function(d) stats::lm(pv ~ x1, data = d)
  expect_error(with_plausible(ff$sim, f_lm), "must be a fit from kelvo_fit")
  expect_error(with_plausible(fit, "lm"), "must be a function")
  expect_error(with_plausible(fit, f_lm, n = 1), "at least 2")
  expect_error(with_plausible(fit, f_lm, df_complete = -1), "`df_complete`")
  expect_error(with_plausible(fit, function(d) mean(d$pv), n = 2),
               "fitted model with coef\\(\\) and vcov\\(\\).*result 1 has no coefficients \\(class 'numeric'\\)")
  expect_error(with_plausible(fit, function(d) structure(list(), class = "nothing"), n = 2),
               "class 'nothing'")
  fit2 <- fit
  fit2$data$pv <- 1
  expect_error(with_plausible(fit2, f_lm), "a column named 'pv'")
  # a fit without covariates: d has the values alone
  sim <- kelvo_simulate(n_persons = 150, n_items = 4, n_cat = 3, mean = NULL, variance = NULL,
                        seed = 12)
  fit0 <- kelvo_fit(sim$responses)
  out <- with_plausible(fit0, function(d) stats::lm(pv ~ 1, data = d), n = 2)
  expect_named(coef(out), "(Intercept)")
  # an estimate that is not a number in some result was pooled to NaN
  # unsaid; an aliased coefficient (NA in every result) is said too
  k <- 0
  nan_one <- function(d) {
    m <- f_lm(d)
    k <<- k + 1
    if (k == 2) m$coefficients[["x1"]] <- NaN
    m
  }
  expect_warning(out <- with_plausible(fit, nan_one, n = 3),
                 "estimate of 'x1' is not a finite number in 1 of the 3 results")
  expect_identical(unname(coef(out)["x1"]), NA_real_)
  expect_true(all(is.na(vcov(out)["x1", ])))
  expect_true(is.finite(coef(out)[["(Intercept)"]]) && is.finite(vcov(out)[1, 1]))
  expect_warning(out <- with_plausible(fit, function(d) stats::lm(pv ~ x1 + I(2 * x1), data = d),
                                       n = 2), "'I\\(2 \\* x1\\)' is not a finite number in 2 of the 2")
  expect_true(is.na(coef(out)[["I(2 * x1)"]]) && is.finite(coef(out)[["x1"]]))
})

test_that("with_plausible() intervals for a latent regression coefficient cover the truth at the nominal rate", {
  skip_if_not(nzchar(Sys.getenv("KELVO_SLOW_TESTS")), "set KELVO_SLOW_TESTS=1 for the coverage study")
  reps <- 200
  cover <- logical(reps)
  for (r in seq_len(reps)) {
    sim <- kelvo_simulate(n_persons = 400, n_items = 6, n_cat = 3, mean = ~ x1 + x2,
                          variance = NULL, seed = 1000 + r)
    fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2)
    out <- with_plausible(fit, function(d) stats::lm(pv ~ x1 + x2, data = d), n = 5)
    ci <- confint(out, "x1")
    cover[r] <- ci[1] <= sim$coef[["mean:x1"]] && sim$coef[["mean:x1"]] <= ci[2]
  }
  # 95% intervals: within about 2.5 binomial SDs of 0.95 over 200 runs
  expect_gt(mean(cover), 0.91)
  expect_lt(mean(cover), 0.99)
})
