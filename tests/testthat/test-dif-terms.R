# DIF terms per item (dif and dif_slope as named lists of formulas): the
# common formula written per item gives the same fit; a sparse pattern
# (intercept-only, slope-only, different terms for intercept and slope)
# against an independent plain-R marginal log-likelihood written from the
# coefficient names; simulation with known truth; predict, methods,
# dif_scan refits; the errors, by name.

# Marginal log-likelihood in plain R from the named coefficients alone: item
# j's linear predictor is (slope + sum_k difslope:k x_k) theta + sum_k
# dif:k x_k, with the covariates taken from `data` by the names in the
# coefficients (numeric covariates only); theta ~ N(mean, exp(logvar)).
plain_marginal_loglik <- function(v, y, data, nodes, weights) {
  items <- colnames(y)
  lin <- function(prefix) {
    k <- grep(paste0("^", prefix), names(v), value = TRUE)
    out <- numeric(nrow(y))
    for (nm in k) out <- out + v[[nm]] * data[[sub(paste0("^", prefix), "", nm)]]
    out
  }
  mu <- lin("mean:")
  sd <- sqrt(exp(lin("logvar:")))
  ll <- log(dnorm(outer(-mu, nodes, "+") / sd) / sd) + rep(log(weights), each = nrow(y))
  for (it in items) {
    tau <- v[grep(paste0("^", it, ":threshold"), names(v))]
    slope <- v[[paste0(it, ":slope")]] + lin(paste0(it, ":difslope:"))
    eta <- outer(slope, nodes) + lin(paste0(it, ":dif:"))
    bounds <- c(Inf, tau, -Inf)
    obs <- !is.na(y[, it])
    cc <- y[obs, it]
    p <- plogis(bounds[cc] + eta[obs, , drop = FALSE]) -
      plogis(bounds[cc + 1] + eta[obs, , drop = FALSE])
    ll[obs, ] <- ll[obs, ] + log(p)
  }
  mx <- ll[cbind(seq_len(nrow(ll)), max.col(ll, "first"))]
  sum(mx + log(rowSums(exp(ll - mx))))
}

# One sparse pattern, simulated with known coefficients: item2's intercept
# shifts on x2, item3's slope on x1 (no intercept shift), item4's intercept
# on x1 and x2 and its slope on x2.
sparse_dif <- list(item2 = ~ x2, item4 = ~ x1 + x2)
sparse_slope <- list(item3 = ~ x1, item4 = ~ x2)
sparse_sim <- function(n, seed) {
  kelvo_simulate(n_persons = n, n_items = 5, n_cat = c(3, 4, 3, 2, 3), mean = ~ x1,
                 variance = ~ x2, dif = sparse_dif, dif_slope = sparse_slope, seed = seed)
}

test_that("one formula written per item gives the same fit, bit for bit", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3, mean = ~ x1, variance = NULL,
                        dif = ~ x1 + x2, dif_items = c(2, 4), dif_slope = TRUE, seed = 11)
  ctl <- kelvo_control(nodes = seq(-6, 6, by = 0.25))
  fit <- function(...) kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = ctl, ...)
  common <- fit(dif = ~ x1 + x2, dif_items = c("item2", "item4"), dif_slope = TRUE)
  f <- list(item2 = ~ x1 + x2, item4 = ~ x1 + x2)
  variants <- list(
    listed = fit(dif = f, dif_slope = TRUE),
    both_listed = fit(dif = f, dif_slope = f),
    items_too = fit(dif = f, dif_items = c(4, 2), dif_slope = f))
  for (v in names(variants)) {
    expect_identical(coef(variants[[v]]), coef(common), info = v)
    expect_identical(vcov(variants[[v]]), vcov(common), info = v)
    expect_identical(variants[[v]]$theta, common$theta, info = v)
  }
})

test_that("a sparse pattern maximises the plain-R marginal log-likelihood, with its information", {
  sim <- sparse_sim(300, seed = 3)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = sparse_dif,
                   dif_slope = sparse_slope, control = kelvo_control(nodes = seq(-7, 7, by = 0.5)))
  v <- coef(fit)
  expect_setequal(grep(":dif", names(v), value = TRUE),
                  c("item2:dif:x2", "item3:difslope:x1", "item4:dif:x1", "item4:dif:x2",
                    "item4:difslope:x2"))
  expect_identical(names(v), names(sim$coef))
  y <- as.matrix(sim$responses)
  m <- fit$model
  ll <- function(p) plain_marginal_loglik(p, y, sim$data, m$nodes, m$node_weights)
  expect_equal(ll(v), fit$loglik, tolerance = 1e-10)
  g <- numDeriv::grad(ll, v)
  expect_lt(max(abs(g)), 1e-3)
  H <- numDeriv::hessian(ll, v, method.args = list(r = 2))
  expect_equal(solve(-H), vcov(fit), tolerance = 1e-3, ignore_attr = TRUE)
  # the slope-only item is not the item with a free intercept shift: moving
  # its (absent) intercept shift would change the log-likelihood
  w <- c(v, "item3:dif:x1" = 0.05)
  expect_gt(abs(ll(w) - fit$loglik), 1e-3)
})

test_that("simulated sparse DIF is recovered within its standard errors", {
  sim <- sparse_sim(2500, seed = 8)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = sparse_dif,
                   dif_slope = sparse_slope)
  z <- (coef(fit) - sim$coef[names(coef(fit))]) / sqrt(diag(vcov(fit)))
  expect_lt(max(abs(z)), 4)
})

test_that("predict, plausible values, tidy, summary and plot follow the item's own terms", {
  sim <- sparse_sim(300, seed = 5)
  # poly() checks that new persons get the fitted basis through the terms
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2,
                   dif = list(item2 = ~ x2, item4 = ~ poly(x1, 2)), dif_slope = list(item3 = ~ x1))
  rows <- c(4, 17, 250)
  new <- predict(fit, newresponses = sim$responses[rows, ], newdata = sim$data[rows, ])
  expect_equal(new, fit$theta[rows, ], tolerance = 1e-10, ignore_attr = TRUE)
  one <- predict(fit, newresponses = sim$responses[17, ], newdata = sim$data[17, ])
  expect_equal(one$mean, fit$theta$mean[17], tolerance = 1e-10)
  expect_equal(dim(plausible_values(fit, n = 2)), c(300L, 2L))

  td <- tidy(fit)
  expect_identical(td$component[grepl(":dif", td$term)],
                   c("dif", "difslope", "dif", "dif"))
  expect_identical(td$item[grepl(":dif", td$term)], c("item2", "item3", "item4", "item4"))
  s <- summary(fit)
  expect_identical(rownames(s$items), names(coef(fit))[!grepl("^(mean|logvar):", names(coef(fit)))])
  out <- capture.output(print(fit))
  expect_true(any(grepl("item3 (slope on x1)", out, fixed = TRUE)))

  # item3's slope at x1 = -1, 1 is slope + difslope * x1; no intercept shift
  pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit, type = "curves", items = "item3", newdata = data.frame(x1 = c(-1, 1), x2 = 0))
  v <- coef(fit)
  b <- v[["item3:slope"]] + v[["item3:difslope:x1"]] * c(-1, 1)
  for (r in 1:2) {
    tau <- v[c("item3:threshold1", "item3:threshold2")]
    p1 <- 1 - plogis(tau[1] + b[r] * drawn$theta)
    expect_equal(drawn$item3[[r]][, 1], p1, tolerance = 1e-12, ignore_attr = TRUE)
  }
})

test_that("dif_scan refits add the flagged item's terms to the fit's own DIF items", {
  sim <- kelvo_simulate(n_persons = 600, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL,
                        dif = list(item2 = ~ x2, item4 = ~ x1), seed = 21)
  ctl <- kelvo_control(nodes = seq(-6, 6, by = 0.25))
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = list(item2 = ~ x2), control = ctl)
  scan <- dif_scan(fit, dif = ~ x1, confirm = TRUE)
  expect_true(scan$flagged[scan$item == "item4"])
  direct <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                      dif = list(item2 = ~ x2, item4 = ~ x1), control = ctl)
  lr <- 2 * (direct$loglik - fit$loglik)
  expect_equal(scan$lr.statistic[scan$item == "item4"], lr, tolerance = 1e-6)
  # the purified refit is that model, with its call, and predicts new persons
  pure <- attr(dif_scan(fit, dif = ~ x1, purify = TRUE), "fit")
  expect_setequal(names(coef(pure)), names(coef(direct)))
  expect_equal(pure$loglik, direct$loglik, tolerance = 1e-8)
  expect_equal(eval(pure$call)$loglik, direct$loglik, tolerance = 1e-8)
  rows <- 1:3
  expect_equal(predict(pure, newresponses = sim$responses[rows, ], newdata = sim$data[rows, ]),
               pure$theta[rows, ], tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("DIF terms per item are refused with messages that name the item", {
  sim <- kelvo_simulate(n_persons = 60, n_items = 4, n_cat = 2, mean = NULL, variance = NULL,
                        seed = 1)
  d <- sim$data
  d$g <- factor(rep(c("a", "b", "c"), 20))
  cases <- list(
    list(list(dif = list(item9 = ~ x1)), "`dif`: unknown item\\(s\\) 'item9'"),
    list(list(dif = list(item2 = ~ x1, item2 = ~ x2)), "`dif`: item 'item2' is given twice"),
    list(list(dif = list(item2 = y ~ x1)), "entry of item 'item2' must be a one-sided formula"),
    list(list(dif = list(item2 = "x1")), "entry of item 'item2' must be a one-sided formula"),
    list(list(dif = list(~ x1)), "must be named by its item"),
    list(list(dif = list()), "`dif` is an empty list"),
    list(list(dif_slope = list(item3 = ~ x1, item5 = ~ x1)), "`dif_slope`: unknown item\\(s\\) 'item5'"),
    list(list(dif = list(item2 = ~ x1), dif_items = "item3"),
         "`dif_items` \\(item3\\) differs from the items named in `dif` \\(item2\\)"),
    list(list(dif = list(item2 = ~ x1), dif_slope = NA), "`dif_slope` must be TRUE, FALSE or a named list"),
    list(list(dif = list(item2 = ~ 1)), "no covariate columns"),
    list(list(dif = list(item2 = ~ zz)), "`dif\\$item2`: 'zz' not found"),
    list(list(dif = list(item2 = ~ x1 + I(2 * x1), item3 = ~ x2)),
         "`dif\\$item2`: the design is rank deficient"),
    list(list(dif = list(item2 = ~ x2), dif_slope = list(item3 = ~ x2 + I(1 - x2))),
         "`dif_slope\\$item3`: the design is rank deficient"),
    # beside x1, g:x1 is coded by contrasts: item3's own level 'a' column is lost
    list(list(dif = list(item2 = ~ x1, item3 = ~ g:x1)),
         "`dif`: the formula of item 'item3' gives the column\\(s\\) 'ga:x1'"))
  for (k in seq_along(cases)) {
    args <- c(list(sim$responses, d), cases[[k]][[1]])
    expect_error(do.call(kelvo_fit, args), cases[[k]][[2]], info = k)
  }
})
