# Hostile arguments for the compiled passes beside the E-step kernels
# (the pass over the persons with its accumulators, plausible-value draws,
# the DIF path's gradient pass and coordinate descent, the DIF items' sums, the item-code
# helper) and for the R entry points built on them: each
# call ends in an R error that names the cause, or in a sound result.

# A small well-formed problem: 6 persons, 3 items (2, 3, 3 categories),
# item 2 flagged with intercept and slope shifts on one covariate, 5 nodes.
robust_problem <- function() {
  set.seed(11)
  N <- 6L
  H <- c(2L, 3L, 3L)
  alpha <- rbind(c(Inf, 0.2, -Inf, 0), c(Inf, 0.8, -0.5, -Inf), c(Inf, 1, -1, -Inf))
  y <- matrix(c(1L, 2L, 1L, 2L, 2L, 1L,  1L, NA, 3L, 2L, 1L, 3L,  3L, 2L, 1L, 1L, 2L, 3L), N, 3)
  nodes <- seq(-3, 3, length.out = 5)
  nw <- stats::dnorm(nodes) / sum(stats::dnorm(nodes))
  W <- cbind(x = stats::rnorm(N))
  delta <- kappa <- matrix(0, 3, 1)
  delta[2, 1] <- 0.3
  kappa[2, 1] <- 0.1
  ish <- ssh <- matrix(0, N, 3)
  ish[, 2] <- W %*% delta[2, ]
  ssh[, 2] <- W %*% kappa[2, ]
  w <- matrix(stats::runif(5 * N), 5, N)
  w <- sweep(w, 2, colSums(w), "/")
  list(N = N, H = H, alpha = alpha, y = y, beta = c(1, 1.2, 0.8), nodes = nodes, nw = nw,
       mu = stats::rnorm(N, 0, 0.3), s2 = stats::runif(N, 0.5, 1.5), X = cbind(1, W),
       Z = matrix(1, N, 1), W = W, delta = delta, kappa = kappa, ish = ish, ssh = ssh,
       flags = c(0L, 1L, 0L), w = w)
}

# Calls a routine with the problem's arguments, some replaced.
robust_call <- function(routine, pr, ...) {
  base <- switch(routine,
    person_pass_cpp = list(
      persons = list(y = pr$y, n_cat = pr$H, X = pr$X, Z = pr$Z, W = pr$W, dif = pr$flags,
                     dif_slope = TRUE),
      point = list(alpha = pr$alpha, beta = pr$beta, delta = pr$delta, kappa = pr$kappa,
                   mu = pr$mu, sigma2 = pr$s2, nodes = pr$nodes, node_weights = pr$nw),
      wants = list(estep = list(tab_items = c(1L, 3L), dif_items = 2L, min_wt = 0, posterior = TRUE),
                   information = list(information = TRUE, scores = TRUE, outer = "frequency"),
                   quadrature = list(coarse = list(c(1L, 3L, 5L)),
                                     coarse_weights = list(c(0.25, 0.5, 0.25)))),
      threads = 1L),
    pv_draws_cpp = list(y = pr$y, alpha = pr$alpha, beta = pr$beta, nodes = pr$nodes,
                        mu = pr$mu, sigma2 = pr$s2, intercept_shift = pr$ish,
                        slope_shift = pr$ssh, shift_items = pr$flags, n_cat = pr$H, n = 2L,
                        refine = TRUE),
    dif_sums_cpp = list(y = pr$y, w = pr$w, nodes = pr$nodes, W = pr$W, alpha = pr$alpha,
                        beta = pr$beta, delta = pr$delta, kappa = pr$kappa, n_cat = pr$H,
                        items = 2L, dif_slope = TRUE, min_wt = 0),
    path_cd_cpp = list(S = diag(c(40, 60, 80)) + 5, gt = c(3, -2, 0.5), b = c(0, 0.05, 0),
                       N = 100, lambda = 0.01, mcp = FALSE, gamma = 3, step_max = 10,
                       maxit = 300L, tol = 1e-12),
    numeric_item_codes_cpp = list(x = c(3, 1, NA, 3, 7), cap = 10)
  )
  args <- utils::modifyList(base, list(...), keep.null = TRUE)
  # a pass's accumulators given as NULL are left out
  if (!is.null(args$wants)) args$wants <- Filter(Negate(is.null), args$wants)
  do.call(get(routine, asNamespace("kelvo")), args)
}

test_that("the compiled passes refuse hostile arguments with a message naming the cause", {
  pr <- robust_problem()
  imax <- .Machine$integer.max
  huge_ncat <- replace(pr$H, 1, imax)
  cases <- list(
    # an NA or out-of-range index was shifted before it was checked (signed
    # overflow), a category count of 2^31 - 1 overflowed in its check
    list("dif_sums_cpp", list(items = NA_integer_), "item index -2147483648 is not in 1..3"),
    list("dif_sums_cpp", list(items = 4L), "item index 4 is not in 1..3"),
    list("dif_sums_cpp", list(n_cat = replace(pr$H, 2, imax)),
         "item 2 needs at least 2 categories and 2147483648 columns"),
    list("person_pass_cpp", list(persons = list(n_cat = huge_ncat)),
         "item 1 needs `n_cat` >= 1 and 2147483648 columns"),
    # an NA count was reported as needing -2147483647 columns
    list("person_pass_cpp", list(persons = list(n_cat = replace(pr$H, 3, NA))),
         "`n_cat` of item 3 is NA or below 1"),
    list("pv_draws_cpp", list(n_cat = huge_ncat), "item 1 has 2147483647 categories but `alpha` has 4"),
    # thread counts: NA, 0 and negative ran silently on one thread
    list("person_pass_cpp", list(threads = 0L), "`threads` must be at least 1"),
    list("person_pass_cpp", list(threads = NA_integer_), "`threads` must be at least 1"),
    list("person_pass_cpp", list(point = list(nodes = numeric(0), node_weights = numeric(0))),
         "there must be at least one node"),
    # a non-finite node or weight: a grid that integrates nothing, and a
    # finite, silently wrong log-likelihood where a pass leaves out nodes
    list("person_pass_cpp", list(point = list(nodes = replace(pr$nodes, 5, NaN))),
         "node 5 or its weight is not finite"),
    list("person_pass_cpp", list(point = list(nodes = replace(pr$nodes, 1, -Inf))),
         "node 1 or its weight"),
    list("person_pass_cpp", list(point = list(node_weights = replace(pr$nw, 2, -0.1))),
         "node 2 or its weight"),
    list("person_pass_cpp", list(point = list(node_weights = replace(pr$nw, 3, NA))),
         "node 3 or its weight"),
    # coordinate descent: a NaN coordinate was thresholded to 0, N = 0 and a
    # gamma at or below 1 gave numbers, a negative trust region inverted it
    list("path_cd_cpp", list(S = replace(diag(3), 2, NaN)), "`S`, `gt` and `b` must be finite"),
    list("path_cd_cpp", list(gt = c(NA, 0, 0)), "`S`, `gt` and `b` must be finite"),
    list("path_cd_cpp", list(b = c(0, Inf, 0)), "`S`, `gt` and `b` must be finite"),
    list("path_cd_cpp", list(N = 0), "`N` must be a positive number"),
    list("path_cd_cpp", list(N = NaN), "`N` must be a positive number"),
    list("path_cd_cpp", list(lambda = -1), "`lambda` must be a non-negative number"),
    list("path_cd_cpp", list(lambda = NA_real_), "`lambda` must be a non-negative number"),
    list("path_cd_cpp", list(mcp = TRUE, gamma = 1), "the MCP's `gamma` must be a number above 1"),
    list("path_cd_cpp", list(mcp = TRUE, gamma = NaN), "the MCP's `gamma` must be a number above 1"),
    list("path_cd_cpp", list(step_max = -1), "`step_max` must be positive"),
    list("path_cd_cpp", list(step_max = NaN), "`step_max` must be positive"),
    list("path_cd_cpp", list(maxit = NA_integer_), "`maxit` must be at least 0"),
    list("path_cd_cpp", list(tol = NaN), "`tol` must be at least 0"),
    # a NaN cap was converted to an integer (undefined behaviour)
    list("numeric_item_codes_cpp", list(cap = NaN), "`cap` must be a number"),
    list("numeric_item_codes_cpp", list(x = "a"), "`x` must be an integer or double vector"),
    # a shift design of 2^31 - 1 columns (no persons, so no elements)
    list("dif_sums_cpp", list(y = pr$y[0, , drop = FALSE], w = pr$w[, 0, drop = FALSE],
                              W = matrix(0, 0, imax), delta = matrix(0, 3, 0),
                              kappa = matrix(0, 3, 0)),
         "`delta` and `kappa` must be 3 x 2147483647"),
    # without persons, a design may declare 2^31 - 1 columns: the
    # information's scratch was sized by them (a process killed for memory)
    list("person_pass_cpp", list(persons = list(y = pr$y[0, , drop = FALSE],
                                                X = matrix(0, 0, imax), Z = matrix(0, 0, 1),
                                                W = matrix(0, 0, 1)),
                                 point = list(mu = numeric(0), sigma2 = numeric(0)),
                                 wants = list(information = list(information = TRUE,
                                                                 scores = FALSE, outer = "none"))),
         "the information would have 21474836[0-9]+ rows and columns, more than an R matrix"),
    # dimensions that do not fit, and Rcpp's own conversions
    list("person_pass_cpp", list(point = list(mu = pr$mu[-1])), "one element per person \\(6\\)"),
    list("person_pass_cpp", list(wants = list(estep = list(tab_items = 9L))),
         "item index 9 is not in 1..3"),
    list("person_pass_cpp", list(persons = list(y = pr$y + 5L)),
         "response 6 of person 1 to item 1 is not in 1..2"),
    list("person_pass_cpp", list(persons = list(weights = c(1, NaN, 1, 1, 1, 1))),
         "the weight of person 2 is not finite"),
    list("person_pass_cpp", list(wants = list(more = list())), "no accumulator `more`"),
    list("pv_draws_cpp", list(nodes = c(1, 0, 2)), "the nodes must be finite and increasing"),
    list("pv_draws_cpp", list(n = 0L), "`n` must be at least 1"),
    list("person_pass_cpp", list(point = list(kappa = matrix(0, 3, 2))),
         "`delta` and `kappa` must be 3 x 1"),
    # the path's gradient takes the posterior on its window: alone
    list("person_pass_cpp", list(wants = list(path = list())),
         "an accumulator on the posterior's window cannot share a pass"),
    list("person_pass_cpp",
         list(wants = list(quadrature = list(coarse = list(more = c(1L, NA, 5L)),
                                             coarse_weights = list(more = c(0.3, 0.4, 0.3))))),
         "coarse node index -2147483648 of grid 2 is outside 1..5"),
    list("person_pass_cpp", list(persons = list(W = "a")), "Not compatible with requested type"),
    list("path_cd_cpp", list(S = list(1)), "Not compatible with requested type"),
    list("pv_draws_cpp", list(n = 1:2), "Expecting a single value")
  )
  for (cs in cases) {
    expect_error(suppressWarnings(do.call(robust_call, c(list(cs[[1]], pr), cs[[2]]))),
                 cs[[3]], info = paste(cs[[1]], names(cs[[2]])[1]))
  }
})

test_that("plausible values too many to allocate are an R error, and the session goes on", {
  pr <- robust_problem()
  # the result matrix was allocated outside R's unwind protection: the
  # failed allocation jumped over the routine's frames
  expect_error(robust_call("pv_draws_cpp", pr, n = .Machine$integer.max), "cannot allocate")
  set.seed(2)
  r <- robust_call("pv_draws_cpp", pr, n = 3L)
  expect_equal(dim(r$values), c(6L, 3L))
  expect_true(all(is.finite(r$values)))
})

test_that("persons, items or nodes of extent 0 give results of the right shapes", {
  pr <- robust_problem()
  no_persons <- list(persons = list(y = pr$y[0, , drop = FALSE], X = pr$X[0, , drop = FALSE],
                                    Z = pr$Z[0, , drop = FALSE], W = pr$W[0, , drop = FALSE]),
                     point = list(mu = numeric(0), sigma2 = numeric(0)))
  np <- do.call(robust_call, c(list("person_pass_cpp", pr), no_persons))
  expect_identical(np$estep$loglik, 0)
  expect_equal(dim(np$estep$w), c(5L, 0L))
  expect_true(all(vapply(np$estep$tabs, function(t) all(t == 0), logical(1))))
  path_only <- list(wants = list(estep = NULL, information = NULL, quadrature = NULL,
                                 path = list()))
  gp <- do.call(robust_call, c(list("person_pass_cpp", pr),
                               utils::modifyList(no_persons, path_only, keep.null = TRUE)))
  expect_identical(gp$path$loglik, 0)
  expect_true(all(unlist(gp$path) == 0))
  expect_equal(dim(np$information$scores), c(nrow(np$information$information), 0L))
  expect_true(all(np$information$information == 0))
  expect_identical(np$quadrature$fine, 0)
  vp <- robust_call("pv_draws_cpp", pr, y = pr$y[0, , drop = FALSE], mu = numeric(0),
                    sigma2 = numeric(0), intercept_shift = pr$ish[0, , drop = FALSE],
                    slope_shift = pr$ssh[0, , drop = FALSE])
  expect_equal(dim(vp$values), c(0L, 2L))

  no_items <- list(persons = list(y = pr$y[, 0, drop = FALSE], n_cat = integer(0),
                                  dif = integer(0)),
                   point = list(alpha = pr$alpha[0, , drop = FALSE], beta = numeric(0),
                                delta = matrix(0, 0, 1), kappa = matrix(0, 0, 1)),
                   wants = list(estep = list(tab_items = integer(0), dif_items = integer(0))))
  ni <- do.call(robust_call, c(list("person_pass_cpp", pr), no_items))
  # no responses: each person's log-likelihood is the log of the
  # quadrature rule's integral of the prior density
  prior <- vapply(seq_len(pr$N), function(i)
    log(sum(pr$nw * stats::dnorm(pr$nodes, pr$mu[i], sqrt(pr$s2[i])))), numeric(1))
  expect_equal(ni$estep$loglik, sum(prior), tolerance = 1e-12)
  gi <- do.call(robust_call, c(list("person_pass_cpp", pr),
                               utils::modifyList(no_items, path_only, keep.null = TRUE)))
  expect_equal(gi$path$loglik, ni$estep$loglik, tolerance = 1e-12)
  expect_equal(ni$information$loglik, ni$estep$loglik, tolerance = 1e-12)

  # a prior variance that is not finite and positive is no error: the
  # person's log-likelihood is not a number (as the E-step kernel has it),
  # which the fit's loop refuses
  nv <- robust_call("person_pass_cpp", pr, point = list(sigma2 = replace(pr$s2, 4, 0)))
  expect_false(is.finite(nv$estep$loglik))
})

test_that("the coordinate descent's solution meets the optimality conditions of its penalty", {
  # independent check of a valid call: at the minimiser x of
  # -gt'(x - b) / N + (x - b)' S (x - b) / (2N) + sum pen(|x_k|), the
  # smooth part's gradient q satisfies q_k = -pen'(|x_k|) sign(x_k) where
  # x_k != 0 and |q_k| <= lambda where x_k = 0
  set.seed(5)
  A <- matrix(stats::rnorm(36), 6)
  S <- crossprod(A) + diag(6)
  gt <- stats::rnorm(6, 0, 3)
  b <- c(0, 0.2, 0, -0.1, 0, 0)
  N <- 50
  for (mcp in c(FALSE, TRUE)) {
    lambda <- 0.05
    x <- kelvo:::path_cd_cpp(S, gt, b, N, lambda, mcp, 3, 1e6, 10000L, 1e-14)
    q <- drop(-gt + S %*% (x - b)) / N
    nz <- x != 0
    deriv <- if (mcp) pmax(0, lambda - abs(x) / 3) else rep(lambda, 6)
    expect_true(any(nz) && any(!nz), info = mcp)
    expect_equal(q[nz], -deriv[nz] * sign(x[nz]), tolerance = 1e-8, info = mcp)
    expect_true(all(abs(q[!nz]) <= lambda + 1e-10), info = mcp)
  }
})

test_that("the R entry points refuse hostile settings by name", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = 7)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,
                   control = kelvo_control(progress = FALSE, se = "none"))
  it <- colnames(sim$responses)
  dp <- function(...) dif_path(fit, dif = ~ x2, refit = FALSE, ...)
  refit <- function(...) kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,
                                   control = kelvo_control(progress = FALSE, se = "none"), ...)
  cases <- list(
    # 1e9 weights ran one penalised fit per weight: days of work
    list(quote(dp(nlambda = 1e9)), "`nlambda` = 1000000000: a path takes at most 1000 weights"),
    list(quote(dp(lambda = exp(-seq(1, 9, length.out = 1001)))), "`lambda` has 1001 weights"),
    list(quote(dp(nlambda = 0)), "`nlambda` must be a positive whole number"),
    list(quote(dp(nlambda = NA)), "`nlambda` must be a positive whole number"),
    list(quote(dp(lambda = c(0.1, NA))), "`lambda` must be positive finite numbers"),
    list(quote(dp(lambda = -1)), "`lambda` must be positive finite numbers"),
    list(quote(dp(lambda = numeric(0))), "`lambda` must be positive finite numbers"),
    list(quote(dp(lambda = c(0.01, 0.1))), "`lambda` must be strictly decreasing"),
    list(quote(dp(penalty = "mcp", gamma = 1)), "`gamma` must be a single number above 1"),
    list(quote(dp(items = "nope")), "`items`: unknown item\\(s\\) 'nope'"),
    list(quote(dp(items = c(1, 1))), "`items`: item 'item1' is given twice"),
    list(quote(dif_path(fit, dif = ~ 1)), "`dif` has no covariate columns"),
    list(quote(dif_path(fit, dif = ~ I(0 * x2 + 1))), "is constant"),
    list(quote(plausible_values(fit, n = Inf)), "`n` must be a positive whole number"),
    list(quote(plausible_values(fit, n = -1)), "`n` must be a positive whole number"),
    list(quote(plausible_values(fit, n = 1e9)), "would take 1.46 TB of memory"),
    list(quote(kelvo_control(threads = 0)), "`threads` must be a whole number of threads from 1"),
    list(quote(kelvo_control(threads = NA)), "`threads` must be a whole number of threads from 1"),
    list(quote(kelvo_control(threads = 2.5)), "`threads` must be a whole number of threads from 1"),
    list(quote(kelvo_control(threads = "a")), "`threads` must be a whole number of threads from 1"),
    list(quote(refit(dif = list(nope = ~ x2))), "`dif`: unknown item\\(s\\) 'nope'"),
    list(quote(refit(dif = stats::setNames(list(~ x2, ~ x2), it[c(1, 1)]))),
         "`dif`: item 'item1' is given twice"),
    list(quote(refit(dif = list(~ x2))), "every element of the list must be named by its item"),
    list(quote(refit(dif = stats::setNames(list(~ 1), it[1]))), "has no covariate columns")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  p <- dp(nlambda = 3)
  expect_error(coef(p, s = NA), "`s` must be a single positive penalty weight")
  expect_error(coef(p, s = p$lambda[3] / 10), "below the smallest weight of the path")
  expect_identical(coef(p, s = p$lambda[1] * 1e6), p$coefficients[, 1])
})

test_that("a DIF covariate whose squares overflow is standardised like its rescaled self", {
  # its standard deviation was Inf: the standardised column NaN, and the
  # path failed on "missing value where TRUE/FALSE needed"
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = 7)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,
                   control = kelvo_control(progress = FALSE, se = "none"))
  plain <- dif_path(fit, dif = ~ x2, nlambda = 2, refit = FALSE, slope = FALSE)
  big <- dif_path(fit, dif = ~ I(x2 * 1e200), nlambda = 2, refit = FALSE, slope = FALSE)
  expect_equal(big$lambda, plain$lambda, tolerance = 1e-8)
  expect_equal(big$loglik, plain$loglik, tolerance = 1e-8)
  expect_equal(unname(big$scale) / 1e200, unname(plain$scale), tolerance = 1e-10)
})
