# The weighted cumulative-logit fitter: P(y >= c) = plogis(tau[c-1] + x'b).

# Weighted log-likelihood straight from the model. Rows are used as the
# fitter uses them: a response, a weight above min_wt; a response below 1
# has probability 1 and adds nothing.
ref_cumlogit_ll <- function(par, resp, X, wts, H, min_wt = 0) {
  use <- which(!is.na(resp) & (wts > min_wt) %in% TRUE & resp >= 1)
  p <- ncol(X)
  tau <- c(Inf, par[seq_len(H - 1)], -Inf)
  eta <- if (p) drop(X[use, , drop = FALSE] %*% par[H - 1 + seq_len(p)]) else 0
  cc <- resp[use]
  P <- stats::plogis(tau[cc] + eta) - stats::plogis(tau[cc + 1] + eta)
  if (!all(P > 0)) return(-Inf)
  sum(wts[use] * log(P))
}

# n rows from the model with H categories and p standard-normal covariates;
# every category is present.
sim_cumlogit <- function(n, H, p) {
  repeat {
    X <- matrix(stats::rnorm(n * p), n, p)
    b <- stats::runif(p, -1, 1)
    tau <- if (H > 1) seq(1.5, -1.5, length.out = H - 1) + stats::runif(H - 1, -0.2, 0.2) else numeric(0)
    eta <- drop(X %*% b)
    e <- stats::rlogis(n)
    resp <- 1L + as.integer(rowSums(outer(e - eta, tau, "<") * 1))
    if (all(tabulate(resp, H) > 0)) break
  }
  list(resp = resp, X = X, wts = stats::runif(n, 0.2, 3), H = as.integer(H),
       m = H - 1 + p, tau = tau, b = b)
}

run_fit <- function(d, start, maxit = 100L, tol = 1e-10, min_wt = 0) {
  cumlogit_fit_cpp(d$resp, d$X, d$wts, d$H, start, min_wt, maxit, tol)
}

default_start <- function(H, p) {
  k <- seq_len(H - 1) - 1
  c(1 - 2 * k / if (H >= 3) H - 2 else 1, rep(0, p))
}

# Gradient and Hessian of the weighted log-likelihood in vector form: with
# ea, eb the derivatives of the two bounds a, b with respect to the
# parameters, d log P = (A' ea - B' eb) / P and d2 log P = (A'' ea ea' -
# B'' eb eb') / P - (d log P)(d log P)'. Checked against numDeriv below.
ref_cumlogit_derivs <- function(par, resp, X, wts, H, min_wt = 0) {
  use <- which(!is.na(resp) & (wts > min_wt) %in% TRUE & resp >= 1)
  m <- length(par)
  p <- ncol(X)
  slopes <- H - 1 + seq_len(p)
  g <- numeric(m)
  h <- matrix(0, m, m)
  for (i in use) {
    cc <- resp[i]
    x <- X[i, ]
    eta <- sum(par[slopes] * x)
    ea <- eb <- numeric(m)
    ea[slopes] <- eb[slopes] <- x
    A <- 1; B <- 0; A1 <- A2 <- B1 <- B2 <- 0
    if (cc >= 2) {
      ea[cc - 1] <- 1
      A <- stats::plogis(par[cc - 1] + eta); A1 <- A * (1 - A); A2 <- (1 - 2 * A) * A1
    }
    if (cc <= H - 1) {
      eb[cc] <- 1
      B <- stats::plogis(par[cc] + eta); B1 <- B * (1 - B); B2 <- (1 - 2 * B) * B1
    }
    P <- A - B
    gi <- (A1 * ea - B1 * eb) / P
    g <- g + wts[i] * gi
    h <- h + wts[i] * ((A2 * tcrossprod(ea) - B2 * tcrossprod(eb)) / P - tcrossprod(gi))
  }
  list(grad = g, hess = h)
}

# One iteration computed in R: the direction solve(-hess, grad), or
# grad / (D + 1) when the Hessian is singular, then the step-halving search.
# `derivs(par)` gives the gradient and Hessian; by default numDeriv's.
ref_newton_step <- function(f, par, derivs = NULL) {
  dv <- if (is.null(derivs)) {
    list(grad = numDeriv::grad(f, par), hess = numDeriv::hessian(f, par))
  } else derivs(par)
  step <- tryCatch(solve(-dv$hess, dv$grad), error = function(e) NULL)
  if (is.null(step)) step <- dv$grad / (max(abs(diag(dv$hess))) + 1)
  ll <- f(par)
  for (k in 0:29) {
    trial <- par + 2^-k * step
    if (is.finite(f(trial)) && f(trial) >= ll - abs(ll) * 1e-12) break
  }
  list(par = trial, halvings = k)
}

test_that("one iteration is the Newton step of the weighted log-likelihood", {
  set.seed(41)
  for (H in c(2L, 3L, 5L)) for (p in c(0L, 1L, 3L)) {
    d <- sim_cumlogit(120, H, p)
    # rows that are left out or add nothing: NA response, weight at or
    # below min_wt, NaN weight, a response below 1
    d$resp[c(3, 9)] <- NA
    d$wts[c(4, 10)] <- c(0.5, 0.1)
    d$wts[11] <- NaN
    d$resp[12] <- 0L
    f <- function(q) ref_cumlogit_ll(q, d$resp, d$X, d$wts, H, min_wt = 0.5)
    opt <- run_fit(d, default_start(H, p), min_wt = 0.5)
    start <- opt + stats::rnorm(d$m, 0, 0.2)
    start[seq_len(H - 1)] <- sort(start[seq_len(H - 1)], decreasing = TRUE)
    info <- sprintf("H = %d, p = %d", H, p)
    derivs <- function(q) ref_cumlogit_derivs(q, d$resp, d$X, d$wts, H, min_wt = 0.5)
    # the closed-form derivatives are those of the objective
    dv <- derivs(start)
    expect_equal(dv$grad, numDeriv::grad(f, start), tolerance = 1e-7, info = info)
    expect_equal(dv$hess, numDeriv::hessian(f, start), tolerance = 1e-5, info = info)
    one <- run_fit(d, start, maxit = 1L, min_wt = 0.5)
    num <- ref_newton_step(f, start)
    expect_equal(num$halvings, 0, info = info)  # the full step is taken
    expect_equal(one - start, num$par - start, tolerance = 2e-5, info = info)
    exact <- ref_newton_step(f, start, derivs)
    expect_equal(one - start, exact$par - start, tolerance = 1e-10, info = info)
    # the converged fit is a stationary point
    expect_lt(max(abs(numDeriv::grad(f, opt))), 1e-6)
  }
})

test_that("a rejected full step is halved until the value does not drop", {
  set.seed(3)
  n <- 60
  X <- matrix(stats::rnorm(2 * n), n, 2)
  d <- list(resp = sample(1:3, n, TRUE), X = X, wts = stats::runif(n), H = 3L)
  f <- function(q) ref_cumlogit_ll(q, d$resp, d$X, d$wts, 3L)
  for (start in list(c(3, 2, 0, 0), c(-1, -3, 0, 0), c(4, 1, 2, -2))) {
    one <- run_fit(d, start, maxit = 1L)
    num <- ref_newton_step(f, start)
    expect_equal(one, num$par, tolerance = 2e-4)
    exact <- ref_newton_step(f, start, function(q) ref_cumlogit_derivs(q, d$resp, d$X, d$wts, 3L))
    expect_gte(exact$halvings, 1)
    expect_equal(one, exact$par, tolerance = 1e-10)
  }
})

test_that("a singular Hessian gives the direction grad / (D + 1)", {
  set.seed(5)
  d <- sim_cumlogit(80, 4, 2)
  d$X[, 2] <- 0  # no information on the second slope
  f <- function(q) ref_cumlogit_ll(q, d$resp, d$X, d$wts, 4L)
  start <- c(0.5, 0, -0.5, 0.3, 0.7)
  one <- run_fit(d, start, maxit = 1L)
  expect_equal(one, ref_newton_step(f, start)$par, tolerance = 1e-6)
  exact <- ref_newton_step(f, start, function(q) ref_cumlogit_derivs(q, d$resp, d$X, d$wts, 4L))
  expect_equal(one, exact$par, tolerance = 1e-10)
  expect_equal(one[5], 0.7)  # the gradient of the idle slope is zero
  # the scaled gradient step differs from any Newton step on the
  # identifiable parameters
  sub <- ref_newton_step(function(q) f(c(q, 0.7)), start[1:4])
  expect_gt(max(abs(one[1:4] - sub$par)), 1e-3)
})

test_that("the fit agrees with ordinal::clm with weights", {
  skip_if_not_installed("ordinal")
  set.seed(7)
  for (H in c(2L, 3L, 5L)) for (p in c(0L, 1L, 3L)) {
    d <- sim_cumlogit(250, H, p)
    df <- data.frame(y = factor(d$resp, levels = seq_len(H)), d$X, w = d$wts)
    form <- if (p) stats::reformulate(names(df)[1 + seq_len(p)], "y") else y ~ 1
    ref <- ordinal::clm(form, data = df, weights = w,
                        control = ordinal::clm.control(gradTol = 1e-10))
    cf <- stats::coef(ref)
    fit <- run_fit(d, default_start(H, p))
    info <- sprintf("H = %d, p = %d", H, p)
    # clm: logit P(y <= c) = theta[c] - x'beta, so theta = -tau, beta = b
    expect_equal(fit, unname(c(-cf[seq_len(H - 1)], cf[H - 1 + seq_len(p)])),
                 tolerance = 1e-9, info = info)
    f <- function(q) ref_cumlogit_ll(q, d$resp, d$X, d$wts, H)
    expect_equal(f(fit), as.numeric(stats::logLik(ref)), tolerance = 1e-10, info = info)
    expect_lt(max(abs(numDeriv::grad(f, fit))), 1e-6)
  }
})

test_that("maxit <= 0 returns the first m entries of start, without attributes", {
  d <- sim_cumlogit(50, 3, 1)
  start <- c(a = 0.8, b = -0.4, c = 0.2, d = 99, e = 7)
  for (maxit in list(0L, -3L, NA_integer_)) {
    expect_identical(run_fit(d, start, maxit = maxit), c(0.8, -0.4, 0.2))
  }
  # whatever start carries, the result is a plain vector; start is unchanged
  start <- structure(c(1, -1, 0.5, 2), dim = c(2L, 2L), class = "foo", tag = "x")
  kept <- start
  for (maxit in c(0L, 20L)) {
    res <- run_fit(d, start, maxit = maxit)
    expect_null(attributes(res))
    expect_type(res, "double")
    expect_length(res, 3)
  }
  expect_identical(start, kept)
  expect_identical(run_fit(d, c(1L, -1L, 0L), maxit = 0L), c(1, -1, 0))
})

test_that("a start with a non-finite value is replaced whole by the default", {
  table <- list(`2` = 1, `3` = c(1, -1), `4` = c(1, 0, -1), `5` = c(1, 1/3, -1/3, -1))
  set.seed(11)
  for (H in 2:5) {
    d <- sim_cumlogit(60, H, 2)
    m <- H + 1
    expected <- c(table[[as.character(H)]], 0, 0)
    bad_starts <- list(rep(NA_real_, m), c(rep(0.5, H - 1), Inf, 1),
                       c(seq_len(H - 1) - 10, NaN, 1))
    if (H >= 3)  # increasing thresholds: some used row has P <= 0
      bad_starts <- c(bad_starts, list(c(seq(-1, 1, length.out = H - 1), 2, -3)))
    for (s in bad_starts) {
      res <- run_fit(d, s, maxit = 0L)
      expect_equal(res, expected, tolerance = 1e-15, info = paste("H =", H))
      # thresholds computed as 1 - 2k / d, slopes 0; the iteration starts there
      expect_identical(res, default_start(H, 2))
      expect_identical(run_fit(d, s), run_fit(d, res))
    }
  }
})

test_that("rows without a response, or with a weight not above min_wt, are left out", {
  set.seed(13)
  d <- sim_cumlogit(100, 4, 2)
  start <- default_start(4, 2)
  kept <- run_fit(d, start, min_wt = 0.25)
  extra <- d
  extra$resp <- c(d$resp, NA, 2L, 3L, 1L, 4L, 0L, -5L)
  extra$wts <- c(d$wts, 1e6, 0.25, NaN, NA, -1, 2, 2)
  extra$X <- rbind(d$X, matrix(stats::rnorm(14), 7, 2))
  # rows with weight at or below min_wt were among the originals too
  expect_true(any(d$wts <= 0.25))
  expect_identical(run_fit(extra, start, min_wt = 0.25), kept)
  sub <- d
  keep <- d$wts > 0.25
  sub$resp <- d$resp[keep]; sub$wts <- d$wts[keep]; sub$X <- d$X[keep, , drop = FALSE]
  expect_identical(run_fit(sub, start, min_wt = 0.25), kept)
})

test_that("without a used row the result is the start", {
  d <- sim_cumlogit(30, 3, 2)
  start <- c(0.3, 0.9, -2, 5)  # disordered, but no row sees it
  none_na <- d
  none_na$resp[] <- NA
  for (tol in c(1e-8, 0)) {
    expect_identical(run_fit(none_na, start, tol = tol, maxit = 25L), start)
    expect_identical(run_fit(d, start, tol = tol, maxit = 25L, min_wt = 10), start)
  }
  # H = 1: every probability is 1, nothing moves
  one <- list(resp = rep(1L, 30), X = d$X, wts = d$wts, H = 1L)
  expect_identical(run_fit(one, c(0.5, -0.5, 9)), c(0.5, -0.5))
})

test_that("tol decides when the iteration stops; tol <= 0 runs maxit iterations", {
  set.seed(17)
  d <- sim_cumlogit(80, 3, 2)
  start <- c(2, -0.2, 0.4, -0.4)
  chain <- list(start)
  for (k in 1:4) chain[[k + 1]] <- run_fit(d, chain[[k]], maxit = 1L)
  for (tol in c(0, -1)) {
    for (k in 1:4) expect_identical(run_fit(d, start, maxit = k, tol = tol), chain[[k + 1]])
  }
  # a tolerance above every change stops after the first iteration
  expect_identical(run_fit(d, start, maxit = 10L, tol = 1e10), chain[[2]])
  # the iterates do move (the chain is not already at its fixed point)
  expect_gt(max(abs(chain[[5]] - chain[[4]])), 0)
})

test_that("no parameters: maxit >= 1 fails in max(), maxit <= 0 gives numeric(0)", {
  d <- list(resp = c(1L, 1L, NA), X = matrix(0, 3, 0), wts = c(1, 2, 3), H = 1L)
  expect_error(run_fit(d, numeric(0), maxit = 1L), "max(): object has no elements",
               fixed = TRUE)
  expect_identical(run_fit(d, 5, maxit = 0L), numeric(0))
})

test_that("scalar arguments must be single values; array errors come first", {
  d <- sim_cumlogit(20, 3, 1)
  good <- list(resp = d$resp, X = d$X, wts = d$wts, n_cat = 3L, start = c(1, -1, 0),
               min_wt = 0, maxit = 10L, tol = 1e-8)
  call_fit <- function(a) do.call(cumlogit_fit_cpp, unname(a))
  cases <- list(
    list("n_cat", integer(0), "Expecting a single value: [extent=0]."),
    list("n_cat", c(3L, 3L), "Expecting a single value: [extent=2]."),
    list("maxit", integer(0), "Expecting a single value: [extent=0]."),
    list("maxit", c(1L, 2L), "Expecting a single value: [extent=2]."),
    list("tol", numeric(0), "Expecting a single value: [extent=0]."),
    list("tol", c(1e-8, 1e-6), "Expecting a single value: [extent=2]."),
    list("min_wt", "0", "Not compatible with requested type: [type=character; target=double]."),
    list("resp", NULL, "Not compatible with requested type: [type=NULL; target=integer]."),
    list("X", d$X[, 1], "Not a matrix."),
    list("wts", list(1), "Not compatible with requested type: [type=list; target=double].")
  )
  for (cs in cases) {
    a <- good
    a[cs[[1]]] <- list(cs[[2]])
    expect_error(call_fit(a), cs[[3]], fixed = TRUE, info = cs[[1]])
  }
  # an invalid array and an invalid scalar: the array's error is reported
  a <- good
  a$n_cat <- integer(0)
  a$tol <- c(1, 2)
  a$X <- d$X[, 1]
  expect_error(call_fit(a), "Not a matrix.", fixed = TRUE)
  a <- good
  a$maxit <- 1:2
  a["resp"] <- list(NULL)
  expect_error(call_fit(a), "[type=NULL; target=integer]", fixed = TRUE)
})

test_that("inputs beyond the arrays give the out-of-range warning or an R error", {
  set.seed(19)
  d <- sim_cumlogit(60, 3, 2)
  start <- default_start(3, 2)
  base <- run_fit(d, start)

  # responses above n_cat: each warned about once and left out
  over <- d
  over$resp <- c(d$resp, 4L, 9L)
  over$wts <- c(d$wts, 1, 1)
  over$X <- rbind(d$X, c(1, 1), c(-1, 2))
  out <- collect_warnings(run_fit(over, start))
  expect_identical(out$value, base)
  expect_equal(out$warnings, c("subscript out of bounds (index 3 >= vector size 3)",
                               "subscript out of bounds (index 8 >= vector size 3)"))
  # an unused row above n_cat is not looked at
  over$wts[62] <- 0
  expect_length(collect_warnings(run_fit(over, start))$warnings, 1)

  # wts shorter than resp: the rows without a weight are left out
  short <- d
  short$wts <- d$wts[1:50]
  short$resp[55] <- NA  # a row without response reads no weight
  out <- collect_warnings(run_fit(short, start))
  first50 <- list(resp = d$resp[1:50], X = d$X[1:50, ], wts = d$wts[1:50], H = 3L)
  expect_identical(out$value, run_fit(first50, start))
  expect_equal(out$warnings,
               sprintf("subscript out of bounds (index %d >= vector size 50)", c(50:53, 55:59)))

  # start shorter than m: the missing entries read as NA, so the start is
  # not finite and the default start is used
  out <- collect_warnings(run_fit(d, c(0.5, -0.5, 0.1), maxit = 0L))
  expect_identical(out$value, default_start(3, 2))
  expect_equal(out$warnings, "subscript out of bounds (index 3 >= vector size 3)")
  out <- collect_warnings(run_fit(d, numeric(0)))
  expect_identical(out$value, base)
  expect_length(out$warnings, 4)

  # a used row beyond the rows of X: an error when X has columns ...
  cut <- d
  cut$X <- d$X[1:40, ]
  expect_error(run_fit(cut, start), "Mat::operator(): index out of bounds", fixed = TRUE)
  # ... not when the design has none and is not read
  thr <- list(resp = d$resp, X = matrix(0, 0, 0), wts = d$wts, H = 3L)
  full <- list(resp = d$resp, X = matrix(0, 60, 0), wts = d$wts, H = 3L)
  expect_identical(run_fit(thr, c(1, -1)), run_fit(full, c(1, -1)))

  # more parameters than Armadillo's 32-bit index allows in the Hessian
  for (H in c(70000L, .Machine$integer.max)) {
    big <- d
    big$H <- H
    expect_error(run_fit(big, start), "Mat::init(): requested size is too large",
                 fixed = TRUE)
  }

  # n_cat below 1 leaves the layout undefined
  for (H in list(0L, -2L, NA_integer_)) {
    bad <- d
    bad$H <- H
    expect_error(run_fit(bad, start), "n_cat must be at least 1", fixed = TRUE)
  }
})
