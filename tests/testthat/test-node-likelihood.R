# Node log-likelihood against the model formula computed in plain R.

test_that("the logistic bounds and the category probability", {
  one <- function(alpha, y, node = 0, beta = 1, flag = 0L, shifts = FALSE) {
    ish <- if (shifts) matrix(0, 1, 1) else matrix(0, 0, 1)
    loglik_nk_cpp(matrix(as.integer(y), 1), matrix(alpha, 1), beta, node,
                  ish, matrix(0, 1, 1), flag)[1, 1]
  }
  # a single category: L(Inf) - L(-Inf) is exactly 1
  expect_identical(one(c(Inf, -Inf), 1), 0)
  # L(0) = 1/2 exactly
  expect_identical(one(c(Inf, 0, -Inf), 2), log(0.5))
  expect_identical(one(c(Inf, 0, -Inf), 1), log(0.5))
  # L(NaN) is NaN
  expect_true(is.nan(one(c(Inf, 0, -Inf), 2, node = NaN)))
  # two categories add to one at any predictor
  for (eta in c(-30, -2.5, 0.3, 4, 40)) {
    p <- exp(c(one(c(Inf, 0.7, -Inf), 1, eta), one(c(Inf, 0.7, -Inf), 2, eta)))
    expect_equal(sum(p), 1, tolerance = 1e-15)
    expect_equal(p[2], stats::plogis(0.7 + eta), tolerance = 1e-14)
  }
  # disordered thresholds: negative probability, NaN (not NA)
  dis <- one(c(Inf, -1, 1, -Inf), 2)
  expect_true(is.nan(dis))
  # NA threshold: NA_real_ in the guarded (ordinary item) form only
  expect_identical(one(c(Inf, NA, -Inf), 1), NA_real_)
  flagged <- one(c(Inf, NA, -Inf), 1, flag = 1L, shifts = TRUE)
  expect_true(is.na(flagged))
  expect_true(is.nan(one(c(Inf, -1, 1, -Inf), 2, flag = 1L, shifts = TRUE)))
})

test_that("loglik_nk_cpp equals the model formula on random problems", {
  for (seed in 1:25) {
    set.seed(seed)
    J <- sample(1:6, 1)
    p <- sim_problem(N = sample(1:40, 1), J = J, K = sample(1:9, 1),
                     flagged = sample.int(J, sample(0:J, 1)),
                     shifts = seed %% 3 != 0)
    got <- run_loglik(p)
    expect_equal(dim(got), c(nrow(p$y), length(p$nodes)))
    expect_equal(got, ref_loglik(p), tolerance = tol_exact, info = paste("seed", seed))
  }
})

test_that("edge shapes: J = 0, K = 0, N = 0, an all-NA person", {
  set.seed(11)
  p <- sim_problem(N = 6, J = 3, K = 5, flagged = 2)
  q <- p
  q$y <- p$y[, 0, drop = FALSE]
  expect_identical(run_loglik(q), matrix(0, 6, 5))
  q <- p
  q$nodes <- numeric(0)
  expect_identical(dim(run_loglik(q)), c(6L, 0L))
  q <- p
  q$y <- p$y[0, , drop = FALSE]
  q$ishift <- p$ishift[0, , drop = FALSE]
  expect_identical(dim(run_loglik(q)), c(0L, 5L))
  q <- p
  q$y[4, ] <- NA
  got <- run_loglik(q)
  expect_identical(got[4, ], rep(0, 5))
  expect_equal(got, ref_loglik(q), tolerance = tol_exact)
})

test_that("shifts: switched off without rows; zero shifts equal the ordinary item", {
  set.seed(5)
  p <- sim_problem(N = 20, J = 3, K = 6, flagged = 1:3)
  off <- p
  off$ishift <- matrix(0, 0, 0)
  off$sshift <- matrix(0, 0, 0)
  off$flags <- integer(0)
  unflagged <- p
  unflagged$flags[] <- 0L
  expect_identical(run_loglik(off), run_loglik(unflagged))
  zero <- p
  zero$ishift[] <- 0
  zero$sshift[] <- 0
  expect_identical(run_loglik(zero), run_loglik(unflagged))
})

test_that("out-of-range responses and short arguments warn, skip, and spare the rest", {
  set.seed(3)
  p <- sim_problem(N = 12, J = 3, K = 5, H = c(3, 4, 2), flagged = 3, p_na = 0)
  C <- ncol(p$alpha)
  bad <- p
  bad$y[2, 1] <- 0L       # below the first category
  bad$y[5, 2] <- -4L      # negative
  bad$y[7, 1] <- C        # beyond the last column of alpha
  bad$y[9, 3] <- C + 5L   # beyond alpha, on a flagged item
  r <- collect_warnings(run_loglik(bad))
  expect_length(r$warnings, 4)
  expect_true(all(grepl("^subscript out of bounds \\(index -?[0-9]+", r$warnings)))
  expect_true(any(grepl(sprintf("vector size %d)", length(p$alpha)), r$warnings, fixed = TRUE)))
  skipped <- p
  skipped$y[cbind(c(2, 5, 7, 9), c(1, 2, 1, 3))] <- NA
  expect_equal(r$value, ref_loglik(skipped), tolerance = tol_exact)

  # short beta: the item without a slope reads NA, the others are exact
  short <- p
  short$beta <- p$beta[1:2]
  r <- collect_warnings(run_loglik(short))
  expect_equal(r$warnings, sprintf("subscript out of bounds (index 2 >= vector size 2)"))
  expect_true(all(is.na(r$value)))  # everybody answered item 3
  # short shift_items: the unreadable flag counts as unflagged
  short <- p
  short$flags <- p$flags[1:2]
  r <- collect_warnings(run_loglik(short))
  expect_length(r$warnings, 1)
  unflag <- p
  unflag$flags[] <- 0L
  expect_equal(r$value, ref_loglik(unflag), tolerance = tol_exact)
  # shift matrices smaller than N x J: the missing elements read as NA
  short <- p
  short$ishift <- p$ishift[1:4, , drop = FALSE]
  short$sshift <- p$sshift[1:4, , drop = FALSE]
  r <- collect_warnings(run_loglik(short))
  # item 3 reads element n + 2 * 4: in range for the first four persons only
  expect_length(r$warnings, 2 * 8)
  expect_equal(r$value[1:4, ], ref_loglik(p)[1:4, ], tolerance = tol_exact)
  expect_true(all(is.na(r$value[5:12, ])))
})

test_that("a node table beyond 2^31 - 1 doubles fails before allocating", {
  alpha <- matrix(numeric(0), 0, .Machine$integer.max)
  err <- tryCatch(
    loglik_nk_cpp(matrix(1L), alpha, 1, c(0, 1), matrix(0, 0, 1), matrix(0, 0, 1), 0L),
    error = identity)
  expect_equal(conditionMessage(err), "cannot create std::vector larger than max_size()")
  expect_s3_class(err, "std::length_error")
})

# The node log-likelihood in plain R with the kernel's own operations,
# person by person and item by item: L(t) = 1 / (exp(-t) + 1), the infinite
# bounds decided by comparison. Responses must be NA or valid.
loglik_in_order <- function(y, alpha, beta, nodes, ishift, sshift, flags) {
  out <- matrix(0, nrow(y), length(nodes))
  shifts_on <- nrow(ishift) > 0
  for (j in seq_len(ncol(y))) {
    for (n in which(!is.na(y[, j]))) {
      c <- y[n, j]
      eta <- if (shifts_on && flags[j] != 0)
        (beta[j] * nodes + ishift[n, j]) + nodes * sshift[n, j] else beta[j] * nodes
      a <- alpha[j, c] + eta
      b <- alpha[j, c + 1] + eta
      p <- ifelse(a == Inf, 1, ifelse(a == -Inf, 0, 1 / (exp(-a) + 1)))
      p <- ifelse(b == Inf, p - 1, ifelse(b == -Inf, p, p - 1 / (exp(-b) + 1)))
      out[n, ] <- out[n, ] + log(p)
    }
  }
  out
}

test_that("blocks of persons and groups of items give the item-by-item sums bit for bit", {
  # 150 persons at 61 nodes: blocks of 64 persons and a short last one;
  # flagged items between ordinary ones; a skipped out-of-range response
  set.seed(31)
  p <- sim_problem(N = 150, J = 6, K = 61, H = c(2, 5, 3, 4, 5, 3), flagged = c(2, 5))
  p$y[7, 3] <- 0L
  r <- collect_warnings(run_loglik(p))
  expect_length(r$warnings, 1)
  p$y[7, 3] <- NA
  ref <- loglik_in_order(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
  expect_true(identical(r$value, ref, num.eq = FALSE))

  # node tables too large to hold for two items at once (1100 nodes x 1000
  # columns of alpha): every item is a group of its own, blocks of 3 persons
  set.seed(32)
  q <- sim_problem(N = 10, J = 4, K = 1100, H = c(3, 2, 4, 3), flagged = 3)
  filler <- matrix(sort(stats::runif(4 * (1000 - ncol(q$alpha)), -9, 9)),
                   4, 1000 - ncol(q$alpha))
  q$alpha <- cbind(q$alpha, filler)
  got <- run_loglik(q)
  ref <- loglik_in_order(q$y, q$alpha, q$beta, q$nodes, q$ishift, q$sshift, q$flags)
  expect_true(identical(got, ref, num.eq = FALSE))
})
