# Where a DIF covariate starts: the designs are fitted centred, so a
# covariate far from 0 (x + 1e7) is the model of the covariate itself, and
# its checks judge the centred columns.

test_that("a DIF covariate far from 0 gives the fit of the covariate itself", {
  sim <- kelvo_simulate(n_persons = 800, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL,
                        dif = ~ x2, dif_items = 2, dif_slope = TRUE, seed = 9)
  d <- sim$data
  set.seed(9)
  d$x3 <- rnorm(nrow(d))
  c0 <- 1e7
  for (v in c("x2", "x3")) for (slope in c(FALSE, TRUE)) {
    info <- sprintf("%s, dif_slope = %s", v, slope)
    fit <- function(data) kelvo_fit(sim$responses, data, mean = ~ x1,
                                    dif = stats::reformulate(v), dif_items = 2, dif_slope = slope)
    far <- d
    far[[v]] <- far[[v]] + c0
    f0 <- fit(d)
    f1 <- expect_silent(fit(far))
    expect_true(f1$converged, info = info)
    expect_equal(f1$loglik, f0$loglik, tolerance = 1e-8, info = info)
    # the shifts and everything outside the DIF item are the same; its
    # intercepts (and slope) at the new origin take up c0 times the shifts
    k0 <- coef(f0)
    k1 <- coef(f1)
    same <- !grepl("^item2:(threshold|slope)", names(k0))
    expect_equal(k1[same], k0[same], tolerance = 1e-6, info = info)
    expect_equal(sqrt(diag(vcov(f1)))[same], sqrt(diag(vcov(f0)))[same], tolerance = 1e-6,
                 info = info)
    delta <- k0[[sprintf("item2:dif:%s", v)]]
    thr <- grep("^item2:threshold", names(k0))
    expect_equal(k1[thr], k0[thr] - c0 * delta, tolerance = 1e-7, info = info)
    if (slope)
      expect_equal(k1[["item2:slope"]],
                   k0[["item2:slope"]] - c0 * k0[[sprintf("item2:difslope:%s", v)]],
                   tolerance = 1e-6, info = info)
    expect_equal(coef(f1, scale = "sample"), coef(f0, scale = "sample"), tolerance = 1e-6,
                 info = info)
  }
})

test_that("the rank check judges the centred columns: far covariates pass, their dependencies are named", {
  set.seed(12)
  n <- 300
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.4)
  c0 <- 1e7
  far <- cbind(x1 = x1 + c0, x2 = x2 + c0, x1b = 3 * x1 - c0)
  expect_silent(kelvo:::check_design_rank(far[, c("x1", "x2")], "mean"))
  cases <- list(
    list(far[, c("x1", "x1b")], "'x1b' is a linear combination of 'x1'"),
    list(cbind(d1 = x2 + c0, d0 = 1 - x2), "'d0' is a linear combination of 'd1'"),
    list(cbind(x1 = x1, k = rep(c0, n)), "'k' is constant"),
    list(cbind(x1 = x1, k = c0 + c(0, 2, 0) * .Machine$double.eps * c0), "'k' is constant"))
  for (cs in cases)
    expect_error(kelvo:::check_design_rank(cs[[1]], "dif"),
                 paste0("`dif`: the design is rank deficient: ", cs[[2]]), fixed = TRUE)
})

test_that("with a grid of the user's, a latent covariate far from 0 is warned about", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3, mean = ~ x1, variance = NULL,
                        seed = 5)
  far <- transform(sim$data, x1 = x1 + 1e5)
  ctl <- kelvo_control(nodes = 41, se = "none")
  res <- collect_warnings(kelvo_fit(sim$responses, far, mean = ~ x1, control = ctl))
  expect_match(res$warnings[1], "`mean`: covariate\\(s\\) 'x1' lie far from 0 \\(mean 1e\\+05")
  # the automatic grid centres the designs: nothing to say
  expect_silent(kelvo_fit(sim$responses, far, mean = ~ x1, control = kelvo_control(se = "none")))
})
