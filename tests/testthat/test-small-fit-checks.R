# Shortcuts of the fixed cost of a fit that must decide as the full checks
# do: the grid check by the priors' extremes, the rank check of a single
# covariate without its QR.

test_that("grid_serves_all is TRUE only where grid_served serves every prior", {
  set.seed(3)
  nodes_of <- list(seq(-6, 6, by = 0.2), c(-8, -3, seq(-2, 2, by = 0.05), 3, 8))
  cases <- list(
    list(mu = rnorm(50, 0, 0.5), sd = rep(1, 50)),
    list(mu = rnorm(50, 0, 2), sd = rep(1, 50)),                   # some beyond the range
    list(mu = rnorm(50, 0, 0.3), sd = runif(50, 0.05, 1)),        # narrow priors: gaps decide
    list(mu = rnorm(50, 0, 0.3), sd = runif(50, 0.45, 1)),
    list(mu = c(rnorm(49), NaN), sd = rep(1, 50)),
    list(mu = c(rnorm(49), Inf), sd = rep(1, 50)),
    list(mu = rnorm(50), sd = c(rep(1, 49), Inf)),
    list(mu = numeric(0), sd = numeric(0)))
  for (nodes in nodes_of) for (cs in cases) {
    all_served <- all(kelvo:::grid_served(nodes, cs$mu, cs$sd))
    quick <- kelvo:::grid_serves_all(nodes, cs$mu, cs$sd)
    # never TRUE where a prior is not served; TRUE whenever the extremes
    # are within the range and the widest gap serves the narrowest prior
    if (isTRUE(quick)) expect_true(all_served)
    wide <- length(cs$mu) == 0 || isTRUE(max(diff(nodes)) <= 0.5 * min(cs$sd))
    if (wide) expect_identical(isTRUE(quick), all_served)
  }
})

test_that("a single covariate passes the rank check without its QR as it does with it", {
  set.seed(4)
  x0 <- rnorm(200)
  # the outcome of the pivoted QR of [1, x / rms(x)] and the warning about
  # a nearly constant column, as the check made them for every design
  reference <- function(x) {
    rms <- sqrt(mean(x^2))
    A <- cbind(1, x / if (rms > 0) rms else 1)
    if (qr(A, tol = 1e-7)$rank < 2) return("error")
    if (sd(x) / sqrt(mean(x^2)) < 1e-4) "warning" else "silent"
  }
  outcome <- function(x) {
    X <- cbind(v = x)
    warned <- FALSE
    res <- tryCatch(withCallingHandlers(kelvo:::check_design_rank(X, "mean"),
                                        warning = function(w) {
                                          warned <<- TRUE
                                          invokeRestart("muffleWarning")
                                        }), error = function(e) "error")
    if (identical(res, "error")) "error" else if (warned) "warning" else "silent"
  }
  # spreads from a constant column to an ordinary one, around both the
  # QR's tolerance and the warning's threshold
  for (spread in c(0, 1e-12, 1e-8, 1e-7, 2e-7, 1e-6, 9e-5, 1.1e-4, 1e-3, 1)) {
    x <- 1000 + 1000 * spread * x0
    expect_identical(outcome(x), reference(x), info = sprintf("spread %g", spread))
  }
  expect_identical(outcome(rep(0, 200)), reference(rep(0, 200)))
})
