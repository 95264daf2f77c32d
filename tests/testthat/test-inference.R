# Standard errors: the observed information against numDeriv on a plain-R
# marginal log-likelihood, the outer product of the scores and the sandwich
# against the scores of scores_cpp, singular information.

# A small problem: 3 items, 300 persons, mean and log-variance regressions,
# one DIF item with intercept and slope shifts (every kind of coefficient).
inference_fit <- function(se = "hessian") {
  sim <- kelvo_simulate(n_persons = 300, n_items = 3, n_cat = c(2, 3, 4), mean = ~ x1,
                        variance = ~ x2, dif = ~ x2, dif_items = 3, dif_slope = TRUE,
                        seed = 42)
  kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
            dif_items = 3, dif_slope = TRUE,
            control = kelvo_control(tol = 1e-13, tol_par = 1e-8, maxit = 5000,
                                    verbose = FALSE, se = se))
}

# Per-person scores straight from scores_cpp, rows in the order of coef().
scores_at_fit <- function(fit) {
  m <- fit$model
  p <- fit$params
  sh <- kelvo:::build_shifts(p, m)
  sc <- scores_cpp(m$y, kelvo:::build_alpha(p$tau, m$n_cat), p$beta, m$nodes, m$weights,
                   drop(m$X %*% p$gamma), exp(drop(m$Z %*% p$lambda)), m$X, m$Z,
                   sh$intercept, sh$slope, m$W, sh$flags, m$dif_slope, m$n_cat, TRUE)
  rbind(sc$s_item[kelvo:::item_score_order(m), ], sc$s_gamma, sc$s_lambda)
}

test_that("Hessian standard errors equal those of numDeriv on a plain-R log-likelihood", {
  fit <- inference_fit()
  expect_true(fit$converged)
  H <- numDeriv::hessian(ref_marginal_loglik, coef(fit), model = fit$model)
  V_ref <- solve(-H)
  V <- vcov(fit)
  expect_equal(dimnames(V), list(names(coef(fit)), names(coef(fit))))
  expect_identical(attr(V, "type"), "hessian")
  expect_true(isSymmetric(unclass(V)))
  expect_equal(sqrt(diag(V)), sqrt(diag(V_ref)), tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(unclass(V), V_ref, tolerance = 1e-6, ignore_attr = TRUE)
  # the differenced Hessian itself
  expect_equal(kelvo:::observed_hessian(coef(fit), fit$model), H, tolerance = 1e-6,
               ignore_attr = TRUE)
})

test_that("OPG is the inverse cross-product of the scores; sandwich is H^-1 B H^-1", {
  fit <- inference_fit(se = "opg")
  S <- scores_at_fit(fit)
  B <- tcrossprod(S)
  V_opg <- vcov(fit)
  expect_identical(attr(V_opg, "type"), "opg")
  expect_equal(unclass(V_opg), solve(B), tolerance = 1e-8, ignore_attr = TRUE)
  # recomputing any type from the fit gives the stored one's relatives
  V_h <- vcov(fit, type = "hessian")
  V_s <- vcov(fit, type = "sandwich")
  expect_identical(attr(V_s, "type"), "sandwich")
  expect_equal(unclass(V_s), V_h %*% B %*% V_h, tolerance = 1e-8, ignore_attr = TRUE)
  # the per-person scores of the package are those of the kernel, named
  ps <- kelvo:::person_scores(coef(fit), fit$model)
  expect_equal(unname(ps$scores), unname(S), tolerance = tol_exact)
  expect_equal(rownames(ps$scores), names(coef(fit)))
  expect_equal(ps$loglik, fit$loglik, tolerance = 1e-10)
  # the three estimates agree roughly under a correct model
  se <- cbind(sqrt(diag(V_h)), sqrt(diag(V_opg)), sqrt(diag(V_s)))
  expect_lt(max(abs(log(se / se[, 1]))), log(1.5))
})

test_that("the se option: validated, 'none' stores NA, vcov() computes another type", {
  expect_error(kelvo_control(se = "louis"), '`se` must be one of "hessian", "opg", "sandwich", "none"')
  expect_error(kelvo_control(se = NA_character_), "`se` must be one of")
  expect_error(kelvo_control(se = c("opg", "hessian")), "`se` must be one of")
  expect_identical(kelvo_control()$se, "hessian")
  sim <- kelvo_simulate(n_persons = 150, n_items = 3, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = 11)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                   control = kelvo_control(se = "none", verbose = FALSE))
  V <- vcov(fit)
  expect_identical(attr(V, "type"), "none")
  expect_true(all(is.na(V)))
  expect_equal(rownames(V), names(coef(fit)))
  s <- summary(fit)
  expect_true(all(is.na(s$items[, "Std. Error"])))
  expect_output(print(s), "not computed")
  expect_false(anyNA(vcov(fit, type = "hessian")))
  expect_error(vcov(fit, type = "louis"), "should be one of")
})

test_that("a singular information gives a warning and NA standard errors, and the fit", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 3, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = 9)
  d <- sim$data
  d$x1b <- 2 * d$x1                                 # mean:x1 and mean:x1b not identified
  # such a design is refused before the fit ...
  expect_error(kelvo_fit(sim$responses, d, mean = ~ x1 + x1b, control = kelvo_control(verbose = FALSE)),
               "'x1b' is a linear combination of 'x1'")
  # ... and its information, at the estimates of the smaller model, is singular
  fit <- kelvo_fit(sim$responses, d, mean = ~ x1, control = kelvo_control(verbose = FALSE))
  expect_true(fit$converged)
  m <- fit$model
  m$X <- cbind(x1 = d$x1, x1b = d$x1b)
  p <- fit$params
  p$gamma <- c(p$gamma, 0)
  res <- collect_warnings(kelvo:::kelvo_vcov(p, m, "hessian"))
  expect_length(res$warnings, 1)
  expect_match(res$warnings, "observed information is singular or not positive definite")
  expect_match(res$warnings, "mean:x1, mean:x1b")
  expect_match(res$warnings, "standard errors are NA")
  expect_true(all(is.na(res$value)))
})

test_that("information matrices that cannot be inverted are recognised", {
  nm <- c("a", "b")
  cases <- list(
    list(diag(c(2, 0)), "singular or not positive definite"),
    list(matrix(c(1, 2, 2, 1), 2), "singular or not positive definite"),   # indefinite
    list(diag(c(1, 1e-12)), "singular or not positive definite"),
    list(matrix(c(1, NaN, NaN, 1), 2), "non-finite"),
    list(diag(c(1, Inf)), "non-finite")
  )
  for (cs in cases) {
    info <- cs[[1]]
    dimnames(info) <- list(nm, nm)
    r <- kelvo:::invert_information(info)
    expect_null(r$inverse)
    expect_match(r$reason, cs[[2]])
  }
  info <- matrix(c(4, 1, 1, 3), 2, dimnames = list(nm, nm))
  r <- kelvo:::invert_information(info)
  expect_null(r$reason)
  expect_equal(r$inverse, solve(info), tolerance = tol_exact)
  # a failure while computing is a warning too, never an error
  sim <- kelvo_simulate(n_persons = 50, n_items = 2, n_cat = 2, mean = NULL,
                        variance = NULL, seed = 2)
  fit <- kelvo_fit(sim$responses, control = kelvo_control(verbose = FALSE, se = "none"))
  bad <- fit$params
  bad$beta[1] <- NaN
  expect_warning(V <- kelvo:::kelvo_vcov(bad, fit$model, "hessian"), "standard errors are NA")
  expect_true(all(is.na(V)))
})

test_that("summary: estimates, standard errors, z and p; the latent regression apart", {
  fit <- inference_fit()
  s <- summary(fit)
  expect_s3_class(s, "summary.kelvo_fit")
  tab <- rbind(s$items, s$latent)
  expect_equal(rownames(tab), names(coef(fit)))
  expect_equal(rownames(s$latent), c("mean:x1", "logvar:x2"))
  expect_equal(tab[, "Estimate"], coef(fit))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(tab[, "Std. Error"], se, ignore_attr = TRUE)
  expect_equal(tab[, "z value"], coef(fit) / se, ignore_attr = TRUE)
  expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(fit) / se)), ignore_attr = TRUE)
  expect_equal(s$stats[["logLik"]], fit$loglik)
  expect_equal(s$stats[["AIC"]], AIC(fit))
  expect_equal(s$stats[["BIC"]], BIC(fit))
  expect_equal(s$stats[["N"]], 300)
  expect_equal(s$stats[["npar"]], 13)
  expect_equal(s$stats[["iterations"]], fit$iterations)
  out <- capture.output(vis <- withVisible(print(s)))
  expect_false(vis$visible)
  expect_identical(vis$value, s)
  expect_true(any(grepl("^item3:difslope:x2 ", out)))
  expect_true(any(grepl("Latent regression", out)))
  expect_true(any(grepl("Standard errors: observed information", out)))
  expect_true(any(grepl("Converged after", out)))
})
