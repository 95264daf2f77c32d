# The ordinary items' M-step terms in one compiled call: the items' fits are
# those of the cumulative-logit kernel, and their gradients those of the
# plain-R formula, to the last bit.

# K x H expected counts for items with `H` categories on `nodes`, drawn
# from the graded model at slopes `beta` and thresholds `tau` (as an E-step
# makes them: positive, smooth in the node), with some cells scaled by
# `scale` and some set to 0.
item_counts <- function(nodes, tau, beta, n = 500, zero = 0.1, scale = 1) {
  Map(function(t, b) {
    P <- -t(diff(t(cbind(1, stats::plogis(outer(b * nodes, t, "+")), 0))))
    n_k <- n * stats::dnorm(nodes) / sum(stats::dnorm(nodes))
    tab <- n_k * P * stats::runif(length(P), 0.5, 1.5) * scale
    tab[stats::runif(length(tab)) < zero] <- 0
    tab
  }, tau, beta)
}

test_that("item_mstep_cpp is cumlogit_fit_cpp of each item, to the bit", {
  set.seed(25)
  nodes <- seq(-6, 6, by = 0.2)
  # items' categories, start (thresholds, slope), counts' scale, zero share,
  # min_wt, maxit
  cases <- list(
    list(H = c(4, 4, 4, 4, 4), start = "near", scale = 1, zero = 0, min_wt = 1e-8, maxit = 25L),
    list(H = c(2, 3, 5, 7), start = "near", scale = 1, zero = 0.2, min_wt = 1e-8, maxit = 25L),
    # thresholds out of order at the start: the default start is taken
    list(H = c(3, 4), start = "reversed", scale = 1, zero = 0, min_wt = 1e-8, maxit = 25L),
    # counts far below and far above 1; most cells below min_wt
    list(H = c(4, 2), start = "near", scale = 1e-7, zero = 0, min_wt = 1e-8, maxit = 25L),
    list(H = c(5, 3), start = "far", scale = 1e6, zero = 0.5, min_wt = 1e-8, maxit = 25L),
    # a steep item; no iterations; one iteration
    list(H = c(4, 3), start = "steep", scale = 1, zero = 0, min_wt = 0, maxit = 25L),
    list(H = c(4, 3), start = "near", scale = 1, zero = 0, min_wt = 1e-8, maxit = 0L),
    list(H = c(4, 3), start = "near", scale = 1, zero = 0, min_wt = 1e-8, maxit = 1L),
    # an item whose counts are all 0
    list(H = c(3, 3), start = "near", scale = 1, zero = 1, min_wt = 1e-8, maxit = 25L)
  )
  for (cs in cases) {
    J <- length(cs$H)
    truth_tau <- lapply(cs$H, function(h) sort(stats::runif(h - 1, -2, 2), decreasing = TRUE))
    truth_beta <- stats::runif(J, 0.5, 2) * if (cs$start == "steep") 15 else 1
    tabs <- item_counts(nodes, truth_tau, truth_beta, zero = cs$zero, scale = cs$scale)
    tau <- switch(cs$start,
                  near = , steep = lapply(truth_tau, function(t) t + 0.1),
                  far = lapply(truth_tau, function(t) 3 * t),
                  reversed = lapply(truth_tau, rev))
    beta <- if (cs$start == "far") rep(0.2, J) else truth_beta * 0.9
    got <- kelvo:::item_mstep_cpp(tabs, nodes, tau, beta, cs$min_wt, cs$maxit, 1e-8)
    for (e in seq_len(J)) {
      H <- cs$H[e]
      ref <- cumlogit_fit_cpp(rep(seq_len(H), each = length(nodes)),
                              matrix(rep(nodes, H), ncol = 1), as.vector(tabs[[e]]), H,
                              c(tau[[e]], beta[e]), cs$min_wt, cs$maxit, 1e-8)
      expect_identical(got[[e]], ref, label = sprintf("case H = %s, item %d",
                                                      paste(cs$H, collapse = "/"), e))
    }
  }
})

test_that("item_gradients_cpp gives the plain-R gradients to the bit", {
  set.seed(7)
  for (case in 1:20) {
    J <- sample(1:5, 1)
    H <- sample(2:6, J, replace = TRUE)
    nodes <- sort(stats::rnorm(sample(c(1, 9, 61), 1), sd = 3))
    # thresholds up to 10 times apart, slopes up to 20: tails where P_c is
    # a difference of two values near 1
    tau <- lapply(H, function(h) sort(stats::rnorm(h - 1, sd = 3), decreasing = TRUE) *
                    sample(c(1, 10), 1))
    beta <- stats::rnorm(J) * sample(c(1, 20), J, replace = TRUE)
    tabs <- lapply(H, function(h) matrix(stats::rexp(length(nodes) * h) *
                                           sample(c(0, 1, 1e3), length(nodes) * h, TRUE),
                                         length(nodes), h))
    expect_identical(kelvo:::item_gradients_cpp(tabs, nodes, tau, beta),
                     item_gradients(tabs, tau, beta, nodes))
  }
})

test_that("the M-step routines refuse counts that do not match the items", {
  tabs <- list(matrix(1, 5, 3))
  expect_error(kelvo:::item_mstep_cpp(tabs, 1:5 / 5, list(c(1, -1)), c(1, 2), 0, 5L, 1e-8),
               "must describe the 1 items")
  expect_error(kelvo:::item_mstep_cpp(tabs, 1:4 / 4, list(c(1, -1)), 1, 0, 5L, 1e-8),
               "item 1 has 5 x 3 counts and 2 thresholds for 4 nodes")
  expect_error(kelvo:::item_mstep_cpp(list(1:15), 1:5 / 5, list(c(1, -1)), 1, 0, 5L, 1e-8),
               "must be a numeric matrix")
  expect_error(kelvo:::item_mstep_cpp(tabs, c(1:4 / 5, NaN), list(c(1, -1)), 1, 0, 5L, 1e-8),
               "node 5 is not finite")
  expect_error(kelvo:::item_gradients_cpp(tabs, 1:5 / 5, list(1), 1),
               "item 1 has 5 x 3 counts for 5 nodes and 1 thresholds")
})

test_that("feasible_params needs finite values and decreasing thresholds within each item", {
  base <- list(tau = list(c(1, 0), c(2, -1), 0.5), beta = c(1, 1, 1),
               delta = matrix(0, 3, 1), kappa = matrix(0, 3, 1), gamma = 0.2, lambda = numeric(0))
  with_tau <- function(tau) modifyList(base, list(tau = tau))
  # the definition item by item
  ref <- function(p) all(vapply(p$tau, function(t) all(is.finite(t)) && all(diff(t) < 0),
                                logical(1))) &&
    all(is.finite(unlist(p[c("beta", "delta", "kappa", "gamma", "lambda")])))
  cases <- list(
    base,
    with_tau(list(c(1, 0), c(-1, 2), 0.5)),            # out of order within an item
    with_tau(list(c(1, 1), c(2, -1), 0.5)),            # tied
    with_tau(list(c(-5, -6), c(9, 8), 20)),            # rising across items: fine
    with_tau(list(c(1, NaN), c(2, -1), 0.5)),
    with_tau(list(c(1, 0), numeric(0), 0.5)),
    with_tau(list(c(Inf, 0), c(2, -1), 0.5)),
    modifyList(base, list(beta = c(1, NA, 1))),
    modifyList(base, list(gamma = Inf)),
    modifyList(base, list(kappa = matrix(c(0, NaN, 0), 3, 1))))
  for (p in cases) expect_identical(kelvo:::feasible_params(p), ref(p))
})
