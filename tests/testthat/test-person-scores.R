# scores() and predict(na.action =): ML, WLE and MAP against plain-R root
# finders and optimisers, EAP under the population prior against the
# posterior under the mixture of the persons' priors.

scores_fits <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      ctl <- kelvo_control(verbose = FALSE)
      sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 3, mean = ~ x1,
                            variance = ~ x1, dif = ~ x2, dif_items = "item2", seed = 41)
      dif <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, dif = ~ x2,
                       dif_items = "item2", dif_slope = TRUE, control = ctl)
      reg <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, control = ctl)
      cache <<- list(dif = dif, reg = reg, sim = sim)
    }
    cache
  }
})

# Category probabilities of item j for person i at theta, in plain R.
ref_cat_prob <- function(fit, i, j, theta) {
  m <- fit$model
  p <- fit$params
  b <- c(Inf, p$tau[[j]], -Inf)
  ish <- if (j %in% m$dif) sum(m$W[i, ] * p$delta[j, ]) else 0
  ssh <- if (j %in% m$dif && m$dif_slope) sum(m$W[i, ] * p$kappa[j, ]) else 0
  eta <- (p$beta[j] + ssh) * theta + ish
  plogis(b[-length(b)] + eta) - plogis(b[-1] + eta)
}

ref_loglik_theta <- function(fit, i, theta) {
  y <- fit$model$y[i, ]
  sum(vapply(which(!is.na(y)), function(j) log(ref_cat_prob(fit, i, j, theta)[y[j]]), numeric(1)))
}

# Warm's estimating function S + J / (2 I) with the category derivatives
# from numDeriv.
ref_wle_fun <- function(fit, i, theta) {
  y <- fit$model$y[i, ]
  S <- I <- J <- 0
  for (j in which(!is.na(y))) {
    P <- ref_cat_prob(fit, i, j, theta)
    d1 <- numDeriv::jacobian(function(t) ref_cat_prob(fit, i, j, t), theta)[, 1]
    d2 <- vapply(seq_along(P), function(c)
      numDeriv::hessian(function(t) ref_cat_prob(fit, i, j, t)[c], theta)[1, 1], numeric(1))
    S <- S + d1[y[j]] / P[y[j]]
    I <- I + sum(d1^2 / P)
    J <- J + sum(d1 * d2 / P)
  }
  S + J / (2 * I)
}

test_that("ML, WLE and MAP are the plain-R roots and maxima, with their standard errors", {
  fit <- scores_fits()$dif
  m <- fit$model
  ml <- suppressMessages(scores(fit, "ml"))
  wle <- scores(fit, "wle")
  map <- scores(fit, "map")
  lm <- kelvo:::latent_moments(fit$params, m)
  finite <- which(is.finite(ml$score))[1:4]
  for (i in finite) {
    f <- function(t) ref_loglik_theta(fit, i, t)
    r <- optimize(f, c(-8, 8), maximum = TRUE, tol = 1e-10)$maximum
    expect_equal(ml$score[i], r, tolerance = 1e-6)
    info <- sum(vapply(which(!is.na(m$y[i, ])), function(j) {
      d1 <- numDeriv::jacobian(function(t) ref_cat_prob(fit, i, j, t), r)[, 1]
      sum(d1^2 / ref_cat_prob(fit, i, j, r))
    }, numeric(1)))
    expect_equal(ml$se[i], 1 / sqrt(info), tolerance = 1e-6)
    w <- uniroot(function(t) ref_wle_fun(fit, i, t), c(-6, 6), tol = 1e-12)$root
    expect_equal(wle$score[i], w, tolerance = 1e-7)
    g <- function(t) f(t) + dnorm(t, lm$mu[i], sqrt(lm$sigma2[i]), log = TRUE)
    mp <- optimize(g, c(-8, 8), maximum = TRUE, tol = 1e-10)$maximum
    expect_equal(map$score[i], mp, tolerance = 1e-6)
    expect_equal(map$se[i], 1 / sqrt(-numDeriv::hessian(g, mp)[1, 1]), tolerance = 1e-5)
  }
  # all-extreme patterns: ML infinite on the right side, WLE finite
  lowest <- which(rowSums(m$y != 1, na.rm = TRUE) == 0)[1]
  highest <- which(rowSums(m$y != m$n_cat[col(m$y)], na.rm = TRUE) == 0)[1]
  expect_equal(ml$score[c(lowest, highest)], c(-Inf, Inf))
  expect_true(all(is.finite(wle$score[c(lowest, highest)])))
  expect_message(scores(fit, "ml"), "their ML estimate is infinite")
  expect_equal(attr(ml, "prior"), "none")
})

# log P(y) = log(F(u) - F(l)) of item j for person i at theta without
# underflow: through the lower or upper tails, whichever are the smaller.
ref_log_cat_prob_stable <- function(fit, i, j, theta) {
  p <- fit$params
  y <- fit$model$y[i, j]
  b <- c(Inf, p$tau[[j]], -Inf)
  eta <- p$beta[j] * theta
  u <- b[y] + eta
  l <- b[y + 1] + eta
  up <- (u + l) / 2 > 0  # u = Inf and l = -Inf: both ways give 0
  if (is.na(up) || !up) {
    a <- plogis(u, log.p = TRUE)
    a + log1p(-exp(plogis(l, log.p = TRUE) - a))
  } else {
    a <- plogis(l, lower.tail = FALSE, log.p = TRUE)
    a + log1p(-exp(plogis(u, lower.tail = FALSE, log.p = TRUE) - a))
  }
}

test_that("MAP and WLE on steep items: the plain-R maxima where the responses' probabilities underflow", {
  # With slopes of 150 the probability of a response underflows to 0 a
  # few units from its category: the score equation, taken as P'/P, was
  # NaN there and the root search stopped on "missing value where
  # TRUE/FALSE needed".
  fit <- scores_fits()$reg
  fit$params$beta[] <- 150
  m <- fit$model
  lm <- kelvo:::latent_moments(fit$params, m)
  map <- scores(fit, "map")
  expect_false(anyNA(map$score))
  lowest <- which(rowSums(m$y != 1, na.rm = TRUE) == 0)[1]
  for (i in c(lowest, 1:3)) {
    g <- function(t) sum(vapply(which(!is.na(m$y[i, ])), function(j)
      ref_log_cat_prob_stable(fit, i, j, t), numeric(1))) +
      dnorm(t, lm$mu[i], sqrt(lm$sigma2[i]), log = TRUE)
    mp <- optimize(g, c(-8, 8), maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(map$score[i], mp, tolerance = 1e-6)
  }
  # a WLE that no bracket holds is NA with a warning, never NA unsaid
  wle <- withCallingHandlers(scores(fit, "wle"), warning = function(w) {
    expect_match(conditionMessage(w), "WLE estimate of [0-9]+ person\\(s\\) was not found")
    invokeRestart("muffleWarning")
  })
  expect_true(all(is.finite(wle$score) | is.na(wle$score)))
})

test_that("EAP: the model prior gives predict(); the population prior is the mixture of the priors, the same for the same answers", {
  f <- scores_fits()
  fit <- f$reg
  m <- fit$model
  expect_equal(unclass(scores(fit))$score, predict(fit)$mean)
  pop <- scores(fit, prior = "population")
  lm <- kelvo:::latent_moments(fit$params, m)
  # each person's prior over the nodes, scaled to sum to 1, and their mean
  own <- t(vapply(seq_along(lm$mu), function(i) {
    pr <- dnorm(m$nodes, lm$mu[i], sqrt(lm$sigma2[i])) * m$node_weights
    pr / sum(pr)
  }, numeric(length(m$nodes))))
  prior <- colMeans(own)
  # the likelihood alone: the joint less the person's own log prior
  lj <- ref_log_joint(kelvo:::pack_params(fit$params, m), m)
  ll <- lj - log(own)
  post <- exp(ll - apply(ll, 1, max)) * rep(prior, each = nrow(m$y))
  post <- post / rowSums(post)
  expect_equal(pop$score, drop(post %*% m$nodes), tolerance = 1e-10)
  key <- apply(m$y, 1, paste, collapse = ",")
  dup <- which(duplicated(key) | duplicated(key, fromLast = TRUE))
  expect_gt(length(dup), 10)
  for (k in unique(key[dup])) expect_equal(length(unique(pop$score[key == k])), 1)
  # but not under the model prior (the covariates differ)
  k1 <- key[dup][1]
  expect_gt(length(unique(predict(fit)$mean[key == k1])), 1)
  # a weight of 2 is a duplicated person in the population prior
  dupl <- fit
  dupl$model <- kelvo:::chunk_model(m, c(seq_len(nrow(m$y)), 5))
  wtd <- fit
  wtd$model$weights <- replace(rep(1, nrow(m$y)), 5, 2)
  expect_equal(kelvo:::population_grid(wtd), kelvo:::population_grid(dupl), tolerance = 1e-14)
  expect_error(scores(fit, "ml", prior = "population"), "the ML estimate uses no prior")
})

test_that("predict(na.action =) fails, drops, pads or scores under the population prior", {
  f <- scores_fits()
  fit <- f$dif
  sim <- f$sim
  r <- sim$responses[1:6, ]
  d <- sim$data[1:6, ]
  d$x1[2] <- NA
  d$x2[4] <- NA
  expect_error(predict(fit, r, d), "covariate 'x1' is NA for 1 person.*na.pass lets such persons through")
  om <- predict(fit, r, d, na.action = na.omit)
  expect_equal(nrow(om), 4)
  expect_equal(om$mean, predict(fit, r[-c(2, 4), ], d[-c(2, 4), ])$mean)
  ex <- predict(fit, r, d, na.action = "na.exclude")
  expect_true(all(is.na(ex$mean[c(2, 4)])))
  expect_equal(ex$mean[-c(2, 4)], om$mean)
  expect_message(pa <- predict(fit, r, d, na.action = na.pass),
                 "2 new person\\(s\\) with missing covariates: 1 scored under the population prior; 1 response\\(s\\) to DIF items left out")
  # person 2: population prior, all items; person 4: own prior, item2 left out
  pop <- suppressMessages(scores(fit, prior = "population", newresponses = r[2, ], newdata = sim$data[2, ]))
  expect_equal(pa$mean[2], pop$score)
  r4 <- r[4, ]
  r4$item2 <- NA
  d4 <- sim$data[4, ]
  expect_equal(pa$mean[4], predict(fit, r4, d4)$mean)
  expect_equal(pa$mean[-c(2, 4)], om$mean)
  expect_error(predict(fit, r, d, na.action = mean), "`na.action` must be na.fail, na.omit")
})

test_that("scores() objects print and tidy", {
  fit <- scores_fits()$reg
  s <- scores(fit, "wle")
  expect_output(print(s), "WLE scores of 300 person")
  expect_equal(tidy(s)$estimate, s$score)
  expect_equal(glance(s)$n, 300)
  expect_error(scores(fit, "bayes"), "should be one of")
})
