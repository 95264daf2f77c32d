# Fits with items held at given parameters (kelvo_fit(fixed = )): the
# marginal log-likelihood against a plain-R integral, recovery of a latent
# regression with items of other models held at their generating values,
# fits with every item held, the latent block's standard errors against a
# numerical Hessian, start values.

# The marginal log-likelihood of responses y (codes 1..H of each item's
# full set, NA missing) under items `items` (a list of argument lists of
# plain_item_probs()) as a function of the persons' latent means and
# variances: each person's integral by the trapezoidal rule on 8001 points
# of [-12, 12], the likelihood of the responses there formed once.
plain_marginal <- function(y, items) {
  t <- seq(-12, 12, length.out = 8001)
  h <- t[2] - t[1]
  L <- matrix(1, nrow(y), length(t))
  for (j in seq_along(items)) {
    p <- do.call(plain_item_probs, c(items[[j]], list(theta = t)))
    seen <- !is.na(y[, j])
    L[seen, ] <- L[seen, ] * t(p)[y[seen, j], , drop = FALSE]
  }
  ends <- c(1, length(t))
  function(mu, sigma2) {
    dens <- stats::dnorm(outer(mu, t, "-") / sqrt(sigma2)) / sqrt(sigma2) * h
    dens[, ends] <- dens[, ends] / 2
    sum(log(rowSums(L * dens)))
  }
}


test_that("the log-likelihood with fixed 3pl, gpcm and graded items is the plain integral", {
  pr <- fixed_problem(300)
  pr$responses[sample(300, 30), "fgpcm"] <- NA
  fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed)
  expect_true(fit$converged)
  items <- c(pr$items, free_items_of(fit, paste0("i", 1:4)))
  lm <- latent_of(fit, pr$data)
  ll <- plain_marginal(as.matrix(pr$responses), items)(lm$mu, lm$sigma2)
  expect_lt(abs(fit$loglik - ll), max(fit$quad_error, 1e-6) + 1e-8)
  # the intercepts are free parameters of the fit, fixed items have none
  expect_true(all(c("mean:(Intercept)", "logvar:(Intercept)") %in% names(coef(fit))))
  expect_false(any(grepl("^f", names(coef(fit)))))
  expect_identical(dim(vcov(fit)), rep(length(coef(fit)), 2))
  # their parameters as coef(fixed = TRUE) and tidy() list them, without SE
  fv <- coef(fit, fixed = TRUE)
  expect_equal(fv[c("f3pl:a", "f3pl:d1", "f3pl:g", "fgpcm:d3")], c(1.4, -0.3, 0.2, -0.9),
               ignore_attr = TRUE)
  td <- tidy(fit)
  expect_true(all(is.na(td$std.error[td$component == "fixed"])))
  expect_setequal(td$term[td$component == "fixed"], setdiff(names(fv), names(coef(fit))))
  expect_output(print(fit), "intercepts free")
  expect_output(print(summary(fit)), "Fixed items")
})

test_that("the latent regression is recovered with 3pl and gpcm items held at their truths", {
  pr <- fixed_problem(4000, seed = 3)
  fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed)
  truth <- c(0.3, 0.5, -0.2, 0.4)
  est <- coef(fit)[c("mean:(Intercept)", "mean:x", "logvar:(Intercept)", "logvar:grp")]
  se <- sqrt(diag(vcov(fit)))[names(est)]
  expect_true(all(abs(est - truth) < 4 * se))
  expect_true(all(se < 0.1))
})

test_that("with every item held at a fit's estimates the latent regression is that fit's", {
  pr <- fixed_problem(600, n_free = 6, seed = 4)
  resp <- pr$responses[paste0("i", 1:6)]
  fit0 <- kelvo_fit(resp, pr$data, mean = ~ x, variance = ~ grp)
  cf <- coef(fit0)
  tab <- do.call(rbind, lapply(names(resp), function(it) {
    d <- cf[grep(paste0("^", it, ":threshold"), names(cf))]
    data.frame(item = it, model = "graded", a = cf[[paste0(it, ":slope")]], d1 = d[[1]],
               d2 = d[[2]])
  }))
  fit1 <- kelvo_fit(resp, pr$data, mean = ~ x, variance = ~ grp, fixed = tab)
  expect_true(fit1$converged)
  se0 <- sqrt(diag(vcov(fit0)))
  stop_at <- 2 * fit0$control$tol_newton
  expect_true(all(abs(coef(fit1)[c("mean:x", "logvar:grp")] - cf[c("mean:x", "logvar:grp")]) <=
                    stop_at * se0[c("mean:x", "logvar:grp")] + 1e-8))
  se1 <- sqrt(diag(vcov(fit1)))
  expect_true(all(abs(coef(fit1)[c("mean:(Intercept)", "logvar:(Intercept)")]) <=
                    stop_at * se1[c("mean:(Intercept)", "logvar:(Intercept)")] + 1e-8))
  # (each log-likelihood is the integral to its quadrature error)
  expect_lt(abs(fit1$loglik - fit0$loglik), fit0$quad_error + fit1$quad_error + 1e-7)
})

test_that("the latent block's standard errors are a numerical Hessian's with the items held", {
  skip_if_not_installed("numDeriv")
  pr <- fixed_problem(250, n_free = 1, seed = 5)
  fit <- kelvo_fit(pr$responses[c("f3pl", "fgpcm", "fgr")], pr$data, mean = ~ x,
                   variance = ~ grp, fixed = pr$fixed, control = kelvo_control(quad_tol = 1e-8))
  marginal <- plain_marginal(as.matrix(pr$responses[c("f3pl", "fgpcm", "fgr")]), pr$items)
  ll <- function(th) marginal(th[1] + th[2] * pr$data$x, exp(th[3] + th[4] * pr$data$grp))
  H <- numDeriv::hessian(ll, unname(coef(fit)))
  expect_equal(unname(vcov(fit)), solve(-H), tolerance = 1e-6, ignore_attr = TRUE)
  expect_lt(abs(ll(unname(coef(fit))) - fit$loglik), fit$quad_error + 1e-8)
})

test_that("start values: a fit started at its estimate takes one Newton step; bad starts are refused", {
  pr <- fixed_problem(500, seed = 6)
  fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed)
  again <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed,
                     start = fit)
  expect_true(again$converged)
  expect_lte(again$newton, 1L)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(coef(again) - coef(fit)) <= 2 * fit$control$tol_newton * se))
  # a named vector, some coefficients only
  part <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed,
                    start = coef(fit)[c("mean:x", "i1:slope")])
  expect_equal(coef(part), coef(fit), tolerance = 1e-4)
  expect_error(kelvo_fit(pr$responses, pr$data, mean = ~ x, fixed = pr$fixed,
                         start = c("mean:z" = 1)), "unknown coefficient.*'mean:z'")
  expect_error(kelvo_fit(pr$responses, pr$data, mean = ~ x, fixed = pr$fixed,
                         start = c("i1:threshold1" = -1, "i1:threshold2" = 1)),
               "thresholds of item\\(s\\) 'i1' must decrease")
  expect_error(kelvo_fit(pr$responses, pr$data, start = 1), "named numeric vector")
  # a fixed item is no DIF item
  expect_error(kelvo_fit(pr$responses, pr$data, dif = ~ grp, dif_items = c("fgr", "i2"),
                         fixed = pr$fixed), "'fgr' are DIF items")
  expect_error(coef(fit, scale = "sample"), "no \"sample\" scale")
})

test_that("integer weights with fixed items are the persons repeated", {
  pr <- fixed_problem(300, seed = 7)
  w <- rep(1:3, 100)
  d <- pr$data
  d$w <- w
  fw <- kelvo_fit(pr$responses, d, mean = ~ x, variance = ~ grp, fixed = pr$fixed,
                  weights = ~ w, control = kelvo_control(se = "hessian"))
  rep_rows <- rep(seq_len(300), w)
  fr <- kelvo_fit(pr$responses[rep_rows, ], pr$data[rep_rows, ], mean = ~ x, variance = ~ grp,
                  fixed = pr$fixed)
  expect_equal(coef(fw), coef(fr), tolerance = 1e-5)
  expect_equal(sqrt(diag(vcov(fw))), sqrt(diag(vcov(fr))), tolerance = 1e-4)
})

test_that("plausible values under fixed items are the posterior's draws", {
  pr <- fixed_problem(2000, seed = 8)
  fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed)
  # each person's draws against the plain posterior: persons with the 3pl
  # item right, wrong, and the gpcm item in each category
  y <- as.matrix(pr$responses)
  who <- c(which(y[, "f3pl"] == 2 & y[, "fgpcm"] == 1)[1], which(y[, "f3pl"] == 1)[1],
           which(y[, "fgpcm"] == 4 & y[, "f3pl"] == 2)[1])
  items <- c(pr$items, free_items_of(fit, paste0("i", 1:4)))
  lm <- latent_of(fit, pr$data)
  t <- seq(-10, 10, length.out = 4001)
  set.seed(11)
  pv <- plausible_values(fit, n = 4000, parameter_draws = FALSE)
  for (i in who) {
    post <- stats::dnorm(t, lm$mu[i], sqrt(lm$sigma2[i]))
    for (j in seq_along(items))
      post <- post * do.call(plain_item_probs, c(items[[j]], list(theta = t)))[, y[i, j]]
    post <- post / sum(post)
    m <- sum(t * post)
    s <- sqrt(sum((t - m)^2 * post))
    expect_lt(abs(mean(pv[i, ]) - m), 4 * s / sqrt(4000))
    expect_lt(abs(stats::sd(pv[i, ]) / s - 1), 4 / sqrt(2 * 4000))
    # the whole distribution: a Kolmogorov-Smirnov test against its CDF
    cdf <- stats::approxfun(t, cumsum(post), yleft = 0, yright = 1)
    expect_gt(suppressWarnings(stats::ks.test(pv[i, ], cdf)$p.value), 1e-4)
  }
  # over the persons, the values reproduce the latent regression: their
  # regression on x its mean model, their variance within each group
  # about the line its log-variance model (unweighted: every person 1)
  pv5 <- pv[, 1:5]
  cf <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  b <- rowMeans(apply(pv5, 2, function(v) stats::coef(stats::lm(v ~ pr$data$x))))
  expect_lt(abs(b[1] - cf[["mean:(Intercept)"]]), 3 * se[["mean:(Intercept)"]] + 0.02)
  expect_lt(abs(b[2] - cf[["mean:x"]]), 3 * se[["mean:x"]] + 0.02)
  res <- pv5 - (cf[["mean:(Intercept)"]] + cf[["mean:x"]] * pr$data$x)
  for (g in 0:1) {
    v <- mean(res[pr$data$grp == g, ]^2)
    expect_lt(abs(log(v) - (cf[["logvar:(Intercept)"]] + g * cf[["logvar:grp"]])), 0.12)
  }
})

test_that("predict() and scores() take new persons of a fit with fixed items", {
  pr <- fixed_problem(400, seed = 9)
  fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed)
  p <- predict(fit, newresponses = pr$responses[1:7, ], newdata = pr$data[1:7, ])
  expect_equal(p$mean, fit$theta$mean[1:7], tolerance = 1e-6)
  expect_equal(p$sd, fit$theta$sd[1:7], tolerance = 1e-6)
  expect_equal(scores(fit)$score, fit$theta$mean)
  expect_equal(scores(fit, newresponses = pr$responses[1:7, ], newdata = pr$data[1:7, ])$score,
               p$mean)
})
