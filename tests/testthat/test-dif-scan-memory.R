# dif_scan() over many persons: sums over persons only, formed chunk by
# chunk, and the outer products of the scores only for the tests that use
# them.

test_that("the augmented information without the outer products is the same; opg always sums them", {
  sim <- kelvo_simulate(n_persons = 400, n_items = 4, n_cat = 3, mean = ~ x1, variance = NULL,
                        seed = 8)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                   control = kelvo_control(verbose = FALSE, se = "none"))
  W <- kelvo:::build_design(~ x1 + x2, sim$data, 400, "dif")
  aug <- kelvo:::augment_model(fit$params, fit$model, W, FALSE, 1:4)
  full <- kelvo:::augmented_information(fit$params, fit$model, aug, W, "hessian")
  lean <- kelvo:::augmented_information(fit$params, fit$model, aug, W, "hessian",
                                        with_outer = FALSE)
  expect_null(lean$outer)
  expect_identical(lean$information, full$information)
  expect_identical(lean$gradient, full$gradient)
  opg <- kelvo:::augmented_information(fit$params, fit$model, aug, W, "opg", with_outer = FALSE)
  expect_identical(opg$outer, full$outer)
  expect_identical(opg$information, full$outer)
})

test_that("dif_scan() forms no matrix of the persons beyond the fit's own designs", {
  skip_if_not(capabilities("profmem"))
  N <- 3000L
  sim <- kelvo_simulate(n_persons = N, n_items = 16, n_cat = 3, mean = ~ x1 + x2,
                        variance = ~ x1, seed = 2)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
                   control = kelvo_control(verbose = FALSE, se = "none", chunk_size = 250))
  ref <- dif_scan(fit, dif = ~ x1 + x2)
  f <- tempfile()
  on.exit(unlink(f))
  # logged: every allocation of six vectors of the persons or more (per
  # person scores, a persons x nodes posterior, a copy of the responses);
  # copies of the designs (at most three columns here) stay below
  utils::Rprofmem(f, threshold = N * 8 * 6)
  scan <- dif_scan(fit, dif = ~ x1 + x2)
  utils::Rprofmem(NULL)
  big <- grep("new page", readLines(f), value = TRUE, invert = TRUE)
  expect_identical(big, character(0))
  expect_identical(scan$statistic, ref$statistic)
})
