# predict(), plot(), anova() and itemfit() on fits, against direct R
# computations.

# Persons with a numeric covariate x1 and a factor g (a, b, c); item1
# labelled by words, item2 by the numbers 0..2; item2 is a DIF item (shifts
# by g). The first 400 persons are fitted, the last 10 are new.
methods_data <- function() {
  set.seed(30)
  d <- data.frame(x1 = rnorm(410), g = factor(sample(c("a", "b", "c"), 410, TRUE)))
  sim <- kelvo_simulate(n_items = 4, n_cat = 3, data = d, mean = ~ x1 + g, variance = ~ x1,
                        dif = ~ g, dif_items = 2, dif_slope = TRUE, missing = 0.1, seed = 31)
  r <- sim$responses
  r$item1 <- factor(c("lo", "mid", "hi")[r$item1], levels = c("lo", "mid", "hi"),
                    ordered = TRUE)
  r$item2 <- r$item2 - 1L
  list(responses = r, data = d, fit_rows = 1:400, new_rows = 401:410)
}

methods_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      md <- methods_data()
      fit <- kelvo_fit(md$responses[md$fit_rows, ], md$data[md$fit_rows, ],
                       mean = ~ x1 + g, variance = ~ x1, dif = ~ g, dif_items = "item2",
                       dif_slope = TRUE, control = kelvo_control(verbose = FALSE))
      cache <<- list(fit = fit, md = md)
    }
    cache
  }
})

# Posterior mean and SD from the plain-R joint density of a model.
ref_posterior <- function(v, model) {
  lj <- ref_log_joint(v, model)
  post <- exp(lj - apply(lj, 1, max))
  post <- post / rowSums(post)
  m <- drop(post %*% model$nodes)
  data.frame(mean = m, sd = sqrt(rowSums(post * outer(m, model$nodes, function(a, b) (b - a)^2))))
}

test_that("predict() for the fitted persons is the posterior from estep_cpp", {
  fit <- methods_fit()$fit
  m <- fit$model
  p <- fit$params
  sh <- kelvo:::build_shifts(p, m)
  ll <- loglik_nk_cpp(m$y, kelvo:::build_alpha(p$tau, m$n_cat), p$beta, m$nodes,
                      sh$intercept, sh$slope, sh$flags)
  es <- estep_cpp(ll, drop(m$X %*% p$gamma), exp(drop(m$Z %*% p$lambda)), m$nodes, m$node_weights)
  eap <- drop(crossprod(es$w, m$nodes))
  sd <- sqrt(colSums(es$w * outer(m$nodes, eap, "-")^2))
  pr <- predict(fit)
  expect_named(pr, c("mean", "sd"))
  expect_equal(pr$mean, eap, tolerance = tol_exact)
  expect_equal(pr$sd, sd, tolerance = tol_exact)
  # and the plain-R posterior
  expect_equal(pr, ref_posterior(coef(fit), m), tolerance = 1e-10)
})

test_that("predict() for new persons recodes responses and covariates as the fit did", {
  cf <- methods_fit()
  fit <- cf$fit
  md <- cf$md
  rows <- md$new_rows
  newr <- md$responses[rows, rev(names(md$responses))]     # other column order
  newr$extra <- 1                                          # ignored
  newd <- md$data[rows, ]
  # the model by hand: categories by label, designs by the factor's levels
  m <- fit$model
  m$y <- cbind(item1 = match(as.character(newr$item1), c("lo", "mid", "hi")),
               item2 = newr$item2 + 1L, item3 = newr$item3, item4 = newr$item4)
  gb <- as.numeric(newd$g == "b")
  gc <- as.numeric(newd$g == "c")
  m$X <- cbind(newd$x1, gb, gc)
  m$Z <- cbind(newd$x1)
  m$W <- cbind(gb, gc)
  # on the grid predict() takes for these persons (the fit's, where it
  # serves them; person 4 lies beyond the fitted persons' covariates)
  m_fit <- m
  m <- kelvo:::grid_for_persons(m_fit, fit$params, fit$control)
  ref <- ref_posterior(coef(fit), m)
  expect_equal(predict(fit, newresponses = newr, newdata = newd), ref, tolerance = 1e-10)
  # a factor with fewer levels than the fit's, and responses as a matrix
  only_c <- which(newd$g == "c")
  expect_gt(length(only_c), 0)
  d_c <- newd[only_c, ]
  d_c$g <- factor(as.character(d_c$g))
  r_num <- as.matrix(newr[only_c, c("item2", "item3", "item4")])
  r_c <- data.frame(item1 = as.character(newr$item1[only_c]), r_num)
  m_c <- kelvo:::grid_for_persons(kelvo:::chunk_model(m_fit, only_c), fit$params, fit$control)
  expect_equal(predict(fit, r_c, d_c), ref_posterior(coef(fit), m_c), tolerance = 1e-10,
               ignore_attr = TRUE)
  # no responses: the prior of the latent regression on the grid
  prior <- predict(fit, newdata = newd)
  m$y[] <- NA
  expect_equal(prior, ref_posterior(coef(fit), m), tolerance = 1e-10)
  expect_equal(prior$mean, drop(m$X %*% fit$params$gamma), tolerance = 1e-2)
})

test_that("predict() rejects new responses and covariates that do not fit the model", {
  cf <- methods_fit()
  fit <- cf$fit
  rows <- cf$md$new_rows
  r <- cf$md$responses[rows, ]
  d <- cf$md$data[rows, ]
  bad1 <- r
  bad1$item1 <- as.character(bad1$item1)
  bad1$item1[3] <- "huge"
  bad2 <- r
  bad2$item2[5] <- 7L
  d_new_level <- d
  d_new_level$g <- as.character(d_new_level$g)
  d_new_level$g[2] <- "z"
  d_na <- d
  d_na$x1[4] <- NA
  cases <- list(
    list(quote(predict(fit, bad1, d)), "item 'item1' has the value 'huge' \\(row 3\\), not a category of the fit \\('lo', 'mid', 'hi'\\)"),
    list(quote(predict(fit, bad2, d)), "item 'item2' has the value '7' \\(row 5\\)"),
    list(quote(predict(fit, r[, -3], d)), "lacks the item\\(s\\) 'item3'"),
    list(quote(predict(fit, unname(as.matrix(r[, 2:4])), d)), "3 unnamed columns but the fit has 4 items"),
    list(quote(predict(fit, r)), "`newdata` is needed: the model uses the covariate\\(s\\) 'x1', 'g'"),
    list(quote(predict(fit, r, d[-1, ])), "`newdata` has 9 rows but `newresponses` has 10"),
    list(quote(predict(fit, r, d[, "x1", drop = FALSE])), "'g' not found"),
    list(quote(predict(fit, r, d_new_level)), "new level"),
    list(quote(predict(fit, r, d_na)), "covariate 'x1' is NA for 1 person\\(s\\) \\(first: row 4\\)"),
    list(quote(predict(fit, as.list(r), d)), "`newresponses` must be a matrix or a data frame")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("plot() draws every type, returns invisibly, and its curves are the model's", {
  fit <- methods_fit()$fit
  p <- fit$params
  pdf(NULL)
  on.exit(dev.off())
  theta <- seq(-3, 3, length.out = 13)
  for (type in c("curves", "expected", "information", "trace"))
    expect_invisible(plot(fit, type = type), label = type)

  # category curves of an ordinary item and of the DIF item at two covariate rows
  nd <- data.frame(g = c("a", "c"))
  cv <- plot(fit, items = c("item1", "item2"), newdata = nd, theta = theta)
  ref_prob <- function(tau, slope, shift) {
    b <- c(Inf, tau, -Inf)
    eta <- slope * theta + shift
    sapply(seq_len(length(b) - 1), function(c) plogis(b[c] + eta) - plogis(b[c + 1] + eta))
  }
  expect_length(cv$item1, 1)
  expect_equal(cv$item1[[1]], ref_prob(p$tau[[1]], p$beta[1], 0), ignore_attr = TRUE)
  expect_equal(colnames(cv$item1[[1]]), c("lo", "mid", "hi"))
  expect_length(cv$item2, 2)
  expect_equal(cv$item2[[1]], ref_prob(p$tau[[2]], p$beta[2], 0), ignore_attr = TRUE)
  expect_equal(cv$item2[[2]], ref_prob(p$tau[[2]], p$beta[2] + p$kappa[2, 2], p$delta[2, 2]),
               ignore_attr = TRUE)
  expect_equal(rowSums(cv$item2[[2]]), rep(1, 13))

  # expected score on the labels' scale (item2 is labelled 0..2)
  ex <- plot(fit, type = "expected", items = 2, newdata = nd, theta = theta)
  expect_equal(ex$item2[[2]], drop(cv$item2[[2]] %*% 0:2))

  # information: sum of squared derivatives of the probabilities over the probabilities
  info <- plot(fit, type = "information", items = 1:4, theta = theta)
  prob_at <- function(t, j) {
    b <- c(Inf, p$tau[[j]], -Inf)
    plogis(b[-length(b)] + p$beta[j] * t) - plogis(b[-1] + p$beta[j] * t)
  }
  for (j in 1:4) {
    ref_info <- sapply(theta, function(t) {
      d <- numDeriv::jacobian(prob_at, t, j = j)
      sum(d^2 / prob_at(t, j))
    })
    expect_equal(info[[paste0("item", j)]][[1]], ref_info, tolerance = 1e-7)
  }
  expect_equal(info$test[, 1], Reduce(`+`, lapply(1:4, function(j) info[[paste0("item", j)]][[1]])))
  expect_equal(plot(fit, type = "trace"), fit$trace)

  # the caller's layout survives: restored after several panels, untouched by one
  op <- par(mfrow = c(1, 2))
  plot(fit, items = 1:3)
  expect_equal(par("mfrow"), c(1, 2))
  plot(fit, type = "expected", items = 1)
  expect_equal(par("mfg")[1:2], c(1, 1))
  plot(fit, type = "expected", items = 2)
  expect_equal(par("mfg")[1:2], c(1, 2))
  par(op)

  expect_error(plot(fit, items = "item9"), "unknown item\\(s\\) 'item9'")
  expect_error(plot(fit, items = 0), "indices in 1..4")
  expect_error(plot(fit, type = "histogram"), "should be one of")
})

test_that("anova(): likelihood-ratio statistic and degrees of freedom, ordered by size", {
  cf <- methods_fit()
  md <- cf$md
  r <- md$responses[md$fit_rows, ]
  d <- md$data[md$fit_rows, ]
  ctl <- kelvo_control(verbose = FALSE, se = "none")
  big <- cf$fit
  small <- kelvo_fit(r, d, mean = ~ x1, control = ctl)
  a <- anova(big, small)
  expect_s3_class(a, "anova")
  expect_equal(rownames(a), c("small", "big"))
  expect_equal(a$npar, c(length(coef(small)), length(coef(big))))
  expect_equal(a$Df[2], length(coef(big)) - length(coef(small)))
  expect_equal(a$Df[2], 7)              # mean:gb, mean:gc, logvar:x1, 2 DIF, 2 DIF slope
  expect_equal(a$Chisq[2], 2 * (big$loglik - small$loglik))
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(a$Chisq[2], 7, lower.tail = FALSE))
  expect_equal(a$AIC, c(AIC(small), AIC(big)))
  expect_equal(a$BIC, c(BIC(small), BIC(big)))
  expect_true(is.na(a$Chisq[1]) && is.na(a$Df[1]))
  expect_output(print(a), "Likelihood-ratio tests")

  other <- kelvo_fit(r[1:200, ], control = ctl)
  expect_error(anova(small, other), "'small' and 'other' are not fitted to the same responses \\(400 and 200 persons\\)")
  r2 <- r
  r2$item3[1] <- if (identical(r2$item3[1], 1L)) 2L else 1L
  changed <- kelvo_fit(r2, d, mean = ~ x1, control = ctl)
  expect_error(anova(small, changed), "different responses")
  expect_error(anova(small, kelvo_fit(r[, 1:3], d, control = ctl)), "different items")
  expect_error(anova(small), "compares two or more nested fits")
  expect_error(anova(small, list()), "must be a fit from kelvo_fit")
  g_only <- kelvo_fit(r, d, mean = ~ g, control = ctl)
  w <- collect_warnings(anova(small, g_only))$warnings
  expect_true(any(grepl("are not all in 'g_only'; the test assumes nested models", w)))
})

test_that("itemfit(): observed and expected proportions by leave-item-out EAP groups", {
  fit <- methods_fit()$fit
  itf <- itemfit(fit, stat = "x2", groups = 4)
  expect_s3_class(itf, "kelvo_itemfit")
  expect_equal(itf$statistics$item, fit$model$items)
  expect_output(print(itf), "descriptive")

  # item1 (ordinary) and item2 (DIF) recomputed in plain R
  m <- fit$model
  v <- coef(fit)
  for (j in 1:2) {
    rest <- m
    rest$y[, j] <- NA
    lj <- ref_log_joint(v, rest)
    post <- exp(lj - apply(lj, 1, max))
    post <- post / rowSums(post)
    obs <- which(!is.na(m$y[, j]))
    eap <- drop(post %*% m$nodes)[obs]
    grp <- cut(eap, quantile(eap, 0:4 / 4), include.lowest = TRUE, labels = FALSE)
    # log P(y_j = c | theta_k): the joint with item j alone, less the joint with none
    one <- m
    one$y[] <- NA
    base <- ref_log_joint(v, one)
    E <- sapply(1:3, function(c) {
      one$y[, j] <- c
      rowSums(post * exp(ref_log_joint(v, one) - base))[obs]
    })
    O <- outer(m$y[obs, j], 1:3, "==")
    O_g <- rowsum(O * 1, grp) / as.vector(table(grp))
    E_g <- rowsum(E, grp) / as.vector(table(grp))
    expect_equal(unname(itf$observed[[j]]), unname(O_g), tolerance = tol_exact)
    expect_equal(unname(itf$expected[[j]]), unname(E_g), tolerance = 1e-9)
    expect_equal(rowSums(itf$expected[[j]]), rep(1, 4), ignore_attr = TRUE)
    x2 <- sum(as.vector(table(grp)) * (O_g - E_g)^2 / E_g)
    expect_equal(itf$statistics$X2[j], x2, tolerance = 1e-9)
  }
  expect_equal(itf$statistics$df, c(4 * 2 - 3, 4 * 2 - 7, 4 * 2 - 3, 4 * 2 - 3))

  expect_error(itemfit(fit, groups = 1), "`groups` must be a whole number of at least 2")
})

test_that("itemfit() singles out an item whose curve is not monotone", {
  sim <- kelvo_simulate(n_persons = 1500, n_items = 6, n_cat = 3, mean = NULL,
                        variance = NULL, seed = 21)
  r <- sim$responses
  # item6: high categories at both ends of the trait (U-shaped)
  r$item6 <- 1L + (abs(sim$theta) > 0.6) + (abs(sim$theta) > 1.3)
  fit <- kelvo_fit(r, control = kelvo_control(verbose = FALSE, se = "none"))
  st <- itemfit(fit, stat = "x2")$statistics
  expect_lt(st$p.value[6], 1e-10)
  expect_true(all(st$p.value[1:5] > 1e-3))
})
