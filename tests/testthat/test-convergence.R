# Convergence to the optimum: EM finished by Newton steps stops where one
# more Newton step (from plain-R derivatives) moves no coefficient by more
# than about 1e-4 of its standard error; the standard errors are those of
# the returned point; the safeguards fall back to EM.

# Newton step at v from numDeriv on the plain-R marginal log-likelihood,
# in standard errors of each coefficient, and the inverse information.
ref_newton <- function(v, model) {
  f <- function(x) ref_marginal_loglik(x, model)
  g <- numDeriv::grad(f, v)
  info <- -numDeriv::hessian(f, v)
  inv <- solve(info)
  list(size = abs(solve(info, g)) / sqrt(diag(inv)), vcov = inv)
}

test_that("the returned point is within 1e-4 standard errors of the optimum, with its SEs", {
  d3 <- data.frame(x1 = stats::rnorm(250), x2 = stats::rbinom(250, 1, 0.5),
                   x3 = stats::runif(250))
  cases <- list(
    list(name = "mean regression on three covariates, six categories",
         sim = list(n_items = 3, n_cat = 6, data = d3, mean = ~ x1 + x2 + x3,
                    variance = NULL, seed = 21),
         fit = list(mean = ~ x1 + x2 + x3)),
    list(name = "variance regression, DIF item with slope shifts, missing responses",
         sim = list(n_persons = 250, n_items = 3, n_cat = c(2, 3, 4), mean = ~ x1,
                    variance = ~ x2, dif = ~ x1, dif_items = 2, dif_slope = TRUE,
                    missing = 0.15, seed = 22),
         fit = list(mean = ~ x1, variance = ~ x2, dif = ~ x1, dif_items = 2,
                    dif_slope = TRUE)),
    list(name = "binary items, no covariates",
         sim = list(n_persons = 250, n_items = 4, n_cat = 2, mean = NULL, variance = NULL,
                    seed = 23),
         fit = list())
  )
  for (cs in cases) {
    sim <- do.call(kelvo_simulate, cs$sim)
    fit <- on_coarse_grid(do.call(kelvo_fit, c(list(sim$responses, sim$data), cs$fit,
                                list(control = kelvo_control(nodes = 21, verbose = FALSE, quad_tol = 10)))))
    expect_true(fit$converged, info = cs$name)
    ref <- ref_newton(coef(fit), fit$model)
    expect_lt(max(ref$size), 1.5e-4, label = cs$name)
    expect_equal(matrix(vcov(fit), nrow(ref$vcov)), ref$vcov, tolerance = 1e-5, info = cs$name)
    # accepted points never lose log-likelihood beyond rounding
    tr <- fit$trace
    expect_true(all(diff(tr) >= -1e-10 * abs(tr[-1])), info = cs$name)
    expect_equal(sum(fit$trace_newton), fit$newton, info = cs$name)
    expect_equal(fit$loglik, ref_marginal_loglik(coef(fit), fit$model), tolerance = 1e-10)
  }
})

# Replace an internal function of kelvo while expr runs.
with_internal <- function(name, value, expr) {
  old <- get(name, envir = asNamespace("kelvo"))
  utils::assignInNamespace(name, value, "kelvo")
  on.exit(utils::assignInNamespace(name, old, "kelvo"))
  expr
}

test_that("EM takes over when the information is unusable or the Newton step loses", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = 24)
  ctl <- kelvo_control(nodes = 31, verbose = FALSE, se = "none", quad_tol = 10)
  em_only <- ctl
  em_only$newton <- FALSE
  plain <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = em_only)
  expect_true(plain$converged)
  expect_equal(plain$newton, 0L)
  real <- kelvo:::model_information
  bad <- list(
    "not positive definite" = function(...) {
      out <- real(...)
      out$information <- -out$information
      out
    },
    "a step that loses log-likelihood" = function(...) {
      out <- real(...)
      out$gradient <- -out$gradient
      if (!is.null(out$scores)) out$scores <- -out$scores
      out
    })
  for (nm in names(bad)) {
    fit <- with_internal("model_information", bad[[nm]],
                         kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = ctl))
    expect_true(fit$converged, info = nm)
    expect_equal(fit$newton, 0L, info = nm)
    expect_gte(fit$loglik, plain$loglik - 1e-8)
    expect_equal(coef(fit), coef(plain), tolerance = 1e-4, info = nm)
  }
})
