# The path's solver: its metric (the exact information at the start and in
# the refreshes, one pass with the tested items as DIF items) against
# numDeriv's Jacobian of the gradient pass (itself checked against the
# plain-R likelihood in test-dif-path-pass.R), the gradient pass where item
# probabilities reach the ends of the double range, and a solve whose exact
# metric gives no descent.

test_that("the start metric and a refresh are the exact information (numDeriv Jacobian of the gradient)", {
  s <- small_path_setup()
  ns <- s$ns
  st <- s$st
  free <- st$names[st$free]
  grad_free <- function(x) {
    v <- st$v * 0
    v[st$free] <- x
    ns$path_eval(v, st)$gradient[st$free]
  }
  # at the start: every shift 0 (the kernel takes node tables for them)
  H0 <- ns$path_start_metric(st$v, st)
  ref0 <- -numDeriv::jacobian(grad_free, st$v[st$free])
  expect_lt(max(abs(H0[free, free] - ref0)) / max(abs(ref0)), 1e-7)
  # items 1 and 3 shift: the refresh replaces every coordinate of the
  # model whose DIF items are these two by the information there, and
  # leaves the shifts of items 2 and 4
  v <- st$v
  v["item1:dif:g"] <- 0.4
  v["item3:difslope:a"] <- -0.3
  v["item3:dif:a"] <- 0.2
  H1 <- ns$path_refresh(v, H0, st)
  ref1 <- -numDeriv::jacobian(grad_free, v[st$free])
  dimnames(ref1) <- list(free, free)
  act <- free[!grepl("^item[24]:dif", free)]
  expect_lt(max(abs(H1[act, act] - ref1[act, act])) / max(abs(ref1)), 1e-7)
  rest <- setdiff(free, act)
  expect_identical(H1[rest, rest], H0[rest, rest])
  expect_identical(attr(H1, "exact_at"), ns$path_key(v))
})

test_that("the gradient pass keeps its digits where probabilities and their factors leave the double range", {
  # a steep item (slope 60: |eta| up to 500, products of the items' factors
  # beyond 1e250), an item whose categories lie 800 apart (exp of the gap
  # overflows) and a slope so steep that exp(-a) overflows (slope 120 at
  # node 8); every item shifts. Items with intercept shifts only take their
  # exponentials as a product of a per-person factor and a node table,
  # whose factors overflow or underflow here: the same with every slope
  # shift at 0. Oracle: the plain-R log-likelihood and its numDeriv
  # gradient.
  s <- small_path_setup()
  ns <- s$ns
  st <- s$st
  v <- st$v
  v[c("item1:slope", "item2:slope", "item3:slope", "item4:slope")] <- c(60, 1.2, 120, 0.8)
  v[c("item2:threshold1", "item2:threshold2")] <- c(400, -400)
  v[c("item1:dif:g", "item2:dif:a", "item3:dif:g", "item4:dif:a")] <- c(0.3, -0.2, 0.1, 0.25)
  slopes <- c("item1:difslope:a", "item3:difslope:g", "item4:difslope:g")
  ref <- function(x) ref_marginal_loglik(x, st$model)
  for (slope_shifts in list(c(0.5, -1, 0.2), c(0, 0, 0))) {
    v[slopes] <- slope_shifts
    num <- numDeriv::grad(ref, v)
    for (threads in 1:2) {
      st$model$persons <- list(threads = threads)
      ev <- ns$path_eval(v, st)
      expect_equal(ev$loglik, ref(v), tolerance = 1e-10)
      keep <- st$free
      expect_equal(unname(ev$gradient[keep]), num[keep], tolerance = 1e-6)
    }
  }
})

test_that("a solve whose exact metric gives no descent damps the metric and still meets the optimality conditions", {
  # away from the fit's estimates (slopes moved), with a metric 1e-5 times
  # the information marked exact there: its steps are so long that no
  # halving of the line search descends, and a refresh is not asked for;
  # only damping (a growing multiple of its diagonal) brings descent
  s <- small_path_setup()
  ns <- s$ns
  st <- s$st
  st$penalty <- "mcp"
  st$gamma <- 3
  v0 <- st$v
  v0[paste0("item", 1:4, ":slope")] <- v0[paste0("item", 1:4, ":slope")] + c(0.3, -0.2, 0.25, -0.3)
  ev <- ns$path_eval(v0, st)
  H <- ns$path_start_metric(v0, st) / 1e5
  attr(H, "exact_at") <- ns$path_key(v0)
  lmax <- max(abs(ev$gradient[st$pen])) / st$N
  sol <- ns$path_solve(v0, ev, H, 0.3 * lmax, st)
  expect_lte(sol$kkt, ns$path_kkt_tol)
  expect_gt(sum(sol$v[st$pen] != 0), 0)
  # the violation from an independent gradient: numDeriv of the plain-R
  # likelihood
  g <- numDeriv::grad(function(x) ref_marginal_loglik(x, st$model), sol$v)
  names(g) <- st$names
  expect_lt(ns$path_kkt(sol$v, g, 0.3 * lmax, st), 1e-3)
})
