# Anchor items: with every item a DIF item, a change of the latent
# distribution along a covariate of the DIF shifts can be undone by the same
# change of every item. Such models are refused before EM; identified
# neighbours are not.

anchor_sim <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(31)
      d <- data.frame(x1 = rnorm(120), x2 = rnorm(120),
                      g = factor(sample(c("a", "b", "c"), 120, TRUE)))
      sim <- kelvo_simulate(n_items = 4, n_cat = 3, data = d, mean = NULL, variance = NULL,
                            seed = 32)
      cache <<- list(responses = sim$responses, data = d)
    }
    cache
  }
})

test_that("every item a DIF item on a covariate of the mean or variance model is refused up front", {
  s <- anchor_sim()
  build <- function(mean = ~1, variance = ~1, dif, items = 1:4, slope = FALSE)
    kelvo:::build_model(s$responses, s$data, mean, variance, dif, items, slope, kelvo_control())
  mean_msg <- "not identified: every item is a DIF item with shifts on %s, which the mean model"
  var_msg <- "not identified: every item is a DIF item with slope shifts on %s, which the variance"
  refused <- list(
    # mean, variance, dif, slope shifts, message
    list(~ x1, ~ 1, ~ x1, FALSE, sprintf(mean_msg, "'x1'")),
    list(~ x1 + x2, ~ 1, ~ x2, FALSE, sprintf(mean_msg, "'x2'")),
    list(~ g, ~ 1, ~ g, TRUE, sprintf(mean_msg, "'gb', 'gc'")),
    list(~ I(g == "b"), ~ 1, ~ g, FALSE, sprintf(mean_msg, "'I\\(g == \"b\"\\)TRUE'")),
    list(~ x1 + x2, ~ 1, ~ I(x1 + x2), FALSE, sprintf(mean_msg, "'x1', 'x2'")),
    list(~ 1, ~ g, ~ g, TRUE, sprintf(var_msg, "'gb'")),
    list(~ 1, ~ I(g == "c"), ~ g, TRUE, sprintf(var_msg, "'I\\(g == \"c\"\\)TRUE'"))
  )
  for (case in refused)
    expect_error(build(case[[1]], case[[2]], case[[3]], slope = case[[4]]), case[[5]],
                 info = deparse(case[[3]]))
  err <- tryCatch(build(~ x1, dif = ~ x1), error = conditionMessage)
  expect_match(err, "no anchor item .* confounded with the same shift of every item")
  expect_match(err, "keep at least one item without DIF")

  identified <- list(
    # an anchor item
    list(~ g, ~ g, ~ g, 1:3, TRUE),
    # shifts on covariates the latent regression does not have
    list(~ x1, ~ x1, ~ x2 + g, 1:4, TRUE),
    # the variance moves no slope without slope shifts
    list(~ 1, ~ g, ~ g, 1:4, FALSE),
    # a slope shift on x1 common to the groups whose variances differ
    list(~ 1, ~ g, ~ g + x1, 1:4, TRUE),
    # slope shifts on a continuous covariate of both parts: x1 * x1 and
    # exp(x1) lie outside the shifts, the model is identified by them
    list(~ x1, ~ x1, ~ x1, 1:4, TRUE)
  )
  for (case in identified)
    expect_no_error(build(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]]))
})

test_that("the refused directions leave the likelihood flat; an anchor item tilts it", {
  s <- anchor_sim()
  ll_at <- function(dif_items, slope, mean, variance, dif, shift) {
    m <- kelvo:::build_model(s$responses, s$data, mean, variance, dif, 1:3, slope,
                             kelvo_control())
    m <- kelvo:::user_model(m, list(a = 0, s = 1))   # the covariates in their own units
    m$dif <- dif_items          # past the check: the model as it would be fitted
    m$dif_mask <- NULL          # every DIF item shifts on every column
    m$nodes <- seq(-15, 15, length.out = 301)   # wide: no mass lost beyond the ends
    m$node_weights <- rep(0.1, 301)
    p <- kelvo:::start_params(m)
    p$beta <- c(1.2, 0.8, 1.5, 1)
    p$delta[m$dif, ] <- 0.3
    if (slope) p$kappa[m$dif, ] <- 0.2
    p$gamma[] <- 0.4
    p$lambda[] <- -0.3
    v0 <- kelvo:::pack_params(p, m)
    v1 <- kelvo:::pack_params(shift(p, m), m)
    c(ref_marginal_loglik(v0, m), ref_marginal_loglik(v1, m))
  }
  # mean: theta -> theta + c x1, every item's intercept shift -beta_j c
  mean_shift <- function(p, m) {
    c <- 0.5
    p$gamma <- p$gamma + c
    p$delta[m$dif, 1] <- p$delta[m$dif, 1] - p$beta[m$dif] * c
    p
  }
  flat <- ll_at(1:4, FALSE, ~ x1, ~ 1, ~ x1, mean_shift)
  expect_equal(flat[2], flat[1], tolerance = 1e-9)
  tilted <- ll_at(1:3, FALSE, ~ x1, ~ 1, ~ x1, mean_shift)
  expect_gt(abs(tilted[2] - tilted[1]), 1)
  # variance: sd of group b times exp(c / 2), slopes of group b divided by it
  var_shift <- function(p, m) {
    c <- 1.5
    k <- match("gb", colnames(m$W))
    p$lambda <- p$lambda + c * (colnames(m$Z) == "gb")
    j <- m$dif
    p$kappa[j, k] <- (p$beta[j] + p$kappa[j, k]) * exp(-c / 2) - p$beta[j]
    p
  }
  flat <- ll_at(1:4, TRUE, ~ 1, ~ g, ~ g, var_shift)
  expect_equal(flat[2], flat[1], tolerance = 1e-9)
  tilted <- ll_at(1:3, TRUE, ~ 1, ~ g, ~ g, var_shift)
  expect_gt(abs(tilted[2] - tilted[1]), 1)
})
