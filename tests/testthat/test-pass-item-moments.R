# fitted() and residuals() from the item-moments accumulator of the pass
# over the persons, against the posterior moments of the item scores
# formed in plain R from the E-step's posterior weights.

test_that("fitted() and residuals() are the posterior moments of the item scores", {
  sim <- kelvo_simulate(n_persons = 180, n_items = 5, n_cat = c(2, 3, 4, 3, 5), mean = ~ x1,
                        variance = ~ x1, dif = ~ x1 + x2, dif_items = c(2, 4), dif_slope = TRUE,
                        missing = 0.1, seed = 5)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, dif = ~ x1 + x2,
                   dif_items = c("item2", "item4"), dif_slope = TRUE,
                   control = kelvo_control(se = "none", chunk_size = 50))
  m <- fit$model
  p <- fit$params
  w <- kelvo:::e_step(p, m, posterior = TRUE)$w
  sh <- kelvo:::build_shifts(p, m)
  mean <- var <- matrix(NA_real_, nrow(m$y), ncol(m$y))
  for (j in seq_len(ncol(m$y))) {
    is <- if (nrow(sh$intercept)) sh$intercept[, j] else 0
    ss <- if (nrow(sh$slope)) sh$slope[, j] else 0
    eta <- is + outer(p$beta[j] + ss + 0 * is, m$nodes)
    ge <- lapply(seq_along(p$tau[[j]]), function(c) stats::plogis(p$tau[[j]][c] + eta))
    e1 <- 1 + Reduce(`+`, ge)
    e2 <- 1 + Reduce(`+`, Map(function(g, c) (2 * c + 1) * g, ge, seq_along(ge)))
    m1 <- rowSums(e1 * t(w))
    obs <- !is.na(m$y[, j])
    mean[obs, j] <- m1[obs]
    var[obs, j] <- pmax(rowSums(e2 * t(w)) - m1^2, 0)[obs]
  }
  expect_equal(unname(fitted(fit)), mean, tolerance = 1e-13)
  expect_equal(unname(residuals(fit)), unname(m$y - mean), tolerance = 1e-12)
  expect_equal(unname(residuals(fit, type = "pearson")), unname((m$y - mean) / sqrt(var)),
               tolerance = 1e-10)
  expect_identical(colnames(fitted(fit)), m$items)
  # a subset of persons: their rows
  idx <- c(3L, 70L, 71L, 180L)
  expect_equal(kelvo:::item_score_moments(fit, idx)$mean, fitted(fit)[idx, ], tolerance = 1e-14)
})
