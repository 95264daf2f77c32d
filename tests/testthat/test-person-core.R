# The per-person core that scores_cpp and the information accumulator of
# the pass over the persons share: scores_cpp keeps its bits, the
# information keeps its values and gives scores_cpp's scores (to the
# rounding of its posterior), and the information's threads change no bit.

core <- readRDS(test_path("fixtures", "person-core.rds"))  # made by fixtures/make-person-core.R

run_core_scores <- function(a, items, avx = TRUE) {
  old <- options(kelvo.avx = avx)
  on.exit(options(old))
  do.call(scores_cpp, c(unname(a), list(items)))
}

# The information pass on the arguments of a saved information case (the
# shifts given as matrices).
info_lists <- function(a) {
  J <- ncol(a$y)
  r <- ncol(a$shift_design)
  list(persons = list(y = a$y, n_cat = a$n_cat, X = a$mean_design, Z = a$var_design,
                      W = a$shift_design, dif = a$shift_items, dif_slope = a$with_slope_shift,
                      weights = if (length(a$person_weights)) a$person_weights),
       point = list(alpha = a$alpha, beta = a$beta, delta = matrix(0, J, r),
                    kappa = matrix(0, J, r), mu = a$mu, sigma2 = a$sigma2, nodes = a$nodes,
                    node_weights = a$node_weights, intercept_shift = a$intercept_shift,
                    slope_shift = a$intercept_slope))
}
run_core_info <- function(a, threads = 1L) run_pass(info_lists(a), info_want(), threads)$information

nan_as_na <- function(x) {
  if (is.list(x)) return(lapply(x, nan_as_na))
  if (is.double(x)) x[is.na(x)] <- NA_real_
  x
}

test_that("scores_cpp gives the saved bits on every problem of the table", {
  # blocks, missing responses, shifts with and without slope shifts, no
  # shift rows, steep items, underflowing priors, node tables in several
  # groups with NaN and infinite shifts; with and without item scores, four
  # and two persons at a time
  for (nm in names(core$score_cases)) {
    a <- core$score_cases[[nm]]
    ref <- core$score_results[[nm]]
    got <- suppressWarnings(list(items = run_core_scores(a, TRUE),
                                 no_items = run_core_scores(a, FALSE),
                                 items_two = run_core_scores(a, TRUE, avx = FALSE)))
    # every finite value to the bit; which missing value (NA or NaN) comes out
    # of arithmetic on both depends on the compiler's operand order, so
    # missing values are compared as missing
    expect_true(identical(nan_as_na(got), nan_as_na(ref), num.eq = FALSE), info = nm)
  }
})

test_that("the information pass keeps its values and returns scores_cpp's scores", {
  for (nm in names(core$info_cases)) {
    a <- core$info_cases[[nm]]
    ref <- core$info_results[[nm]]
    got <- run_core_info(a)
    rel <- max(abs(got$information - ref$information)) / max(abs(ref$information))
    expect_lt(rel, 1e-12)
    expect_equal(got$loglik, ref$loglik, tolerance = 1e-13)
    expect_equal(rowSums(got$scores), ref$gradient, tolerance = 1e-12)
    expect_equal(got$scores[, 1:60], ref$scores, tolerance = 1e-12)
    # the scores are scores_cpp's, rows: items, gamma, lambda, but for the
    # posterior (the pass's one rule): every row within 1e-13 of its largest
    # score
    sc <- run_core_scores(a[names(a) != "person_weights"], TRUE)
    ref_sc <- rbind(sc$s_item, sc$s_gamma, sc$s_lambda)
    expect_identical(dim(got$scores), dim(ref_sc))
    expect_true(all(abs(got$scores - ref_sc) <= 1e-13 * apply(abs(ref_sc), 1, max)), info = nm)
  }
})

test_that("the information is the same to the last bit with 1, 2 and 8 threads", {
  # enough persons and work for several segments and both threads
  set.seed(25)
  N <- 3000
  pr <- sim_problem(N = N, J = 8, K = 41, flagged = c(2, 7))
  X <- cbind(1, stats::rnorm(N))
  Z <- cbind(1, stats::rbinom(N, 1, 0.5))
  W <- matrix(stats::rnorm(2 * N), N, 2)
  lists <- pass_lists(pr, drop(X %*% c(0.2, 0.4)), exp(drop(Z %*% c(0, -0.3))),
                      stats::dnorm(pr$nodes), X = X, Z = Z)
  lists$persons$W <- W
  lists$persons$dif_slope <- TRUE
  lists$point$delta <- lists$point$kappa <- matrix(0, 8, 2)
  for (wt in list(NULL, stats::runif(N, -1, 2))) {
    lists$persons$weights <- wt
    for (outer in c("frequency", "sampling")) {
      one <- run_pass(lists, info_want(outer = outer), 1L)
      expect_identical(run_pass(lists, info_want(outer = outer), 2L), one)
      expect_identical(run_pass(lists, info_want(outer = outer), 8L), one)
    }
  }
})

test_that("the information is minus the derivative of the summed scores where posteriors are narrow", {
  # 12 steep five-category items on a wide grid: each person's posterior
  # covers about a third of the 81 nodes, so the counts of the ordinary
  # items skip most nodes; oracle: numDeriv's Jacobian of the gradient that
  # scores_cpp forms over all nodes
  sim <- kelvo_simulate(n_persons = 150, n_items = 12, n_cat = 5, mean = ~ x1, seed = 9)
  model <- kelvo:::build_model(sim$responses, sim$data, ~ x1, NULL, NULL, integer(0), FALSE,
                               kelvo_control(nodes = seq(-6, 6, length.out = 81)))
  p <- kelvo:::start_params(model)
  p$beta[] <- seq(2, 3.5, length.out = 12)
  p$gamma[] <- 0.3
  v <- kelvo:::pack_params(p, model)
  grad <- function(v) rowSums(kelvo:::person_scores(v, model)$scores)
  info <- kelvo:::model_information(p, model, scores = FALSE)$information
  hess <- numDeriv::jacobian(grad, v)
  expect_equal(unname(info), -hess, tolerance = 1e-7)
})
