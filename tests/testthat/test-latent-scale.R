# The scale of the latent trait: the reference (theta ~ N(0, 1) where the
# covariates are 0) and the sample scale (theta with mean 0 and SD 1 over
# the persons), on which nothing depends on where a covariate starts.

scale_fixture <- function() {
  sim <- kelvo_simulate(n_persons = 600, n_items = 5, n_cat = 3, mean = ~ x1 + x2,
                        variance = ~ x1, dif = ~ x2, dif_items = 2, dif_slope = TRUE, seed = 11)
  fit <- function(data) kelvo_fit(sim$responses, data, mean = ~ x1 + x2, variance = ~ x1,
                                  dif = ~ x2, dif_items = 2, dif_slope = TRUE)
  list(sim = sim, fit = fit, f1 = fit(sim$data))
}

test_that("on the sample scale no coefficient or standard error depends on where a covariate starts", {
  fx <- scale_fixture()
  f1 <- fx$f1
  f2 <- fx$fit(transform(fx$sim$data, x1 = x1 + 2, x2 = x2 - 5))
  expect_equal(f2$loglik, f1$loglik, tolerance = 1e-10)
  # on the reference scale the unit of theta is the latent SD where x1 = 0:
  # moving x1 by 2 multiplies the mean coefficients by exp(2 lambda / 2)
  lam <- coef(f1)[["logvar:x1"]]
  expect_equal(coef(f2)[["mean:x2"]], coef(f1)[["mean:x2"]] * exp(lam), tolerance = 1e-6)
  expect_gt(abs(coef(f2)[["mean:x2"]] - coef(f1)[["mean:x2"]]), 0.05)
  expect_equal(coef(f2, scale = "sample"), coef(f1, scale = "sample"), tolerance = 1e-6)
  expect_equal(vcov(f2, scale = "sample"), vcov(f1, scale = "sample"), tolerance = 1e-6)
  expect_equal(vcov(f2, type = "sandwich", scale = "sample"),
               vcov(f1, type = "sandwich", scale = "sample"), tolerance = 1e-6)
  expect_equal(coef(summary(f2, scale = "sample")), coef(summary(f1, scale = "sample")),
               tolerance = 1e-6)
  expect_equal(as.data.frame(tidy(f2, scale = "sample", conf.int = TRUE)),
               as.data.frame(tidy(f1, scale = "sample", conf.int = TRUE)), tolerance = 1e-6)
  expect_equal(coef(f2, irt = TRUE, scale = "sample"), coef(f1, irt = TRUE, scale = "sample"),
               tolerance = 1e-6)
  # the log-variance coefficients are the same on both scales
  expect_identical(coef(f1, scale = "sample")[["logvar:x1"]], lam)
  expect_identical(coef(f1, scale = "reference"), f1$coefficients)
  expect_error(coef(f1, scale = "persons"), "`scale` must be \"reference\" or \"sample\"")
})

test_that("the sample scale is theta standardised over the persons: every item's linear predictor is kept", {
  f <- scale_fixture()$f1
  m <- f$model
  p <- f$params
  # plain R: the persons' priors, their mixture's mean and SD, the DIF means
  mu <- drop(m$X %*% p$gamma)
  s2 <- exp(drop(m$Z %*% p$lambda))
  a <- mean(mu)
  s <- sqrt(mean(s2) + mean((mu - a)^2))
  wbar <- colMeans(m$W)
  ps <- kelvo:::unpack_params(coef(f, scale = "sample"), m)
  expect_equal(ps$gamma, p$gamma / s, tolerance = 1e-12)
  expect_equal(ps$lambda, p$lambda, tolerance = 1e-12)
  theta <- c(-2.5, 0.3, 1.7)
  for (j in seq_along(m$items)) for (t in theta) {
    ts <- (t - a) / s
    W <- m$W
    lp <- p$tau[[j]][1] + p$beta[j] * t + drop(W %*% p$delta[j, ]) + t * drop(W %*% p$kappa[j, ])
    Ws <- sweep(W, 2, wbar)
    lps <- ps$tau[[j]][1] + ps$beta[j] * ts + drop(Ws %*% ps$delta[j, ]) +
      ts * drop(Ws %*% ps$kappa[j, ])
    expect_equal(lps, lp, tolerance = 1e-10, info = sprintf("item %d, theta %g", j, t))
  }
})

test_that("the sample scale's covariance matrix is the delta method's, sampling weights included", {
  f <- scale_fixture()$f1
  v <- coef(f)
  jac <- function(model) numDeriv::jacobian(function(x)
    kelvo:::sample_coef(x, kelvo:::unpack_params(x, model), model)$coef, v)
  G <- jac(f$model)
  expect_equal(unname(vcov(f, scale = "sample")), G %*% unname(vcov(f)) %*% t(G),
               tolerance = 1e-7, ignore_attr = TRUE)
  # with the persons' weights the moments are weighted means (plain R)
  set.seed(2)
  w <- runif(nrow(f$model$y), 0.2, 3)
  fw <- f
  fw$model$weights <- w
  mu <- drop(f$model$X %*% f$params$gamma)
  s2 <- exp(drop(f$model$Z %*% f$params$lambda))
  a <- weighted.mean(mu, w)
  mom <- kelvo:::latent_sample_moments(f$params, fw$model)
  expect_equal(c(mom$mean, mom$sd), c(a, sqrt(weighted.mean(s2 + (mu - a)^2, w))),
               tolerance = 1e-12)
  Gw <- jac(fw$model)
  expect_equal(unname(vcov(fw, scale = "sample")), Gw %*% unname(vcov(f)) %*% t(Gw),
               tolerance = 1e-7, ignore_attr = TRUE)
  expect_false(isTRUE(all.equal(coef(fw, scale = "sample"), coef(f, scale = "sample"))))
})

test_that("print and summary state where theta is N(0, 1) and its mean and SD over the persons", {
  f <- scale_fixture()$f1
  mu <- drop(f$model$X %*% f$params$gamma)
  s2 <- exp(drop(f$model$Z %*% f$params$lambda))
  sd_persons <- format(signif(sqrt(mean(s2) + mean((mu - mean(mu))^2)), 4))
  out <- paste(capture.output(print(f)), collapse = " ")
  expect_match(out, "Latent scale \"reference\": theta ~ N(0, 1) where x1 = 0, x2 = 0;", fixed = TRUE)
  expect_match(out, sprintf("SD %s", sd_persons), fixed = TRUE)
  out <- paste(capture.output(print(summary(f, scale = "sample"))), collapse = " ")
  expect_match(out, "theta has mean 0 and SD 1 over the persons; the DIF items' thresholds and slopes are those at x2 = ",
               fixed = TRUE)
  expect_match(out, "Latent regression (on the sample scale", fixed = TRUE)
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = NULL, variance = NULL,
                        seed = 2)
  expect_output(print(kelvo_fit(sim$responses)), "theta ~ N(0, 1) for every person", fixed = TRUE)
})

test_that("a reference far outside the data is moved to the persons' means and the fit reported on the sample scale", {
  s <- kelvo_simulate(n_persons = 1000, n_items = 8, n_cat = 3, mean = ~ x1, variance = ~ x1,
                      seed = 8)
  far <- transform(s$data, x1 = x1 + 1e5)
  h0 <- kelvo_fit(s$responses, s$data, mean = ~ x1, variance = ~ x1)
  expect_warning(h <- kelvo_fit(s$responses, far, mean = ~ x1, variance = ~ x1),
                 "lies far outside the data: its latent mean is 42000 SDs below .* moved to the persons' means \\(x1 = 99999.96\\)")
  expect_true(h$converged)
  expect_identical(h$scale, "sample")
  expect_equal(h$loglik, h0$loglik, tolerance = 1e-10)
  expect_true(all(is.finite(coef(h, scale = "reference"))))
  expect_true(all(is.finite(h$vcov)))
  expect_equal(coef(h), coef(h0, scale = "sample"), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(h))), sqrt(diag(vcov(h0, scale = "sample"))), tolerance = 1e-6)
  expect_match(summary(h)$scale_description, "where x1 = 99999.96, the persons' means", fixed = TRUE)
  # the posterior of theta, standardised over the persons, is the same
  std <- function(f, p) {
    mom <- kelvo:::latent_sample_moments(f$params, f$model)
    (p$mean - mom$mean) / mom$sd
  }
  new <- 1:5
  p0 <- predict(h0, newresponses = s$responses[new, ], newdata = s$data[new, ])
  p1 <- predict(h, newresponses = s$responses[new, ], newdata = far[new, ])
  expect_equal(std(h, p1), std(h0, p0), tolerance = 1e-6)
  expect_equal(std(h, h$theta), std(h0, h0$theta), tolerance = 1e-6)
  expect_equal(fitted(h), fitted(h0), tolerance = 1e-6)
  expect_equal(augment(h)$x1, far$x1)
  # a far covariate of the mean model alone keeps its reference
  g <- expect_silent(kelvo_fit(s$responses, far, mean = ~ x1))
  expect_identical(g$scale, "reference")
  expect_equal(coef(g, scale = "sample"), coef(kelvo_fit(s$responses, s$data, mean = ~ x1),
                                               scale = "sample"), tolerance = 1e-6)
})
