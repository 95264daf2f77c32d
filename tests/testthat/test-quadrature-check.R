# The quadrature check, an accumulator of the pass over the persons: the
# sums of the per-person marginals on a grid and its coarse sub-grids,
# against the marginals of the node log-likelihood matrix in plain R.

# Each person's log marginal over the columns `cols` of the node
# log-likelihoods `ll` with quadrature weights `w` (log-sum-exp in R).
ref_marginals <- function(ll, mu, s2, nodes, w, cols) {
  N <- nrow(ll)
  t <- ll[, cols, drop = FALSE] + rep(log(w), each = N) +
    stats::dnorm(rep(nodes[cols], each = N), mu, sqrt(s2), log = TRUE)
  m <- apply(t, 1, max)
  m + log(rowSums(exp(t - m)))
}

# The sums from the node log-likelihoods of all persons at once, for each
# coarse grid.
direct_error_sums <- function(p, mu, s2, weights, coarse, cw, pw = rep(1, nrow(p$y))) {
  ll <- loglik_nk_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
  fine <- ref_marginals(ll, mu, s2, p$nodes, weights, seq_along(p$nodes))
  crude <- lapply(seq_along(coarse), function(l) ref_marginals(ll, mu, s2, p$nodes, cw[[l]],
                                                               coarse[[l]]))
  list(fine = sum(pw * fine), coarse = vapply(crude, function(q) sum(pw * q), numeric(1)),
       abs_diff = vapply(crude, function(q) sum(pw * abs(fine - q)), numeric(1)))
}

quad_pass <- function(p, mu, s2, w, coarse, cw, threads = 1L, weights = NULL) {
  run_pass(pass_lists(p, mu, s2, w, weights = weights),
           list(quadrature = list(coarse = coarse, coarse_weights = cw)), threads)$quadrature
}

test_that("the quadrature pass gives the sums of the per-person marginals of the node log-likelihoods", {
  set.seed(11)
  cases <- list(
    ordinary = list(N = 40, J = 5, K = 31, flagged = integer(0), shifts = FALSE),
    shifted = list(N = 37, J = 6, K = 25, flagged = c(2L, 5L), shifts = TRUE),
    # more persons than one block, and than one segment
    blocks = list(N = 700, J = 3, K = 61, flagged = 3L, shifts = TRUE),
    one_node = list(N = 9, J = 2, K = 1, flagged = integer(0), shifts = FALSE)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    p <- sim_problem(N = cs$N, J = cs$J, K = cs$K, flagged = cs$flagged, shifts = cs$shifts)
    p$y[1, ] <- NA_integer_                      # a person without responses
    mu <- stats::rnorm(cs$N)
    s2 <- stats::runif(cs$N, 0.2, 3)
    w <- stats::runif(cs$K, 0.05, 0.3)
    coarse <- lapply(list(seq(1, cs$K, by = 2), seq(1, cs$K, by = 3)), as.integer)
    cw <- lapply(coarse, function(k) stats::runif(length(k), 0.1, 0.6))
    got <- quad_pass(p, mu, s2, w, coarse, cw)
    ref <- direct_error_sums(p, mu, s2, w, coarse, cw)
    # the differences are formed as logarithms of ratios, so they keep
    # digits that the difference of two log-likelihoods loses
    for (k in c("fine", "coarse"))
      expect_equal(got[[k]], ref[[k]], tolerance = 1e-13, info = paste(nm, k))
    expect_equal(got$abs_diff, ref$abs_diff, tolerance = 1e-11, info = nm)
    # person weights: sums of the persons' terms times their weights, on
    # any number of threads
    pw <- stats::runif(cs$N, 0, 3)
    got_w <- quad_pass(p, mu, s2, w, coarse, cw, weights = pw)
    ref_w <- direct_error_sums(p, mu, s2, w, coarse, cw, pw)
    for (k in c("fine", "coarse")) expect_equal(got_w[[k]], ref_w[[k]], tolerance = 1e-13)
    expect_identical(quad_pass(p, mu, s2, w, coarse, cw, 3L, pw), got_w)
  }

  p <- sim_problem(N = 5, J = 2, K = 4)
  call <- function(mu = numeric(5), coarse = list(1:2), cw = list(c(1, 1)), w = rep(1, 4))
    quad_pass(p, mu, rep(1, 5), w, coarse, cw)
  expect_error(call(coarse = list(c(0L, 2L))), "coarse node index 0 of grid 1 is outside 1..4")
  expect_error(call(coarse = list(c(1L, NA))), "coarse node index -2147483648 of grid 1")
  expect_error(call(mu = numeric(4)), "`mu` and `sigma2` must have one element per person")
  expect_error(call(cw = list(1)), "coarse grid 1 has 2 nodes but 1 weights")
  expect_error(call(w = c(1, 0, 1, 1)), "the weight of node 2, a node of coarse grid 1")
})

test_that("quad_check() of a fit is that of the node log-likelihoods of all persons, without forming them", {
  sim <- kelvo_simulate(n_persons = 1500, n_items = 6, n_cat = 3, mean = ~ x1, variance = ~ x1,
                        dif = ~ x1, dif_items = 2, seed = 4)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, dif = ~ x1,
                   dif_items = 2, control = kelvo_control(se = "none", chunk_size = 1500))
  m <- fit$model
  # the check as the node log-likelihood matrix of the refined grid gives it
  fine <- kelvo:::refine_grid(m$nodes)
  p <- fit$params
  sh <- kelvo:::build_shifts(p, m)
  lm <- kelvo:::latent_moments(p, m)
  ll <- loglik_nk_cpp(m$y, kelvo:::build_alpha(p$tau, m$n_cat), p$beta, fine$nodes,
                      sh$intercept, sh$slope, sh$flags)
  q_fine <- ref_marginals(ll, lm$mu, lm$sigma2, fine$nodes, fine$node_weights,
                          seq_along(fine$nodes))
  q_coarse <- ref_marginals(ll, lm$mu, lm$sigma2, fine$nodes, m$node_weights, fine$coarse)
  got <- kelvo:::quad_check(p, m)
  expect_equal(got$error, kelvo:::quad_order_factor * sum(abs(q_fine - q_coarse)),
               tolerance = 1e-8)
  expect_equal(got$loglik, sum(q_coarse), tolerance = 1e-13)
  expect_equal(got$loglik, fit$loglik, tolerance = 1e-12)
  expect_equal(got$fine_loglik, sum(q_fine), tolerance = 1e-13)

  skip_if_not(capabilities("profmem"))
  f <- tempfile()
  on.exit(unlink(f))
  # logged: every allocation of a tenth of the persons x refined nodes
  utils::Rprofmem(f, threshold = nrow(m$y) * length(fine$nodes) * 8 / 10)
  kelvo:::quad_check(p, m)
  utils::Rprofmem(NULL)
  big <- grep("new page", readLines(f), value = TRUE, invert = TRUE)
  expect_identical(big, character(0))
})
