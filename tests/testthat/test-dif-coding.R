# Scans and paths read the same however the data are coded: a DIF
# covariate far from 0 is the covariate (the tested designs are judged and
# fitted centred), item names may hold ':' (each coefficient's item comes
# from the layout, never from its name); and the frictions around them:
# tibbles from every tidier, one default for slope shifts, the path's plot
# on the table's scale, its messages, coef() and refit.

ctl <- kelvo_control(progress = FALSE)

far <- local({
  set.seed(3)
  N <- 1000
  d <- data.frame(x1 = rnorm(N), x3 = rnorm(N))
  sim <- kelvo_simulate(data = d, n_items = 6, n_cat = 3, mean = ~ x1, variance = NULL,
                        dif = ~ x3, dif_items = 2, seed = 3)
  list(y = sim$responses, d = d, fit = kelvo_fit(sim$responses, d, mean = ~ x1, control = ctl))
})

test_that("a DIF covariate far from 0 gives the scan and the path of the covariate itself", {
  d2 <- transform(far$d, x3 = x3 + 1e7)
  fit2 <- kelvo_fit(far$y, d2, mean = ~ x1, control = ctl)
  a <- dif_scan(far$fit, dif = ~ x3, slope = TRUE)
  expect_no_warning(b <- dif_scan(fit2, dif = ~ x3, slope = TRUE))
  expect_equal(b$statistic, a$statistic, tolerance = 1e-6)
  expect_equal(attr(b, "terms")$estimate, attr(a, "terms")$estimate, tolerance = 1e-6)
  for (standardize in c(TRUE, FALSE)) {
    pa <- dif_path(far$fit, dif = ~ x3, nlambda = 6, standardize = standardize)
    expect_no_warning(pb <- dif_path(fit2, dif = ~ x3, nlambda = 6, standardize = standardize))
    expect_equal(pb$lambda, pa$lambda, tolerance = 1e-6)
    expect_equal(pb$loglik, pa$loglik, tolerance = 1e-9)
    expect_equal(pb$coefficients[pb$penalized, ], pa$coefficients[pa$penalized, ],
                 tolerance = 1e-5)
    expect_identical(pb$pattern$item, "item2")
    # the unpenalised refit runs on centred designs too
    sh <- "item2:dif:x3"
    expect_equal(coef(pb$refit)[sh], coef(pa$refit)[sh], tolerance = 1e-5)
    expect_equal(sqrt(diag(vcov(pb$refit)))[sh], sqrt(diag(vcov(pa$refit)))[sh],
                 tolerance = 1e-4)
  }
  # a column constant to its rounding is still refused
  d3 <- transform(far$d, k = 1e7 + 0.5)
  expect_error(dif_scan(kelvo_fit(far$y, d3, mean = ~ x1, control = ctl), dif = ~ k),
               "'k' is constant")
})

test_that("item names with ':' are items like any other, in paths, scans and fits", {
  sim <- kelvo_simulate(800, 6, n_cat = 3, mean = ~ x1, variance = NULL, dif = ~ x2,
                        dif_items = 2, seed = 3)
  y <- sim$responses
  plain <- kelvo_fit(y, sim$data, mean = ~ x1, control = ctl)
  named <- c("Q:1", "Q:2:dif:x2", "mean", "logvar:x", "Q:5", "Q:6")
  colnames(y) <- named
  fit <- kelvo_fit(y, sim$data, mean = ~ x1, control = ctl)
  lam <- c(0.03, 0.01, 0.003)
  p0 <- dif_path(plain, dif = ~ x2, lambda = lam, slope = TRUE)
  p <- dif_path(fit, dif = ~ x2, lambda = lam, slope = TRUE)
  expect_length(p$penalized, 12)
  expect_equal(p$loglik, p0$loglik, tolerance = 1e-10)
  expect_equal(unname(p$coefficients), unname(p0$coefficients), tolerance = 1e-8)
  at <- match(p0$pattern$item, paste0("item", 1:6))
  expect_identical(p$pattern$item, named[at])
  expect_identical(p$pattern$term, p0$pattern$term)
  expect_equal(unname(coef(p$refit)), unname(coef(p0$refit)), tolerance = 1e-6)
  out <- capture.output(summary(p))
  expect_true(any(grepl("Q:2:dif:x2:dif:x2", out, fixed = TRUE)))
  sc <- dif_scan(fit, dif = ~ x2)
  expect_equal(sc$statistic, dif_scan(plain, dif = ~ x2)$statistic, tolerance = 1e-8)
  # the latent regression is the latent regression, not an item called "mean"
  expect_identical(rownames(summary(fit)$latent), "mean:x1")
  out <- capture.output(print(fit))
  lat <- out[(grep("^Latent regression", out) + 1):length(out)]
  expect_false(any(grepl("threshold", lat)))
  # a slope running off is named by its item
  ns <- asNamespace("kelvo")
  m <- ns$internal_model(fit$model, fit$params)
  params <- ns$internal_params(fit$params, m)
  params$beta[2] <- 80
  expect_warning(ns$warn_divergence(params, m), "item 'Q:2:dif:x2': 'Q:2:dif:x2:slope' is running off")
})

test_that("every tidier returns a tibble, and without tibble a frame whose print takes n", {
  sc <- dif_scan(far$fit, dif = ~ x3)
  p <- dif_path(far$fit, dif = ~ x3, nlambda = 4, refit = FALSE)
  tabs <- list(tidy(sc), tidy(sc, terms = TRUE), tidy(p), tidy(p, all = TRUE))
  for (td in tabs) expect_s3_class(td, "tbl_df")
  expect_output(print(tidy(sc), n = 30), "item")
  restore <- replace_binding("has_tibble", function() FALSE)
  on.exit(restore(), add = TRUE)
  td <- tidy(sc)
  expect_s3_class(td, "kelvo_frame")
  expect_output(print(td, n = 2), "with 4 more rows")
  expect_s3_class(tidy(p), "kelvo_frame")
})

test_that("one default for slope shifts: the fit's own, in dif_scan, dif_path and dif_anchors", {
  sc <- dif_scan(far$fit, dif = ~ x3)
  p <- dif_path(far$fit, dif = ~ x3, nlambda = 4, refit = FALSE)
  expect_false(attr(sc, "slope"))
  expect_false(p$slope)
  expect_false(any(grepl("difslope", p$penalized)))
  with_slope <- kelvo_fit(far$y, far$d, mean = ~ x1, dif = ~ x3, dif_items = 2, dif_slope = TRUE,
                          control = ctl)
  sc <- dif_scan(with_slope, dif = ~ x3)
  p <- dif_path(with_slope, dif = ~ x3, nlambda = 4, refit = FALSE)
  expect_true(attr(sc, "slope"))
  expect_true(p$slope)
  expect_equal(sc$df, rep(2, 5))
})

test_that("the path's plot draws the table's numbers with labels apart", {
  # labels pushed apart by at least the gap, each as near its value as
  # that allows, in the values' order
  y <- c(0.50, 0.51, -0.2, 0.515, 0.9)
  at <- kelvo:::label_positions(y, 0.05)
  expect_identical(order(at), order(y))
  expect_true(all(diff(sort(at)) >= 0.05 - 1e-12))
  expect_equal(mean(at), mean(y))
  expect_equal(kelvo:::label_positions(c(1, 3), 0.5), c(1, 3))
  # the lines are the coefficients per unit of the covariate (a 0/1
  # covariate's shift, not its shift per SD)
  set.seed(4)
  d <- data.frame(g = rbinom(800, 1, 0.5))
  sim <- kelvo_simulate(data = d, n_items = 6, n_cat = 3, mean = ~ g, variance = NULL,
                        dif = ~ g, dif_items = c(2, 4), seed = 4)
  fit <- kelvo_fit(sim$responses, d, mean = ~ g, control = ctl)
  p <- dif_path(fit, dif = ~ g, nlambda = 5, refit = FALSE)
  drawn <- NULL
  matplot <- graphics::matplot
  restore <- replace_binding("matplot", function(x, y, ...) {
    drawn <<- y
    matplot(x, y, ...)
  }, env = asNamespace("graphics"))
  on.exit(restore(), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(p), p)
  expect_equal(unname(drawn), unname(t(p$coefficients[p$penalized, ])))
})

test_that("the path's own messages, coef() with one weight, and a refit on the path's grid", {
  d <- far$d
  d$x3[c(5, 9)] <- NA
  fit <- kelvo_fit(far$y, d, mean = ~ x1, control = ctl)
  expect_message(dif_path(fit, dif = ~ x3, nlambda = 4, refit = FALSE),
                 "^dif_path\\(\\): 2 of the fit's 1000 persons have a missing value of 'x3' and are left out of the path")
  p <- dif_path(far$fit, dif = ~ x3, nlambda = 4, refit = FALSE)
  expect_error(coef(p, s = p$lambda[2], lambda = p$lambda[3]), "`s` or `lambda`, not both")
  expect_equal(coef(p, lambda = p$lambda[3]), p$coefficients[, 3])
  nodes <- seq(-6, 6, by = 0.25)
  own <- kelvo_control(progress = FALSE, nodes = nodes)
  pr <- dif_path(far$fit, dif = ~ x3, nlambda = 4, control = own)
  expect_equal(pr$refit$model$nodes, nodes)
  expect_true(is.finite(pr$refit$quad_error))
  expect_identical(pr$refit$control$nodes, nodes)
})
