# Persons in chunks and on workers: the DIF items' M-step sums against a
# plain-R expected complete-data log-likelihood, and fits that do not
# depend on the chunking or the workers.

# Q_j(par) of one DIF item straight from the model: sum over persons and
# nodes (weight above min_wt) of w[k, i] * log P(y_ij | theta_k, W_i).
ref_dif_q <- function(par, yj, w, nodes, W, H, dif_slope, min_wt) {
  r <- ncol(W)
  tau <- par[seq_len(H - 1)]
  delta <- par[H + seq_len(r)]
  kappa <- if (dif_slope) par[H + r + seq_len(r)] else numeric(r)
  eta <- outer(drop(W %*% delta), rep(1, length(nodes))) +
    outer(drop(W %*% kappa), nodes) + outer(rep(1, nrow(W)), par[H] * nodes)
  upper <- c(Inf, tau)[yj]
  lower <- c(tau, -Inf)[yj]
  P <- stats::plogis(upper + eta) - stats::plogis(lower + eta)
  wt <- t(w)
  use <- !is.na(yj) & wt > min_wt
  sum(wt[use] * log(P[use]))
}

dif_case <- function(N, H, r, dif_slope, seed) {
  set.seed(seed)
  K <- 9
  nodes <- seq(-4, 4, length.out = K)
  J <- 3
  n_cat <- c(3L, H, 2L)
  y <- sapply(n_cat, function(h) sample.int(h, N, TRUE))
  y[sample(length(y), N %/% 5)] <- NA_integer_
  w <- matrix(stats::rexp(K * N), K, N)
  w[sample(length(w), length(w) %/% 6)] <- 1e-10      # below min_wt: left out
  w <- sweep(w, 2, colSums(w), "/")
  W <- matrix(stats::rnorm(N * r), N, r)
  tau <- lapply(n_cat, function(h) seq(1.5, -1.5, length.out = h - 1) + stats::runif(h - 1, -0.3, 0.3))
  # away from 0, where numDeriv's steps would be too small for a sum this long
  away <- function(n, lo, hi) sample(c(-1, 1), n, TRUE) * stats::runif(n, lo, hi)
  delta <- matrix(away(J * r, 0.3, 0.8), J, r)
  kappa <- matrix(away(J * r, 0.2, 0.5), J, r)
  beta <- stats::runif(J, 0.5, 1.8)
  list(y = y, w = w, nodes = nodes, W = W, n_cat = n_cat, tau = tau, beta = beta,
       delta = delta, kappa = kappa, dif_slope = dif_slope,
       par = c(tau[[2]], beta[2], delta[2, ], if (dif_slope) kappa[2, ]))
}

run_dif_sums <- function(cs, min_wt = 1e-8) {
  dif_sums_cpp(cs$y, cs$w, cs$nodes, cs$W, kelvo:::build_alpha(cs$tau, cs$n_cat), cs$beta,
               cs$delta, cs$kappa, cs$n_cat, 2L, cs$dif_slope, min_wt)[[1]]
}

test_that("DIF-item sums are the value, gradient and Hessian of the plain-R Q", {
  cases <- expand.grid(H = c(2, 4), r = 1:2, dif_slope = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- dif_case(40, cases$H[i], cases$r[i], cases$dif_slope[i], seed = i)
    got <- run_dif_sums(cs)
    q <- function(p) ref_dif_q(p, cs$y[, 2], cs$w, cs$nodes, cs$W, cases$H[i], cs$dif_slope, 1e-8)
    info <- paste(names(cases), cases[i, ], collapse = " ")
    expect_equal(got$value, q(cs$par), tolerance = 1e-12, info = info)
    expect_equal(got$gradient, numDeriv::grad(q, cs$par), tolerance = 1e-7, info = info)
    expect_equal(got$hessian, numDeriv::hessian(q, cs$par), tolerance = 1e-6, info = info)
    expect_true(all(eigen(got$hessian, symmetric = TRUE)$values < 0), info = info)
  }
})

test_that("at the item fitter's maximum the DIF-item gradient vanishes", {
  cs <- dif_case(60, 4, 2, TRUE, seed = 11)
  K <- length(cs$nodes)
  obs <- which(!is.na(cs$y[, 2]))
  node <- rep(seq_len(K), length(obs))
  person <- rep(obs, each = K)
  design <- cbind(cs$nodes[node], cs$W[person, ], cs$nodes[node] * cs$W[person, ])
  full <- cumlogit_fit_cpp(cs$y[person, 2], design, as.vector(cs$w[, obs]), 4L, cs$par,
                           1e-8, 50L, 1e-12)
  cs$tau[[2]] <- full[1:3]
  cs$beta[2] <- full[4]
  cs$delta[2, ] <- full[5:6]
  cs$kappa[2, ] <- full[7:8]
  g <- run_dif_sums(cs)$gradient
  expect_lt(max(abs(g)), 1e-8)
})

test_that("a DIF item whose category has probability 0 gives -Inf and NaN, not a wrong number", {
  cs <- dif_case(20, 3, 1, FALSE, seed = 5)
  cs$tau[[2]] <- c(0, 0)           # category 2 has probability 0
  cs$y[1, 2] <- 2L
  got <- run_dif_sums(cs)
  expect_identical(got$value, -Inf)
  expect_true(all(is.nan(got$gradient[1:2])))
})

test_that("the DIF sums refuse inconsistent inputs with a message", {
  cs <- dif_case(10, 3, 1, FALSE, seed = 2)
  alpha <- kelvo:::build_alpha(cs$tau, cs$n_cat)
  call <- function(y = cs$y, w = cs$w, items = 2L)
    dif_sums_cpp(y, w, cs$nodes, cs$W, alpha, cs$beta, cs$delta, cs$kappa, cs$n_cat, items,
                 FALSE, 1e-8)
  bad_y <- cs$y
  bad_y[3, 2] <- 7L
  expect_error(call(y = bad_y), "response 7 of item 2 is not in 1..3")
  expect_error(call(w = cs$w[, -1]), "`w` must be 9 x 10")
  expect_error(call(items = 4L), "item index 4 is not in 1..3")
})

test_that("posterior moments are the plain-R mean and variance of each column", {
  set.seed(4)
  w <- matrix(stats::rexp(7 * 5), 7, 5)
  w <- sweep(w, 2, colSums(w), "/")
  nodes <- seq(-3, 3, length.out = 7) + 10   # far from 0: variance keeps its digits
  got <- posterior_moments_cpp(w, nodes)
  m <- colSums(w * nodes)
  expect_equal(got$mean, m, tolerance = 1e-14)
  expect_equal(got$var, colSums(w * outer(nodes, m, "-")^2), tolerance = 1e-12)
})

test_that("kelvo_control checks chunk_size and cluster", {
  cases <- list(
    list(quote(kelvo_control(chunk_size = 0)), "`chunk_size` must be a positive whole number"),
    list(quote(kelvo_control(chunk_size = 2.5)), "`chunk_size` must be a positive whole number"),
    list(quote(kelvo_control(chunk_size = "a")), "`chunk_size` must be a positive whole number"),
    list(quote(kelvo_control(cluster = 0)), "`cluster` must be NULL, a number of worker processes"),
    list(quote(kelvo_control(cluster = c(1, 2))), "`cluster` must be NULL, a number of worker processes"),
    list(quote(kelvo_control(cluster = "localhost")), "`cluster` must be NULL, a number of worker processes")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  expect_identical(kelvo_control(chunk_size = Inf)$chunk_size, .Machine$integer.max)
})

# One small fit with every kind of term: mean and variance regression, two
# DIF items with slope shifts, missing responses.
chunk_sim <- local({
  sim <- kelvo_simulate(n_persons = 250, n_items = 5, n_cat = c(2, 3, 4, 3, 2), mean = ~ x1,
                        variance = ~ x2, dif = ~ x2, dif_items = c(2, 4), seed = 8)
  set.seed(1)
  sim$responses[cbind(sample(250, 40, TRUE), sample(5, 40, TRUE))] <- NA
  sim
})
chunk_fit <- function(...) {
  ctl <- kelvo_control(nodes = 31, tol = 1e-14, tol_par = 1e-9, maxit = 2000, verbose = FALSE, ...)
  kelvo_fit(chunk_sim$responses, chunk_sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
            dif_items = c(2, 4), dif_slope = TRUE, control = ctl)
}

expect_same_fit <- function(got, ref, info) {
  expect_equal(got$loglik, ref$loglik, tolerance = 1e-10, info = info)
  expect_equal(coef(got), coef(ref), tolerance = 1e-6, info = info)
  expect_equal(sqrt(diag(vcov(got))), sqrt(diag(vcov(ref))), tolerance = 1e-6, info = info)
  expect_equal(got$theta, ref$theta, tolerance = 1e-6, info = info)
}

test_that("fits do not depend on the chunking", {
  ref <- chunk_fit()
  expect_true(ref$converged)
  for (size in c(60, 249)) expect_same_fit(chunk_fit(chunk_size = size), ref, paste("chunk", size))
  # standard errors of the other kinds go through the same chunks
  small <- ref
  small$model$persons$size <- 9L
  for (type in c("opg", "sandwich"))
    expect_equal(vcov(small, type = type), vcov(ref, type = type), tolerance = 1e-8, info = type)
  # the information and scores in chunks add up to those of all persons
  whole <- kelvo:::model_information(ref$params, ref$model)
  for (type in c("hessian", "opg")) {
    parts <- kelvo:::model_information(ref$params, small$model, type)
    expect_equal(parts$information, kelvo:::model_information(ref$params, ref$model, type)$information,
                 tolerance = 1e-10, info = type)
    expect_equal(parts$scores, whole$scores, tolerance = 1e-12, info = type)
    # the summed score vanishes at the estimate: compare on the scale of its terms
    expect_lt(max(abs(parts$gradient - rowSums(whole$scores))), 1e-12 * sum(abs(whole$scores)))
    expect_equal(parts$outer, tcrossprod(whole$scores), tolerance = 1e-10, info = type)
  }
  # the posterior weights, when a method asks for them, joined in person order
  expect_equal(kelvo:::e_step(ref$params, small$model, posterior = TRUE)$w,
               kelvo:::e_step(ref$params, ref$model, posterior = TRUE)$w, tolerance = 1e-13)
  # predict() for new persons too
  new <- list(chunk_sim$responses[1:30, ], chunk_sim$data[1:30, ])
  expect_equal(predict(small, newresponses = new[[1]], newdata = new[[2]]),
               predict(ref, newresponses = new[[1]], newdata = new[[2]]), tolerance = 1e-12)
  expect_equal(predict(small, newresponses = new[[1]], newdata = new[[2]]), ref$theta[1:30, ],
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("a chunk's pass reads its rows of the designs in place with the bits of a copy", {
  fit <- chunk_fit(chunk_size = 60)
  m <- fit$model
  want <- c(kelvo:::information_want(TRUE, TRUE, "frequency"),
            list(estep = list(tab_items = 1:5, dif_items = c(2L, 4L), min_wt = 1e-8,
                              posterior = TRUE)))
  for (idx in list(1:60, 181:250, 250))
    expect_identical(kelvo:::pass(kelvo:::chunk_model(m, idx, in_place = TRUE), fit$params, want),
                     kelvo:::pass(kelvo:::chunk_model(m, idx), fit$params, want),
                     info = paste(range(idx), collapse = "-"))
  pl <- kelvo:::pass_persons(kelvo:::chunk_model(m, 200:250, in_place = TRUE))
  pt <- kelvo:::pass_point(fit$params, kelvo:::chunk_model(m, 200:250))
  for (rows in c(-1, 201, NaN)) {
    pl$rows <- rows
    expect_error(kelvo:::person_pass_cpp(pl, pt, want, 1L),
                 if (is.nan(rows) || rows < 0) "`rows` must be a row" else "one row per person")
  }
})

test_that("fits on local workers and on a user's cluster equal the in-process fit", {
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  ref <- chunk_fit()
  expect_same_fit(chunk_fit(cluster = 2), ref, "2 local workers")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  lib <- .libPaths()
  parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), lib)
  expect_same_fit(chunk_fit(cluster = cl, chunk_size = 40), ref, "user cluster")
  # the user's cluster is left running and holds nothing of the fit
  left <- parallel::clusterCall(cl, function() ls(kelvo:::worker_store_env))
  expect_identical(left, list(character(0), character(0)))
})

test_that("workers follow the grid the fit chooses between runs of EM", {
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  # log-variance coefficient 1.5: priors far wider than [-6, 6], so the fit
  # moves to a grid of its own after the first run of EM
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 3, mean = NULL, variance = ~ x1,
                        seed = 3)
  cf <- sim$coef
  cf["logvar:x1"] <- 1.5
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 3, mean = NULL, variance = ~ x1,
                        coef = cf, seed = 3)
  fit <- function(...) suppressWarnings(
    kelvo_fit(sim$responses, sim$data, mean = NULL, variance = ~ x1,
              control = kelvo_control(verbose = FALSE, ...)))
  ref <- fit()
  expect_false(identical(ref$model$nodes, seq(-6, 6, length.out = 61)))
  expect_same_fit(fit(cluster = 2), ref, "2 local workers, grid chosen by the fit")
})
