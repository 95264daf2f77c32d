# The E-step accumulator of the pass over the persons against the E-step
# kernels run in turn, its independence of the thread count, and the thread
# setting.

# The kernels in turn: node log-likelihood, posterior, moments, counts.
kernel_estep <- function(p, mu, sigma2, weights, tab_items) {
  ll <- loglik_nk_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
  es <- estep_cpp(ll, mu, sigma2, p$nodes, weights)
  mom <- posterior_moments_cpp(es$w, p$nodes)
  list(loglik = es$loglik, w = es$w, mean = mom$mean, var = mom$var,
       tabs = pseudo_tab_cpp(p$y[, tab_items, drop = FALSE], es$w, p$n_cat[tab_items]))
}

fused_estep <- function(p, mu, sigma2, weights, tab_items, threads = 1L, dif = NULL,
                        posterior = TRUE) {
  run_pass(pass_lists(p, mu, sigma2, weights, dif = dif),
           estep_want(tab_items, if (is.null(dif)) integer(0) else dif$items, posterior),
           threads)$estep
}

# Largest relative difference of `got` from `ref`, element by element
# (missing values in the same places; where both are 0, none).
max_rel_diff <- function(got, ref) {
  got <- unlist(got)
  ref <- unlist(ref)
  stopifnot(length(got) == length(ref), identical(is.na(got), is.na(ref)))
  d <- abs(got - ref)[!is.na(ref)]
  s <- abs(ref)[!is.na(ref)]
  max(0, d[d > 0] / s[d > 0])
}

test_that("the E-step pass gives the E-step kernels' results", {
  cases <- list(
    # N, K, flagged items, shifts
    list(N = 40, K = 7, flagged = integer(0), shifts = FALSE),
    list(N = 200, K = 21, flagged = c(2L, 4L), shifts = TRUE),
    # more than one segment of persons: sums added per segment
    list(N = 2000, K = 15, flagged = 3L, shifts = TRUE)
  )
  for (cs in cases) {
    set.seed(cs$N)
    p <- sim_problem(N = cs$N, J = 5, K = cs$K, flagged = cs$flagged, shifts = cs$shifts)
    p$y[1, ] <- NA_integer_                       # a person without responses
    mu <- stats::rnorm(cs$N, 0, 0.5)
    sigma2 <- exp(stats::rnorm(cs$N, 0, 0.4))
    weights <- stats::runif(cs$K, 0.5, 1.5)
    tab_items <- setdiff(1:5, cs$flagged)
    ref <- kernel_estep(p, mu, sigma2, weights, tab_items)
    got <- fused_estep(p, mu, sigma2, weights, tab_items)
    # per person the same operations in the same order, but for the
    # rounding of the exponentials (an ulp or so each, vexp_cpp): every
    # weight, moment, count and the log-likelihood within 1e-13 relative
    for (nm in c("w", "mean", "var", "loglik", "tabs"))
      expect_lte(max_rel_diff(got[[nm]], ref[[nm]]), 1e-13, label = nm)
    expect_identical(lengths(got$tabs), lengths(ref$tabs))
  }
})

test_that("the E-step pass's DIF sums are those of dif_sums_cpp on its posterior", {
  cases <- list(
    # one segment of persons: the same additions in the same order
    list(N = 200, r = 1, slope = FALSE, exact = TRUE),
    list(N = 250, r = 2, slope = TRUE, exact = TRUE),
    # several segments, added in segment order
    list(N = 3000, r = 2, slope = TRUE, exact = FALSE))
  for (cs in cases) {
    set.seed(cs$N)
    p <- sim_problem(N = cs$N, J = 5, K = 25, H = c(3, 2, 4, 5, 3), shifts = FALSE)
    p <- with_dif(p, c(2L, 4L), cs$r, cs$slope)
    p$y[1, ] <- NA_integer_
    mu <- stats::rnorm(cs$N, 0, 0.5)
    sigma2 <- exp(stats::rnorm(cs$N, 0, 0.4))
    weights <- rep(1 / 3, 25)
    got <- fused_estep(p, mu, sigma2, weights, c(1L, 3L, 5L), dif = p$dif)
    ref <- dif_sums_cpp(p$y, got$w, p$nodes, p$dif$W, p$alpha, p$beta, p$dif$delta,
                        p$dif$kappa, p$n_cat, c(2L, 4L), cs$slope, 1e-8)
    # with and without the posterior matrix, the same sums
    lean <- fused_estep(p, mu, sigma2, weights, c(1L, 3L, 5L), dif = p$dif, posterior = FALSE)
    expect_null(lean$w)
    expect_identical(lean$dif, got$dif)
    if (cs$exact) {
      expect_identical(got$dif, ref)
    } else {
      for (e in 1:2) {
        scale <- max(abs(unlist(ref[[e]])))
        expect_lte(max(abs(unlist(got$dif[[e]]) - unlist(ref[[e]]))), 1e-12 * scale)
      }
    }
  }
})

test_that("the E-step pass gives the same bits with 1 and 2 threads", {
  # enough node evaluations (N x J x K) for the pass to use two threads
  set.seed(5)
  p <- sim_problem(N = 20000, J = 6, K = 71, flagged = 2L)
  mu <- stats::rnorm(20000)
  sigma2 <- rep(1.3, 20000)
  weights <- rep(1, 71)
  one <- fused_estep(p, mu, sigma2, weights, c(1L, 3:6), threads = 1L)
  two <- fused_estep(p, mu, sigma2, weights, c(1L, 3:6), threads = 2L)
  expect_identical(two, one)
  # DIF items' sums too
  p <- with_dif(p, c(2L, 5L), 2, TRUE)
  one <- fused_estep(p, mu, sigma2, weights, c(1L, 3L, 4L, 6L), threads = 1L, dif = p$dif,
                     posterior = FALSE)
  two <- fused_estep(p, mu, sigma2, weights, c(1L, 3L, 4L, 6L), threads = 2L, dif = p$dif,
                     posterior = FALSE)
  expect_identical(two, one)
  # and so does a whole fit
  sim <- kelvo_simulate(n_persons = 25000, n_items = 6, mean = ~ x1, seed = 8)
  fits <- lapply(1:2, function(th)
    kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = kelvo_control(threads = th)))
  expect_identical(fits[[2]]$coefficients, fits[[1]]$coefficients)
  expect_identical(fits[[2]]$vcov, fits[[1]]$vcov)
  expect_identical(fits[[2]]$theta, fits[[1]]$theta)
})

test_that("the pass refuses inputs it cannot read", {
  set.seed(2)
  p <- sim_problem(N = 10, J = 3, K = 5, H = c(3, 3, 3), shifts = FALSE)
  run <- function(p, mu = numeric(10), s2 = rep(1, 10), wt = rep(1, 5), dif = NULL,
                  tab = 1:3, weights = NULL)
    run_pass(pass_lists(p, mu, s2, wt, dif = dif, weights = weights),
             estep_want(tab, if (is.null(dif)) integer(0) else dif$items))
  bad_y <- p
  bad_y$y[4, 2] <- 4L
  expect_error(run(bad_y), "response 4 of person 4 to item 2 is not in 1..3")
  expect_error(run(p, mu = numeric(9)), "one element per person")
  expect_error(run(p, wt = rep(1, 4)), "5 nodes but 4 node weights")
  expect_error(run(p, wt = c(1, 1, -1, 1, 1)), "node 3 or its weight is not finite")
  expect_error(run(p, tab = 4L), "item index 4 is not in 1..3")
  expect_error(run(p, weights = c(1, NA, rep(1, 8))), "the weight of person 2 is not finite")
  expect_error(run(p, weights = 1:3), "`weights` must have one element per person")
  short <- p
  short$beta <- p$beta[1:2]
  expect_error(run(short), "must describe the 3 items")
  dif <- with_dif(p, 2L, 1, TRUE)$dif
  bad_W <- dif
  bad_W$W <- dif$W[-1, , drop = FALSE]
  expect_error(run(p, dif = bad_W, tab = c(1L, 3L)), "`X`, `Z` and `W` must have one row per person")
  bad_items <- dif
  bad_items$items <- 4L
  expect_error(run(p, dif = bad_items, tab = c(1L, 3L)), "`n_cat` and `dif` must describe|DIF item index 4")
  # a variance that is not finite and positive is no error: the person's
  # log-likelihood is not a number, as the E-step kernel has it
  ll <- run(p, s2 = c(rep(1, 9), 0))$estep$loglik
  expect_true(is.na(ll) || ll == -Inf)
})

test_that("kelvo_control(threads = ) takes a count, the option, or the cores R may use", {
  expect_identical(kelvo_control(threads = 2)$threads, 2L)
  old <- options(kelvo.threads = 1)
  on.exit(options(old))
  expect_identical(kelvo_control()$threads, 1L)
  options(kelvo.threads = NULL)
  for (bad in list(0, 1.5, NA, "2", c(1, 2)))
    expect_error(kelvo_control(threads = bad), "`threads` must be a whole number of threads")
  old_env <- Sys.getenv(c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "_R_CHECK_LIMIT_CORES_"),
                        unset = NA)
  on.exit(for (v in names(old_env))
    if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v])),
    add = TRUE)
  Sys.unsetenv(c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "_R_CHECK_LIMIT_CORES_"))
  cores <- max(1L, parallel::detectCores(), na.rm = TRUE)
  expect_identical(kelvo_control()$threads, as.integer(cores))
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(kelvo_control()$threads, 1L)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_lte(kelvo_control()$threads, 2L)
})
