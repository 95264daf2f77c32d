# The quadrature error check summed a block of persons at a time: the sums
# of the per-person marginals of the node log-likelihood matrix, without
# forming that matrix.

# The sums from the node log-likelihoods of all persons at once, through
# quad_compare_cpp, for each coarse grid.
direct_error_sums <- function(p, mu, s2, weights, coarse, cw) {
  ll <- loglik_nk_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
  per <- lapply(seq_along(coarse), function(l)
    quad_compare_cpp(ll, mu, s2, p$nodes, weights, coarse[[l]], cw[[l]]))
  list(fine = sum(per[[1]]$fine),
       coarse = vapply(per, function(q) sum(q$coarse), numeric(1)),
       abs_diff = vapply(per, function(q) sum(abs(q$fine - q$coarse)), numeric(1)))
}

test_that("quad_error_sums_cpp gives the sums of the per-person marginals of the node log-likelihoods", {
  set.seed(11)
  cases <- list(
    ordinary = list(N = 40, J = 5, K = 31, flagged = integer(0), shifts = FALSE),
    shifted = list(N = 37, J = 6, K = 25, flagged = c(2L, 5L), shifts = TRUE),
    # more persons than one block of node log-likelihoods holds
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
    got <- quad_error_sums_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags,
                               mu, s2, w, coarse, cw)
    ref <- direct_error_sums(p, mu, s2, w, coarse, cw)
    expect_true(got$fits, info = nm)
    for (k in c("fine", "coarse", "abs_diff"))
      expect_equal(got[[k]], ref[[k]], tolerance = 1e-13, info = paste(nm, k))
  }

  p <- sim_problem(N = 5, J = 2, K = 4)
  call <- function(mu = numeric(5), coarse = list(1:2), cw = list(c(1, 1)))
    quad_error_sums_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags,
                        mu, rep(1, 5), rep(1, 4), coarse, cw)
  expect_error(call(coarse = list(c(0L, 2L))), "coarse node index 0 is outside 1..4")
  expect_error(call(coarse = list(c(1L, NA))), "coarse node index NA in coarse grid 1")
  expect_error(call(mu = numeric(4)), "`y` has 5 rows but `mu` and `sigma2` have 4 and 5")
  expect_error(call(cw = list(1)), "coarse grid 1 has 2 nodes but 1 weights")
  expect_error(call(coarse = list(c(1, 2))), "needs integer node indices")
  # item tables beyond the scratch of one group: left to the caller
  big <- sim_problem(N = 3, J = 2, K = 4)
  many <- rep(1, 600000)
  expect_false(quad_error_sums_cpp(big$y, big$alpha, big$beta, seq(-4, 4, length.out = 600000),
                                   big$ishift, big$sshift, big$flags, numeric(3), rep(1, 3),
                                   many, list(1L), list(1))$fits)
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
  q <- quad_compare_cpp(ll, lm$mu, lm$sigma2, fine$nodes, fine$node_weights, fine$coarse, m$node_weights)
  got <- kelvo:::quad_check(p, m)
  expect_equal(got$error, kelvo:::quad_order_factor * sum(abs(q$fine - q$coarse)),
               tolerance = 1e-12)
  expect_equal(got$loglik, sum(q$coarse), tolerance = 1e-14)
  expect_equal(got$loglik, fit$loglik, tolerance = 1e-12)
  expect_equal(got$fine_loglik, sum(q$fine), tolerance = 1e-14)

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
