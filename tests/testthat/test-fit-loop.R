# The loops of a fit: the trace of every accepted point across the runs,
# the grid object of a run, the finish of fits with many items, the
# widening of a range that is short of quad_tol, and the centring
# Jacobian's blocks.

# A fit whose variance regression makes it change grid twice and finish by
# Newton and chord steps.
grid_change_fit <- function(...) {
  sim <- kelvo_simulate(n_persons = 800, n_items = 6, n_cat = c(2, 3, 4, 5, 3, 2),
                        mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                        dif_items = c(2, 5), dif_slope = TRUE, missing = 0.1, seed = 7)
  kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
            dif_items = c("item2", "item5"), dif_slope = TRUE, ...)
}

test_that("the trace holds every accepted point of every run, with its phase and grid", {
  fit <- grid_change_fit()
  n <- length(fit$trace)
  expect_gt(length(unique(fit$trace_grid)), 1)
  for (f in c("trace_phase", "trace_newton", "trace_grid")) expect_length(fit[[f]], n)
  expect_true(all(fit$trace_phase %in% c("start", "EM", "Newton", "chord")))
  # each run starts with its start point, and only there
  first <- c(TRUE, diff(fit$trace_grid) != 0)
  expect_identical(fit$trace_phase == "start", first)
  expect_identical(fit$trace_newton, fit$trace_phase %in% c("Newton", "chord"))
  expect_equal(sum(fit$trace_newton), fit$newton)
  expect_true(any(fit$trace_phase == "Newton"))
  # the steps of a run never lose log-likelihood (beyond rounding)
  for (t in split(fit$trace, fit$trace_grid)) expect_true(all(diff(t) >= -1e-9 * abs(t[-1])))
  expect_equal(fit$loglik, fit$trace[n])
  # the trace plot draws these points with their phases and grids
  tr <- kelvo:::trace_frame(fit)
  expect_identical(as.character(tr$phase), fit$trace_phase)
  expect_identical(tr$grid, fit$trace_grid)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit, type = "trace"), fit$trace)
})

test_that("a run ends where its grid stops serving the priors, and starts from counts of any chunking", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL,
                        seed = 2)
  ctl <- kelvo_control(se = "none")
  model <- kelvo:::build_model(sim$responses, sim$data, ~ x1, ~ 1, NULL, NULL, FALSE, ctl)
  model$persons <- list(size = 1000L, min_wt = ctl$min_wt, threads = 1L)
  p0 <- kelvo:::start_params(model)
  # the start values' category counts summed over chunks of 7 persons
  chunked <- model
  chunked$persons$size <- 7L
  expect_identical(kelvo:::start_params(chunked), p0)
  # a grid that serves the priors at the start only just: SD-1 priors
  # around means near 0 need [-4, 4] at gaps of at most 0.5
  lm <- kelvo:::latent_moments(p0, model)
  g <- kelvo:::make_grid(seq(min(lm$mu) - 4.05, max(lm$mu) + 4.05, length.out = 41))
  model$nodes <- g$nodes
  model$node_weights <- g$node_weights
  grid <- kelvo:::run_grid(model, p0)
  expect_true(all(grid$start_ok))
  expect_true(kelvo:::grid_holds(grid, p0, model))
  far <- p0
  far$gamma <- p0$gamma + 1
  expect_false(kelvo:::grid_holds(grid, far, model))
  held <- kelvo:::run_em(p0, model, ctl, grid)
  free <- kelvo:::run_em(p0, model, ctl)
  # the fitted mean regression moves the priors off this grid
  expect_true(held$off_grid)
  expect_false(free$off_grid)
  expect_lt(length(held$trace), length(free$trace))
  expect_null(ctl$grid_ok)
})

test_that("a fit of many items finishes by parameter-expanded EM, at the Newton fit's optimum", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 120, n_cat = 2, mean = ~ x1,
                        variance = NULL, seed = 5)
  ns <- asNamespace("kelvo")
  calls <- new.env()
  calls$n <- 0L
  suppressMessages(trace("model_information", where = ns, print = FALSE,
                         tracer = bquote(.(calls)$n <- .(calls)$n + 1L)))
  expect_message(fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                                  control = kelvo_control(se = "none")),
                 "120 items, more than the 100 of a Newton finish")
  suppressMessages(untrace("model_information", where = ns))
  # no information matrix (P x P, a term per pair of items) is formed
  expect_identical(calls$n, 0L)
  expect_true(fit$converged)
  expect_equal(fit$newton, 0L)
  expect_lt(fit$iterations, 40)
  # the Newton finish of the same fit (forced), and its standard errors
  orig <- ns$newton_max_items
  unlockBinding("newton_max_items", ns)
  assign("newton_max_items", 1000L, ns)
  on.exit({
    assign("newton_max_items", orig, ns)
    lockBinding("newton_max_items", ns)
  }, add = TRUE)
  ref <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
  expect_gt(ref$newton, 0)
  se <- sqrt(diag(ref$vcov))
  expect_lt(max(abs(coef(fit) - coef(ref)) / se), 1e-3)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-8)
})

test_that("the expanded latent M-step keeps EM's fixed points and its ascent", {
  sim <- kelvo_simulate(n_persons = 400, n_items = 8, n_cat = 3, mean = ~ x1, variance = ~ x2,
                        dif = ~ x2, dif_items = 3, dif_slope = TRUE, seed = 8)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
                   dif_items = "item3", dif_slope = TRUE,
                   control = kelvo_control(se = "none", tol_newton = 1e-8))
  m <- kelvo:::internal_model(fit$model, fit$params)
  p <- kelvo:::internal_params(fit$params, m)
  ctl <- fit$control
  step <- function(p, expand) kelvo:::m_step(kelvo:::e_step(p, m), p, m, ctl, expand = expand)
  pack <- function(p) kelvo:::pack_params(p, m, FALSE)
  # at the optimum the expanded intercepts vanish: both steps stay there
  expect_equal(pack(step(p, TRUE)), pack(p), tolerance = 1e-6)
  # away from it, an expanded step gains log-likelihood
  q <- p
  q$tau <- lapply(q$tau, `+`, 0.3)
  q$beta <- q$beta * 0.7
  ll <- function(p) kelvo:::e_step(p, m)$loglik
  expect_gt(ll(step(q, TRUE)), ll(q))
})

test_that("a range short of quad_tol is widened rather than its gaps halved", {
  # where the uniform grids stopped at 6 SDs of the priors and posteriors
  # (the tails beyond were what they missed): (data, mean formula, quad_tol)
  cases <- list(
    mean = list(kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 4, mean = ~ x1,
                               variance = NULL, seed = 11), ~ x1, 1e-10),
    no_covariates = list(kelvo_simulate(n_persons = 1000, n_items = 6, n_cat = 5, mean = NULL,
                                        variance = NULL, seed = 3), ~ 1, 1e-8))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    res <- collect_warnings(kelvo_fit(cs[[1]]$responses, cs[[1]]$data, mean = cs[[2]],
                                      control = kelvo_control(quad_tol = cs[[3]], se = "none")))
    fit <- res$value
    expect_identical(res$warnings, character(0), info = nm)
    expect_lte(fit$quad_error, cs[[3]])
    expect_true(fit$converged, info = nm)
    nodes <- fit$model$nodes
    lm <- kelvo:::latent_moments(fit$params, fit$model)
    expect_gt(min(lm$mu - nodes[1]), 7)
    expect_gt(min(nodes[length(nodes)] - lm$mu), 7)
  }
  # widening keeps the end gaps and reaches a quarter of the range (at least 2) further
  grid <- kelvo:::widen_grid(seq(-2, 2, by = 0.5))
  expect_equal(range(grid$nodes), c(-4, 4))
  expect_equal(unique(round(diff(grid$nodes), 12)), 0.5)
})

test_that("the centring Jacobian's blocks carry the covariance as the full Jacobian does", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = c(2, 3, 4, 3, 2),
                        mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2, dif_items = c(2, 4),
                        dif_slope = TRUE, seed = 3)
  d <- transform(sim$data, x1 = x1 * 1e4 + 50, x2 = x2 + 3)
  model <- kelvo:::build_model(sim$responses, d, ~ x1 + x2, ~ x1, ~ x1 + x2, c(2, 4), TRUE,
                               kelvo_control())
  p <- kelvo:::start_params(model)
  set.seed(1)
  v <- kelvo:::pack_params(p, model) + stats::runif(length(kelvo:::coef_names(model)), -0.2, 0.2)
  P <- length(v)
  A <- matrix(stats::rnorm(P * P), P)
  V <- crossprod(A) / P
  jac <- numDeriv::jacobian(function(x) kelvo:::user_coef(x, model), v)
  jb <- kelvo:::centring_blocks(v, model)
  # one complex step per position within an item block and per latent coefficient
  expect_equal(ncol(jb$D) + ncol(jb$C), max(jb$size) + 3)
  expect_equal(kelvo:::jacobian_times(jb, V), jac %*% V, tolerance = 1e-8)
  expect_equal(kelvo:::jacobian_matrix(jb), jac, tolerance = 1e-8)
  got <- kelvo:::unscale_fit(kelvo:::unpack_params(v, model), V, model)$vcov
  expect_equal(unname(got), jac %*% V %*% t(jac), tolerance = 1e-8)
  # a covariance of NA (se = "none") stays NA, unchanged in shape and names
  na <- matrix(NA_real_, P, P, dimnames = list(names(v), names(v)))
  expect_identical(kelvo:::unscale_fit(kelvo:::unpack_params(v, model), na, model)$vcov, na)
})
