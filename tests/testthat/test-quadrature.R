# The quadrature error of the marginal log-likelihood: the automatic grid
# against an independent plain-R integral on a fine grid per person, the
# error estimate, and comparisons of fits that respect it.

# Marginal log-likelihood at coefficients `v` of `fit`'s model, in plain
# R: each person integrated on an equally spaced grid of `n` nodes over
# `zmax` prior SDs either side of the prior mean (trapezoidal rule), the
# designs X (mean) and Z (log-variance) built by the test.
ref_marginal <- function(v, fit, X, Z, n = 801, zmax = 10) {
  p <- kelvo:::unpack_params(v, fit$model)
  y <- fit$model$y
  mu <- drop(X %*% p$gamma)
  s <- sqrt(exp(drop(Z %*% p$lambda)))
  u <- seq(-zmax, zmax, length.out = n)
  theta <- outer(s, u) + mu
  lj <- matrix(stats::dnorm(rep(u, each = length(mu)), log = TRUE), length(mu), n)
  for (j in seq_len(ncol(y))) {
    cut <- c(Inf, p$tau[[j]], -Inf)
    obs <- !is.na(y[, j])
    eta <- p$beta[j] * theta[obs, , drop = FALSE]
    cc <- y[obs, j]
    lj[obs, ] <- lj[obs, ] + log(stats::plogis(cut[cc] + eta) - stats::plogis(cut[cc + 1] + eta))
  }
  m <- apply(lj, 1, max)
  sum(m + log(rowSums(exp(lj - m)) * (u[2] - u[1])))
}

# Responses to J three-category items with slopes `slope` (recycled) for
# latent traits N(mu, sd^2).
quad_sim <- function(N, J, slope, mu, sd, seed) {
  set.seed(seed)
  th <- stats::rnorm(N, mu, sd)
  a <- rep_len(slope, J)
  sapply(seq_len(J), function(j)
    1L + stats::rbinom(N, 1, stats::plogis(a[j] * th + (j - (J + 1) / 2) / J)) +
      stats::rbinom(N, 1, stats::plogis(a[j] * (th - 0.5))))
}

quad_data <- data.frame(g = rep(0:1, 300), z = stats::rnorm(600))

# The cases where the grid that serves the priors is not enough: strong
# variance effects either way, a far group mean, a near-zero latent SD,
# steep items with and without a variance regression, a single item.
quad_cases <- function() {
  d <- quad_data
  list(
    logvar_3 = list(y = quad_sim(600, 6, 1.2, 0, exp(1.5 * d$g), 2), mean = ~ 1, var = ~ g),
    logvar_m3 = list(y = quad_sim(600, 6, 1.2, 0, exp(-1.5 * d$g), 3), mean = ~ 1, var = ~ g),
    far_mean = list(y = quad_sim(600, 6, 1.2, 6 * d$g, 1, 4), mean = ~ g, var = ~ 1),
    tiny_sd = list(y = quad_sim(600, 6, 1.2, 0, ifelse(d$g == 1, 0.02, 1), 5), mean = ~ 1, var = ~ g),
    steep_var = list(y = quad_sim(600, 3, 15, 0, exp(d$g / 2), 6), mean = ~ g, var = ~ g),
    slope_20 = list(y = quad_sim(600, 6, c(20, 1, 1), 0, 1, 7), mean = ~ 1, var = ~ 1),
    one_item = list(y = quad_sim(600, 1, 1.5, 0, 1, 8), mean = ~ 1, var = ~ 1))
}

# The fit's log-likelihood is the integral within quad_tol (and its error
# estimate is honest); the estimates are within 0.05 SE of the integral's
# maximum: one Newton step on the plain-R integral (its gradient by
# central differences, the fit's inverse information) moves no
# coefficient by more.
check_against_integral <- function(case, name) {
  fit <- suppressWarnings(kelvo_fit(case$y, quad_data, mean = case$mean, variance = case$var))
  X <- model.matrix(case$mean, quad_data)[, -1, drop = FALSE]
  Z <- model.matrix(case$var, quad_data)[, -1, drop = FALSE]
  v <- coef(fit)
  ref <- ref_marginal(v, fit, X, Z)
  tol <- kelvo_control()$quad_tol
  expect_true(fit$converged, info = name)
  expect_lte(abs(fit$loglik - ref), tol, label = name)
  expect_lte(fit$quad_error, tol, label = name)
  expect_lte(abs(fit$loglik - ref), 1.5 * fit$quad_error + 1e-7, label = name)
  if (ncol(case$y) > 1) {   # the one-item model has no SEs worth the name
    h <- 1e-4
    grad <- vapply(seq_along(v), function(k) {
      e <- replace(numeric(length(v)), k, h)
      (ref_marginal(v + e, fit, X, Z) - ref_marginal(v - e, fit, X, Z)) / (2 * h)
    }, numeric(1))
    step <- drop(vcov(fit) %*% grad) / sqrt(diag(vcov(fit)))
    expect_lte(max(abs(step)), 0.05, label = name)
  }
}

test_that("the automatic grid integrates within quad_tol and finds the integral's maximum", {
  cases <- quad_cases()
  run <- if (nzchar(Sys.getenv("KELVO_SLOW_TESTS"))) names(cases) else c("logvar_3", "steep_var")
  for (nm in run) check_against_integral(cases[[nm]], nm)
})

test_that("a model the default grid serves keeps it: the fit of 61 nodes on [-6, 6]", {
  y <- quad_sim(400, 5, 1.3, 0, 1, 11)
  auto <- kelvo_fit(y, control = kelvo_control(se = "none"))
  fixed <- kelvo_fit(y, control = kelvo_control(nodes = 61, se = "none"))
  expect_identical(auto$model$nodes, fixed$model$nodes)
  expect_identical(coef(auto), coef(fixed))
  expect_lte(auto$quad_error, 1e-3)
  expect_equal(glance(auto)$quad_error, auto$quad_error)
  expect_output(print(auto), "Quadrature error of the log-likelihood about .* \\(quad_tol 0.001\\)")
})

test_that("a user grid is kept, with its error estimate and a warning beyond quad_tol", {
  y <- quad_sim(300, 5, 1.3, 0, 1, 12)
  w <- collect_warnings(fit <- kelvo_fit(y, control = kelvo_control(nodes = seq(-3, 3, by = 0.5),
                                                                    se = "none")))
  expect_identical(fit$model$nodes, seq(-3, 3, by = 0.5))
  expect_match(w$warnings, "quadrature error of the log-likelihood is about .*above quad_tol = 0.001 \\(grid of 13 nodes on \\[-3, 3\\]\\).*kelvo_control\\(nodes = \\)",
               all = FALSE)
  ref <- ref_marginal(coef(fit), fit, matrix(0, 300, 0), matrix(0, 300, 0))
  expect_gt(fit$quad_error, 1e-3)
  # the estimate is of the order of the true error
  expect_gt(fit$quad_error, abs(fit$loglik - ref) / 3)
  w <- collect_warnings(kelvo_fit(y, control = kelvo_control(nodes = seq(-3, 3, by = 0.5),
                                                              se = "none", quad_tol = 10)))
  expect_false(any(grepl("quadrature error", w$warnings)))
  expect_error(kelvo_control(quad_tol = 0), "`quad_tol` must be a single positive number")
})

test_that("refine_grid() keeps the grid's nodes among finer and wider ones", {
  g <- kelvo:::refine_grid(c(-4, -1.5, 0, 0.5, 2, 4))
  expect_equal(g$nodes[g$coarse], c(-4, -1.5, 0, 0.5, 2, 4))
  expect_false(is.unsorted(g$nodes, strictly = TRUE))
  expect_lte(g$nodes[1], -6)
})

test_that("anova(): differences within the quadrature errors are none; a fit short of its maximum is named", {
  y <- quad_sim(600, 6, 1.2, 0, exp(quad_data$g), 21)
  ctl <- kelvo_control(se = "none")
  small <- kelvo_fit(y, quad_data, variance = ~ g, control = ctl)
  noise <- kelvo_fit(y, quad_data, variance = ~ g + z, control = ctl)
  a <- anova(small, noise)
  expect_gte(a$Chisq[2], 0)
  expect_output(print(a), "Quadrature error of the log-likelihoods at most")

  # the same pair with the larger fit's log-likelihood moved: within the
  # summed bounds it is no difference, beyond them an error of that fit
  bound <- small$quad_error + noise$quad_error
  cases <- list(list(shift = -0.5 * bound, chisq = 0, warn = NULL),
                list(shift = 0.5 * bound, chisq = 0, warn = NULL),
                list(shift = -0.25, chisq = NA_real_,
                     warn = "'off' has a log-likelihood 0.25 below that of 'small', which it nests.*the fit of 'off' has not reached its maximum"))
  for (cs in cases) {
    off <- noise
    off$loglik <- small$loglik + cs$shift
    w <- collect_warnings(a <- anova(small, off))
    expect_identical(a$Chisq[2], cs$chisq)
    if (is.null(cs$warn)) expect_length(w$warnings, 0) else expect_match(w$warnings, cs$warn)
  }
})

test_that("dif_scan(confirm = TRUE): likelihood-ratio statistics within the quadrature errors", {
  lr <- kelvo:::lr_within_error
  base <- list(loglik = -100, quad_error = 1e-3)
  expect_identical(lr(list(loglik = -100 - 1e-3, quad_error = 1e-3), base, "i1"), 0)
  expect_identical(lr(list(loglik = -99, quad_error = 1e-3), base, "i1"), 2)
  expect_warning(s <- lr(list(loglik = -100.5, quad_error = 1e-3), base, "i1"),
                 "refit with item 'i1' as a DIF item has a log-likelihood 0.5 below")
  expect_identical(s, NA_real_)
})

# The fit's grid at the fit's estimates with every gap `h` on the same
# range: its quadrature error estimate.
error_at_gap <- function(fit, h) {
  nodes <- fit$model$nodes
  g <- kelvo:::make_grid(seq(nodes[1], by = h, length.out = ceiling((max(nodes) - nodes[1]) / h) + 1))
  m <- fit$model
  m$nodes <- g$nodes
  m$node_weights <- g$node_weights
  kelvo:::quad_check(fit$params, m)$error
}

test_that("a grid short of quad_tol gives way to the coarsest uniform grid that meets it", {
  case <- quad_cases()$steep_var
  msgs <- character(0)
  fit <- withCallingHandlers(
    suppressWarnings(kelvo_fit(case$y, quad_data, mean = case$mean, variance = case$var,
                               control = kelvo_control(se = "none", verbose = TRUE))),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  gap <- diff(fit$model$nodes)
  expect_lt(max(gap) - min(gap), 1e-9 * max(gap))
  expect_lte(fit$quad_error, 1e-3)
  # economical: gaps a quarter wider miss the target that the choice aims
  # at, while the grid that resolved every posterior at half its SD (the
  # choice before) had about twice the nodes
  expect_gt(error_at_gap(fit, 1.25 * gap[1]), kelvo:::quad_econ_share * 1e-3)
  expect_lt(length(fit$model$nodes), 400)
  # the check at EM's handover moved the fit on before any Newton step on
  # the grid that served the priors: every Newton step is in the last run
  runs <- grep("^iter +0 ", msgs)
  expect_gte(length(runs), 2)
  expect_true(all(grep("^newton", msgs) > max(runs)))
})

test_that("an economical grid that misses quad_tol after EM is halved until it meets it", {
  # the choice made far too coarse: four times the safe gap
  ns <- asNamespace("kelvo")
  orig <- ns$economical_gap
  unlockBinding("economical_gap", ns)
  assign("economical_gap", function(params, model, safe, quad_tol, sd) 4 * diff(safe$nodes[1:2]), ns)
  on.exit({
    assign("economical_gap", orig, ns)
    lockBinding("economical_gap", ns)
  })
  case <- quad_cases()$steep_var
  fit <- suppressWarnings(kelvo_fit(case$y, quad_data, mean = case$mean, variance = case$var,
                                    control = kelvo_control(se = "none")))
  expect_true(fit$converged)
  expect_lte(fit$quad_error, 1e-3)
  expect_identical(unique(fit$trace_grid), 1:3)
})
