# Per-person scores against a marginal log-likelihood written in plain R.

# A score problem: a graded-response problem with a latent regression
# (mu = X gamma, log sigma2 = Z lambda) and, for the flagged items, shifts
# linear in the person covariates W (intercept W delta_j, slope W kappa_j).
# With shifts = FALSE the routine gets no shift rows, which is the point
# delta = kappa = 0.
score_case <- function(N = 25, J = 3, K = 9, H = sample(2:5, J, TRUE),
                       flagged = integer(0), shifts = TRUE, wss = TRUE,
                       p = 2, q = 2, r = 2, p_na = 0.15) {
  pr <- sim_problem(N = N, J = J, K = K, H = H, p_na = p_na, flagged = flagged)
  pr$nw <- stats::runif(K, 0.5, 1.5) * stats::dnorm(pr$nodes)
  design <- function(n_col) {
    m <- matrix(stats::rnorm(N * n_col), N, n_col)
    if (n_col) m[, 1] <- 1
    m
  }
  pr$X <- design(p)
  pr$Z <- design(q)
  pr$W <- matrix(stats::rnorm(N * r), N, r)
  pr$gamma <- stats::rnorm(p, 0, 0.5)
  pr$lambda <- stats::rnorm(q, 0, 0.3)
  pr$delta <- matrix(if (shifts) stats::rnorm(J * r, 0, 0.4) else 0, J, r)
  pr$kappa <- matrix(if (shifts) stats::rnorm(J * r, 0, 0.2) else 0, J, r)
  pr$shifts <- shifts
  pr$wss <- wss
  pr
}

shift_matrices <- function(pr) {
  list(ishift = pr$W %*% t(pr$delta), sshift = pr$W %*% t(pr$kappa))
}

run_scores <- function(pr, items = TRUE) {
  J <- ncol(pr$y)
  sh <- if (pr$shifts) shift_matrices(pr) else
    list(ishift = matrix(0, 0, J), sshift = matrix(0, 0, J))
  scores_cpp(pr$y, pr$alpha, pr$beta, pr$nodes, pr$nw,
             drop(pr$X %*% pr$gamma), exp(drop(pr$Z %*% pr$lambda)),
             pr$X, pr$Z, sh$ishift, sh$sshift, pr$W, pr$flags, pr$wss,
             pr$n_cat, items)
}

# log sum_k w_k phi(theta_k; mu_i, sd_i) exp(ll[i, k]), summed over persons.
ref_marginal <- function(ll, nodes, nw, mu, sigma2) {
  lp <- ll + outer(seq_along(mu), seq_along(nodes), function(i, k)
    log(nw[k]) + stats::dnorm(nodes[k], mu[i], sqrt(sigma2[i]), log = TRUE))
  m <- apply(lp, 1, max)
  sum(m + log(rowSums(exp(lp - m))))
}

# The marginal log-likelihood of a score problem, shifts always applied
# from the coefficients (zero when they are switched off).
ref_case_loglik <- function(pr) {
  sh <- shift_matrices(pr)
  ll <- ref_loglik_nk(pr$y, pr$alpha, pr$beta, pr$nodes, sh$ishift,
                      sh$sshift, pr$flags)
  ref_marginal(ll, pr$nodes, pr$nw, drop(pr$X %*% pr$gamma),
               exp(drop(pr$Z %*% pr$lambda)))
}

# All parameters in one vector: gamma, lambda, then per item its inner
# thresholds, intercept-shift coefficients (flagged), slope-shift
# coefficients (flagged, with slope shifts) and slope.
pack_case <- function(pr) {
  par <- c(pr$gamma, pr$lambda)
  for (j in seq_len(ncol(pr$y))) {
    par <- c(par, pr$alpha[j, seq_len(pr$n_cat[j] - 1) + 1])
    if (pr$flags[j]) {
      par <- c(par, pr$delta[j, ])
      if (pr$wss) par <- c(par, pr$kappa[j, ])
    }
    par <- c(par, pr$beta[j])
  }
  par
}

unpack_case <- function(pr, par) {
  pos <- 0
  take <- function(n) {
    v <- par[pos + seq_len(n)]
    pos <<- pos + n
    v
  }
  pr$gamma <- take(length(pr$gamma))
  pr$lambda <- take(length(pr$lambda))
  r <- ncol(pr$W)
  for (j in seq_len(ncol(pr$y))) {
    pr$alpha[j, seq_len(pr$n_cat[j] - 1) + 1] <- take(pr$n_cat[j] - 1)
    if (pr$flags[j]) {
      pr$delta[j, ] <- take(r)
      if (pr$wss) pr$kappa[j, ] <- take(r)
    }
    pr$beta[j] <- take(1)
  }
  pr
}

test_that("summed scores are the gradient of the marginal log-likelihood", {
  grid <- expand.grid(rep = 1:3, shifts = c(TRUE, FALSE), wss = c(TRUE, FALSE))
  for (g in seq_len(nrow(grid))) {
    set.seed(100 + g)
    J <- sample(1:4, 1)
    cs <- score_case(N = sample(15:30, 1), J = J, K = sample(c(1, 5, 9), 1),
                     H = sample(1:5, J, TRUE), flagged = sample.int(J, sample(1:J, 1)),
                     shifts = grid$shifts[g], wss = grid$wss[g],
                     p = sample(0:2, 1), q = sample(0:2, 1), r = sample(0:2, 1))
    info <- paste("case", g)
    res <- run_scores(cs)
    expect_equal(res$loglik, ref_case_loglik(cs), tolerance = tol_exact, info = info)
    base <- pack_case(cs)
    num <- numDeriv::grad(function(x) ref_case_loglik(unpack_case(cs, x)), base)
    got <- c(rowSums(res$s_gamma), rowSums(res$s_lambda), rowSums(res$s_item))
    expect_equal(nrow(res$s_item), length(base) - length(cs$gamma) - length(cs$lambda),
                 info = info)
    expect_equal(got, num, tolerance = 1e-7, info = info)
  }
})

test_that("loglik and Li are the log-sum-exp of the node posterior and equal estep_cpp's", {
  set.seed(7)
  cs <- score_case(N = 30, J = 4, K = 11, flagged = c(1, 3))
  res <- run_scores(cs)
  sh <- shift_matrices(cs)
  ll <- ref_loglik_nk(cs$y, cs$alpha, cs$beta, cs$nodes, sh$ishift, sh$sshift, cs$flags)
  mu <- drop(cs$X %*% cs$gamma)
  s2 <- exp(drop(cs$Z %*% cs$lambda))
  m <- apply(ll, 1, max)
  phi <- outer(seq_along(mu), seq_along(cs$nodes), function(i, k)
    stats::dnorm(cs$nodes[k], mu[i], sqrt(s2[i])) * cs$nw[k])
  li <- rowSums(phi * exp(ll - m))
  expect_equal(res$Li, li, tolerance = tol_exact)
  expect_equal(res$loglik, sum(log(li) + m), tolerance = tol_exact)
  expect_equal(res$loglik, ref_marginal(ll, cs$nodes, cs$nw, mu, s2), tolerance = tol_exact)
  expect_identical(run_scores(cs, items = FALSE)$loglik, res$loglik)

  skip_if_not(exists("estep_cpp", asNamespace("kelvo")))
  estep <- get("estep_cpp", asNamespace("kelvo"))
  est <- estep(loglik_nk_cpp(cs$y, cs$alpha, cs$beta, cs$nodes, sh$ishift,
                             sh$sshift, cs$flags), mu, s2, cs$nodes, cs$nw)
  expect_equal(res$loglik, est$loglik, tolerance = tol_exact)
  # Li is the posterior normaliser: post / Li is estep's w
  expect_equal(t(est$w), phi * exp(ll - m) / li, tolerance = 1e-10)
})

test_that("element names, order and shapes for both values of with_item_scores", {
  set.seed(3)
  cs <- score_case(N = 6, J = 2, K = 4, H = c(3, 2), flagged = 2, r = 1)
  full <- run_scores(cs, items = TRUE)
  part <- run_scores(cs, items = FALSE)
  expect_named(full, c("s_item", "s_gamma", "s_lambda", "loglik", "Li"))
  expect_named(part, c("s_gamma", "s_lambda", "loglik", "Li"))
  expect_identical(part, full[-1])
  expect_identical(dim(full$s_item), c(3L + 2L + 2L, 6L))
  expect_identical(attributes(full$s_gamma), list(dim = c(2L, 6L)))
  expect_null(attributes(full$Li))
  expect_identical(length(full$loglik), 1L)
  expect_null(attributes(full$loglik))
})

test_that("the rows of s_item: threshold rows of the response, shift rows as multiples", {
  for (shifts in c(TRUE, FALSE)) {
    set.seed(21)
    cs <- score_case(N = 40, J = 3, K = 9, H = c(4, 2, 5), flagged = c(1, 3),
                     shifts = shifts, wss = TRUE, r = 2)
    res <- run_scores(cs)
    si <- res$s_item
    size <- cs$n_cat + ifelse(cs$flags != 0, 4L, 0L)
    start <- cumsum(c(0L, size))[seq_along(size)]
    for (j in 1:3) {
      H <- cs$n_cat[j]
      thr <- start[j] + seq_len(H - 1)
      slope_row <- start[j] + size[j]
      for (k in seq_len(nrow(cs$y))) {
        c <- cs$y[k, j]
        if (is.na(c)) {
          expect_true(all(si[start[j] + seq_len(size[j]), k] == 0))
          next
        }
        # only the thresholds bounding the observed category
        nz <- which(si[thr, k] != 0)
        expect_identical(nz, setdiff(c(c - 1L, c), c(0L, H)))
        if (cs$flags[j]) {
          ish <- si[start[j] + H - 1 + 1:2, k]
          ssh <- si[start[j] + H - 1 + 3:4, k]
          expect_equal(ish, cs$W[k, ] * sum(si[thr, k]), tolerance = 1e-10)
          expect_equal(ssh, cs$W[k, ] * si[slope_row, k], tolerance = 1e-10)
        }
      }
    }
  }
})

test_that("edge shapes: J = 0, K = 0, empty designs, r = 0, an all-NA person", {
  set.seed(4)
  cs <- score_case(N = 8, J = 3, K = 6, H = c(3, 4, 2), flagged = c(1, 2))
  mu <- drop(cs$X %*% cs$gamma)
  s2 <- exp(drop(cs$Z %*% cs$lambda))
  prior <- outer(seq_along(mu), seq_along(cs$nodes), function(i, k)
    stats::dnorm(cs$nodes[k], mu[i], sqrt(s2[i])) * cs$nw[k])

  # J = 0: no item rows, the posterior is the prior
  q <- cs
  q$y <- cs$y[, 0, drop = FALSE]
  q$alpha <- cs$alpha[0, , drop = FALSE]
  q$beta <- numeric(0); q$flags <- integer(0); q$n_cat <- integer(0)
  q$delta <- q$kappa <- matrix(0, 0, 2)
  res <- run_scores(q)
  expect_identical(dim(res$s_item), c(0L, 8L))
  expect_equal(res$Li, rowSums(prior), tolerance = tol_exact)
  expect_equal(res$loglik, sum(log(rowSums(prior))), tolerance = tol_exact)

  # K = 0: empty sums
  q <- cs
  q$nodes <- q$nw <- numeric(0)
  res <- run_scores(q)
  expect_identical(res$loglik, -Inf)
  expect_identical(res$Li, rep(0, 8))
  expect_true(all(is.nan(res$s_gamma)) && all(is.nan(res$s_lambda)))
  expect_identical(dim(res$s_item), c(sum(cs$n_cat) + 8L, 8L))
  # the slope row of item 3 (after blocks of 3 + 4 and 4 + 4 rows)
  expect_true(all(is.nan(res$s_item[17, !is.na(cs$y[, 3])])))

  # designs without columns; r = 0 leaves flagged blocks of n_cat rows
  q <- cs
  q$X <- q$X[, 0, drop = FALSE]; q$gamma <- numeric(0)
  q$Z <- q$Z[, 0, drop = FALSE]; q$lambda <- numeric(0)
  q$W <- q$W[, 0, drop = FALSE]
  q$delta <- q$kappa <- matrix(0, 3, 0)
  res <- run_scores(q)
  expect_identical(dim(res$s_gamma), c(0L, 8L))
  expect_identical(dim(res$s_lambda), c(0L, 8L))
  expect_identical(dim(res$s_item), c(sum(cs$n_cat), 8L))

  # a person without responses: prior expectations, no item entries
  q <- cs
  q$y[5, ] <- NA
  res <- run_scores(q)
  expect_identical(res$s_item[, 5], rep(0, nrow(res$s_item)))
  expect_equal(res$Li[5], sum(prior[5, ]), tolerance = tol_exact)
  d <- cs$nodes - mu[5]
  M <- sum(prior[5, ] * d) / (s2[5] * sum(prior[5, ]))
  V <- sum(prior[5, ] * 0.5 * (d^2 / s2[5] - 1)) / sum(prior[5, ])
  expect_equal(res$s_gamma[, 5], cs$X[5, ] * M, tolerance = tol_exact)
  expect_equal(res$s_lambda[, 5], cs$Z[5, ] * V, tolerance = tol_exact)
})

test_that("out-of-range responses warn once, are skipped, and leave other persons exact", {
  set.seed(9)
  # ncol(alpha) = 7: responses 1..6 address alpha, 1..n_cat[j] are valid
  cs <- score_case(N = 12, J = 3, K = 7, H = c(3, 2, 5), flagged = 2, p_na = 0)
  bad <- cs
  bad$y[2, 1] <- 0L    # below 1
  bad$y[5, 2] <- 3L    # above n_cat, inside alpha
  bad$y[7, 3] <- 7L    # above ncol(alpha) - 1
  bad$y[9, 1] <- -3L
  na <- bad
  na$y[cbind(c(2, 5, 7, 9), c(1, 2, 3, 1))] <- NA
  ref <- run_scores(na)
  got <- collect_warnings(run_scores(bad))
  expect_length(got$warnings, 4)
  expect_match(got$warnings, "^subscript out of bounds \\(index -?[0-9]+ ")
  expect_true("subscript out of bounds (index 3 >= vector size 3)" %in% got$warnings)
  res <- got$value
  others <- -5
  for (el in c("s_item", "s_gamma", "s_lambda"))
    expect_identical(res[[el]][, others], ref[[el]][, others], info = el)
  expect_identical(res$Li[others], ref$Li[others])
  # the above-n_cat response has no entries in its item's block
  expect_identical(res$s_item[4:9, 5], rep(0, 6))
  # without item scores the response inside alpha is not out of range
  expect_length(collect_warnings(run_scores(bad, items = FALSE))$warnings, 3)
  # without nodes the node log-likelihood reads nothing: still once each
  nok <- bad
  nok$nodes <- nok$nw <- numeric(0)
  expect_length(collect_warnings(run_scores(nok))$warnings, 4)
  # as errors under options(warn = 2), and the library stays usable
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(run_scores(bad), "subscript out of bounds")
  options(old)
  expect_identical(run_scores(na), ref)
})

test_that("short arguments warn once per element and read NA; no access outside", {
  set.seed(12)
  base <- score_case(N = 10, J = 3, K = 5, H = c(3, 2, 4), flagged = c(2, 3),
                     p = 1, q = 1, r = 2, p_na = 0)
  N <- 10
  call_with <- function(pr, ishift = NULL) {
    sh <- shift_matrices(base)
    if (!is.null(ishift)) sh$ishift <- ishift
    scores_cpp(pr$y, pr$alpha, pr$beta, pr$nodes, pr$nw,
               pr$mu, pr$s2, pr$X, pr$Z, sh$ishift, sh$sshift, pr$W,
               pr$flags, TRUE, pr$n_cat, TRUE)
  }
  base$mu <- drop(base$X %*% base$gamma)
  base$s2 <- exp(drop(base$Z %*% base$lambda))
  full <- call_with(base)
  # name, change, number of warnings, only the last person affected
  cases <- list(
    list("mu", function(p) { p$mu <- p$mu[-N]; p }, 1, TRUE),
    list("sigma2", function(p) { p$s2 <- p$s2[-N]; p }, 1, TRUE),
    list("mean_design", function(p) { p$X <- p$X[-N, , drop = FALSE]; p }, 1, TRUE),
    list("var_design", function(p) { p$Z <- p$Z[-N, , drop = FALSE]; p }, 1, TRUE),
    list("shift_design", function(p) { p$W <- p$W[-N, , drop = FALSE]; p }, 1, TRUE),
    list("node_weights", function(p) { p$nw <- p$nw[-5]; p }, 1, FALSE),
    list("beta", function(p) { p$beta <- p$beta[-3]; p }, 1, FALSE),
    list("shift_items", function(p) { p$flags <- p$flags[-3]; p }, 1, FALSE),
    list("n_cat", function(p) { p$n_cat <- p$n_cat[-3]; p }, 1, FALSE)
  )
  for (cs in cases) {
    pr <- cs[[2]](base)
    got <- collect_warnings(call_with(pr))
    expect_length(got$warnings, cs[[3]])
    expect_match(got$warnings, "subscript out of bounds", info = cs[[1]])
    res <- got$value
    if (cs[[4]]) {
      for (el in c("s_item", "s_gamma", "s_lambda"))
        expect_identical(res[[el]][, -N], full[[el]][, -N], info = cs[[1]])
      expect_true(anyNA(c(res$s_item[, N], res$s_gamma[, N], res$s_lambda[, N])),
                  info = cs[[1]])
    }
  }
  # short node_weights: every person's posterior is unreadable
  res <- suppressWarnings(call_with(cases[[6]][[2]](base)))
  expect_true(all(is.na(res$Li)))
  # a short n_cat drops the last item's rows; a short shift_items unflags it
  res <- suppressWarnings(call_with(cases[[9]][[2]](base)))
  expect_identical(nrow(res$s_item), nrow(full$s_item) - 4L - 4L)
  expect_identical(res$s_item, full$s_item[seq_len(nrow(res$s_item)), ])
  # an intercept_shift with a row too few: the node log-likelihood reports
  # the element, the item scores do not report it again
  got <- collect_warnings(call_with(base, shift_matrices(base)$ishift[-N, ]))
  expect_length(got$warnings, 1)
  # rows 10..17 are item 3's block: its shift and slope rows
  expect_true(all(is.na(got$value$s_item[13:17, N])))
})

test_that("invalid category counts and an oversized layout are errors", {
  set.seed(5)
  cs <- score_case(N = 5, J = 2, K = 3, H = c(2, 3))
  cases <- list(
    list(c(2L, NA), "n_cat[2] is NA"),
    list(c(-1L, 3L), "n_cat[1] is -1: category counts cannot be negative"),
    list(c(.Machine$integer.max, 3L), "too many item parameters")
  )
  for (cc in cases) {
    cs$n_cat <- cc[[1]]
    expect_error(run_scores(cs), cc[[2]], fixed = TRUE)
    # without item scores n_cat is not used
    expect_named(run_scores(cs, items = FALSE), c("s_gamma", "s_lambda", "loglik", "Li"))
  }
  # a flagged item's shift rows push the count over as well
  cs$n_cat <- c(.Machine$integer.max - 3L, 3L)
  cs$flags <- c(1L, 0L)
  expect_error(run_scores(cs), "too many item parameters", fixed = TRUE)
})

test_that("the posterior over blocks of persons: Li and loglik in node order, bit for bit", {
  # 150 persons at 61 nodes: blocks of 67 persons and a short last one
  set.seed(41)
  cs <- score_case(N = 150, J = 4, K = 61, flagged = 2)
  res <- run_scores(cs, items = FALSE)
  sh <- shift_matrices(cs)
  ll <- loglik_nk_cpp(cs$y, cs$alpha, cs$beta, cs$nodes, sh$ishift, sh$sshift, cs$flags)
  mu <- drop(cs$X %*% cs$gamma)
  s2 <- exp(drop(cs$Z %*% cs$lambda))
  li <- numeric(150)
  total <- 0
  for (i in seq_len(150)) {
    m <- max(ll[i, ])
    pp <- stats::dnorm(cs$nodes, mu[i], sqrt(s2[i])) * cs$nw * exp(ll[i, ] - m)
    li[i] <- Reduce(`+`, pp, 0)
    total <- total + (log(li[i]) + m)
  }
  expect_true(identical(res$Li, li, num.eq = FALSE))
  expect_true(identical(res$loglik, total, num.eq = FALSE))
})

test_that("item scores are the same whether the items' node tables fit one group or not", {
  # With the usual alpha every item's tables fit one group, and the
  # logistic values of the items with shifts are taken over from the node
  # log-likelihood; with 1000 columns of alpha at 1100 nodes every item is a
  # group of its own, and all but the last item's are evaluated again. Both
  # must agree bit for bit, also at NA thresholds, NaN and infinite shifts
  # and a response of probability 0.
  set.seed(77)
  cs <- score_case(N = 12, J = 4, K = 1100, H = c(3, 4, 2, 3), flagged = c(1, 2, 4))
  sh <- shift_matrices(cs)
  sh$ishift[2, 1] <- NaN
  sh$sshift[3, 2] <- Inf
  sh$ishift[4, 4] <- -Inf
  cs$y[2:4, c(1, 2, 4)] <- 2L
  cs$alpha[2, 3] <- NA
  cs$y[5, 2] <- 2L
  run <- function(alpha) {
    scores_cpp(cs$y, alpha, cs$beta, cs$nodes, cs$nw,
               drop(cs$X %*% cs$gamma), exp(drop(cs$Z %*% cs$lambda)),
               cs$X, cs$Z, sh$ishift, sh$sshift, cs$W, cs$flags, TRUE,
               cs$n_cat, TRUE)
  }
  # (whether NA or NaN comes out of NA and NaN operands is up to the
  # compiler, so all are made NA before comparing)
  as_na <- function(res) rapply(res, function(v) {
    v[is.na(v)] <- NA
    v
  }, how = "replace")
  one <- as_na(run(cs$alpha))
  wide <- cbind(cs$alpha, matrix(0, 4, 1000 - ncol(cs$alpha)))
  many <- as_na(run(wide))
  expect_true(identical(one, many, num.eq = FALSE))
  # the hostile entries did reach the scores
  expect_true(anyNA(one$s_item[, 2:5]))
  expect_true(any(colSums(!is.finite(one$s_item)) == 0))
})

test_that("warnings about a flagged item's persons come in person order", {
  # Item 1 is flagged with shifts; its persons are worked on two at a time.
  # Person 4 waits for a partner when person 5's response (4, above n_cat
  # but inside alpha) is reported; person 4's short shift_design row must
  # still be reported first.
  y <- matrix(c(NA, NA, NA, 2L, 4L, 2L), 6, 1)
  alpha <- matrix(c(Inf, 1, -1, -Inf, -Inf), 1, 5)
  N <- 6
  sd3 <- matrix(c(0.5, -0.5, 1), 3, 1)  # three rows for six persons
  r <- collect_warnings(scores_cpp(
    y, alpha, 1.2, seq(-3, 3, length.out = 7), rep(1, 7), rep(0, N),
    rep(1, N), matrix(1, N, 1), matrix(1, N, 1), matrix(0.2, N, 1),
    matrix(0.1, N, 1), sd3, 1L, TRUE, 3L, TRUE))
  expect_identical(r$warnings, c(
    "subscript out of bounds (index 3 >= vector size 3)",
    "subscript out of bounds (index 4 >= vector size 4)",
    "subscript out of bounds (index 5 >= vector size 3)"))
  # person 4's shift rows read NA, person 5 has no entries
  expect_true(all(is.na(r$value$s_item[3:4, 4])))
  expect_identical(r$value$s_item[, 5], c(0, 0, 0, 0, 0))
})

test_that("the prior density is R's dnorm bit for bit, in its central and outer ranges", {
  # With no items the posterior is the prior, so with a unit weight at
  # node k and zero elsewhere Li is dnorm(theta_k, mu_i, sd_i) itself
  # (1 where that underflows below 1e-250 but its logarithm is finite). The
  # standardised distances lie on both sides of 5 (and at it) and beyond
  # the underflow of the density; the variances include the ones R's
  # function handles apart.
  nodes <- c(-40, -12, -5.0000001, -5, -4.9999999, -1, 0, 0.3, 4.9, 5,
             seq(5.0137, 6.2, by = 0.0911), 7, 38.6, 39)
  mu <- c(0, 0, 0.7, -1.3, 2, 0, 0, 0, NaN, Inf, 0, 1e300, 0.05)
  s2 <- c(1, 0.25, 3, 1e-4, 1e6, 0, Inf, NaN, 1, 1, -1, 1, 1.1)
  N <- length(mu)
  K <- length(nodes)
  # (a zero variance puts an infinite density at its mean, and the zero
  # weight there makes the sum NaN, in R as in the routine)
  got <- ref <- matrix(0, N, K)
  for (k in seq_len(K)) {
    nw <- replace(numeric(K), k, 1)
    got[, k] <- suppressWarnings(scores_cpp(
      matrix(0L, N, 0), matrix(0, 0, 4), numeric(0), nodes, nw, mu, s2,
      matrix(1, N, 1), matrix(1, N, 1), matrix(0, 0, 0), matrix(0, 0, 0),
      matrix(0, N, 0), integer(0), TRUE, integer(0), TRUE))$Li
    for (i in seq_len(N)) {
      phi <- suppressWarnings(stats::dnorm(nodes, mu[i], sqrt(s2[i])))
      ref[i, k] <- Reduce(`+`, phi * nw * exp(0))
      # below 1e-250 the posterior is formed on the log scale and scaled by
      # its largest term, here the only one
      lphi <- suppressWarnings(stats::dnorm(nodes[k], mu[i], sqrt(s2[i]), log = TRUE))
      if (!is.na(ref[i, k]) && ref[i, k] < 1e-250 && is.finite(lphi)) ref[i, k] <- 1
    }
  }
  expect_identical(got, ref)
})

test_that("item sums four persons at a time and two at a time agree bit for bit", {
  # Where the processor has AVX the sums of ordinary items and of items with
  # kept logistic values are taken four persons at a time, with pairs and
  # single persons for the rest of a block; options(kelvo.avx = FALSE) takes
  # them two at a time. Missing and out-of-range responses break the runs
  # of persons, and the warnings must come in the same order.
  set.seed(303)
  cs <- score_case(N = 211, J = 6, K = 61, H = c(2, 5, 3, 4, 5, 3),
                   flagged = c(2, 5), p_na = 0.2)
  sh <- shift_matrices(cs)
  sh$ishift[7, 2] <- NaN
  sh$sshift[9, 5] <- Inf
  cs$alpha[4, 2] <- NA
  cs$y[c(5, 6, 40), 1] <- c(3L, 0L, 4L)  # above n_cat, below 1, above n_cat
  cs$y[c(11, 12), 2] <- 7L
  cs$y[1:8, 5] <- 5L  # a probability-0 category where the shift is infinite
  run <- function(ishift, sshift) {
    collect_warnings(scores_cpp(
      cs$y, cs$alpha, cs$beta, cs$nodes, cs$nw, drop(cs$X %*% cs$gamma),
      exp(drop(cs$Z %*% cs$lambda)), cs$X, cs$Z, ishift, sshift, cs$W,
      cs$flags, TRUE, cs$n_cat, TRUE))
  }
  as_na <- function(res) rapply(res, function(v) {
    if (is.double(v)) v[is.na(v)] <- NA
    v
  }, how = "replace")
  for (shifted in c(TRUE, FALSE)) {
    ish <- if (shifted) sh$ishift else matrix(0, 0, 6)
    ssh <- if (shifted) sh$sshift else matrix(0, 0, 6)
    wide <- as_na(run(ish, ssh))
    old <- options(kelvo.avx = FALSE)
    narrow <- as_na(run(ish, ssh))
    options(old)
    expect_true(identical(wide, narrow, num.eq = FALSE), info = shifted)
    expect_length(wide$warnings, 5)
  }
})

test_that("item sums taken several persons at a time equal those of one person at a time", {
  # An ordinary item's persons are summed in pairs or fours; a flagged item
  # without shift rows, the same item otherwise, one person at a time. Their
  # threshold and slope rows must agree bit for bit.
  set.seed(512)
  cs <- score_case(N = 57, J = 3, K = 61, H = c(5, 2, 4), shifts = FALSE, p_na = 0.2)
  cs$y[3, 1] <- 9L  # a response outside alpha breaks a run of persons
  run <- function(flags) {
    suppressWarnings(scores_cpp(
      cs$y, cs$alpha, cs$beta, cs$nodes, cs$nw, drop(cs$X %*% cs$gamma),
      exp(drop(cs$Z %*% cs$lambda)), cs$X, cs$Z, matrix(0, 0, 3), matrix(0, 0, 3),
      cs$W, flags, TRUE, cs$n_cat, TRUE))$s_item
  }
  plain <- run(c(0L, 0L, 0L))
  single <- run(c(1L, 1L, 1L))
  r <- 2L * ncol(cs$W)
  keep <- unlist(lapply(seq_along(cs$n_cat), function(j) {
    start <- sum(cs$n_cat[seq_len(j - 1)] + r)
    start + c(seq_len(cs$n_cat[j] - 1), cs$n_cat[j] + r)
  }))
  expect_identical(dim(single), c(nrow(plain) + 3L * r, 57L))
  expect_true(identical(single[keep, ], plain, num.eq = FALSE))
  expect_true(any(plain != 0))
})

test_that("item sums from kept logistic values, several persons at a time, equal one at a time", {
  # With the usual alpha the items with shifts keep their logistic values
  # and are summed in pairs or fours; with 1000 columns of alpha at 1100
  # nodes every item is a table group of its own, and all but the last are
  # evaluated again, one person at a time.
  set.seed(2718)
  cs <- score_case(N = 40, J = 3, K = 1100, H = c(4, 5, 3), flagged = 1:3, p_na = 0.1)
  sh <- shift_matrices(cs)
  run <- function(alpha) {
    scores_cpp(cs$y, alpha, cs$beta, cs$nodes, cs$nw, drop(cs$X %*% cs$gamma),
               exp(drop(cs$Z %*% cs$lambda)), cs$X, cs$Z, sh$ishift, sh$sshift,
               cs$W, cs$flags, TRUE, cs$n_cat, TRUE)$s_item
  }
  kept <- run(cs$alpha)
  again <- run(cbind(cs$alpha, matrix(0, 3, 1000 - ncol(cs$alpha))))
  rows <- seq_len(cs$n_cat[1] + cs$n_cat[2] + 8L)  # items 1 and 2
  expect_true(identical(kept[rows, ], again[rows, ], num.eq = FALSE))
})

test_that("a prior density that underflows where the likelihood lies: log-scale posterior", {
  # One binary item; the prior's mass lies far from every node, so its
  # density underflows at all of them while the log-likelihood is finite.
  cases <- list(
    list(mu = 0.5, s2 = 1e-4, nodes = c(-3, 3), nw = c(3, 3)),
    list(mu = 10, s2 = 0.01, nodes = seq(-6, 6, length.out = 61), nw = rep(0.2, 61)),
    list(mu = -40, s2 = 1, nodes = seq(-6, 6, length.out = 61), nw = rep(0.2, 61))
  )
  for (cs in cases) {
    y <- matrix(c(1L, 2L), 2, 1)
    alpha <- matrix(c(Inf, 0.3, -Inf), 1, 3)
    K <- length(cs$nodes)
    one <- matrix(1, 2, 1)
    ll <- loglik_nk_cpp(y, alpha, 1.1, cs$nodes, matrix(0, 0, 1), matrix(0, 0, 1), 0L)
    es <- estep_cpp(ll, rep(cs$mu, 2), rep(cs$s2, 2), cs$nodes, cs$nw)
    sc <- scores_cpp(y, alpha, 1.1, cs$nodes, cs$nw, rep(cs$mu, 2), rep(cs$s2, 2), one, one,
                     matrix(0, 0, 1), matrix(0, 0, 1), matrix(0, 2, 0), 0L, FALSE, 2L, TRUE)
    expect_true(is.finite(es$loglik))
    expect_equal(sc$loglik, es$loglik, tolerance = tol_exact)
    expect_true(all(sc$Li >= 1 & sc$Li <= K))
    # scores of mu and log sigma2 (unit designs) and of the item, per person
    f <- function(v) vapply(1:2, function(i) ref_marginal(
      ref_loglik_nk(y[i, , drop = FALSE], matrix(c(Inf, v[3], -Inf), 1), v[4], cs$nodes,
                    matrix(0, 0, 1), matrix(0, 0, 1), 0L),
      cs$nodes, cs$nw, v[1], exp(v[2])), numeric(1))
    jac <- numDeriv::jacobian(f, c(cs$mu, log(cs$s2), 0.3, 1.1))
    got <- cbind(sc$s_gamma[1, ], sc$s_lambda[1, ], t(sc$s_item))
    expect_true(all(is.finite(got)))
    expect_equal(got, jac, tolerance = 1e-6)
  }
})

test_that("steep items: finite scores equal to numDeriv where both logistic values round to 1", {
  # A binary item of slope 7 on the 61-node grid (at theta = 6 both bounds
  # of category 1 give L = 1), a steep eight-category item, and a flagged
  # item whose slope shift makes it steep: per-person scores against the
  # Jacobian of a plain-R marginal log-likelihood per person.
  set.seed(31)
  sim <- kelvo_simulate(n_persons = 40, n_items = 3, n_cat = c(2, 8, 3), mean = ~ x1,
                        variance = ~ x2, dif = ~ x2, dif_items = 3, dif_slope = TRUE,
                        missing = 0.1, seed = 31)
  model <- kelvo:::build_model(sim$responses, sim$data, ~ x1, ~ x2, ~ x2, 3, TRUE,
                               kelvo_control())
  p <- kelvo:::start_params(model)
  p$beta <- c(7, 9, 5)
  p$tau[[2]] <- seq(20, -20, length.out = 7)
  p$kappa[3, ] <- 3
  p$delta[3, ] <- -1
  p$gamma <- 0.4
  p$lambda <- 0.2
  v <- kelvo:::pack_params(p, model)
  for (avx in c(TRUE, FALSE)) {
    old <- options(kelvo.avx = avx)
    ps <- kelvo:::person_scores(v, model)
    options(old)
    expect_true(all(is.finite(ps$scores)))
    jac <- numDeriv::jacobian(ref_person_loglik, v, model = model)
    expect_equal(t(unname(ps$scores)), jac, tolerance = 1e-6)
    expect_equal(ps$loglik, ref_marginal_loglik(v, model), tolerance = 1e-10)
  }
})
