# What DIF conclusions rest on: the warnings when half of the items or
# more carry DIF, the scan's explanation of an item that cannot be tested,
# dif_anchors() against direct fits of the models it refits, and the path
# solver's guarantee (every solution returned meets its optimality
# conditions, and the path stops on the solution reached, not on a step
# towards it).

ctl <- kelvo_control(progress = FALSE)

# Three of five items shift on x2, which is also in the mean model: most
# items carry DIF (the fixture of the issue's report).
most_dif <- local({
  sim <- kelvo_simulate(3000, 5, n_cat = 6, mean = ~ x2, variance = NULL, dif = ~ x2,
                        dif_items = 1:3, seed = 5)
  list(sim = sim, fit = kelvo_fit(sim$responses, sim$data, mean = ~ x2, control = ctl))
})

test_that("scans and paths warn, naming the items, when half of the items or more carry DIF", {
  fit <- most_dif$fit
  expect_warning(sc <- dif_scan(fit, dif = ~ x2),
                 "4 of the 5 items are flagged \\(item1, item2, item3, item4\\).*one item left as the anchor \\(item5\\).*dif_anchors\\(\\)")
  expect_identical(sc$item[sc$flagged], paste0("item", 1:4))
  expect_warning(p <- dif_path(fit, dif = ~ x2, slope = TRUE, penalty = "mcp", refit = FALSE),
                 "dif_path\\(\\): 3 of the 5 items shift on 'x2' at the chosen weight \\(item2, item4, item5\\).*anchors \\(item1, item3\\)")
  expect_setequal(unique(p$pattern$item), c("item2", "item4", "item5"))
  # a few DIF items: no warning
  sim <- kelvo_simulate(1000, 8, n_cat = 3, mean = ~ x2, variance = NULL, dif = ~ x2,
                        dif_items = 2, seed = 3)
  few <- kelvo_fit(sim$responses, sim$data, mean = ~ x2, control = ctl)
  expect_no_warning(dif_scan(few, dif = ~ x2))
})

test_that("purify explains the item it cannot test: the last anchor of a model that would not be identified", {
  fit <- most_dif$fit
  res <- collect_warnings(dif_scan(fit, dif = ~ x2, purify = TRUE))
  sc <- res$value
  w <- res$warnings
  expect_true(any(grepl("'item5' cannot be tested: every other item is a DIF item of the purified refit, so 'item5' is the only anchor left", w)))
  expect_false(any(grepl("singular", w)))
  # no number stands where the model cannot say anything (it was 0.00 with p 0.998)
  expect_true(is.na(sc$statistic[sc$item == "item5"]))
  expect_true(all(is.na(attr(sc, "terms")$estimate[attr(sc, "terms")$item == "item5"])))
  # where the tested covariate is not in the latent regression, every item
  # may shift on it: the last item is tested
  set.seed(2)
  d <- data.frame(x2 = most_dif$sim$data$x2, z = rnorm(3000))
  free <- kelvo_fit(most_dif$sim$responses, d, mean = NULL, dif = ~ z,
                    dif_items = paste0("item", 1:4), control = ctl)
  last <- suppressWarnings(dif_scan(free, dif = ~ z))
  expect_false(is.na(last$statistic))
})

test_that("dif_anchors() refits the model of each anchor set, as kelvo_fit() fits it", {
  fit <- most_dif$fit
  anc <- dif_anchors(fit, dif = ~ x2, anchors = list("item5", c("item4", "item5"), "item1"))
  expect_s3_class(anc, "kelvo_dif_anchors")
  expect_identical(anc$sets$anchors, c("item5", "item4, item5", "item1"))
  for (k in 1:3) {
    a <- list("item5", c("item4", "item5"), "item1")[[k]]
    direct <- kelvo_fit(most_dif$sim$responses, most_dif$sim$data, mean = ~ x2, dif = ~ x2,
                        dif_items = setdiff(paste0("item", 1:5), a),
                        control = kelvo_control(progress = FALSE, se = "hessian"))
    expect_equal(anc$sets$loglik[k], direct$loglik, tolerance = 1e-8)
    lat <- anc$latent[anc$latent$set == k, ]
    expect_equal(lat$estimate, unname(coef(direct)["mean:x2"]), tolerance = 1e-4)
    expect_equal(lat$std.error, unname(sqrt(diag(vcov(direct)))["mean:x2"]), tolerance = 1e-3)
    sh <- anc$shifts[anc$shifts$set == k, ]
    expect_equal(sh$estimate, unname(coef(direct)[paste0(sh$item, ":", sh$term)]),
                 tolerance = 1e-4)
    # one shift per item: the item's Wald chi-square is its z squared
    it <- anc$items[anc$items$set == k, ]
    expect_equal(it$statistic, sh$statistic^2)
    expect_equal(it$p.adjusted, p.adjust(it$p.value, "BH"))
  }
  # the anchor item without DIF finds the true DIF items and the true
  # latent mean effect; the anchor with DIF moves it by about its shift
  truth <- most_dif$sim$coef
  at5 <- anc$latent[anc$latent$set == 1, ]
  expect_lt(abs(at5$estimate - truth[["mean:x2"]]), 3 * at5$std.error)
  expect_identical(anc$sets$flagged[1], "item1, item2, item3")
  at1 <- anc$latent[anc$latent$set == 3, ]
  expect_gt(abs(at1$estimate - truth[["mean:x2"]]), 3 * at1$std.error)
  expect_identical(anc$reference$term, "mean:x2")
  expect_equal(anc$reference$estimate, unname(coef(fit)["mean:x2"]))

  out <- capture.output(print(anc))
  expect_match(out[1], "DIF under each choice of anchor items")
  expect_true(any(grepl("^Flagged under item1 [0-9]/2, item2 [0-9]/3", out)))
  expect_s3_class(tidy(anc), "tbl_df")
  expect_identical(names(tidy(anc, what = "items")), names(anc$items))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(anc), anc)
  expect_identical(plot(anc, type = "items"), anc)

  cases <- list(
    list(quote(dif_anchors(fit, dif = ~ x2, anchors = list(character(0)))), "an anchor set is empty"),
    list(quote(dif_anchors(fit, dif = ~ x2, anchors = list(paste0("item", 1:5)))), "leaves no item to test"),
    list(quote(dif_anchors(fit, dif = ~ x2, anchors = "item9")), "`anchors`: unknown item.*'item9'"),
    # the message named `items`, an argument dif_anchors() does not have
    list(quote(dif_anchors(fit, dif = ~ x2, anchors = NA)), "`anchors` must be item names or indices"),
    list(quote(dif_anchors(fit, dif = ~ x2, anchors = 99)), "`anchors` must be item names or indices in 1..5"),
    list(quote(dif_anchors(fit, dif = ~ x2, adjust = "no")), "`adjust` must be one of"),
    list(quote(dif_anchors(lm(1 ~ 1))), "`fit` must be a fit from kelvo_fit"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("every solution of a path meets 1e-3 lambda: a stale metric no longer stalls a zero shift", {
  # the lasso path of the 3-in-5 fixture held only to 0.79 lambda at its
  # four smallest weights: the metric's rows of an item without shifts,
  # beside an exact block, read a negative curvature, and the coordinate
  # descent never moved that shift off 0
  p <- suppressWarnings(dif_path(most_dif$fit, dif = ~ x2, slope = TRUE, refit = FALSE))
  expect_length(p$lambda, 30)
  expect_lt(max(p$kkt), 1e-3)
})

test_that("a solve that cannot reach its optimality conditions ends the path and says why", {
  fit <- most_dif$fit
  solve <- kelvo:::path_solve
  calls <- 0
  restore <- replace_binding("path_solve", function(v, ev, H, lambda, st, ...) {
    s <- solve(v, ev, H, lambda, st, ...)
    calls <<- calls + 1
    if (calls == 5) s$kkt <- 0.3   # the fourth weight (the first call polishes the start)
    s
  })
  on.exit(restore(), add = TRUE)
  res <- collect_warnings(dif_path(fit, dif = ~ x2, slope = TRUE, nlambda = 8, refit = FALSE))
  p <- res$value
  expect_true(any(grepl("stops at lambda = .* \\(step 4 of 8\\): its solve reaches the optimality conditions only to 0.3 lambda: (.*nearly confounded|the model is nearly flat along)",
                        res$warnings)))
  expect_length(p$lambda, 3)
  expect_match(p$stopped, "step 4 of 8")
})

test_that("an MCP path stops where its solution is confounded, whatever the grid of weights", {
  # with 48 weights, the path stopped at lambda 0.011 on a step proposed
  # towards every item shifting on x1; with 12 it went on to 0.0016
  set.seed(11)
  N <- 1000
  d <- data.frame(x1 = rnorm(N), x2 = rnorm(N), x3 = rnorm(N))
  sim <- kelvo_simulate(data = d, n_items = 8, n_cat = 3, mean = ~ x1 + x2, variance = NULL,
                        dif = ~ x1 + x2 + x3, dif_items = c(2, 5), seed = 11)
  fit <- kelvo_fit(sim$responses, d, mean = ~ x1 + x2, control = ctl)
  ends <- vapply(c(12, 48), function(nl) {
    p <- suppressWarnings(dif_path(fit, dif = ~ x1 + x2 + x3, slope = TRUE, penalty = "mcp",
                                   nlambda = nl, refit = FALSE))
    expect_lt(max(p$kkt), 1e-3)
    if (!is.null(p$stopped)) expect_match(p$stopped, "every item's intercept shifts with 'x1'")
    min(p$lambda)
  }, numeric(1))
  expect_lt(max(ends), 0.003)
  expect_lt(max(ends) / min(ends), 1.5)
})
