# Frictions of a real analysis: one warning for a model the data cannot
# identify.

test_that("a model the data cannot identify is warned about once, with what followed from it", {
  sim <- kelvo_simulate(n_persons = 1000, n_items = 5, n_cat = 2, seed = 2)
  one <- sim$responses[, 1, drop = FALSE]
  cases <- list(list(), list(mean = ~ x1 + x2), list(mean = ~ x1 + x2, variance = ~ x1))
  for (args in cases) {
    info <- paste(names(args), collapse = ", ")
    res <- collect_warnings(do.call(kelvo_fit, c(list(one, sim$data), args)))
    f <- res$value
    expect_length(res$warnings, 1)
    expect_match(res$warnings, "^only one item \\('item1'\\): its slope and the latent regression are not identified",
                 info = info)
    if (!f$converged) expect_match(res$warnings, "in this fit: the fit did not converge", info = info)
    if (!any(is.finite(diag(vcov(f)))))
      expect_match(res$warnings, "the standard errors are NA", info = info)
  }
  # two causes: one warning each
  res <- collect_warnings(kelvo_fit(data.frame(item1 = c(1L, 2L, 1L)),
                                    data.frame(x1 = c(-1, 0.5, 2), x2 = c(0, 1, 1)),
                                    mean = ~ x1 + x2))
  expect_length(res$warnings, 2)
  expect_match(res$warnings[1], "^only one item")
  expect_match(res$warnings[2], "^3 persons with responses for 4 coefficients: too few persons")
})
