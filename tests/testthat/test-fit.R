# kelvo_fit(): input checks, agreement with a direct maximisation, EM
# behaviour and parameter recovery.

test_that("bad inputs give clear errors", {
  sim <- kelvo_simulate(n_persons = 60, n_items = 3, n_cat = 3, seed = 1)
  r <- sim$responses
  d <- sim$data
  one_cat <- r
  one_cat$item2 <- 2L
  chr <- r
  chr$item1 <- c("low", "mid", "high")[chr$item1]
  frac <- r
  frac$item3[4] <- 1.5
  d_na <- d
  d_na$x1[7] <- NA
  cases <- list(
    list(quote(kelvo_fit(r, d[-1, ], mean = ~ x1)), "`data` has 59 rows but `responses` has 60"),
    list(quote(kelvo_fit(r, d_na, mean = ~ x1, na.action = na.fail)), "covariate 'x1' is NA for 1 person\\(s\\) \\(first: row 7\\)"),
    list(quote(kelvo_fit(r, d, dif = ~ x2, dif_items = "item9")), "unknown item\\(s\\) 'item9'"),
    list(quote(kelvo_fit(r, d, dif = ~ x2, dif_items = 5)), "indices must lie in 1..3"),
    list(quote(kelvo_fit(r, d, dif = ~ x2)), "`dif_items` is empty"),
    list(quote(kelvo_fit(r, d, dif_items = 1)), "`dif` is NULL"),
    list(quote(kelvo_fit(chr)), "item 'item1' is character with values that are not whole numbers \\('"),
    list(quote(kelvo_fit(frac)), "item 'item3' has values that are not whole numbers"),
    list(quote(kelvo_fit(one_cat)), "item 'item2' has the single category '2'"),
    list(quote(kelvo_fit(r[0, ])), "`responses` is empty"),
    list(quote(kelvo_fit(as.list(r))), "must be a matrix or a data frame"),
    list(quote(kelvo_fit(r, d, mean = ~ nope)), "'nope' not found in `data`"),
    list(quote(kelvo_fit(r, mean = ~ x1)), "no `data` was given"),
    list(quote(kelvo_fit(r, d, mean = y ~ x1)), "`mean` must be a one-sided formula"),
    list(quote(kelvo_fit(r, control = list(maxit = 3))), "`control` must come from kelvo_control"),
    list(quote(kelvo_control(maxit = 0)), "`maxit` must be a positive whole number"),
    list(quote(kelvo_control(tol = -1)), "`tol` must be a single non-negative number"),
    list(quote(kelvo_control(nodes = c(0, -1, 2))), "`nodes` must be strictly increasing"),
    list(quote(kelvo_control(verbose = NA)), "`verbose` must be TRUE or FALSE")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("categories are recoded in order; unobserved ones collapse with a warning", {
  r <- data.frame(a = c(0L, 2L, 2L, 0L, 3L, NA),
                  b = factor(c("lo", "hi", "lo", "lo", "hi", "hi"), levels = c("lo", "mid", "hi"),
                             ordered = TRUE))
  # numeric items: the distinct observed values are the categories (the 0
  # beyond a gap is kept as one, with a warning that it may be a missing code)
  expect_warning(
    expect_warning(p <- kelvo:::prepare_responses(r),
                   "item 'b': category 'mid' was not observed and is collapsed"),
    "0 in 'a' \\(2\\): below the item's other codes, beyond a gap")
  expect_equal(p$labels$a, c("0", "2", "3"))
  expect_equal(unname(p$y[, "a"]), c(1L, 2L, 2L, 1L, 3L, NA))
  expect_equal(unname(p$y[, "b"]), c(1L, 2L, 1L, 1L, 2L, 2L))
  expect_equal(unname(p$n_cat), c(3L, 2L))
})

test_that("the estimates maximise the marginal log-likelihood (direct optim in R)", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 3, n_cat = c(2, 3, 4), mean = ~ x1,
                        variance = ~ x2, dif = ~ x2, dif_items = 3, seed = 42)
  ctl <- kelvo_control(tol = 1e-13, tol_par = 1e-8, maxit = 5000)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2,
                   dif = ~ x2, dif_items = 3, control = ctl)
  expect_true(fit$converged)
  model <- fit$model
  obj <- function(v) {
    val <- suppressWarnings(-ref_marginal_loglik(v, model))  # NaN off the feasible set
    if (is.finite(val)) val else Inf
  }
  expect_equal(-obj(coef(fit)), fit$loglik, tolerance = 1e-10)
  opt <- optim(sim$coef, obj, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 2000, ndeps = rep(1e-5, length(sim$coef))))
  # polish with Newton steps on numerical derivatives
  v <- opt$par
  for (i in 1:3) v <- v - solve(numDeriv::hessian(obj, v), numDeriv::grad(obj, v))
  expect_equal(unname(coef(fit)), unname(v), tolerance = 1e-4)
  expect_equal(fit$loglik, -obj(v), tolerance = 1e-9)

  # plain EM (no extrapolation, no Newton finish) reaches the same maximum,
  # monotonically, in more iterations
  ctl$accelerate <- FALSE
  ctl$newton <- FALSE
  plain <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2,
                     dif = ~ x2, dif_items = 3, control = ctl)
  expect_true(plain$converged)
  expect_gt(plain$iterations, fit$iterations)
  expect_equal(coef(plain), coef(fit), tolerance = 1e-4)
  expect_true(all(diff(plain$trace) >= -1e-9 * abs(plain$trace[-1])))
})

test_that("EM is monotone and the summed score vanishes at convergence", {
  sim <- kelvo_simulate(n_persons = 800, n_items = 6, n_cat = c(2, 3, 4, 5, 3, 2),
                        mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                        dif_items = c(2, 5), dif_slope = TRUE, missing = 0.1, seed = 7)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
                   dif = ~ x1 + x2, dif_items = c("item2", "item5"), dif_slope = TRUE,
                   control = kelvo_control(tol = 1e-12, tol_par = 1e-7, maxit = 3000))
  expect_true(fit$converged)
  tr <- fit$trace
  # monotone on each grid (a finer grid changes the function EM climbs)
  for (t in split(tr, fit$trace_grid)) expect_true(all(diff(t) >= -1e-9 * abs(t[-1])))
  expect_equal(fit$loglik, tail(tr, 1))

  m <- fit$model
  p <- fit$params
  sh <- kelvo:::build_shifts(p, m)
  lm <- kelvo:::latent_moments(p, m)
  sc <- scores_cpp(m$y, kelvo:::build_alpha(p$tau, m$n_cat), p$beta, m$nodes, m$node_weights,
                   lm$mu, lm$sigma2, m$X, m$Z, sh$intercept, sh$slope, m$W, sh$flags,
                   m$dif_slope, m$n_cat, TRUE)
  expect_equal(sc$loglik, fit$loglik, tolerance = 1e-10)
  grad <- c(rowSums(sc$s_item)[kelvo:::item_score_order(m)], rowSums(sc$s_gamma),
            rowSums(sc$s_lambda))
  expect_lt(max(abs(grad)), 1e-3)
})

test_that("coef, logLik, nobs, AIC and print", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = NULL, dif = ~ x2, dif_items = "item4", seed = 3)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2, dif_items = "item4")
  expect_s3_class(fit, "kelvo_fit")
  expect_named(coef(fit), names(sim$coef))
  expect_equal(names(coef(fit))[c(1, 3, 12, 13, 14)],
               c("item1:threshold1", "item1:slope", "item4:slope", "item4:dif:x2", "mean:x1"))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(attr(ll, "df"), length(coef(fit)))
  expect_equal(nobs(fit), 200)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * length(coef(fit)))
  expect_equal(BIC(fit), -2 * fit$loglik + log(200) * length(coef(fit)))
  expect_equal(dim(fit$theta), c(200L, 2L))
  expect_output(print(fit), "Converged after")
})

test_that("reaching maxit warns and keeps the fit", {
  # EM alone, and EM stopped by maxit before it hands over to Newton
  for (cs in list(list(N = 100, maxit = 3, newton = FALSE), list(N = 2000, maxit = 2, newton = TRUE))) {
    sim <- kelvo_simulate(n_persons = cs$N, n_items = 3, seed = 5, mean = NULL, variance = NULL)
    expect_warning(fit <- kelvo_fit(sim$responses,
                                    control = kelvo_control(maxit = cs$maxit, newton = cs$newton)),
                   sprintf("did not converge in %d iterations", cs$maxit))
    expect_false(fit$converged)
    expect_equal(fit$iterations, cs$maxit)
    expect_equal(fit$newton, 0)
  }
})

test_that("parameters are recovered from a realistic simulated data set", {
  sim <- kelvo_simulate(n_persons = 4000, n_items = 12, n_cat = rep(2:5, 3),
                        mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                        dif_items = c(3, 8), dif_slope = TRUE, missing = 0.05, seed = 1)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
                   dif = ~ x1 + x2, dif_items = c("item3", "item8"), dif_slope = TRUE)
  expect_true(fit$converged)
  err <- coef(fit) - sim$coef
  latent <- grepl("^(mean|logvar):", names(err))
  # about three standard errors at this sample size
  expect_lt(max(abs(err[!latent])), 0.25)
  expect_lt(max(abs(err[latent])), 0.12)
  expect_gt(cor(fit$theta$mean, sim$theta), 0.9)
})
