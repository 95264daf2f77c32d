# plausible_values(): draws of each person's trait from their posterior,
# checked against the latent regression they must reproduce (simulation with
# known truth, stats::lm), against the posterior density computed in plain
# R, and, with parameter draws, against the normal predictive distribution
# of a person without responses.

quiet <- kelvo_control(verbose = FALSE)

# Exact posterior CDF of one person on a fine grid, in plain R (the setup's
# joint density with the fine points as nodes and unit weights).
ref_posterior_cdf <- function(fit, model) {
  x <- seq(min(model$nodes) - 0.5, max(model$nodes) + 0.5, by = 0.002)
  m <- model
  m$nodes <- x
  m$node_weights <- rep(1, length(x))
  lj <- drop(ref_log_joint(coef(fit), m))
  dens <- exp(lj - max(lj))
  cum <- c(0, cumsum((dens[-1] + dens[-length(x)]) / 2 * diff(x)))
  function(q) stats::approx(x, cum / cum[length(cum)], q, rule = 2)$y
}

test_that("regressing plausible values on the covariates reproduces the latent regression; EAPs do not", {
  cases <- list(homoscedastic = NULL, heteroscedastic = ~ x2)
  for (case in names(cases)) {
    variance <- cases[[case]]
    truth <- kelvo_simulate(n_persons = 2, n_items = 8, n_cat = 3, mean = ~ x1 + x2,
                            variance = variance, seed = 10)$coef
    if (!is.null(variance)) truth[["logvar:x2"]] <- 0.7     # variances 1 and 2
    sim <- kelvo_simulate(n_persons = 1000, n_items = 8, n_cat = 3, mean = ~ x1 + x2,
                          variance = variance, coef = truth, seed = 11)
    fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = variance,
                     control = quiet)
    d <- sim$data
    lam <- if (is.null(variance)) 0 else coef(fit)[["logvar:x2"]]
    s2 <- exp(lam * d$x2)                     # the model's residual variance per person
    # at the estimates the mean posterior squared deviation equals the model's
    # variance within each group of the variance design (one group without it)
    grp <- if (is.null(variance)) rep(0, nrow(d)) else d$x2
    model_var <- exp(lam * sort(unique(grp)))
    set.seed(12)
    pv <- plausible_values(fit, n = 20)
    per_set <- apply(pv, 2, function(v) {
      r <- lm(v ~ x1 + x2, data = d, weights = 1 / s2)
      c(coef(r), tapply(residuals(r)^2, grp, mean))
    })
    est <- rowMeans(per_set)
    gamma <- coef(fit)[c("mean:x1", "mean:x2")]
    se <- sqrt(diag(vcov(fit)))[c("mean:x1", "mean:x2")]
    expect_lt(abs(est[["(Intercept)"]]), 0.05, label = case)
    expect_true(all(abs(est[c("x1", "x2")] - gamma) < se), label = case)
    expect_true(all(abs(est[c("x1", "x2")] - sim$coef[c("mean:x1", "mean:x2")]) < 3 * se),
                label = case)
    # residual variance by group: the model's for the values, clearly less for EAPs
    expect_equal(unname(est[-(1:3)]), model_var, tolerance = 0.04, label = case)
    eap <- lm(fit$theta$mean ~ x1 + x2, data = d, weights = 1 / s2)
    eap_var <- tapply(residuals(eap)^2, grp, mean)
    expect_true(all(eap_var < 0.9 * model_var), label = case)
  }
})

pv_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(21)
      d <- data.frame(x1 = rnorm(300), g = factor(sample(c("a", "b"), 300, TRUE)))
      sim <- kelvo_simulate(n_items = 5, n_cat = 3, data = d, mean = ~ x1 + g, variance = ~ g,
                            dif = ~ g, dif_items = 2, dif_slope = TRUE, missing = 0.15, seed = 22)
      fit <- kelvo_fit(sim$responses, d, mean = ~ x1 + g, variance = ~ g, dif = ~ g,
                       dif_items = "item2", dif_slope = TRUE, control = quiet)
      cache <<- list(fit = fit, responses = sim$responses, data = d)
    }
    cache
  }
})

test_that("each person's values follow their continuous posterior, whose moments are predict()'s", {
  fx <- pv_fixture()
  fit <- fx$fit
  r <- fx$responses
  d <- fx$data
  y <- fit$model$y
  # a person with a missing response, one in the DIF group b, one at the top, one without responses
  persons <- list(
    missing = which(rowSums(is.na(y)) > 0)[1],
    dif_group = which(d$g == "b" & rowSums(is.na(y)) == 0)[1],
    top = which.max(rowSums(y, na.rm = TRUE)),
    no_responses = 1L)
  for (case in names(persons)) {
    i <- persons[[case]]
    newr <- r[i, , drop = FALSE]
    if (case == "no_responses") newr[] <- NA
    set.seed(23)
    x <- plausible_values(fit, n = 3000, newresponses = newr, newdata = d[i, , drop = FALSE])
    expect_equal(dim(x), c(1L, 3000L))
    m <- kelvo:::new_persons_model(fit$model, newr, d[i, , drop = FALSE])
    p <- suppressWarnings(stats::ks.test(x[1, ], ref_posterior_cdf(fit, m))$p.value)
    expect_gt(p, 0.01, label = case)
    post <- predict(fit, newr, d[i, , drop = FALSE])
    expect_lt(abs(mean(x) - post$mean), 4 * post$sd / sqrt(3000), label = case)
    expect_equal(sd(x), post$sd, tolerance = 0.05, label = case)
  }

  # over all fitted persons: means and SDs of their values against predict()
  # (the variances within 0.8%, about 3 standard errors of the ratio: a draw
  # spread uniformly over a node's cell would add a twelfth of the squared
  # spacing, 1% here)
  set.seed(24)
  pv <- plausible_values(fit, n = 1000)
  z <- (rowMeans(pv) - fit$theta$mean) / (fit$theta$sd / sqrt(1000))
  expect_lt(abs(mean(z)), 4 / sqrt(nrow(pv)))
  expect_equal(sd(z), 1, tolerance = 0.15)
  expect_equal(mean(apply(pv, 1, var)) / mean(fit$theta$sd^2), 1, tolerance = 0.008)
  # continuous, not on the nodes
  expect_false(any(pv %in% fit$model$nodes))
  expect_gt(length(unique(as.vector(pv))), 0.99 * length(pv))
})

test_that("values are reproducible and new persons go through the fit's recoding", {
  fx <- pv_fixture()
  fit <- fx$fit
  set.seed(31)
  a <- plausible_values(fit, n = 3)
  set.seed(31)
  b <- plausible_values(fit, n = 3)
  expect_identical(a, b)
  expect_equal(dim(a), c(300L, 3L))
  expect_equal(colnames(a), c("pv1", "pv2", "pv3"))
  expect_false(identical(a[, 1], a[, 2]))
  # the fitted persons given as new ones: the same model, the same values
  set.seed(31)
  expect_identical(plausible_values(fit, n = 3, newresponses = fx$responses, newdata = fx$data), a)
  expect_error(plausible_values(fit, newresponses = fx$responses),
               "`newdata` is needed: the model uses the covariate\\(s\\)")
})

test_that("parameter draws: a person without responses gets the normal predictive distribution", {
  # the mean of theta depends on x1 only, with a large standard error: the
  # values of a person with x1 = 2 and no responses are N(2 g, 1 + 4 V) over
  # the draws of g ~ N(coef, V), and N(2 g, 1) without parameter draws
  set.seed(41)
  d <- data.frame(x1 = rnorm(200, 0, 0.25))
  sim <- kelvo_simulate(n_items = 5, n_cat = 5, data = d, mean = ~ x1, variance = NULL,
                        seed = 42)
  fit <- kelvo_fit(sim$responses, d, mean = ~ x1, control = quiet)
  g <- coef(fit)[["mean:x1"]]
  V <- vcov(fit)["mean:x1", "mean:x1"]
  expect_gt(4 * V, 0.2)                        # a spread that the test can see
  newd <- data.frame(x1 = 2)
  set.seed(43)
  # (4000 values: with 1000 the last check sits near its threshold, and a
  # covariance equal to 1e-8 relative can turn the eigenvectors' signs)
  with_draws <- plausible_values(fit, n = 4000, newdata = newd, parameter_draws = TRUE)[1, ]
  without <- plausible_values(fit, n = 4000, newdata = newd)[1, ]
  expect_gt(stats::ks.test(with_draws, "pnorm", 2 * g, sqrt(1 + 4 * V))$p.value, 0.01)
  expect_gt(stats::ks.test(without, "pnorm", 2 * g, 1)$p.value, 0.01)
  # and the test sees the difference
  expect_lt(stats::ks.test(with_draws, "pnorm", 2 * g, 1)$p.value, 0.001)

  # refusals
  no_se <- kelvo_fit(sim$responses, d, mean = ~ x1,
                     control = kelvo_control(verbose = FALSE, se = "none"))
  wild <- fit
  wild$vcov <- diag(1e6, length(coef(fit)))
  cases <- list(
    list(quote(plausible_values(no_se, parameter_draws = TRUE)),
         "needs the covariance matrix of the estimates, which this fit lacks"),
    list(quote(plausible_values(wild, parameter_draws = TRUE)), "thresholds out of order"),
    list(quote(plausible_values(fit, n = 0)), "`n` must be a positive whole number"),
    list(quote(plausible_values(fit, n = 2.5)), "`n` must be a positive whole number"),
    list(quote(plausible_values(fit, parameter_draws = NA)), "`parameter_draws` must be TRUE or FALSE"),
    list(quote(plausible_values(coef(fit))), "`fit` must be a fit from kelvo_fit")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
