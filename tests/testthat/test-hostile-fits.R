# The fit statistics on a fit that stopped before its maximum: computed at
# the last iterate, said so.

test_that("modelfit(), itemfit() and dif_effects() on a fit that did not converge warn", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 5, n_cat = 3, dif = ~ x2, dif_items = 3,
                        seed = 5)
  fit <- suppressWarnings(kelvo_fit(sim$responses, sim$data, dif = ~ x2, dif_items = 3,
                                    control = kelvo_control(maxit = 1)))
  expect_false(fit$converged)
  for (f in list(modelfit, itemfit, dif_effects))
    expect_warning(f(fit), "the fit did not converge: [a-z_]+\\(\\) is computed at its last iterate")
  # a converged fit: no word
  ok <- kelvo_fit(sim$responses, sim$data, dif = ~ x2, dif_items = 3)
  expect_true(ok$converged)
  expect_no_warning(dif_effects(ok))
})
