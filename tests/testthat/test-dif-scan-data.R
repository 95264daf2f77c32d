# dif_scan() on the data a user brings: covariates the fit did not use,
# persons the fit or the scan leaves out (oracle: the same fit and scan on
# the complete rows prepared by hand), a `data` argument, constant
# covariates; and subsets of a scan as a user takes them.

quiet <- function(...) kelvo_control(verbose = FALSE, ...)

# 300 persons, 5 items, DIF on x2 for item 3; `educ` is a covariate the fit
# does not use. x1 is NA for persons 4 and 9, educ for 20, 21 and 50.
scan_data <- local({
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL,
                        dif = ~ x2, dif_items = 3, seed = 31)
  d <- sim$data
  d$educ <- factor(sample(c("low", "mid", "high"), 300, TRUE), levels = c("low", "mid", "high"))
  d$x1[c(4, 9)] <- NA
  d$educ[c(20, 21, 50)] <- NA
  list(r = sim$responses, d = d)
})

test_that("a scan follows the fit's na.action: the fit's persons left out stay out, NA in a scanned covariate drops more", {
  r <- scan_data$r
  d <- scan_data$d
  ctl <- quiet(se = "none")
  fit <- kelvo_fit(r, d[c("x1", "x2")], mean = ~ x1, control = ctl, na.action = na.exclude)
  # a covariate without NA, the fit's persons only: the scan of a fit to
  # the complete rows, to the last digit of the fit
  cc <- complete.cases(d$x1)
  ref <- kelvo_fit(r[cc, ], d[cc, ], mean = ~ x1, control = ctl)
  s <- dif_scan(fit, dif = ~ x2)
  expect_equal(s$statistic, dif_scan(ref, dif = ~ x2)$statistic, tolerance = 1e-6)

  # educ is not in the fit's data: the error says where it looked
  expect_error(dif_scan(fit, dif = ~ educ),
               "'educ' not found in the fit's data .*dif_scan\\(data = \\)")
  expect_error(dif_scan(fit, dif = ~ educ, data = d[-1, ]),
               "`data` \\(d\\[-1, \\]\\) has 299 rows, but the fit was to 300 rows of data \\(298 persons, 2 left out")
  # with NA in educ the scan leaves those persons out, says so, and refits:
  # the same scan, confirmation included, as a fit to the complete rows
  # (alpha = 0.99 flags most items: the warning about the anchors left)
  expect_message(s <- suppressWarnings(dif_scan(fit, dif = ~ educ, data = d, alpha = 0.99,
                                                confirm = TRUE)),
                 "3 of the fit's 298 persons have a missing value of 'educ' .*first: row 20 of `data` \\(d\\)")
  cc <- complete.cases(d$x1, d$educ)
  ref <- kelvo_fit(r[cc, ], d[cc, ], mean = ~ x1, control = ctl)
  sr <- suppressWarnings(dif_scan(ref, dif = ~ educ, alpha = 0.99, confirm = TRUE))
  expect_equal(s$statistic, sr$statistic, tolerance = 1e-4)
  expect_equal(s$lr.statistic, sr$lr.statistic, tolerance = 1e-4)
  expect_true(any(s$flagged))
  # the refit records every person left out, in rows of the data
  refit <- attr(s, "fit")
  expect_equal(as.integer(refit$na.action), c(4L, 9L, 20L, 21L, 50L))
  expect_s3_class(refit$na.action, "exclude")
  expect_equal(refit$loglik, ref$loglik, tolerance = 1e-8)

  # under na.fail the same is an error naming the covariate
  has_x1 <- !is.na(d$x1)
  fit_fail <- kelvo_fit(r[has_x1, ], d[has_x1, ], mean = ~ x1, control = ctl, na.action = na.fail)
  expect_error(dif_scan(fit_fail, dif = ~ educ),
               "'educ' is NA for 3 of the fit's persons .*na.action is na.fail")
})

test_that("a constant covariate is refused by name, also when it is constant on the persons scanned", {
  r <- scan_data$r
  d <- scan_data$d
  d$one <- 1
  d$only_dropped <- ifelse(is.na(d$x1), 2, 1)   # varies only among the persons the fit left out
  fit <- kelvo_fit(r, d, mean = ~ x1, control = quiet(se = "none"))
  expect_error(dif_scan(fit, dif = ~ one), "`dif`: the design is rank deficient: 'one' is constant")
  expect_error(dif_scan(fit, dif = ~ x2 + only_dropped), "'only_dropped' is constant")
})

test_that("the per-shift table: statistic is estimate over std.error, the score z has its own column", {
  sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL,
                        dif = ~ x1 + x2, dif_items = 2, seed = 41)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = quiet(se = "none"))
  for (type in c("hessian", "sandwich")) {
    tt <- tidy(dif_scan(fit, dif = ~ x1 + x2, slope = TRUE, type = type), terms = TRUE)
    expect_identical(names(tt), c("item", "term", "estimate", "std.error", "statistic", "p.value",
                                  "score.statistic", "score.p.value"))
    expect_equal(tt$statistic, tt$estimate / tt$std.error)
    expect_equal(tt$p.value, 2 * pnorm(-abs(tt$statistic)))
    expect_equal(tt$score.p.value, 2 * pnorm(-abs(tt$score.statistic)))
    # four shifts per item, adjusted for each other: the two z are different tests
    expect_gt(max(abs(tt$statistic - tt$score.statistic)), 0.1)
  }
  # one shift per item: the Wald z of the one-step estimate is the score z
  tt <- attr(dif_scan(fit, dif = ~ x2), "terms")
  expect_equal(tt$statistic, tt$score.statistic, tolerance = 1e-10)
})

test_that("subsets of a scan print: as a scan while its columns are there, else as a data frame", {
  sim <- kelvo_simulate(n_persons = 400, n_items = 6, n_cat = 3, mean = ~ x2, variance = NULL,
                        dif = ~ x2, dif_items = c(2, 5), seed = 3)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2, control = quiet(se = "none"))
  s <- dif_scan(fit)
  expect_true(any(s$flagged) && !all(s$flagged))
  cols <- s[, c("item", "statistic")]
  expect_identical(class(cols), "data.frame")
  expect_null(attr(cols, "terms"))
  expect_identical(capture.output(print(cols)),
                   capture.output(print(data.frame(item = s$item, statistic = s$statistic))))
  for (sub in list(subset(s, flagged), s[s$flagged, ], s[1:3, ], head(s, 2))) {
    expect_s3_class(sub, "kelvo_dif_scan")
    expect_identical(sort(unique(attr(sub, "terms")$item)), sort(sub$item))
    out <- capture.output(print(sub))
    expect_match(out[3], sprintf("%d of %d items flagged", sum(sub$flagged), nrow(sub)))
  }
  expect_identical(s[, "item"], s$item)
  expect_identical(s[["p.value"]], s$p.value)
  # attributes removed by hand: printed as what is left
  bare <- s
  attr(bare, "type") <- NULL
  expect_output(print(bare), "p.adjusted")
  expect_error(tidy(structure(cols, class = c("kelvo_dif_scan", "data.frame")), terms = TRUE),
               "lost the table of the tested shifts")
})
