# Posterior node weights and expected category counts against plain R.

# Log-sum-exp over the nodes, person by person (K >= 1).
ref_estep <- function(ll, mu, s2, nodes, nw) {
  K <- ncol(ll)
  w <- matrix(0, K, nrow(ll))
  total <- 0
  for (i in seq_len(nrow(ll))) {
    t <- log(nw[seq_len(K)]) + ll[i, ] +
      stats::dnorm(nodes[seq_len(K)], mu[i], sqrt(s2[i]), log = TRUE)
    m <- max(t)
    e <- exp(t - m)
    w[, i] <- e / sum(e)
    total <- total + log(sum(e)) + m
  }
  list(w = w, loglik = total)
}

# Expected counts: column c of item j's table adds up the columns of w of
# the persons who chose c.
ref_pseudo_tab <- function(y, w, n_cat) {
  lapply(seq_len(ncol(y)), function(j) {
    M <- matrix(0, nrow(w), n_cat[j])
    for (cc in seq_len(n_cat[j]))
      M[, cc] <- rowSums(w[, which(y[, j] == cc), drop = FALSE])
    M
  })
}

rand_estep_args <- function(N, K, spread = 30) {
  list(ll = matrix(-stats::runif(N * K, 0, spread), N, K),
       mu = stats::rnorm(N, 0, 0.7), s2 = stats::runif(N, 0.3, 2),
       nodes = seq(-4, 4, length.out = K), nw = stats::runif(K, 0.1, 1))
}
run_estep <- function(a) estep_cpp(a$ll, a$mu, a$s2, a$nodes, a$nw)

test_that("estep_cpp equals a log-sum-exp computed in R", {
  for (seed in 1:20) {
    set.seed(seed)
    a <- rand_estep_args(N = sample(1:30, 1), K = sample(1:15, 1))
    got <- run_estep(a)
    expect_named(got, c("w", "loglik"))
    ref <- ref_estep(a$ll, a$mu, a$s2, a$nodes, a$nw)
    expect_equal(got$w, ref$w, tolerance = tol_exact, info = paste("seed", seed))
    expect_equal(got$loglik, ref$loglik, tolerance = tol_exact)
    expect_equal(colSums(got$w), rep(1, nrow(a$ll)), tolerance = 1e-14)
  }
})

test_that("estep_cpp reproduces its order of operations bit for bit", {
  # the same arithmetic in R, in the same order: terms log weight +
  # (log-likelihood + log density), the sum over nodes taken left to right
  in_order <- function(ll, mu, s2, nodes, nw) {
    K <- ncol(ll)
    w <- matrix(0, K, nrow(ll))
    total <- 0
    for (i in seq_len(nrow(ll))) {
      t <- log(nw) + (ll[i, ] + stats::dnorm(nodes - mu[i], 0, sqrt(s2[i]), log = TRUE))
      m <- max(t)
      e <- exp(t - m)
      s <- Reduce(`+`, e, 0)
      w[, i] <- e / s
      total <- total + (log(s) + m)
    }
    list(w = w, loglik = total)
  }
  for (seed in 1:10) {
    set.seed(seed)
    a <- rand_estep_args(N = 20, K = 21)
    expect_identical(run_estep(a), in_order(a$ll, a$mu, a$s2, a$nodes, a$nw))
  }
})

test_that("a constant added to a person's row moves only loglik; no underflow", {
  set.seed(2)
  a <- rand_estep_args(N = 8, K = 11)
  base <- run_estep(a)
  b <- a
  b$ll[3, ] <- b$ll[3, ] + 17.25
  got <- run_estep(b)
  expect_equal(got$w, base$w, tolerance = 1e-14)
  expect_equal(got$loglik, base$loglik + 17.25, tolerance = 1e-14)

  # around -1e5 every exp() of the plain sum would be 0 and give 0/0
  huge <- a
  huge$ll <- a$ll - 1e5
  got <- run_estep(huge)
  expect_true(all(is.finite(got$w)))
  expect_equal(got$w, base$w, tolerance = 1e-9)
  expect_equal(got$loglik, base$loglik - 8 * 1e5, tolerance = 1e-14)
})

test_that("estep_cpp edge shapes and non-finite terms", {
  set.seed(4)
  a <- rand_estep_args(N = 5, K = 6)
  ref <- ref_estep(a$ll, a$mu, a$s2, a$nodes, a$nw)

  # K = 0: a 0 x N matrix, log of an empty sum
  got <- estep_cpp(a$ll[, 0, drop = FALSE], a$mu, a$s2, numeric(0), numeric(0))
  expect_identical(got, list(w = matrix(0, 0, 5), loglik = -Inf))
  # N = 0: a K x 0 matrix and 0
  got <- estep_cpp(a$ll[0, , drop = FALSE], numeric(0), numeric(0), a$nodes, a$nw)
  expect_identical(got, list(w = matrix(0, 6, 0), loglik = 0))
  # K = 1: every weight is 1
  got <- estep_cpp(a$ll[, 1, drop = FALSE], a$mu, a$s2, a$nodes[1], a$nw[1])
  expect_identical(got$w, matrix(1, 1, 5))
  expect_equal(got$loglik, sum(log(a$nw[1]) + a$ll[, 1] +
                                 stats::dnorm(a$nodes[1], a$mu, sqrt(a$s2), log = TRUE)),
               tolerance = tol_exact)
  # a zero node weight: that node gets exactly 0, the rest as without it
  z <- a
  z$nw[4] <- 0
  got <- run_estep(z)
  expect_identical(got$w[4, ], rep(0, 5))
  drop4 <- ref_estep(a$ll[, -4], a$mu, a$s2, a$nodes[-4], a$nw[-4])
  expect_equal(got$w[-4, ], drop4$w, tolerance = tol_exact)
  expect_equal(got$loglik, drop4$loglik, tolerance = tol_exact)
  # nodes and weights longer than K: the extra entries are ignored
  expect_identical(estep_cpp(a$ll, a$mu, a$s2, c(a$nodes, 99, -3), c(a$nw, 5, 0)),
                   run_estep(a))
  # a person whose terms are all -Inf: a NaN column, NaN loglik, the rest exact
  inf <- a
  inf$ll[2, ] <- -Inf
  got <- run_estep(inf)
  expect_true(all(is.nan(got$w[, 2])))
  expect_true(is.nan(got$loglik))
  expect_equal(got$w[, -2], ref$w[, -2], tolerance = tol_exact)
  # a NA entry: skipped by the maximum, but that person's column is NA
  na <- a
  na$ll[4, 3] <- NA
  got <- run_estep(na)
  expect_true(all(is.na(got$w[, 4])))
  expect_true(is.na(got$loglik))
  expect_equal(got$w[, -4], ref$w[, -4], tolerance = tol_exact)
})

test_that("pseudo_tab_cpp adds the posterior columns of each category", {
  for (seed in 1:10) {
    set.seed(seed)
    p <- sim_problem(N = sample(1:40, 1), J = sample(1:5, 1), K = sample(1:9, 1))
    N <- nrow(p$y)
    K <- length(p$nodes)
    w <- matrix(stats::runif(K * N), K, N)
    got <- pseudo_tab_cpp(p$y, w, p$n_cat)
    expect_null(names(got))
    expect_equal(got, ref_pseudo_tab(p$y, w, p$n_cat), tolerance = tol_exact,
                 info = paste("seed", seed))
  }
})

test_that("pseudo_tab_cpp edge shapes; the tables of a full E-step sum to N", {
  set.seed(8)
  p <- sim_problem(N = 25, J = 4, K = 7, H = c(3, 4, 2, 5), p_na = 0)
  a <- rand_estep_args(N = 25, K = 7)
  e <- estep_cpp(run_loglik(p), a$mu, a$s2, p$nodes, a$nw)
  tabs <- pseudo_tab_cpp(p$y, e$w, p$n_cat)
  expect_equal(lapply(tabs, dim), lapply(p$n_cat, function(h) c(7L, h)))
  expect_equal(vapply(tabs, sum, 1), rep(25, 4), tolerance = 1e-13)
  # each node's row adds up the posterior mass of all respondents there
  expect_equal(rowSums(tabs[[2]]), rowSums(e$w), tolerance = 1e-13)

  # J = 0: an empty unnamed list
  expect_identical(pseudo_tab_cpp(p$y[, 0, drop = FALSE], e$w, integer(0)), list())
  # K = 0: 0 x n_cat tables
  expect_identical(pseudo_tab_cpp(p$y, e$w[0, , drop = FALSE], p$n_cat),
                   lapply(p$n_cat, function(h) matrix(0, 0, h)))
  # an item that nobody answered and a category that nobody chose
  q <- p
  q$y[, 1] <- NA
  q$y[q$y[, 4] == 2L, 4] <- 1L
  got <- pseudo_tab_cpp(q$y, e$w, q$n_cat)
  expect_identical(got[[1]], matrix(0, 7, 3))
  expect_identical(got[[4]][, 2], rep(0, 7))
  expect_equal(got, ref_pseudo_tab(q$y, e$w, q$n_cat), tolerance = tol_exact)
})

test_that("one E-step end to end matches numerical integration", {
  set.seed(42)
  N <- 12
  J <- 5
  K <- 201
  p <- sim_problem(N = N, J = J, K = K, flagged = c(2, 4))
  p$nodes <- seq(-10, 10, length.out = K)
  delta <- p$nodes[2] - p$nodes[1]
  mu <- stats::runif(N, -0.5, 0.5)
  s2 <- stats::runif(N, 0.5, 1.4)
  # the weights of the rectangle rule; the routine supplies the density
  e <- estep_cpp(run_loglik(p), mu, s2, p$nodes, rep(delta, K))
  tabs <- pseudo_tab_cpp(p$y, e$w, p$n_cat)

  # person i's likelihood times the normal density, straight from the model
  integrand <- function(i) function(theta) {
    out <- stats::dnorm(theta, mu[i], sqrt(s2[i]))
    for (j in seq_len(J)) {
      cc <- p$y[i, j]
      if (is.na(cc)) next
      eta <- p$beta[j] * theta
      if (p$flags[j] != 0) eta <- eta + p$ishift[i, j] + theta * p$sshift[i, j]
      out <- out * (stats::plogis(p$alpha[j, cc] + eta) -
                      stats::plogis(p$alpha[j, cc + 1] + eta))
    }
    out
  }
  marg <- vapply(seq_len(N), function(i)
    stats::integrate(integrand(i), -Inf, Inf, rel.tol = 1e-12)$value, 1)
  pmean <- vapply(seq_len(N), function(i) {
    f <- integrand(i)
    stats::integrate(function(t) t * f(t), -Inf, Inf, rel.tol = 1e-12)$value
  }, 1) / marg
  # The integrand is smooth and decays like a normal density, so the
  # rectangle rule on this grid is accurate far below 1e-10 (the two agree
  # to about 1e-13 here); 1e-10 still fails for a posterior that is off by
  # one node or a density that is off by any constant.
  expect_equal(e$loglik, sum(log(marg)), tolerance = 1e-10)
  expect_equal(colSums(e$w * p$nodes), pmean, tolerance = 1e-10)
  # expected counts from the posterior density at the nodes
  post <- vapply(seq_len(N), function(i) delta * integrand(i)(p$nodes) / marg[i],
                 numeric(K))
  expect_equal(tabs, ref_pseudo_tab(p$y, post, p$n_cat), tolerance = 1e-10)
})

test_that("estep_cpp: short arguments warn once per element, the rest is exact", {
  set.seed(6)
  a <- rand_estep_args(N = 7, K = 5)
  full <- run_estep(a)
  # mu and sigma2 short by one and two: those persons read NA
  s <- a
  s$mu <- a$mu[1:6]
  s$s2 <- a$s2[1:5]
  r <- collect_warnings(run_estep(s))
  expect_setequal(r$warnings, c("subscript out of bounds (index 6 >= vector size 6)",
                                "subscript out of bounds (index 5 >= vector size 5)",
                                "subscript out of bounds (index 6 >= vector size 5)"))
  expect_length(r$warnings, 3)
  expect_identical(r$value$w[, 1:5], full$w[, 1:5])
  expect_true(all(is.na(r$value$w[, 6:7])))
  expect_true(is.na(r$value$loglik))
  # nodes and weights short of K: each missing entry warned about once
  s <- a
  s$nodes <- a$nodes[1:3]
  s$nw <- a$nw[1:4]
  r <- collect_warnings(run_estep(s))
  expect_setequal(r$warnings, c("subscript out of bounds (index 4 >= vector size 4)",
                                "subscript out of bounds (index 3 >= vector size 3)",
                                "subscript out of bounds (index 4 >= vector size 3)"))
  expect_length(r$warnings, 3)
  expect_equal(dim(r$value$w), c(5L, 7L))
  expect_true(all(is.na(r$value$w)))
  # a correct call warns about nothing
  expect_length(collect_warnings(run_estep(a))$warnings, 0)
})

test_that("pseudo_tab_cpp: bad responses, short w, bad n_cat warn and are skipped", {
  set.seed(9)
  p <- sim_problem(N = 10, J = 3, K = 4, H = c(3, 2, 4), p_na = 0.1)
  w <- matrix(stats::runif(4 * 10), 4, 10)
  ok <- pseudo_tab_cpp(p$y, w, p$n_cat)

  bad <- p$y
  bad[2, 1] <- 4L   # above n_cat
  bad[5, 2] <- 0L   # below the first category
  bad[7, 3] <- -3L
  r <- collect_warnings(pseudo_tab_cpp(bad, w, p$n_cat))
  expect_equal(r$warnings, c("subscript out of bounds (index 12 >= vector size 12)",
                             "subscript out of bounds (index -4 < 0)",
                             "subscript out of bounds (index -16 < 0)"))
  skipped <- bad
  skipped[cbind(c(2, 5, 7), 1:3)] <- NA
  expect_equal(r$value, ref_pseudo_tab(skipped, w, p$n_cat), tolerance = tol_exact)

  # w with 8 columns for 10 persons: each missing column warned about once
  y <- p$y
  y[9:10, ] <- 1L
  r <- collect_warnings(pseudo_tab_cpp(y, w[, 1:8], p$n_cat))
  expect_equal(r$warnings, c("subscript out of bounds (index 32 >= vector size 32)",
                             "subscript out of bounds (index 36 >= vector size 32)"))
  y[9:10, ] <- NA
  expect_equal(r$value, ref_pseudo_tab(y, w, p$n_cat), tolerance = tol_exact)

  # n_cat negative, NA or missing: a K x 0 table, the other items exact
  cases <- list(
    list(n_cat = c(3L, -2L, 4L), warn = "subscript out of bounds (index -2 < 0)"),
    list(n_cat = c(3L, NA, 4L), warn = "subscript out of bounds (index -2147483648 < 0)"),
    list(n_cat = c(3L, 2L), warn = "subscript out of bounds (index 2 >= vector size 2)", j = 3)
  )
  for (cs in cases) {
    j <- if (is.null(cs$j)) 2 else cs$j
    r <- collect_warnings(pseudo_tab_cpp(p$y, w, cs$n_cat))
    expect_equal(r$warnings, cs$warn)
    expect_identical(r$value[[j]], matrix(0, 4, 0))
    expect_identical(r$value[-j], ok[-j])
  }
})

test_that("warnings turned into errors leave both routines usable", {
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(estep_cpp(matrix(0, 2, 2), 0, c(1, 1), c(0, 1), c(1, 1)),
               "subscript out of bounds")
  expect_error(pseudo_tab_cpp(matrix(c(1L, 5L), 2, 1), matrix(1, 2, 2), 2L),
               "subscript out of bounds")
  options(old)
  expect_equal(estep_cpp(matrix(0, 2, 2), c(0, 0), c(1, 1), c(-1, 1), c(1, 1))$w,
               matrix(0.5, 2, 2))
  expect_equal(pseudo_tab_cpp(matrix(c(1L, 2L), 2, 1), matrix(1, 2, 2), 2L),
               list(matrix(1, 2, 2)))
})

# The same arithmetic as estep_cpp, person by person in plain R: R's own
# dnorm(log = TRUE), sums over the nodes taken left to right.
estep_in_order <- function(ll, mu, s2, nodes, nw) {
  K <- ncol(ll)
  lw <- log(nw[seq_len(K)])
  w <- matrix(0, K, nrow(ll))
  total <- 0
  for (i in seq_len(nrow(ll))) {
    sd <- suppressWarnings(sqrt(s2[i]))
    d <- suppressWarnings(stats::dnorm(nodes[seq_len(K)] - mu[i], 0, sd, log = TRUE))
    t <- lw + (ll[i, ] + d)
    m <- -Inf
    for (v in t) if (isTRUE(v > m)) m <- v
    e <- exp(t - m)
    s <- Reduce(`+`, e, 0)
    w[, i] <- e / s
    total <- total + (log(s) + m)
  }
  list(w = w, loglik = total)
}

test_that("blocks of persons and the inline log density match R bit for bit, extremes included", {
  # 150 persons at 61 nodes: two full blocks and a short last one
  set.seed(21)
  N <- 150
  K <- 61
  mu <- c(stats::rnorm(N - 20, 0, 2), 1e200, -1e200, 0, -0, 5e-324, NA, NaN,
          Inf, -Inf, 1e15, 3, -3, 7, 0.1, 2, 1e-300, 0, 0, 0, 0)
  s2 <- c(10^stats::runif(N - 20, -6, 6), 1, 1, 1e-300, 1e-320, 1e300, 1, 1,
          1, 1, 1e-10, 0, -1, NA, NaN, Inf, .Machine$double.xmax,
          4.9e-324, 1e308, 2.5, 1e-5)
  nodes <- c(seq(-8, 8, length.out = K - 6), 1e154, -1e154, 3e154, -3e154, 0, -0)
  ll <- matrix(0, N, K)
  a <- list(ll = ll, mu = mu, s2 = s2, nodes = nodes, nw = rep(1, K))
  got <- estep_cpp(ll, mu, s2, nodes, a$nw)
  ref <- estep_in_order(ll, mu, s2, nodes, a$nw)
  expect_true(identical(got, ref, num.eq = FALSE))
  # the same persons with the node log-likelihoods of a real problem
  ll2 <- matrix(-stats::runif(N * K, 0, 40), N, K)
  nw <- stats::runif(K, 0.1, 1)
  expect_true(identical(estep_cpp(ll2, mu, s2, nodes, nw),
                        estep_in_order(ll2, mu, s2, nodes, nw), num.eq = FALSE))
  # every variance regular, the odd means next to ordinary ones on either
  # side (persons are taken two at a time)
  odd <- c(Inf, -Inf, 1e200, -1e160, 2e154, NA)
  mu3 <- as.vector(rbind(odd, 0.5, -0.25, odd))
  s3 <- rep(c(1, 1e-300, 1e300, 2.5), length.out = length(mu3))
  ll3 <- ll2[seq_along(mu3), ]
  got <- estep_cpp(ll3, mu3, s3, nodes, nw)
  ref <- estep_in_order(ll3, mu3, s3, nodes, nw)
  expect_true(identical(got$w, ref$w, num.eq = FALSE))
  # (which NaN a sum of NA and NaN terms ends as differs between C and R)
  expect_true(is.na(got$loglik) && is.na(ref$loglik))

  # one person at one node with weight 1 and log-likelihood 0: loglik is
  # the log density itself whenever that is finite
  x <- c(0, -0, 1e-310, 0.5, -1.5, 5, 37, 38.6, 40, 1e10, 1e153, 1.3e154,
         2.6e154, 1e300, Inf, -Inf, NaN, NA, stats::rnorm(100, 0, 10^stats::runif(100, -3, 3)))
  s2 <- c(1, 1e-300, 1e-310, 4.9e-324, 0.09, 1e300, .Machine$double.xmax, 0,
          -1, Inf, NaN, NA, 10^stats::runif(50, -16, 16))
  grid <- expand.grid(x = x, s2 = s2)
  d <- suppressWarnings(stats::dnorm(grid$x, 0, sqrt(grid$s2), log = TRUE))
  got <- vapply(seq_len(nrow(grid)), function(i)
    estep_cpp(matrix(0, 1, 1), 0, grid$s2[i], grid$x[i], 1)$loglik, numeric(1))
  fin <- is.finite(d)
  expect_gt(sum(fin), 3000)
  expect_true(identical(got[fin], d[fin], num.eq = FALSE))
  expect_false(any(is.finite(got[!fin])))
})

test_that("pseudo_tab_cpp over blocks of persons adds each entry in person order", {
  set.seed(22)
  N <- 150
  K <- 61
  p <- sim_problem(N = N, J = 5, K = K, H = c(2, 5, 3, 4, 5), p_na = 0.2)
  w <- matrix(stats::rexp(K * N), K, N)
  got <- pseudo_tab_cpp(p$y, w, p$n_cat)
  for (j in seq_len(ncol(p$y))) {
    ref <- matrix(0, K, p$n_cat[j])
    for (n in seq_len(N)) {
      c <- p$y[n, j]
      if (!is.na(c)) ref[, c] <- ref[, c] + w[, n]
    }
    expect_true(identical(got[[j]], ref, num.eq = FALSE), info = paste("item", j))
  }
})
