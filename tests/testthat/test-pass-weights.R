# A weight per person reaches every accumulator of the pass over the
# persons (E-step, quadrature, information, the path's gradient): weights
# of 2 on some persons give the sums of the data in which those persons
# appear twice (to rounding), and the per-person outputs do not change.

# Problem p with the persons `twice` appended once more at the end.
duplicate_persons <- function(p, twice) {
  rows <- c(seq_len(nrow(p$y)), twice)
  p$y <- p$y[rows, , drop = FALSE]
  p$ishift <- p$ishift[rows, , drop = FALSE]
  p$sshift <- p$sshift[rows, , drop = FALSE]
  p$dif$W <- p$dif$W[rows, , drop = FALSE]
  p$X <- p$X[rows, , drop = FALSE]
  p$Z <- p$Z[rows, , drop = FALSE]
  p$mu <- p$mu[rows]
  p$s2 <- p$s2[rows]
  p
}

# Every number of `a` against `b`, relative to the largest of each element.
expect_sums_equal <- function(a, b, label) {
  for (nm in names(b)) {
    x <- unlist(a[[nm]])
    y <- unlist(b[[nm]])
    expect_identical(length(x), length(y), label = paste(label, nm))
    expect_lte(max(abs(x - y)) / max(1, abs(y)), 1e-12, label = paste(label, nm))
  }
}

test_that("weights of 2 count persons twice in every accumulator; per-person outputs stay", {
  p <- weighted_problem()
  twice <- c(2L, 7L, 50L, 51L, 299L)
  w <- rep(1, nrow(p$y))
  w[twice] <- 2
  wants <- every_want(length(p$nodes))
  got <- run_pass(lists_of(p, w), wants)
  ref <- run_pass(lists_of(duplicate_persons(p, twice)), wants)
  plain <- run_pass(lists_of(p), wants)
  expect_sums_equal(got$estep, ref$estep[c("loglik", "tabs", "dif")], "estep")
  expect_sums_equal(got$quadrature, ref$quadrature, "quadrature")
  expect_sums_equal(got$information, ref$information[c("information", "gradient", "outer",
                                                       "loglik")], "information")
  # the persons' own outputs are those of the unweighted pass
  N <- nrow(p$y)
  for (nm in c("mean", "var")) {
    expect_identical(got$estep[[nm]], plain$estep[[nm]])
    expect_identical(got$information[[nm]], plain$information[[nm]])
  }
  expect_identical(got$information$scores, plain$information$scores)
  expect_equal(got$information$scores, ref$information$scores[, seq_len(N)], tolerance = 1e-14)
  # the penalised path's gradient, a pass of its own
  path <- list(path = list())
  expect_sums_equal(run_pass(lists_of(p, w), path)$path,
                    run_pass(lists_of(duplicate_persons(p, twice)), path)$path, "path")
})

test_that("sampling weights square in the outer product of the scores only", {
  p <- weighted_problem(N = 120, K = 15, seed = 8)
  w <- stats::runif(nrow(p$y), 0.2, 3)
  lists <- lists_of(p, w)
  freq <- run_pass(lists, info_want(outer = "frequency"))$information
  samp <- run_pass(lists, info_want(outer = "sampling"))$information
  S <- freq$scores
  expect_equal(freq$outer, S %*% (w * t(S)), tolerance = 1e-13)
  expect_equal(samp$outer, tcrossprod(S %*% diag(w)), tolerance = 1e-13)
  expect_equal(freq$gradient, drop(S %*% w), tolerance = 1e-13)
  expect_identical(samp$information, freq$information)
  # the same bits on any number of threads
  expect_identical(run_pass(lists, info_want(outer = "sampling"), 4L)$information, samp)
})

test_that("a fit's person weights reach the pass through its chunks", {
  sim <- kelvo_simulate(n_persons = 150, n_items = 4, n_cat = 3, mean = ~ x1, variance = ~ x1,
                        dif = ~ x1, dif_items = 2, seed = 6)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, dif = ~ x1,
                   dif_items = 2, control = kelvo_control(se = "none"))
  m <- fit$model
  twice <- c(3L, 40L, 41L, 150L)
  m$weights <- replace(rep(1, 150), twice, 2)
  m$persons$size <- 11L
  dup <- kelvo:::chunk_model(fit$model, c(seq_len(150), twice))
  dup$weights <- NULL
  es <- kelvo:::e_step(fit$params, m)
  ref <- kelvo:::e_step(fit$params, dup)
  expect_equal(es$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(es$tabs, ref$tabs, tolerance = 1e-12)
  expect_equal(es$dif, ref$dif, tolerance = 1e-12)
  expect_identical(es$eap, ref$eap[1:150])
  mi <- kelvo:::model_information(fit$params, m, scores = FALSE)
  mi_ref <- kelvo:::model_information(fit$params, dup, scores = FALSE)
  for (nm in c("information", "gradient", "outer", "loglik"))
    expect_equal(mi[[nm]], mi_ref[[nm]], tolerance = 1e-11, label = nm)
  # the path's gradient and information (the fit's DIF item its only one)
  v <- kelvo:::pack_params(fit$params, m)
  pg <- kelvo:::persons_map(m, kelvo:::path_grad_sums, v)
  pg_ref <- kelvo:::persons_map(dup, kelvo:::path_grad_sums, v)
  for (nm in names(pg_ref)) expect_equal(pg[[nm]], pg_ref[[nm]], tolerance = 1e-11, label = nm)
  pi <- kelvo:::persons_map(m, kelvo:::path_info_sums, v, 2L)
  pi_ref <- kelvo:::persons_map(dup, kelvo:::path_info_sums, v, 2L)
  expect_equal(pi$information, pi_ref$information, tolerance = 1e-11)
  expect_equal(pi$loglik, pi_ref$loglik, tolerance = 1e-12)
  q <- kelvo:::quad_check(fit$params, m)
  q_ref <- kelvo:::quad_check(fit$params, dup)
  expect_equal(q$error, q_ref$error, tolerance = 1e-10)
  expect_equal(q$loglik, q_ref$loglik, tolerance = 1e-12)
})
