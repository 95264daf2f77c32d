# The compiled products of the persons' designs (src/gram.cpp) against
# plain-R formulas, with any number of threads.

test_that("weighted cross-products, column statistics and X v equal their plain-R forms", {
  set.seed(11)
  # sizes around the segments of persons and the blocks of four columns
  for (size in list(c(1, 1), c(3, 5), c(255, 4), c(257, 9), c(1030, 33))) {
    N <- size[1]
    p <- size[2]
    X <- matrix(rnorm(N * p, mean = 1e3), N, p)
    w <- rnorm(N)  # any sign, as the information's multipliers
    ce <- colMeans(X)
    sc <- runif(p, 0.5, 2)
    A <- sweep(sweep(X, 2, ce), 2, sc, "/")
    G <- kelvo:::gram_cpp(X, w, ce, sc, 1L)
    expect_equal(G, crossprod(A, w * A), tolerance = 1e-12)
    expect_true(isSymmetric(G))
    expect_equal(kelvo:::gram_cpp(X, numeric(0), numeric(0), numeric(0), 1L), crossprod(X),
                 tolerance = 1e-13)
    for (threads in c(2L, 5L)) expect_identical(kelvo:::gram_cpp(X, w, ce, sc, threads), G)
    st <- kelvo:::column_stats_cpp(X, ce)
    expect_equal(st$ss, colSums(sweep(X, 2, ce)^2), tolerance = 1e-13)
    expect_identical(st$dev, apply(abs(sweep(X, 2, ce)), 2, max))
    expect_identical(st$top, apply(abs(X), 2, max))
    v <- rnorm(p)
    expect_equal(kelvo:::design_times_cpp(X, v, 3L), drop(X %*% v), tolerance = 1e-14)
    rows <- N %/% 3 + seq_len(ceiling((N - N %/% 3) / 2))
    expect_identical(kelvo:::design_times_cpp(X, v, 3L, N %/% 3, length(rows)),
                     kelvo:::design_times_cpp(X[rows, , drop = FALSE], v, 1L))
    u <- rnorm(N)
    # (sums that cancel: their error on the scale of their terms)
    expect_lt(max(abs(kelvo:::design_t_times_cpp(X, u, 1L) - drop(crossprod(X, u)))),
              1e-14 * sum(abs(X[, 1]) * abs(u)))
    expect_identical(kelvo:::design_t_times_cpp(X, u, 4L), kelvo:::design_t_times_cpp(X, u, 1L))
    # a range of rows, read in place: the bits of the rows' copy
    expect_identical(kelvo:::design_t_times_cpp(X, u[rows], 2L, N %/% 3, length(rows)),
                     kelvo:::design_t_times_cpp(X[rows, , drop = FALSE], u[rows], 1L))
    expect_identical(kelvo:::gram_cpp(X, w[rows], ce, sc, 2L, N %/% 3, length(rows)),
                     kelvo:::gram_cpp(X[rows, , drop = FALSE], w[rows], ce, sc, 1L))
  }
  X <- matrix(c(1, NaN, 3, 4, 5, 6), 3)
  expect_true(all(is.nan(kelvo:::gram_cpp(X, numeric(0), numeric(0), numeric(0), 1L)[1, ])))
  expect_true(is.nan(kelvo:::column_stats_cpp(X, c(0, 0))$dev[1]))
  expect_error(kelvo:::gram_cpp(X, 1, numeric(0), numeric(0), 1L), "`w` has 1 entries")
  expect_error(kelvo:::design_times_cpp(X, 1, 1L), "`v` has 1 entries")
  for (r in list(c(-1, 1), c(2, 2), c(NaN, 1))) {
    expect_error(kelvo:::design_times_cpp(X, c(1, 1), 1L, r[1], r[2]), "are not rows of `X`")
    expect_error(kelvo:::design_t_times_cpp(X, 1, 1L, r[1], r[2]), "are not rows of `X`")
    expect_error(kelvo:::gram_cpp(X, 1, numeric(0), numeric(0), 1L, r[1], r[2]),
                 "are not rows of `X`")
  }
  expect_error(kelvo:::design_t_times_cpp(X, 1, 1L), "`v` has 1 entries for 3 rows")
  # a design moved and scaled in one pass: the bits of R's arithmetic
  X <- matrix(rnorm(40, 5), 8, 5)
  by <- c(-5, 0, 1e-3, 2, -1)
  f <- c(1, 3, 0.5, 1, 1 / 7)
  expect_identical(kelvo:::affine_design_cpp(X, by, f),
                   (X + rep(by, each = 8)) * rep(f, each = 8))
  expect_error(kelvo:::affine_design_cpp(X, 1, f), "one entry per column")
})

test_that("the rank check decides by the cross-product only where the QR would find full rank", {
  set.seed(5)
  N <- 400
  x <- rnorm(N)
  # a column close to another (the QR keeps it), one a combination of two
  # others to rounding (the QR refuses it)
  near <- cbind(x1 = x, x2 = x + 1e-5 * rnorm(N), x3 = rnorm(N))
  alias <- cbind(x1 = x, x3 = near[, 3], x4 = x - 2 * near[, 3] + 1e-13 * rnorm(N))
  for (X in list(near, alias)) {
    ce <- colMeans(X)
    rms <- sqrt(colSums(sweep(X, 2, ce)^2) / N)
    qr_full <- qr(sweep(sweep(X, 2, ce), 2, rms, "/"), tol = kelvo:::rank_tol)$rank == ncol(X)
    # (not clearly full rank: the QR decides)
    expect_false(kelvo:::clearly_full_rank(X, ce, rms, 2L))
    if (qr_full) expect_silent(kelvo:::check_design_rank(X, "mean"))
    else expect_error(kelvo:::check_design_rank(X, "mean"), "'x4' is a linear combination")
  }
  X <- cbind(a = rnorm(N), b = rnorm(N) + 1e6)
  expect_true(kelvo:::clearly_full_rank(X, colMeans(X), c(1, 1), 1L))
})
