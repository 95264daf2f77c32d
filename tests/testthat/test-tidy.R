# tidy(), glance(), augment(), coef(irt = TRUE), fitted() and residuals()
# of a fit, against plain-R computations (numDeriv for the delta method).

tidy_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(51)
      d <- data.frame(x1 = rnorm(300), g = factor(sample(c("a", "b"), 300, TRUE)))
      sim <- kelvo_simulate(n_items = 4, n_cat = c(3, 3, 4, 2), data = d, mean = ~ x1 + g,
                            variance = ~ g, dif = ~ g, dif_items = 2, dif_slope = TRUE,
                            missing = 0.1, seed = 52)
      r <- sim$responses
      r$item1 <- factor(c("lo", "mid", "hi")[r$item1], levels = c("lo", "mid", "hi"))
      r$item2 <- r$item2 - 1L                 # labelled 0..2
      # item1 is an unordered factor on purpose (augment() gives it back as one)
      fit <- withCallingHandlers(
        kelvo_fit(r, d, mean = ~ x1 + g, variance = ~ g, dif = ~ g, dif_items = "item2",
                  dif_slope = TRUE, control = kelvo_control(verbose = FALSE)),
        warning = function(w) if (grepl("unordered factor", conditionMessage(w)))
          invokeRestart("muffleWarning"))
      cache <<- list(fit = fit, responses = r, data = d)
    }
    cache
  }
})

test_that("tidy() gives every coefficient with its part of the model, Wald statistics and limits", {
  fit <- tidy_fixture()$fit
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_s3_class(td, "data.frame")
  expect_named(td, c("term", "component", "item", "estimate", "std.error", "statistic",
                     "p.value", "conf.low", "conf.high"))
  est <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(td$term, names(est))
  expect_equal(td$estimate, unname(est))
  expect_equal(td$std.error, unname(se))
  expect_equal(td$statistic, unname(est / se))
  expect_equal(td$p.value, unname(2 * pnorm(-abs(est / se))))
  expect_equal(td$conf.low, unname(est - qnorm(0.95) * se))
  expect_equal(td$conf.high, unname(est + qnorm(0.95) * se))
  # the part of the model and the item, read off the names
  expect_equal(td$component,
               c("threshold", "threshold", "slope", "threshold", "threshold", "slope", "dif",
                 "difslope", "threshold", "threshold", "threshold", "slope", "threshold",
                 "slope", "mean", "mean", "logvar"))
  expect_equal(td$item, c(rep("item1", 3), rep("item2", 5), rep("item3", 4),
                          rep("item4", 2), rep(NA, 3)))
  expect_named(tidy(fit), names(td)[1:7])

  # without standard errors: NA, not an error
  no_se <- fit
  no_se$vcov[] <- NA
  td0 <- tidy(no_se, conf.int = TRUE)
  expect_true(all(is.na(td0[c("std.error", "statistic", "p.value", "conf.low", "conf.high")])))
  expect_equal(td0$estimate, unname(est))
  expect_error(tidy(fit, conf.level = 95), "`conf.level` must be a number between 0 and 1")
  expect_error(tidy(fit, conf.int = "yes"), "`conf.int` must be TRUE or FALSE")
})

test_that("glance() is one row of fit statistics", {
  fit <- tidy_fixture()$fit
  gl <- glance(fit)
  expect_equal(nrow(gl), 1)
  expect_equal(as.data.frame(gl), data.frame(logLik = fit$loglik, AIC = AIC(fit), BIC = BIC(fit), nobs = 300L,
                              df = length(coef(fit)), iterations = fit$iterations,
                              converged = fit$converged, quad_error = fit$quad_error))
})

test_that("augment() adds the posterior mean and SD to the persons' data", {
  fx <- tidy_fixture()
  fit <- fx$fit
  post <- predict(fit)
  with_data <- augment(fit, data = fx$data)
  expect_equal(as.data.frame(with_data[names(fx$data)]), fx$data)
  expect_equal(with_data$.mean, post$mean)
  expect_equal(with_data$.sd, post$sd)
  # without data: the responses with their labels and the design columns
  own <- augment(fit)
  expect_equal(names(own), c("item1", "item2", "item3", "item4", "x1", "gb", ".mean", ".sd"))
  expect_equal(own$item1, fx$responses$item1)
  expect_equal(own$item2, fx$responses$item2)
  expect_equal(own$x1, fx$data$x1)
  expect_equal(own$gb, as.numeric(fx$data$g == "b"))
  expect_equal(own$.mean, post$mean)
  # new persons
  rows <- 5:9
  new <- augment(fit, newresponses = fx$responses[rows, ], newdata = fx$data[rows, ])
  expect_equal(nrow(new), 5)
  expect_equal(new$.mean, post$mean[rows], tolerance = 1e-10)
  expect_equal(new$.sd, post$sd[rows], tolerance = 1e-10)
  expect_equal(new$x1, fx$data$x1[rows])
  expect_error(augment(fit, data = fx$data[-1, ]), "`data` has 299 rows but the fit has 300 persons")
  expect_error(augment(fit, data = fx$data, newdata = fx$data[rows, ]), "give either `data`")
})

test_that("coef(irt = TRUE): discriminations and difficulties with delta-method standard errors", {
  fit <- tidy_fixture()$fit
  est <- coef(fit)
  V <- vcov(fit)
  irt <- coef(fit, irt = TRUE)
  items <- fit$model$items
  # the transformation in plain R, from the names
  to_irt <- function(v) unlist(lapply(items, function(it) {
    b <- v[[paste0(it, ":slope")]]
    c(b, -v[grep(paste0("^", it, ":threshold"), names(v))] / b)
  }))
  ref <- to_irt(est)
  G <- numDeriv::jacobian(to_irt, est)
  ref_V <- G %*% V %*% t(G)
  expect_equal(irt$estimate, unname(ref), tolerance = 1e-12)
  expect_equal(unname(attr(irt, "vcov")), ref_V, tolerance = 1e-7)
  expect_equal(irt$std.error, sqrt(diag(ref_V)), tolerance = 1e-7)
  expect_equal(rownames(irt)[1:3], c("item1:discrimination", "item1:difficulty1", "item1:difficulty2"))
  expect_equal(irt$parameter[irt$item == "item3"],
               c("discrimination", "difficulty1", "difficulty2", "difficulty3"))
  # meaning: at trait b[c] the probability of category c + 1 or above is 1/2
  for (it in items) {
    a <- irt$estimate[irt$item == it][1]
    b <- irt$estimate[irt$item == it][-1]
    expect_equal(plogis(fit$params$tau[[match(it, items)]] + a * b), rep(0.5, length(b)))
    expect_false(is.unsorted(b))
  }
  expect_identical(coef(fit, irt = FALSE), est)
  expect_error(coef(fit, irt = "yes"), "`irt` must be TRUE or FALSE")
})

test_that("fitted() and residuals(): posterior expected item scores, NA where missing", {
  fit <- tidy_fixture()$fit
  m <- fit$model
  v <- coef(fit)
  # posterior and category probabilities from the plain-R joint density
  lj <- ref_log_joint(v, m)
  post <- exp(lj - apply(lj, 1, max))
  post <- post / rowSums(post)
  none <- m
  none$y[] <- NA
  base <- ref_log_joint(v, none)
  ex <- ex2 <- matrix(NA_real_, nrow(m$y), ncol(m$y))
  for (j in seq_along(m$items)) {
    e1 <- e2 <- 0
    for (c in seq_len(m$n_cat[j])) {
      one <- none
      one$y[, j] <- c
      pc <- rowSums(post * exp(ref_log_joint(v, one) - base))
      e1 <- e1 + c * pc
      e2 <- e2 + c^2 * pc
    }
    ex[, j] <- e1
    ex2[, j] <- e2
  }
  miss <- is.na(m$y)
  ex[miss] <- NA
  ex2[miss] <- NA
  f <- fitted(fit)
  expect_equal(dimnames(f), list(NULL, m$items))
  expect_equal(unname(f), ex, tolerance = 1e-10)
  expect_identical(is.na(f), miss, ignore_attr = TRUE)
  expect_equal(unname(residuals(fit)), m$y - ex, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(unname(residuals(fit, type = "pearson")), (m$y - ex) / sqrt(ex2 - ex^2),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_error(residuals(fit, type = "deviance"), "should be one of")
})
