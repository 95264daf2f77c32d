# Inputs as users bring them: response codes, factors, data-dependent
# terms of the formulas, offsets, missing covariates (na.action), and the
# messages of the checks. Oracles: lm()'s model frames and designs, the
# same fit on data prepared by hand.

input_sim <- function(n = 240, seed = 11) {
  sim <- kelvo_simulate(n_persons = n, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = seed)
  sim$data$g <- factor(sample(c("b", "a", "c"), n, TRUE))
  sim
}
# the automatic grid: a fixed coarse one would not cover every person's prior
quick <- kelvo_control(se = "none", tol = 1e-8, tol_par = 1e-4)

test_that("numeric items take their values as categories; missing-value codes among them are warned about", {
  likert <- rep(1:6, 20)
  cases <- list(
    # values, warning (NA: none). Codes cut off by a gap, however many answers:
    list(c(likert, 8, 8), "8 in 'it' \\(2\\): above the item's other codes, beyond a gap"),
    list(c(likert, 9), "9 in 'it' \\(1\\): above the item's other codes, beyond a gap"),
    list(c(likert, 10, 11), "10 in 'it' \\(1\\): above.*\n  11 in 'it' \\(1\\): above"),
    list(c(likert, -1), "-1 in 'it' \\(1\\): below the item's other codes, beyond a gap"),
    list(c(rep(1:5, 30), -9), "-9 in 'it' \\(1\\): below"),      # answers spread over 1..5
    list(c(1, 2, 3, 99, 1, 2, 3, 1), "99 in 'it' \\(1\\): above"),
    list(c(-2e9, 1, 2, 3, 2e9, 2), "-2000000000 in 'it' \\(1\\): below.*\n  2000000000 in 'it' \\(1\\): above"),
    list(c(1:5, 9, 3), "9 in 'it' \\(1\\): above"),
    list(c(rep(1:30, 2), 50), "50 in 'it' \\(1\\): above"),
    # usual missing codes contiguous with the scale, rare
    list(c(likert, 0), "0 in 'it' \\(1\\): rare, where the item's other codes start at 1"),
    list(c(0:10, rep(1, 40)), "0 in 'it' \\(1\\): rare, where"),
    list(c(rep(0:4, 30), -1, -2), "-2 in 'it' \\(1\\): negative and rare.*\n  -1 in 'it' \\(1\\): negative"),
    list(c(rep(1:8, 20), 9), "9 in 'it' \\(1\\): rare at the top of the item's scale"),
    # legitimate scales stay silent, rare extremes included
    list(c(likert, 7), NA),
    list(rep(0:4, 10), NA), list(rep(1:7, 10), NA), list(rep(0:10, 5), NA),
    list(c(rep(-2:2, 10)), NA), list(c(rep(-2:2, 30), -3), NA),
    list(c(0, 2, 4, 2, 0), NA), list(c(0, 25, 50, 75, 100, 50), NA),
    list(c(rep(0, 50), 1), NA), list(c(rep(1:5, 10), 0, 0), NA), list(c(rep(1:9, 10)), NA)
  )
  for (cs in cases) {
    x <- cs[[1]]
    res <- collect_warnings(kelvo:::prepare_responses(data.frame(it = x)))
    r <- res$value
    # every value is a category all the same, in increasing order
    expect_equal(r$labels$it, format(sort(unique(x)), scientific = FALSE, trim = TRUE),
                 info = deparse(x))
    expect_equal(unname(r$y[, 1]), match(x, sort(unique(x))), info = deparse(x))
    if (is.na(cs[[2]])) expect_length(res$warnings, 0) else {
      expect_length(res$warnings, 1)
      expect_match(res$warnings, cs[[2]], info = deparse(x))
    }
  }
  # new responses of such an item are matched by value
  sim <- input_sim()
  r <- sim$responses
  r$item1[r$item1 == 3L] <- 99L
  fit <- suppressWarnings(kelvo_fit(r, control = quick))
  expect_equal(fit$model$labels$item1, c("1", "2", "99"))
  expect_equal(predict(fit, r[1:20, ]), fit$theta[1:20, ], tolerance = 1e-8, ignore_attr = TRUE)
  expect_error(predict(fit, data.frame(item1 = 3L, item2 = 1L, item3 = 1L, item4 = 1L)),
               "item 'item1' has the value '3'")
})

test_that("the warning about missing-value codes names the items and gives assignments that work", {
  set.seed(4)
  d <- data.frame(q1 = c(sample(1:6, 200, TRUE), 9, 9, 9),   # 9 cut off by a gap
                  q2 = c(sample(1:6, 200, TRUE), 9, 0, 3),   # 9 and a rare 0
                  q3 = c(sample(1:9, 200, TRUE), 1, 2, 3),   # 1..9: 9 is an answer here
                  q4 = c(sample(1:5, 200, TRUE), -9, 4, 5))
  for (as_matrix in c(FALSE, TRUE)) {
    responses <- if (as_matrix) as.matrix(d) else d
    w <- collect_warnings(kelvo:::prepare_responses(responses))$warnings
    expect_length(w, 1)
    expect_match(w, "9 in 'q1' \\(3\\), 'q2' \\(1\\): above the item's other codes, beyond a gap")
    expect_match(w, "0 in 'q2' \\(1\\): rare")
    expect_match(w, "-9 in 'q4' \\(1\\): below")
    expect_no_match(w, "'q3'")
    # the suggested assignments declare exactly the suspect codes missing
    calls <- sub("^ *", "", strsplit(sub(".*before the fit:\n", "", w), "\n")[[1]])
    for (cl in calls) eval(parse(text = cl))
    expect_length(collect_warnings(kelvo:::prepare_responses(responses))$warnings, 0)
    expect_equal(colSums(is.na(as.matrix(responses))), c(q1 = 3, q2 = 2, q3 = 0, q4 = 1))
  }
  # without column names the assignments use column numbers
  m <- unname(as.matrix(d[c("q1", "q3")]))
  w <- collect_warnings(kelvo:::prepare_responses(m))$warnings
  expect_match(w, "responses\\[, 1\\]\\[responses\\[, 1\\] %in% 9\\] <- NA")
})

test_that("an item with implausibly many categories is refused unless allowed", {
  r <- data.frame(id = 1:500, a = rep(1:3, length.out = 500))
  expect_error(kelvo:::prepare_responses(r, 30),
               "item 'id' has 500 distinct values \\(1 to 500\\).*kelvo_control\\(max_categories = \\)")
  big_factor <- data.frame(f = factor(sprintf("p%03d", 1:40), ordered = TRUE), a = rep(1:2, 20))
  expect_error(kelvo:::prepare_responses(big_factor, 30), "item 'f' has 40 observed categories")
  p <- kelvo:::prepare_responses(r, Inf)
  expect_equal(unname(p$n_cat), c(500L, 3L))
  expect_equal(kelvo_control(max_categories = Inf)$max_categories, Inf)
  expect_error(kelvo_control(max_categories = 1.5), "`max_categories` must be a positive whole number")
  expect_error(kelvo_fit(r), "item 'id' has 500 distinct values")
})

test_that("factor responses: the NA level is missing, unordered level order is warned about", {
  x <- factor(c("lo", "hi", NA, "mid", "hi", "lo"), levels = c("lo", "mid", "hi"), ordered = TRUE)
  with_na_level <- addNA(x)
  r_plain <- kelvo:::recode_item(x, "a")
  r_na <- kelvo:::recode_item(with_na_level, "a")
  expect_equal(r_na$codes, r_plain$codes)
  expect_equal(r_na$labels, c("lo", "mid", "hi"))
  # the NA level placed first or last changes nothing
  lev_first <- factor(as.character(x), levels = c(NA, "lo", "mid", "hi"), exclude = NULL)
  expect_equal(kelvo:::recode_item(lev_first, "a")$codes, r_plain$codes)

  items <- c("Very Inaccurate", "Moderately Inaccurate", "Moderately Accurate", "Very Accurate")
  set.seed(3)
  d <- data.frame(q1 = factor(sample(items, 60, TRUE)), q2 = factor(sample(items, 60, TRUE)),
                  q3 = factor(sample(items, 60, TRUE), levels = items, ordered = TRUE),
                  q4 = factor(sample(1:4, 60, TRUE)))
  w <- collect_warnings(kelvo:::prepare_responses(d))$warnings
  expect_length(w, 1)
  expect_match(w, "items 'q1', 'q2' are unordered factors: the order of the levels is taken as the category order \\(q1: 'Moderately Accurate' < 'Moderately Inaccurate' < 'Very Accurate' < 'Very Inaccurate'\\)")
  expect_match(w, "ordered = TRUE")
  d$q1 <- factor(d$q1, levels = items)
  w <- collect_warnings(kelvo:::prepare_responses(d[c("q1", "q3")]))$warnings
  expect_match(w, "^item 'q1' is an unordered factor")
})

test_that("predict() rebuilds data-dependent terms from the fit, as predict.lm does", {
  sim <- input_sim()
  d <- sim$data
  formulas <- list(~ poly(x1, 2), ~ scale(x1) + g, ~ splines::ns(x1, 3), ~ log(x1 + 10) + poly(x2, 1),
                   ~ g:x1, ~ I(x1^2) + x2)
  for (f in formulas) {
    fit <- kelvo_fit(sim$responses, d, mean = f, control = quick)
    info <- deparse(f)
    # the fitted persons as new data get their fitted posterior
    expect_equal(predict(fit, sim$responses, d), fit$theta, tolerance = 1e-10, info = info)
    # one new row: the design row lm's predict path builds
    new <- d[7, , drop = FALSE]
    lm_fit <- lm(update(f, yy ~ .), data = transform(d, yy = rnorm(nrow(d))))
    tt <- delete.response(terms(lm_fit))
    ref_X <- model.matrix(tt, model.frame(tt, new, xlev = lm_fit$xlevels),
                          contrasts.arg = lm_fit$contrasts)[, -1, drop = FALSE]
    got_X <- kelvo:::new_persons_model(fit$model, sim$responses[7, ], new)$X
    expect_equal(unname(got_X), unname(ref_X), tolerance = 1e-12, info = info)
    expect_equal(predict(fit, sim$responses[7, ], new), fit$theta[7, ], tolerance = 1e-10,
                 ignore_attr = TRUE, info = info)
  }
})

test_that("offset() is refused with a message naming the formula", {
  sim <- input_sim()
  cases <- list(
    list(quote(kelvo_fit(sim$responses, sim$data, mean = ~ x1 + offset(x2))), "`mean`: offset\\(\\) is not supported"),
    list(quote(kelvo_fit(sim$responses, sim$data, variance = ~ offset(x1))), "`variance`: offset\\(\\) is not supported"),
    list(quote(kelvo_fit(sim$responses, sim$data, dif = ~ x2 + offset(x1), dif_items = 1)), "`dif`: offset\\(\\) is not supported")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("na.action leaves out persons with missing covariates as lm does, and print() says so", {
  sim <- input_sim()
  r <- sim$responses
  d <- sim$data
  d$x1[c(5, 17)] <- NA
  d$g[30] <- NA
  r[40, ] <- NA                     # a person without responses stays in
  complete <- setdiff(seq_len(nrow(d)), c(5, 17, 30))
  ref <- kelvo_fit(r[complete, ], d[complete, ], mean = ~ x1, dif = ~ g, dif_items = 2,
                   control = quick)
  # lm drops the same rows for the same formula
  lm_omit <- lm(x2 ~ x1 + g, data = d)$na.action
  for (act in list(na.omit, "na.omit", na.exclude)) {
    fit <- kelvo_fit(r, d, mean = ~ x1, dif = ~ g, dif_items = 2, control = quick, na.action = act)
    expect_equal(coef(fit), coef(ref))
    expect_equal(nobs(fit), length(complete))
    expect_equal(as.integer(fit$na.action), as.integer(lm_omit))
    expect_equal(fit$theta, ref$theta)
  }
  expect_s3_class(fit$na.action, "exclude")
  pr <- predict(fit)
  expect_equal(nrow(pr), nrow(d))
  expect_true(all(is.na(pr[c(5, 17, 30), ])))
  expect_equal(pr[complete, ], ref$theta, ignore_attr = TRUE)
  # augment() takes the data as given to the fit (na.exclude: NA where left out)
  expect_equal(augment(fit, data = d)$.mean[complete], ref$theta$mean)
  expect_output(print(fit), "3 persons left out for missing covariates \\(na.action: exclude\\)")
  expect_output(print(fit), "1 person without any response")
  expect_output(print(summary(fit)), "3 persons left out for missing covariates")
  expect_output(print(summary(fit)), "1 person without any response")
  out <- capture.output(print(kelvo_fit(sim$responses, control = quick)))
  expect_false(any(grepl("left out|without any response", out)))
  expect_error(kelvo_fit(r, d, mean = ~ x1, na.action = na.fail),
               "`mean`: covariate 'x1' is NA for 2 person\\(s\\) \\(first: row 5\\)")
  expect_error(kelvo_fit(r, d, dif = ~ g, dif_items = 1, na.action = "na.fail"),
               "`dif`: covariate 'g' is NA for 1 person\\(s\\) \\(first: row 30\\)")
  expect_error(kelvo_fit(r, d, mean = ~ x1, na.action = 3), "`na.action` must be a function")
  expect_error(kelvo_fit(r, d, mean = ~ x1, na.action = na.pass), "kept persons with missing covariates")
  d_all <- d
  d_all$x1 <- NA_real_
  expect_error(kelvo_fit(r, d_all, mean = ~ x1), "every person has a missing covariate")
})

test_that("checks name the problem", {
  sim <- input_sim(n = 60)
  r <- sim$responses
  with_matrix <- r
  with_matrix$m <- matrix(1:2, 60, 2)
  empty_item <- r
  empty_item$item3 <- NA
  cases <- list(
    list(quote(kelvo_fit(with_matrix)), "column 'm' is a matrix with 2 columns inside the data frame"),
    list(quote(kelvo_fit(empty_item)), "item 'item3' has no responses \\(every value is NA\\)"),
    list(quote(kelvo_fit(matrix(NA, 5, 2))), "item 'item1' has no responses")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("anova(): a fit given twice is named apart, fits on other grids are refused", {
  sim <- input_sim(n = 150)
  f <- kelvo_fit(sim$responses, control = quick)
  w <- collect_warnings(a <- anova(f, f))
  expect_equal(anyDuplicated(rownames(a)), 0L)
  expect_match(w$warnings, "'f' and 'f#1' are the same fit")
  other_grid <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                          control = kelvo_control(nodes = 31, se = "none", tol = 1e-8, tol_par = 1e-4, quad_tol = 10))
  expect_error(anova(f, other_grid),
               "'f' and 'other_grid' use different quadrature grids \\([0-9]+ and 31 nodes")
})

test_that("anova() names each model on one line, without deparse's line breaks", {
  sim <- input_sim(n = 150)
  ctl <- kelvo_control(se = "none", tol = 1e-8, tol_par = 1e-4)
  f0 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = ctl)
  f1 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2 + g, variance = ~ x1 + x2,
                  control = kelvo_control(se = "none", tol = 1e-8, tol_par = 1e-4))
  expect_gt(length(deparse(f1$call)), 1)           # the call does not fit on one line
  a <- anova(f0, f1)
  heading <- attr(a, "heading")
  lines <- strsplit(heading[length(heading)], "\n")[[1]]   # the models, last
  expect_length(lines, 2)
  expect_match(lines[2], "^f1: kelvo_fit\\(.*variance = ~x1 \\+ x2, control = kelvo_control\\(")
  expect_no_match(lines, "  ")
})
