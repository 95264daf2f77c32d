# dif_effects(): expected-score differences and their delta-method
# standard errors against plain-R computations.

effects_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(61)
      d <- data.frame(g = factor(sample(c("f", "m"), 500, TRUE)), x = rnorm(500))
      sim <- kelvo_simulate(n_items = 5, n_cat = 3, data = d, mean = ~ g, variance = NULL,
                            dif = ~ g + x, dif_items = 2, dif_slope = TRUE, seed = 62)
      fit <- kelvo_fit(sim$responses, d, mean = ~ g, dif = ~ g + x, dif_items = "item2",
                       dif_slope = TRUE, control = kelvo_control(verbose = FALSE))
      cache <<- list(fit = fit, data = d, sim = sim)
    }
    cache
  }
})

# Mean over persons of the posterior average of f(difference of item 2's
# expected score between the designs W1 and W0), at item parameters q
# (thresholds, slope, shifts in coef() order).
ref_effect <- function(fit, W0, W1, q, f = identity, scale = 1) {
  m <- fit$model
  post <- t(kelvo:::e_step(fit$params, m, posterior = TRUE)$w)
  es <- function(W) {
    b <- drop(W %*% q[4:5])
    s <- q[3] + drop(W %*% q[6:7])
    eta <- outer(s, m$nodes) + b
    1 + plogis(q[1] + eta) + plogis(q[2] + eta)
  }
  mean(rowSums(post * f((es(W1) - es(W0)) / scale)))
}

test_that("signed and unsigned effects and their standard errors are the plain-R ones", {
  fit <- effects_fit()$fit
  m <- fit$model
  de <- dif_effects(fit, at = list(x = c(-1, 1)))
  pos <- grep("^item2:", names(coef(fit)))
  q <- unname(coef(fit)[pos])
  V <- vcov(fit)[pos, pos]
  W <- m$W
  cases <- list(
    list(cov = "g", contrast = "m vs f", W0 = replace(W, cbind(seq_len(500), 1), 0),
         W1 = replace(W, cbind(seq_len(500), 1), 1), scale = 1),
    list(cov = "x", contrast = "1 vs -1", W0 = replace(W, cbind(seq_len(500), 2), -1),
         W1 = replace(W, cbind(seq_len(500), 2), 1), scale = 1))
  for (cs in cases) for (measure in c("signed", "unsigned")) {
    f <- if (measure == "signed") identity else abs
    row <- de[de$covariate == cs$cov & de$measure == measure, ]
    expect_equal(row$contrast, cs$contrast)
    est <- ref_effect(fit, cs$W0, cs$W1, q, f)
    expect_equal(row$estimate, est, tolerance = 1e-10)
    g <- numDeriv::grad(function(q) ref_effect(fit, cs$W0, cs$W1, q, f), q)
    expect_equal(row$std.error, sqrt(drop(t(g) %*% V %*% g)), tolerance = 1e-6)
    expect_equal(row$conf.high - row$conf.low, 2 * qnorm(0.975) * row$std.error)
    sdy <- sd(m$y[, 2], na.rm = TRUE)
    expect_equal(row$estimate_std, est / sdy)
  }
  # per unit of x: the derivative, averaged
  pu <- dif_effects(fit)
  row <- pu[pu$covariate == "x" & pu$measure == "signed", ]
  expect_equal(row$contrast, "per unit")
  h <- 1e-6
  est <- ref_effect(fit, replace(W, cbind(seq_len(500), 2), W[, 2] - h),
                    replace(W, cbind(seq_len(500), 2), W[, 2] + h), q, scale = 2 * h)
  expect_equal(row$estimate, est, tolerance = 1e-7)
  expect_output(print(de), "expected-score differences")
  expect_equal(nrow(tidy(de)), 4)
})

test_that("dif_effects() takes the refits of dif_scan(confirm = TRUE)", {
  f <- effects_fit()
  base <- kelvo_fit(f$sim$responses, f$data, mean = ~ g, control = kelvo_control(verbose = FALSE))
  sc <- dif_scan(base, dif = ~ g + x, confirm = TRUE)
  refits <- attr(sc, "refits")
  expect_true(length(refits) >= 1 && "item2" %in% names(refits))
  de <- dif_effects(sc)
  expect_equal(unique(de$item), names(refits))
  expect_equal(de[de$item == "item2", ]$estimate,
               dif_effects(refits$item2, items = "item2")$estimate)
  expect_true(all(is.finite(de$std.error)))
  expect_error(dif_effects(dif_scan(base, dif = ~ g + x)), "run dif_scan\\(confirm = TRUE\\)")
  expect_error(dif_effects(base), "the fit has no DIF items")
  expect_error(dif_effects(f$fit, items = "item1"), "'item1' is no DIF item")
  expect_error(dif_effects(f$fit, at = list(g = c("f", "z"))), "'z' is not a level of 'g'")
})
