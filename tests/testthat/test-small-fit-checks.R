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
    # unit SDs given as NULL: the same answer from the means alone
    if (length(cs$sd) && all(cs$sd == 1))
      expect_identical(kelvo:::grid_serves_all(nodes, cs$mu, NULL, max(diff(nodes))), quick)
  }
})

test_that("a single covariate is judged after centring: constant only where rounding is all that varies", {
  set.seed(4)
  x0 <- rnorm(200)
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
  # 1000 + 1000 s x0: the centred column keeps the variation as long as it
  # exceeds the rounding of 1000 (about 1e-13); a double keeps fewer than
  # about 7 of its digits below a spread of 1e-9
  cases <- list(c(0, "error"), c(1e-18, "error"), c(1e-12, "warning"), c(1e-10, "warning"),
                c(1e-8, "silent"), c(1e-7, "silent"), c(1e-4, "silent"), c(1, "silent"))
  for (cs in cases) {
    x <- 1000 + 1000 * as.numeric(cs[1]) * x0
    expect_identical(outcome(x), cs[2], info = sprintf("spread %s", cs[1]))
  }
  expect_identical(outcome(rep(0, 200)), "error")
  # values one unit in the last place apart are constant; a far covariate
  # of two exact values is not
  expect_identical(outcome(0.3 + c(0, 0.1 + 0.2 - 0.3, 0)), "error")
  expect_identical(outcome(1e7 + rbinom(200, 1, 0.5)), "silent")
})

test_that("a design of plain numeric covariates is the one model.frame() and model.matrix() give", {
  set.seed(5)
  d <- data.frame(x1 = rnorm(6), x2 = 1:6, f = factor(c("a", "b", "a", "b", "a", "c")),
                  l = c(TRUE, FALSE), `x 3` = rnorm(6), check.names = FALSE)
  d$m <- I(rnorm(6))
  # R's modelling functions, as for any formula
  reference <- function(f, data) {
    tt <- stats::terms(f, data = data)
    attr(tt, "intercept") <- 1L
    mf <- stats::model.frame(tt, data, na.action = stats::na.pass)
    X <- stats::model.matrix(attr(mf, "terms"), mf)
    contrasts <- attr(X, "contrasts")
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    rownames(X) <- NULL
    structure(X, terms = stats::delete.response(attr(mf, "terms")),
              xlevels = stats::.getXlevels(attr(mf, "terms"), mf), contrasts = contrasts)
  }
  # the plain ones first, then formulas that must take the modelling functions
  formulas <- list(~ x1, ~ x1 + x2, ~ x2 + x1, ~ x1 + x1, ~ 0 + x1, ~ x1 + f, ~ x1:x2,
                   ~ poly(x1, 2), ~ log(x2), ~ l, ~ `x 3`, ~ x1 + m)
  for (f in formulas)
    expect_identical(kelvo:::build_design(f, d, 6, "mean"), reference(f, d), info = deparse(f))
  expect_identical(kelvo:::build_design(~ ., d[c("x1", "x2")], 6, "mean"),
                   reference(~ ., d[c("x1", "x2")]))
  d$x1[2] <- NA
  expect_error(kelvo:::build_design(~ x1, d, 6, "mean"), "covariate 'x1' is NA for 1 person")
  d$x1[2] <- Inf
  expect_error(kelvo:::build_design(~ x1, d, 6, "mean"), "the design has non-finite values")
})
