# The analysis of plausible values that the help recommends with a
# variance regression: weighted least squares with weights 1 / sigma_i^2
# for the mean, a gamma regression of the squared residuals for the
# log-variance. Oracles: the latent regression's own score equations (the
# posterior means solve the weighted normal equations at the estimate) and
# the fit's coefficients.

test_that("with a variance regression, weighted least squares on the values gives the fit's latent regression", {
  # a strong variance effect: the second group's residual variance is e times the first's
  args <- list(n_persons = 1500, n_items = 10, n_cat = 4, mean = ~ x1 + x2, variance = ~ x2,
               seed = 17)
  truth <- do.call(kelvo_simulate, args)$coef
  truth[["logvar:x2"]] <- 1
  sim <- do.call(kelvo_simulate, c(args, list(coef = truth)))
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x2,
                   control = kelvo_control(tol_newton = 1e-6))
  d <- sim$data
  gamma <- coef(fit)[c("mean:x1", "mean:x2")]
  lambda <- coef(fit)[["logvar:x2"]]
  se <- sqrt(diag(vcov(fit)))[c("mean:x1", "mean:x2", "logvar:x2")]
  s2 <- exp(lambda * d$x2)

  # at the estimate the posterior moments solve the latent regression's
  # score equations: the weighted normal equations of the posterior means
  # (intercept fixed at 0) and the gamma (log link) equations of the
  # posterior mean squared residuals
  post <- predict(fit)
  wls_eap <- lm(post$mean ~ 0 + x1 + x2, data = d, weights = 1 / s2)
  expect_equal(unname(coef(wls_eap)), unname(gamma), tolerance = 1e-5)
  r2 <- (post$mean - drop(cbind(d$x1, d$x2) %*% gamma))^2 + post$sd^2
  gam <- glm(r2 ~ 0 + x2, family = Gamma(link = "log"), data = d)
  expect_equal(coef(gam)[["x2"]], lambda, tolerance = 1e-4)

  # plausible values, analysed as the help says, reproduce the same
  # coefficients up to the draws' error (well within a standard error)
  set.seed(8)
  pv <- plausible_values(fit, n = 20)
  est <- apply(pv, 2, function(v) {
    wls <- lm(v ~ x1 + x2, data = d, weights = 1 / s2)
    r2 <- residuals(wls)^2
    c(coef(wls)[c("x1", "x2")],
      logvar = coef(glm(r2 ~ 0 + x2, family = Gamma(link = "log"), data = d))[["x2"]],
      sigma2 = summary(wls)$sigma^2)
  })
  m <- rowMeans(est)
  expect_lt(max(abs(m[1:3] - c(gamma, lambda)) / se), 0.25)
  expect_equal(m[["sigma2"]], 1, tolerance = 0.05)
  # ordinary least squares has one residual variance: between the groups'
  ols <- apply(pv, 2, function(v) summary(lm(v ~ x1 + x2, data = d))$sigma^2)
  expect_true(mean(ols) > min(exp(c(0, lambda))) * 1.1 && mean(ols) < max(exp(c(0, lambda))) / 1.1)
})
