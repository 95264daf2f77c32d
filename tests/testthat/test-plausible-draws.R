# pv_draws_cpp(): exact draws from a person's continuous posterior, by
# rejection from an envelope built on the nodes. Checked against the
# posterior computed in plain R on a fine grid over a wide range, in the
# cases that strain the envelope: posteriors far narrower than the gaps
# between the nodes, beyond the nodes, on two nodes, with DIF shifts and a
# negative slope; and a person without responses against the normal prior.

# The posterior CDF and moments of one person in plain R: prior times item
# probabilities on a fine grid, trapezoidal rule.
ref_posterior <- function(y, alpha, beta, mu, sigma2, ishift = 0, sshift = 0) {
  x <- seq(mu - 12 * sqrt(sigma2), mu + 12 * sqrt(sigma2), length.out = 60001)
  lp <- stats::dnorm(x, mu, sqrt(sigma2), log = TRUE)
  for (j in which(!is.na(y))) {
    eta <- (beta[j] + sshift[j]) * x + ishift[j]
    lp <- lp + ref_log_cat_prob(alpha[j, y[j]], alpha[j, y[j] + 1], eta)
  }
  d <- exp(lp - max(lp))
  cum <- c(0, cumsum((d[-1] + d[-length(d)]) / 2 * diff(x)))
  cum <- cum / cum[length(cum)]
  m <- sum(x * d) / sum(d)
  list(cdf = function(q) stats::approx(x, cum, q, rule = 2, ties = "ordered")$y,
       mean = m, sd = sqrt(sum((x - m)^2 * d) / sum(d)))
}

test_that("draws follow the continuous posterior where the envelope is strained", {
  J <- 6
  alpha <- cbind(Inf, matrix(c(1.5, 0, -1.5), J, 3, byrow = TRUE), -Inf)   # 4 categories
  flat <- matrix(0, 0, J)
  cases <- list(
    # slopes of 5: a posterior SD of about 0.15 on nodes 1 apart
    steep = list(y = c(3, 2, 3, 3, 2, 3), beta = rep(5, J), nodes = seq(-4, 4, by = 1),
                 mu = 0.3, sigma2 = 1),
    # every answer at the top, prior mean 3: the posterior lies beyond the nodes
    beyond = list(y = rep(4, J), beta = rep(1.2, J), nodes = seq(-1, 1, length.out = 5),
                  mu = 3, sigma2 = 0.5),
    two_nodes = list(y = c(1, 2, NA, 4, 3, 1), beta = rep(1, J), nodes = c(-0.5, 0.5),
                     mu = -0.4, sigma2 = 2),
    # an item whose slope is negative (the posterior stays log-concave)
    negative_slope = list(y = c(1, 4, 2, 3, 4, 1), beta = c(-1.5, 1, 1, 2, 0.5, 1),
                          nodes = seq(-6, 6, by = 0.2), mu = 0, sigma2 = 1),
    # DIF shifts of the person on items 2 and 5
    dif = list(y = c(2, 4, 1, 3, 4, 2), beta = rep(1.3, J), nodes = seq(-6, 6, by = 0.2),
               mu = 0.5, sigma2 = 0.7, flags = c(0L, 1L, 0L, 0L, 1L, 0L),
               ishift = c(0, 1.2, 0, 0, -0.8, 0), sshift = c(0, -0.6, 0, 0, 0.9, 0)),
    # a prior far narrower than the node gaps: the posterior peaks between nodes
    narrow_prior = list(y = c(2, 3, 2, 3, 2, 3), beta = rep(1, J), nodes = seq(-6, 6, by = 0.2),
                        mu = 0.03, sigma2 = 1e-6),
    # no responses: the prior itself
    no_responses = list(y = rep(NA, J), beta = rep(1, J), nodes = seq(-6, 6, by = 0.2),
                        mu = 1, sigma2 = 9)
  )
  n <- 20000
  # with the envelope as the nodes give it (loose where the posterior is
  # narrow: the acceptance step does the work) and refined
  for (refine in c(FALSE, TRUE)) for (case in names(cases)) {
    cs <- cases[[case]]
    label <- paste(case, if (refine) "refined" else "unrefined")
    flags <- if (is.null(cs$flags)) integer(J) else cs$flags
    ish <- if (is.null(cs$ishift)) flat else matrix(cs$ishift, 1)
    ssh <- if (is.null(cs$sshift)) flat else matrix(cs$sshift, 1)
    set.seed(5)
    r <- kelvo:::pv_draws_cpp(matrix(as.integer(cs$y), 1), alpha, cs$beta, cs$nodes, cs$mu,
                              cs$sigma2, ish, ssh, flags, rep(4L, J), n, refine)
    expect_identical(r$bad, 0L, label = label)
    x <- r$values[1, ]
    ref <- ref_posterior(cs$y, alpha, cs$beta, cs$mu, cs$sigma2,
                         if (is.null(cs$ishift)) numeric(J) else cs$ishift,
                         if (is.null(cs$sshift)) numeric(J) else cs$sshift)
    expect_gt(suppressWarnings(stats::ks.test(x, ref$cdf)$p.value), 0.001, label = label)
    expect_lt(abs(mean(x) - ref$mean), 4 * ref$sd / sqrt(n), label = label)
    expect_equal(sd(x), ref$sd, tolerance = 0.03, label = label)
  }
  # without responses the posterior is the normal prior
  set.seed(6)
  x <- kelvo:::pv_draws_cpp(matrix(NA_integer_, 1, J), alpha, rep(1, J), c(-0.5, 0.5), 1, 9,
                            flat, flat, integer(J), rep(4L, J), n)$values[1, ]
  expect_gt(stats::ks.test(x, "pnorm", 1, 3)$p.value, 0.001)
})

test_that("a person whose posterior is not finite stops the draws with their number", {
  J <- 3
  alpha <- cbind(Inf, 0.5, -0.5, -Inf)
  alpha <- alpha[rep(1, J), ]
  flat <- matrix(0, 0, J)
  y <- matrix(2L, 4, J)
  draw <- function(beta = rep(1, J), mu = rep(0, 4), sigma2 = rep(1, 4))
    kelvo:::pv_draws_cpp(y, alpha, beta, seq(-3, 3, by = 0.5), mu, sigma2, flat, flat,
                         integer(J), rep(3L, J), 2L)$bad
  expect_identical(draw(), 0L)
  expect_identical(draw(mu = c(0, 0, NaN, 0)), 3L)
  expect_identical(draw(sigma2 = c(1, 0, 1, 1)), 2L)
  expect_identical(draw(beta = c(1, NaN, 1)), 1L)

  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1, variance = NULL,
                        seed = 3)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
  fit$params$beta[2] <- NaN
  expect_error(plausible_values(fit, n = 2),
               "the posterior of person 1 is not finite under the parameters")
})
