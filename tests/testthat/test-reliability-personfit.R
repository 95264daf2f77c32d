# reliability(), information() and personfit() against their formulas in
# plain R.

rel_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      sim <- kelvo_simulate(n_persons = 300, n_items = 6, n_cat = 3, mean = ~ x1,
                            variance = NULL, dif = ~ x2, dif_items = "item2", seed = 51)
      sim$data$grp <- ifelse(sim$data$x1 > 0, "hi", "lo")
      fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2, dif_items = "item2",
                       control = kelvo_control(verbose = FALSE))
      cache <<- list(fit = fit, sim = sim)
    }
    cache
  }
})

# Test information of person i's answered items at theta, in plain R by
# numDeriv.
ref_info <- function(fit, i, theta, items = which(!is.na(fit$model$y[i, ]))) {
  m <- fit$model
  p <- fit$params
  sum(vapply(items, function(j) {
    pr <- function(t) {
      b <- c(Inf, p$tau[[j]], -Inf)
      ish <- if (j %in% m$dif) sum(m$W[i, ] * p$delta[j, ]) else 0
      eta <- p$beta[j] * t + ish
      plogis(b[-length(b)] + eta) - plogis(b[-1] + eta)
    }
    d1 <- numDeriv::jacobian(pr, theta)[, 1]
    sum(d1^2 / pr(theta))
  }, numeric(1)))
}

test_that("empirical and marginal reliability follow their formulas, overall and by group", {
  f <- rel_fit()
  fit <- f$fit
  m <- fit$model
  rel <- reliability(fit, by = "grp")
  emp <- function(idx) {
    v <- var(fit$theta$mean[idx])
    v / (v + mean(fit$theta$sd[idx]^2))
  }
  lm <- kelvo:::latent_moments(fit$params, m)
  marg <- function(idx) {
    pv <- mean(lm$sigma2[idx] + lm$mu[idx]^2) - mean(lm$mu[idx])^2
    mean(vapply(idx, function(i) {
      pr <- dnorm(m$nodes, lm$mu[i], sqrt(lm$sigma2[i])) * m$node_weights
      pr <- pr / sum(pr)
      I <- vapply(m$nodes, function(t) ref_info(fit, i, t), numeric(1))
      sum(pr * pv * I / (pv * I + 1))
    }, numeric(1)))
  }
  groups <- list(all = seq_len(300), hi = which(f$sim$data$grp == "hi"),
                 lo = which(f$sim$data$grp == "lo"))
  expect_equal(rel$group, names(groups))
  for (k in seq_along(groups)) {
    idx <- groups[[k]]
    expect_equal(rel$empirical[k], emp(idx), tolerance = 1e-12)
    expect_equal(rel$variance[k], mean(lm$sigma2[idx] + lm$mu[idx]^2) - mean(lm$mu[idx])^2)
  }
  # the marginal reliability on every 15th person, against reliability()
  # of those persons alone
  sub <- fit
  keep <- seq(1, 300, by = 15)
  sub$model <- kelvo:::chunk_model(m, keep)
  sub$theta <- fit$theta[keep, ]
  expect_equal(reliability(sub)$marginal, marg(keep), tolerance = 1e-6)
  expect_output(print(rel), "empirical")
  expect_equal(glance(rel)$empirical, rel$empirical[1])
})

test_that("information() is the plain-R Fisher information, per covariate profile for DIF items", {
  fit <- rel_fit()$fit
  th <- c(-2, 0, 1.5)
  inf <- information(fit, theta = th, data = data.frame(x2 = c(-1, 1)))
  m <- fit$model
  for (r in 1:2) {
    one <- fit
    one$model$W <- matrix(c(-1, 1)[r], 1, 1, dimnames = list(NULL, "x2"))
    one$model$y <- matrix(1L, 1, 6)
    for (t in seq_along(th)) {
      row <- inf[inf$profile == r & inf$theta == th[t], ]
      for (j in 1:6)
        expect_equal(row[[m$items[j]]], ref_info(one, 1, th[t], j), tolerance = 1e-7)
      expect_equal(row$test, sum(unlist(row[m$items])))
      expect_equal(row$se, 1 / sqrt(row$test))
    }
  }
  # an ordinary item does not depend on the profile, the DIF item does
  expect_equal(inf$item1[inf$profile == 1], inf$item1[inf$profile == 2])
  expect_false(isTRUE(all.equal(inf$item2[inf$profile == 1], inf$item2[inf$profile == 2])))
  expect_equal(nrow(tidy(inf)), 2 * 3 * 7)
  expect_error(information(fit, theta = NA), "`theta` must be a numeric vector of finite values")
  expect_error(information(fit, items = "item9"), "unknown item")
})

test_that("Zh is the standardised log-likelihood at the estimate, and flags aberrant patterns", {
  fit <- rel_fit()$fit
  m <- fit$model
  pf <- personfit(fit)
  th <- fit$theta$mean
  p <- fit$params
  for (i in c(1, 17, 250)) {
    l0 <- e0 <- v0 <- 0
    for (j in which(!is.na(m$y[i, ]))) {
      b <- c(Inf, p$tau[[j]], -Inf)
      ish <- if (j %in% m$dif) sum(m$W[i, ] * p$delta[j, ]) else 0
      eta <- p$beta[j] * th[i] + ish
      pr <- plogis(b[-4] + eta) - plogis(b[-1] + eta)
      l0 <- l0 + log(pr[m$y[i, j]])
      e0 <- e0 + sum(pr * log(pr))
      v0 <- v0 + sum(pr * log(pr)^2) - sum(pr * log(pr))^2
    }
    expect_equal(pf$Zh[i], (l0 - e0) / sqrt(v0), tolerance = 1e-10)
  }
  expect_equal(pf$flagged, !is.na(pf$Zh) & pf$Zh < qnorm(0.05))
  # reversed answers to the easy and hard items are flagged
  sim <- kelvo_simulate(n_persons = 800, n_items = 12, n_cat = 2, mean = NULL, variance = NULL,
                        seed = 52)
  r <- sim$responses
  # the 20 first persons answer the six hardest items right, the others wrong
  bad <- 1:20
  hard <- order(colMeans(r == 2))[1:6]
  r[bad, ] <- 1L
  r[bad, hard] <- 2L
  fit2 <- kelvo_fit(r, control = kelvo_control(verbose = FALSE))
  pf2 <- personfit(fit2, method = "wle")
  expect_gt(mean(pf2$flagged[bad]), 0.5)
  expect_lt(mean(pf2$flagged[-bad]), 0.1)
  expect_output(print(pf2), "flagged")
  expect_equal(glance(pf2)$n, 800)
  expect_error(personfit(fit, alpha = 1), "`alpha` must be a number between 0 and 1")
})
