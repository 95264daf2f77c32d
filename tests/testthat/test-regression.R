# The two regression fitters: weighted least squares and the gamma
# regression with log link.

# Value of expr and what it printed on R's error console.
with_console <- function(expr) {
  value <- NULL
  text <- capture.output(value <- expr, type = "message")
  list(value = value, console = paste(text, collapse = "\n"))
}

singular_note <- "\nwarning: solve(): system is singular; attempting approx solution"

# Gamma deviance and the scoring iteration written out in R: iterate k of
# the path, run with a tolerance that never passes.
ref_gamma_dev <- function(y, m) -2 * sum(log(y / m) - (y - m) / m)

ref_gamma_path <- function(X, y, maxit) {
  eta <- log(y)
  mu <- y
  dev_old <- ref_gamma_dev(y, mu)
  path <- vector("list", maxit)
  for (k in seq_len(maxit)) {
    z <- eta + (y - mu) / mu
    b <- qr.coef(qr(X), z)
    eta <- drop(X %*% b)
    mu <- exp(eta)
    dev <- ref_gamma_dev(y, mu)
    path[[k]] <- list(coef = unname(b), fitted = mu,
                      crit = abs(dev - dev_old) / (abs(dev) + 0.1))
    dev_old <- dev
  }
  path
}

sim_design <- function(n, p) cbind(1, matrix(stats::rnorm(n * (p - 1)), n, p - 1))

# ---- wls_cpp --------------------------------------------------------------

test_that("wls_cpp equals lm.wfit and returns a p x 1 matrix with only dim", {
  set.seed(501)
  for (shape in list(c(40, 3), c(12, 5), c(200, 1))) {
    n <- shape[1]
    p <- shape[2]
    X <- sim_design(n, p)
    y <- drop(X %*% stats::rnorm(p)) + stats::rnorm(n)
    w <- stats::runif(n, 0.1, 3)
    b <- wls_cpp(X, y, w)
    expect_identical(attributes(b), list(dim = c(as.integer(p), 1L)))
    expect_equal(drop(b), unname(stats::lm.wfit(X, y, w)$coefficients),
                 tolerance = 1e-10, info = paste(shape, collapse = "x"))
  }
})

test_that("wls_cpp: unit weights give OLS, scaled weights change nothing, a zero weight drops the row", {
  set.seed(502)
  X <- sim_design(30, 4)
  y <- stats::rnorm(30)
  w <- stats::runif(30, 0.2, 2)
  expect_equal(drop(wls_cpp(X, y, rep(1, 30))),
               unname(stats::lm.fit(X, y)$coefficients), tolerance = 1e-10)
  b <- wls_cpp(X, y, w)
  for (k in c(1e-6, 3, 1e8))
    expect_equal(wls_cpp(X, y, k * w), b, tolerance = 1e-12, info = k)
  w0 <- w
  w0[c(4, 17)] <- 0
  expect_equal(wls_cpp(X, y, w0), wls_cpp(X[-c(4, 17), ], y[-c(4, 17)], w[-c(4, 17)]),
               tolerance = 1e-12)
  expect_equal(drop(wls_cpp(X, y, w0)),
               unname(stats::lm.wfit(X[-c(4, 17), ], y[-c(4, 17)], w[-c(4, 17)])$coefficients),
               tolerance = 1e-10)
})

test_that("wls_cpp solves a square system exactly and gives the minimum norm for wide ones", {
  set.seed(503)
  X <- matrix(stats::rnorm(16), 4) + diag(3, 4)
  y <- stats::rnorm(4)
  b <- wls_cpp(X, y, stats::runif(4, 0.5, 2))
  expect_equal(drop(X %*% b), y, tolerance = 1e-12)
  expect_equal(drop(b), solve(X, y), tolerance = 1e-12)
  # fewer rows than columns: the minimum-norm solution of the scaled system
  Xw <- matrix(stats::rnorm(3 * 6), 3)
  w <- c(0.5, 2, 1.5)
  A <- sqrt(w) * Xw
  z <- sqrt(w) * y[1:3]
  out <- with_console(wls_cpp(Xw, y[1:3], w))
  expect_identical(out$console, "")
  expect_equal(drop(out$value), drop(t(A) %*% solve(A %*% t(A), z)), tolerance = 1e-12)
})

test_that("wls_cpp on a singular system prints the solver's note and gives the minimum-norm fit", {
  set.seed(504)
  X <- sim_design(10, 3)
  X[, 2] <- 0
  y <- stats::rnorm(10)
  w <- stats::runif(10, 0.5, 2)
  # the note is console text, not an R warning, even under options(warn = 2)
  old <- options(warn = 2)
  on.exit(options(old))
  res <- collect_warnings(with_console(wls_cpp(X, y, w)))
  options(old)
  expect_length(res$warnings, 0)
  out <- res$value
  expect_identical(out$console, singular_note)
  b <- drop(out$value)
  expect_equal(b[2], 0, tolerance = 1e-14)
  expect_equal(b[-2], unname(stats::lm.wfit(X[, -2], y, w)$coefficients), tolerance = 1e-10)

  # nearly collinear columns: the rcond estimate is printed, six digits
  x <- 1:10
  Xc <- cbind(1, x, x + c(1, -1) * 1e-15)
  out <- with_console(wls_cpp(Xc, sin(x), rep(1, 10)))
  expect_match(out$console, paste0(
    "^\nwarning: solve\\(\\): system is close to singular; ",
    "rcond: [1-9](\\.[0-9]{1,5})?e-[0-9]+; attempting approx solution$"))
})

test_that("wls_cpp: a non-finite scaled system that needs the fallback is an error", {
  set.seed(505)
  X <- sim_design(8, 2)
  w <- rep(1, 8)
  w[3] <- -1  # sqrt gives NaN
  out <- with_console(cond <- tryCatch(wls_cpp(X, stats::rnorm(8), w), error = identity))
  expect_s3_class(cond, "std::runtime_error")
  expect_identical(conditionMessage(cond), "solve(): solution not found")
})

test_that("wls_cpp size errors have Armadillo's texts; the response check comes first", {
  X6 <- matrix(stats::rnorm(12), 6)
  X5 <- X6[1:5, ]
  cases <- list(
    list(X5, 1:5, rep(1, 4), "element-wise multiplication: incompatible matrix dimensions: 5x1 and 4x1"),
    list(X6, 1:5, rep(1, 5), "each_col(): incompatible size; expected 6x1, got 5x1"),
    # both sizes wrong: the response against the weights is reported
    list(X6, 1:5, rep(1, 4), "element-wise multiplication: incompatible matrix dimensions: 5x1 and 4x1"),
    list(matrix(0, 0, 2), 1:3, rep(1, 3), "each_col(): incompatible size; expected 0x1, got 3x1")
  )
  for (cs in cases) {
    cond <- tryCatch(wls_cpp(cs[[1]], cs[[2]], cs[[3]]), error = identity)
    expect_s3_class(cond, "std::logic_error")
    expect_identical(conditionMessage(cond), cs[[4]])
  }
})

test_that("the regression fitters convert their arguments like every routine", {
  X <- cbind(1, 1:6)
  y <- c(2, 1, 4, 3, 6, 5)
  b <- wls_cpp(X, y, rep(1, 6))
  # integer and logical vectors are coerced; a matrix is read column-major
  expect_identical(wls_cpp(X, as.integer(y), rep(TRUE, 6)), b)
  expect_identical(wls_cpp(X, matrix(y, 2), rep(1L, 6)), b)
  expect_identical(wls_cpp(X * 1L, y, rep(1, 6)), b)
  expect_identical(gamma_glm_cpp(X, y, 0, 2.9), gamma_glm_cpp(X, y, 0, 2L))
  cases <- list(
    list(quote(wls_cpp(c(1, 2), y, y)), "Not a matrix."),
    list(quote(wls_cpp(X, NULL, y)), "Not compatible with requested type: [type=NULL; target=double]."),
    list(quote(wls_cpp(X, y, as.character(y))), "Not compatible with requested type: [type=character; target=double]."),
    list(quote(gamma_glm_cpp(X, list(1), 1e-8, 1L)), "Not compatible with requested type: [type=list; target=double]."),
    list(quote(gamma_glm_cpp(X, y, 1e-8, 1:2)), "Expecting a single value: [extent=2]."),
    list(quote(gamma_glm_cpp(X, y, numeric(0), 1L)), "Expecting a single value: [extent=0]."),
    # an array argument is converted before the scalars
    list(quote(gamma_glm_cpp(X, NULL, numeric(0), 1L)), "Not compatible with requested type: [type=NULL; target=double].")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

# ---- gamma_glm_cpp --------------------------------------------------------

test_that("gamma_glm_cpp equals glm(family = Gamma(link = 'log'))", {
  set.seed(511)
  for (shape in list(c(40, 3), c(100, 5), c(15, 2))) {
    n <- shape[1]
    p <- shape[2]
    X <- sim_design(n, p)
    mu <- exp(drop(X %*% stats::rnorm(p, 0, 0.5)))
    y <- stats::rgamma(n, shape = 4, rate = 4 / mu)
    for (tol in c(1e-8, 1e-12)) {
      fit <- stats::glm(y ~ X - 1, family = stats::Gamma(link = "log"),
                        control = stats::glm.control(epsilon = tol, maxit = 100))
      g <- gamma_glm_cpp(X, y, tol, 100L)
      expect_identical(names(g), c("coefficients", "fitted.values"))
      expect_identical(attributes(g), list(names = c("coefficients", "fitted.values")))
      expect_identical(dim(g$coefficients), c(as.integer(p), 1L))
      expect_identical(dim(g$fitted.values), c(as.integer(n), 1L))
      info <- paste(c(shape, tol), collapse = " ")
      expect_equal(drop(g$coefficients), unname(stats::coef(fit)), tolerance = 1e-10, info = info)
      expect_equal(drop(g$fitted.values), unname(stats::fitted(fit)), tolerance = 1e-10, info = info)
      # the returned pair belongs to one iteration
      expect_equal(g$fitted.values, exp(X %*% g$coefficients), tolerance = tol_exact)
    }
  }
})

test_that("gamma_glm_cpp follows the scoring path step by step", {
  set.seed(512)
  X <- sim_design(30, 3)
  y <- stats::rgamma(30, shape = 2, rate = 2 / exp(drop(X %*% c(1, 0.4, -0.6))))
  path <- ref_gamma_path(X, y, 6)
  for (k in 1:6) {
    g <- gamma_glm_cpp(X, y, 0, k)
    expect_equal(drop(g$coefficients), path[[k]]$coef, tolerance = 1e-11, info = k)
    expect_equal(drop(g$fitted.values), path[[k]]$fitted, tolerance = 1e-11, info = k)
  }
  # maxit = 1 is the least-squares fit of log(resp)
  expect_equal(drop(gamma_glm_cpp(X, y, 1e-8, 1L)$coefficients),
               unname(stats::lm.fit(X, log(y))$coefficients), tolerance = 1e-12)
  # stopping: a tolerance between the criteria of steps 2 and 3 stops at 3
  crit <- vapply(path, `[[`, numeric(1), "crit")
  expect_true(all(diff(crit) < 0))
  g <- gamma_glm_cpp(X, y, sqrt(crit[2] * crit[3]), 100L)
  expect_equal(drop(g$coefficients), path[[3]]$coef, tolerance = 1e-11)
})

test_that("gamma_glm_cpp: maxit <= 0 solves nothing and returns resp", {
  y <- c(1.5, 0.2, 3, 7)
  for (maxit in c(0L, -3L)) {
    for (X in list(cbind(1, 1:4), matrix(0, 9, 2))) {  # a mismatched X goes unnoticed
      out <- with_console(gamma_glm_cpp(X, y, 1e-8, maxit))
      expect_identical(out$console, "")
      expect_identical(out$value, list(coefficients = matrix(0, 0, 1),
                                       fitted.values = matrix(y, ncol = 1)))
    }
  }
})

test_that("gamma_glm_cpp runs exactly maxit steps unless the tolerance passes", {
  set.seed(513)
  X <- sim_design(12, 3)
  X[, 2] <- 0  # every step falls back to the approximate solver and says so
  y <- stats::rgamma(12, 3, 1)
  n_notes <- function(tol, maxit) {
    out <- with_console(gamma_glm_cpp(X, y, tol, maxit))
    lengths(regmatches(out$console, gregexpr("system is singular", out$console)))
  }
  expect_equal(n_notes(0, 4L), 4)
  expect_equal(n_notes(-1, 3L), 3)
  expect_equal(n_notes(1e-12, 3L), 3)
  # the first criterion is dev / (dev + 0.1) < 1: a tolerance of 1 stops at once
  expect_equal(n_notes(1, 5L), 1)
  expect_equal(n_notes(0, 0L), 0)
  # a non-finite working response reaching the fallback is an error
  y[5] <- 0
  out <- with_console(cond <- tryCatch(gamma_glm_cpp(X, y, 0, 3L), error = identity))
  expect_identical(conditionMessage(cond), "solve(): solution not found")
})

test_that("gamma_glm_cpp stops after one step on exactly log-linear data", {
  set.seed(514)
  X <- sim_design(20, 3)
  b <- c(0.3, -0.5, 0.8)
  y <- exp(drop(X %*% b))
  g1 <- gamma_glm_cpp(X, y, 1e-8, 1L)
  expect_identical(gamma_glm_cpp(X, y, 1e-8, 50L), g1)
  expect_equal(drop(g1$coefficients), b, tolerance = 1e-12)
  expect_equal(drop(g1$fitted.values), y, tolerance = 1e-12)
})

test_that("gamma_glm_cpp with an intercept only moves from mean(log y) to log(mean y)", {
  set.seed(515)
  y <- stats::rgamma(25, 2, 1)
  X <- matrix(1, 25, 1)
  g1 <- gamma_glm_cpp(X, y, 1e-8, 1L)
  expect_equal(drop(g1$coefficients), mean(log(y)), tolerance = 1e-13)
  g <- gamma_glm_cpp(X, y, 1e-14, 200L)
  expect_equal(drop(g$coefficients), log(mean(y)), tolerance = 1e-12)
  expect_equal(drop(g$fitted.values), rep(exp(drop(g$coefficients)), 25), tolerance = tol_exact)
})

test_that("gamma_glm_cpp: a non-positive response gives NaN without error or note", {
  set.seed(516)
  X <- sim_design(10, 2)
  for (bad in c(0, -2)) {
    y <- stats::rgamma(10, 2, 1)
    y[7] <- bad
    res <- collect_warnings(with_console(gamma_glm_cpp(X, y, 1e-8, 5L)))
    expect_length(res$warnings, 0)
    expect_identical(res$value$console, "")
    g <- res$value$value
    expect_true(all(is.nan(g$coefficients)))
    expect_identical(dim(g$coefficients), c(2L, 1L))
    expect_identical(dim(g$fitted.values), c(10L, 1L))
  }
})

test_that("gamma_glm_cpp with more columns than rows takes the minimum-norm solution", {
  set.seed(517)
  X <- matrix(stats::rnorm(3 * 6), 3)
  y <- c(1, 2, 3)
  out <- with_console(gamma_glm_cpp(X, y, 1e-8, 1L))
  expect_identical(out$console, "")
  expect_equal(drop(out$value$coefficients),
               drop(t(X) %*% solve(X %*% t(X), log(y))), tolerance = 1e-12)
  # the log-linear model fits exactly, so further steps change nothing
  g <- gamma_glm_cpp(X, y, 1e-8, 10L)
  expect_equal(drop(g$fitted.values), y, tolerance = 1e-12)
  expect_equal(g$coefficients, out$value$coefficients, tolerance = 1e-12)
})

test_that("gamma_glm_cpp: a row-count mismatch is the solver's error", {
  for (X in list(cbind(1, 1:5), diag(3), matrix(1, 2, 4))) {
    cond <- tryCatch(gamma_glm_cpp(X, c(1, 2, 3, 4), 1e-8, 1L), error = identity)
    expect_s3_class(cond, "std::logic_error")
    expect_identical(conditionMessage(cond),
                     "solve(): number of rows in given matrices must be the same")
  }
})
