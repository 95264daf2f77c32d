# The latent regression's M-step from the normal equations of blocks of
# persons: the estimates of the regression kernels (orthogonal
# factorisations of all persons at once), without a copy of the designs or
# a vector of the persons, and the kernels themselves where the normal
# equations are ill-conditioned.

latent_case <- function(N, p, q, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(N * p), N, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  Z <- matrix(stats::rnorm(N * q), N, q, dimnames = list(NULL, sprintf("z%d", seq_len(q))))
  lambda <- stats::rnorm(q, 0, 0.3 / sqrt(max(q, 1)))
  s2 <- exp(drop(Z %*% lambda))
  eap <- drop(X %*% stats::rnorm(p)) + stats::rnorm(N, 0, sqrt(s2))
  vpost <- stats::runif(N, 0.05, 0.6)
  vpost[1:3] <- 0                               # posteriors on one node: floored
  list(model = list(X = X, Z = Z), es = list(eap = eap, vpost = vpost),
       params = list(gamma = numeric(p), lambda = lambda))
}

test_that("a log-variance design of groups gives the M-step the Grams of its groups", {
  # group indicators with and without an intercept, two factors crossed,
  # person weights; the Grams against plain-R cross-products
  set.seed(3)
  N <- 900
  X <- matrix(rnorm(N * 7), N, 7)
  g1 <- sample(3, N, TRUE)
  g2 <- rbinom(N, 1, 0.4)
  designs <- list(one = cbind(g2), intercept = cbind(1, g2),
                  crossed = cbind(g2, g1 == 2, g1 == 3, g2 * (g1 == 3)))
  for (nm in names(designs)) {
    Z <- designs[[nm]] + 0
    lambda <- rnorm(ncol(Z), 0, 0.4)
    for (w in list(NULL, runif(N, 0.2, 3))) {
      m <- list(X = X, Z = Z, weights = w)
      lg <- kelvo:::latent_groups(m)
      expect_false(is.null(lg), info = nm)
      m$latent_groups <- lg
      ww <- if (is.null(w)) rep(1, N) else w
      got <- kelvo:::latent_gram(m, lambda, 250L)
      expect_equal(got$xvx, crossprod(X, ww / exp(drop(Z %*% lambda)) * X), tolerance = 1e-12,
                   info = nm)
      expect_equal(got$ztz, unname(crossprod(Z, ww * Z)), tolerance = 1e-12, info = nm)
    }
  }
  # a continuous log-variance covariate, or none, has no groups
  expect_null(kelvo:::latent_groups(list(X = X, Z = cbind(rnorm(N)))))
  expect_null(kelvo:::latent_groups(list(X = X, Z = matrix(0, N, 0))))
})

test_that("the blocked latent M-step gives the regression kernels' estimates", {
  # (N, p, q): one block and several, 200 covariates of the mean and 30 of
  # the log-variance
  cases <- list(mean_and_var = c(3000, 2, 2), mean_only = c(3000, 3, 0),
                var_only = c(3000, 0, 1), one_block_plus_one = c(401, 1, 1),
                wide = c(2000, 200, 30))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    cs <- latent_case(d[1], d[2], d[3], seed = match(nm, names(cases)))
    kernels <- kelvo:::m_step_latent_kernels(cs$es, cs$params, cs$model)
    for (block in c(d[1], 400L)) {
      blocked <- kelvo:::m_step_latent_blocked(cs$es, cs$params, cs$model, block)
      expect_equal(blocked$gamma, kernels$gamma, tolerance = 1e-11, info = nm)
      expect_equal(blocked$lambda, kernels$lambda, tolerance = 1e-11, info = nm)
    }
  }
  # an independent oracle for the weighted least squares and the gamma GLM
  cs <- latent_case(3000L, 2, 2, seed = 9)
  got <- kelvo:::m_step_latent(cs$es, cs$params, cs$model, block = 400L)
  X <- cs$model$X
  Z <- cs$model$Z
  w <- 1 / exp(drop(Z %*% cs$params$lambda))
  gamma <- unname(stats::lm.wfit(X, cs$es$eap, w)$coefficients)
  expect_equal(got$gamma, gamma, tolerance = 1e-10)
  msd <- pmax(cs$es$vpost + (cs$es$eap - drop(X %*% gamma))^2, kelvo:::latent_var_floor)
  g <- stats::glm(msd ~ 0 + Z, family = stats::Gamma("log"),
                  control = stats::glm.control(epsilon = 1e-14, maxit = 100))
  # the M-step stops at a relative change of the deviance of 1e-10, where
  # the coefficients are within about 1e-5 of the optimum
  expect_equal(got$lambda, unname(coef(g)), tolerance = 1e-4)
})

test_that("the blocked latent M-step forms no vector of all persons", {
  skip_if_not(capabilities("profmem"))
  N <- 40000L
  cs <- latent_case(N, 2, 2, seed = 3)
  f <- tempfile()
  on.exit(unlink(f))
  # logged: every allocation of half a vector of the persons or more
  utils::Rprofmem(f, threshold = N * 8 / 2)
  kelvo:::m_step_latent_blocked(cs$es, cs$params, cs$model, 2000L)
  utils::Rprofmem(NULL)
  big <- grep("new page", readLines(f), value = TRUE, invert = TRUE)
  expect_identical(big, character(0))
})

test_that("a design the blocked sums cannot solve well goes to the regression kernels", {
  cs <- latent_case(600L, 2, 1, seed = 4)
  x1 <- cs$model$X[, 1]
  cases <- list(singular = x1, ill_conditioned = x1 + stats::rnorm(600, 0, 1e-4))
  for (nm in names(cases)) {
    cs$model$X[, 2] <- cases[[nm]]
    expect_null(kelvo:::m_step_latent_blocked(cs$es, cs$params, cs$model, 100L), info = nm)
  }
  # nearly collinear, with more persons than design_block: the kernels'
  # answer, which the normal equations would miss by the square of the
  # condition number times the rounding
  big <- latent_case(kelvo:::design_block + 1L, 2, 1, seed = 4)
  big$model$X[, 2] <- big$model$X[, 1] + stats::rnorm(nrow(big$model$X), 0, 1e-4)
  expect_identical(kelvo:::m_step_latent(big$es, big$params, big$model, block = 5000L),
                   kelvo:::m_step_latent_kernels(big$es, big$params, big$model))
  cs$model$X[, 2] <- cases$ill_conditioned
  expect_equal(kelvo:::m_step_latent(cs$es, cs$params, cs$model, block = 100L)$gamma,
               unname(stats::lm.wfit(cs$model$X, cs$es$eap,
                                     1 / exp(drop(cs$model$Z %*% cs$params$lambda)))$coefficients),
               tolerance = 1e-6)
  cs$es$eap[5] <- NaN
  cs$model$X[, 2] <- stats::rnorm(600)
  expect_null(kelvo:::m_step_latent_blocked(cs$es, cs$params, cs$model, 100L))
})
