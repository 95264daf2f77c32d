# R conventions of a fit's methods, as lm, glm and broom follow them:
# na.exclude padding of every per-person output, coef(summary()),
# formula() and terms(), predict()'s arguments, tibbles from the tidiers,
# integer counts in summary().

conventions_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1 + x2,
                            variance = NULL, dif = ~ x2, dif_items = 2, seed = 7)
      d <- sim$data
      d$x1[c(3, 50)] <- NA
      d$x2[120] <- NA
      fit_with <- function(act) kelvo_fit(sim$responses, d, mean = ~ x1 + x2, dif = ~ x2,
                                         dif_items = "item2", na.action = act)
      cache <<- list(data = d, responses = sim$responses, left_out = c(3, 50, 120),
                     exclude = fit_with(na.exclude), omit = fit_with(na.omit))
    }
    cache
  }
})

test_that("with na.exclude every per-person output has one row per row of the data", {
  fx <- conventions_fixture()
  ex <- fx$exclude
  om <- fx$omit
  out <- fx$left_out
  kept <- setdiff(seq_len(nrow(fx$data)), out)
  expect_equal(coef(ex), coef(om))
  set.seed(3)
  pv_ex <- plausible_values(ex, n = 2)
  set.seed(3)
  pv_om <- plausible_values(om, n = 2)
  # each output of the na.exclude fit against the same output of the na.omit fit
  pairs <- list(
    fitted = list(fitted(ex), fitted(om)),
    residuals = list(residuals(ex), residuals(om)),
    pearson = list(residuals(ex, type = "pearson"), residuals(om, type = "pearson")),
    predict = list(as.matrix(predict(ex)), as.matrix(predict(om))),
    plausible = list(pv_ex, pv_om),
    augment_data = list(as.matrix(augment(ex, data = fx$data)[c(".mean", ".sd")]),
                        as.matrix(augment(om, data = fx$data)[c(".mean", ".sd")])),
    augment_own = list(as.matrix(augment(ex)[c("item1", "x1", ".mean")]),
                       as.matrix(augment(om)[c("item1", "x1", ".mean")]))
  )
  for (nm in names(pairs)) {
    padded <- pairs[[nm]][[1]]
    fitted_only <- pairs[[nm]][[2]]
    expect_equal(nrow(padded), nrow(fx$data), info = nm)
    expect_true(all(is.na(padded[out, ])), info = nm)
    expect_equal(unname(padded[kept, , drop = FALSE]), unname(fitted_only), info = nm)
    # na.omit keeps the fitted persons only, as lm does
    expect_equal(nrow(fitted_only), length(kept), info = nm)
  }
  expect_equal(colnames(fitted(ex)), ex$model$items)
  expect_equal(colnames(pv_ex), c("pv1", "pv2"))
  # the values line up with the data: lm() on them is the complete-case regression
  d <- fx$data
  expect_equal(coef(lm(pv_ex[, 1] ~ x1 + x2, data = d)),
               coef(lm(pv_om[, 1] ~ x1 + x2, data = d[kept, ])))
  # augment() keeps the user's data as given
  expect_equal(as.data.frame(augment(ex, data = d))[names(d)], d, ignore_attr = TRUE)
  # new persons are not padded
  expect_equal(nrow(plausible_values(ex, n = 1, newresponses = fx$responses[1:5, ],
                                     newdata = data.frame(x1 = 0, x2 = rep(1, 5)))), 5)
})

test_that("coef(summary()) is the coefficient matrix of glm; summary counts are integers", {
  fit <- conventions_fixture()$omit
  s <- summary(fit)
  est <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  ref <- cbind(Estimate = est, `Std. Error` = se, `z value` = est / se,
               `Pr(>|z|)` = 2 * pnorm(-abs(est / se)))
  expect_equal(coef(s), ref)
  expect_equal(rbind(s$items, s$latent)[rownames(ref), ], ref)
  expect_identical(s$counts, c(N = 197L, npar = length(est), iterations = fit$iterations))
  out <- capture.output(print(s))
  expect_true(any(grepl("^197 persons, 4 items", out)))
  expect_true(any(grepl(sprintf("%d parameters", length(est)), out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("after %d EM iterations", fit$iterations), out, fixed = TRUE)))
  expect_false(any(grepl("[0-9]\\.[0-9]+ (persons|parameters|EM iterations)", out)))
  # the statistics and the counts apart: printing either shows no 197.00
  expect_named(s$stats, c("logLik", "AIC", "BIC"))
  expect_false(any(grepl("197.00", capture.output(print(s$counts)), fixed = TRUE)))
})

test_that("formula() and terms() give the parts of the model; terms rebuild the designs", {
  fx <- conventions_fixture()
  fit <- fx$omit
  f <- formula(fit)
  expect_named(f, c("mean", "variance", "dif"))
  expect_equal(f$mean, ~ x1 + x2, ignore_formula_env = TRUE)
  expect_equal(f$variance, ~ 1, ignore_formula_env = TRUE)
  expect_equal(f$dif, ~ x2, ignore_formula_env = TRUE)
  expect_equal(attr(f, "dif_items"), "item2")
  # data-dependent terms keep the bases of the fit (predvars), as lm's terms do
  sim <- kelvo_simulate(n_persons = 150, n_items = 3, n_cat = 3, mean = NULL, variance = NULL,
                        seed = 2)
  d <- data.frame(x = rnorm(150))
  pfit <- kelvo_fit(sim$responses, d, variance = ~ poly(x, 2),
                    control = kelvo_control(se = "none"))
  tt <- terms(pfit)
  expect_s3_class(tt$variance, "terms")
  expect_null(tt$dif)
  expect_equal(formula(pfit)$mean, ~ 1, ignore_formula_env = TRUE)
  rebuilt <- model.matrix(tt$variance, model.frame(tt$variance, d[1:7, , drop = FALSE]))
  expect_equal(unname(rebuilt[, -1]), unname(pfit$model$Z[1:7, ]))
})

test_that("predict() refuses arguments it would otherwise ignore, such as type", {
  fit <- conventions_fixture()$omit
  expect_error(predict(fit, type = "response"), "predict\\(\\): unknown argument `type`")
  expect_error(predict(fit, se.fit = TRUE), "unknown argument `se.fit`")
  expect_error(predict(fit, type = "link", foo = 3), "unknown arguments `type`, `foo`")
  expect_equal(predict(fit), fit$theta)
})

test_that("the tidiers return tibbles with tibble installed, printable data frames without", {
  skip_if_not_installed("tibble")
  fx <- conventions_fixture()
  fit <- fx$omit
  for (tab in list(tidy(fit), glance(fit), augment(fit), augment(fit, data = fx$data[-fx$left_out, ]),
                   augment(fit, newresponses = fx$responses[4:6, ], newdata = fx$data[4:6, ])))
    expect_s3_class(tab, "tbl_df")
  expect_output(print(tidy(fit), n = 50), "item2:dif:x2")

  # without tibble: a data frame whose print() takes tibble's n
  old <- options(width = 250)
  on.exit(options(old))
  plain <- kelvo:::as_tidy_frame(as.data.frame(tidy(fit)), tibble = FALSE)
  expect_s3_class(plain, "data.frame")
  expect_false(inherits(plain, "tbl_df"))
  out <- capture.output(print(plain, n = 3))
  expect_length(out, 5)
  expect_match(out[5], sprintf("# ... with %d more rows", nrow(plain) - 3), fixed = TRUE)
  expect_equal(capture.output(print(plain)), capture.output(print(as.data.frame(tidy(fit)))))
  expect_s3_class(plain[plain$component == "mean", ], "data.frame")
})
