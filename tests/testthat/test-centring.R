# Where a covariate starts: with the intercepts fixed at 0, shifting a
# covariate by c is a reparameterisation (theta moves by c * gamma, the
# thresholds take up -beta * c * gamma, a DIF item's thresholds and slope
# take up c * delta and c * kappa), so a fit on `year` and one on
# `year - 2015` are the same fitted model.

# Marginal log-likelihood in plain R, person by person on a grid of its own
# (its prior mean +- 10 SDs, 4001 points, trapezoid rule): no shared nodes.
ref_marginal_loglik <- function(params, y, X, Z, W = NULL, dif = integer(0), dif_slope = FALSE) {
  mu <- drop(X %*% params$gamma)
  sd <- sqrt(exp(drop(Z %*% params$lambda)))
  u <- seq(-10, 10, length.out = 4001)
  h <- u[2] - u[1]
  total <- 0
  for (i in seq_len(nrow(y))) {
    th <- mu[i] + sd[i] * u
    ll <- stats::dnorm(u, log = TRUE)          # density of u; theta = mu + sd u
    for (j in seq_len(ncol(y))) {
      if (is.na(y[i, j])) next
      eta <- params$beta[j] * th
      if (j %in% dif) {
        eta <- eta + sum(W[i, ] * params$delta[j, ])
        if (dif_slope) eta <- eta + th * sum(W[i, ] * params$kappa[j, ])
      }
      bounds <- c(Inf, params$tau[[j]], -Inf)
      ll <- ll + log(stats::plogis(bounds[y[i, j]] + eta) - stats::plogis(bounds[y[i, j] + 1] + eta))
    }
    m <- max(ll)
    f <- exp(ll - m)
    total <- total + m + log(h * (sum(f) - (f[1] + f[length(f)]) / 2))
  }
  total
}

centring_data <- function() {
  set.seed(21)
  N <- 500
  d <- data.frame(year = sample(2006:2024, N, TRUE), x1 = stats::rnorm(N), x2 = stats::rbinom(N, 1, 0.5))
  d$yc <- d$year - 2015
  d
}

test_that("a year of 2006-2024 and the same year minus 2015 give the same fitted model", {
  d <- centring_data()
  sim <- kelvo_simulate(data = transform(d, year = yc), n_items = 6, n_cat = 3,
                        mean = ~ year + x2, variance = ~ x2, seed = 22)
  fit <- function(f) kelvo_fit(sim$responses, d, mean = f, variance = ~ x2,
                               control = kelvo_control(progress = FALSE))
  f1 <- fit(~ year + x2)
  f2 <- fit(~ yc + x2)
  expect_true(f1$converged)
  expect_true(f2$converged)
  expect_equal(f1$loglik, f2$loglik, tolerance = 1e-10)
  # the reported log-likelihood is the marginal one of the estimates
  y <- as.matrix(f1$model$y)
  ref <- ref_marginal_loglik(f1$params, y, f1$model$X, f1$model$Z)
  expect_lt(abs(f1$loglik - ref), 1e-3)

  # plain-R map between the two: gamma, lambda and slopes stay, thresholds
  # take up -beta * 2015 * gamma_year, theta moves by 2015 * gamma_year
  c1 <- coef(f1)
  c2 <- coef(f2)
  g <- c1[["mean:year"]]
  same <- !grepl(":threshold", names(c1))
  expect_equal(unname(c1[same]), unname(c2[same]), tolerance = 1e-6)
  for (j in seq_along(f1$model$items)) {
    thr <- grep(sprintf("^item%d:threshold", j), names(c1))
    expect_equal(unname(c1[thr]), unname(c2[thr] - c2[[sprintf("item%d:slope", j)]] * 2015 * g),
                 tolerance = 1e-6)
  }
  se1 <- sqrt(diag(vcov(f1)))
  se2 <- sqrt(diag(vcov(f2)))
  expect_equal(unname(se1[same]), unname(se2[same]), tolerance = 1e-5)
  expect_equal(f1$theta$mean, f2$theta$mean + 2015 * g, tolerance = 1e-7)
  expect_equal(f1$theta$sd, f2$theta$sd, tolerance = 1e-6)
  new <- 1:25
  p1 <- predict(f1, newresponses = sim$responses[new, ], newdata = d[new, ])
  p2 <- predict(f2, newresponses = sim$responses[new, ], newdata = d[new, ])
  expect_equal(p1$mean, p2$mean + 2015 * g, tolerance = 1e-7)
  expect_equal(p1$sd, p2$sd, tolerance = 1e-6)
  expect_equal(fitted(f1), fitted(f2), tolerance = 1e-6)
  set.seed(5)
  pv1 <- plausible_values(f1, n = 2)
  set.seed(5)
  pv2 <- plausible_values(f2, n = 2)
  expect_equal(pv1, pv2 + 2015 * g, tolerance = 1e-6)
  # score tests of DIF on the year: the shift's constant part is a threshold
  # shift, so the statistics do not depend on where the year starts
  s1 <- dif_scan(f1, dif = ~ year)
  s2 <- dif_scan(f2, dif = ~ yc)
  expect_equal(s1$statistic, s2$statistic, tolerance = 1e-6)
})

test_that("shifted DIF and variance covariates (x1 + 2020, slope shifts) give the same fit", {
  d <- centring_data()
  sim <- kelvo_simulate(data = d, n_items = 6, n_cat = 3, mean = ~ x1, variance = ~ x2,
                        dif = ~ x1, dif_items = 2, dif_slope = TRUE, seed = 23)
  far <- transform(d, x1 = x1 + 2020, x2 = x2 + 30)
  fit <- function(data) kelvo_fit(sim$responses, data, mean = ~ x1, variance = ~ x2, dif = ~ x1,
                                  dif_items = 2, dif_slope = TRUE,
                                  control = kelvo_control(progress = FALSE))
  f1 <- expect_silent(fit(d))
  f2 <- expect_silent(fit(far))
  expect_true(f2$converged)
  expect_equal(f2$loglik, f1$loglik, tolerance = 1e-10)
  # theta' = 2020 gamma + s theta with s = exp(30 lambda / 2) the latent SD's scale
  g <- coef(f2)[["mean:x1"]]
  s <- exp(30 * coef(f2)[["logvar:x2"]] / 2)
  expect_equal(coef(f2)[["mean:x1"]], s * coef(f1)[["mean:x1"]], tolerance = 1e-6)
  expect_equal(f2$theta$mean, 2020 * g + s * f1$theta$mean, tolerance = 1e-7)
  expect_equal(f2$theta$sd, s * f1$theta$sd, tolerance = 1e-6)
  expect_equal(fitted(f2), fitted(f1), tolerance = 1e-6)
  # the item's linear predictor at each person's posterior mean is the same
  lp <- function(f, data) {
    p <- f$params
    th <- f$theta$mean
    p$tau[[2]][1] + p$beta[2] * th + data$x1 * p$delta[2, 1] + th * data$x1 * p$kappa[2, 1]
  }
  expect_equal(lp(f2, far), lp(f1, d), tolerance = 1e-6)
  # the plain-R marginal log-likelihood at the estimates, in the shifted units
  ref <- ref_marginal_loglik(f2$params, as.matrix(f2$model$y), f2$model$X, f2$model$Z,
                             f2$model$W, dif = 2, dif_slope = TRUE)
  expect_lt(abs(f2$loglik - ref), 1e-3)
})

test_that("the covariance matrix in the user's units is the inverse observed information there", {
  # the covariance matrix is computed on centred designs and carried back
  # through the Jacobian of the map; numDeriv differentiates the
  # log-likelihood in the user's units directly. Both on one fine grid (the
  # Hessian of a coarse rule depends on whether its nodes stay put in theta
  # or in the centred theta), at its optimum.
  d <- centring_data()[1:250, ]
  sim <- kelvo_simulate(data = d, n_items = 4, n_cat = 2, mean = ~ x1, variance = ~ x2,
                        dif = ~ x1, dif_items = 1, dif_slope = TRUE, seed = 24)
  f <- kelvo_fit(sim$responses, transform(d, x1 = x1 + 4, x2 = x2 + 3), mean = ~ x1,
                 variance = ~ x2, dif = ~ x1, dif_items = 1, dif_slope = TRUE,
                 control = kelvo_control(progress = FALSE, nodes = seq(-16, 20, by = 0.1),
                                       tol_newton = 1e-9))
  expect_true(f$converged)
  m <- f$model
  m$origin <- kelvo:::design_origins(m, TRUE)     # centre the latent designs too
  expect_true(all(m$origin$X > 3.5) && all(m$origin$Z > 3))
  ll <- function(v) kelvo:::e_step(kelvo:::unpack_params(v, m), m)$loglik
  H <- numDeriv::hessian(ll, coef(f))
  expect_equal(unname(kelvo:::vcov_user_units(f$params, m, "hessian")), solve(-H),
               tolerance = 1e-6, ignore_attr = TRUE)
})
