# Weighted fits end to end: kelvo_fit(weights =, design =) against
# duplicated persons, the weights' scale, zero weights, simulation with a
# known population, numDeriv with survey::svyrecvar() on a plain-R
# weighted log-likelihood, and survey::svrVar() of refits made one by one;
# the methods on weighted fits.

sv <- function(name) getFromNamespace(name, "kelvo")

# A latent regression with a log-variance model and a DIF item, 300
# persons; integer weights 1 to 3, some 0.
weighted_sim <- function(seed = 1, n = 300) {
  sim <- kelvo_simulate(n_persons = n, n_items = 5, n_cat = c(3, 2, 4, 3, 3), mean = ~ x1 + x2,
                        variance = ~ x2, dif = ~ x2, dif_items = 3, seed = seed)
  set.seed(seed + 100)
  sim$w <- sample(0:3, n, TRUE, prob = c(0.1, 0.4, 0.3, 0.2))
  sim
}

fit_sim <- function(sim, rows = seq_len(nrow(sim$data)), control = kelvo_control(), ...) {
  kelvo_fit(sim$responses[rows, ], sim$data[rows, ], mean = ~ x1 + x2, variance = ~ x2,
            dif = ~ x2, dif_items = 3, control = control, ...)
}

test_that("integer weights give the fit of the data with the persons duplicated", {
  sim <- weighted_sim()
  ctl <- kelvo_control(se = "hessian", tol_newton = 1e-8)
  fw <- fit_sim(sim, control = ctl, weights = sim$w)
  dup <- rep(seq_along(sim$w), sim$w)
  fd <- fit_sim(sim, dup, control = ctl)
  expect_equal(fw$loglik, fd$loglik, tolerance = 1e-8)
  expect_equal(coef(fw), coef(fd), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(fw))), sqrt(diag(vcov(fd))), tolerance = 1e-5)
  expect_identical(attr(vcov(fw), "type"), "hessian")
  expect_equal(sqrt(diag(vcov(fw, type = "opg"))), sqrt(diag(vcov(fd, type = "opg"))),
               tolerance = 1e-5)
  # the sample scale weights the persons' moments the same way
  expect_equal(coef(fw, scale = "sample"), coef(fd, scale = "sample"), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(fw, scale = "sample"))), sqrt(diag(vcov(fd, scale = "sample"))),
               tolerance = 1e-5)
  # the persons' own outputs are those of their first copies, zero weights
  # included
  first <- match(seq_along(sim$w), dup)
  seen <- !is.na(first)
  expect_identical(nrow(fw$theta), length(sim$w))
  expect_equal(fw$theta$mean[seen], fd$theta$mean[first[seen]], tolerance = 1e-5)
  expect_equal(fitted(fw)[seen, ], fitted(fd)[first[seen], ], tolerance = 1e-5)
  # score tests of frequency weights, and their confirmations
  for (type in c("hessian", "opg")) {
    sw <- dif_scan(fw, dif = ~ x1, type = type)
    sd <- dif_scan(fd, dif = ~ x1, type = type)
    expect_equal(sw$statistic, sd$statistic, tolerance = 1e-5, info = type)
    expect_equal(attr(sw, "terms")$std.error, attr(sd, "terms")$std.error, tolerance = 1e-5,
                 info = type)
  }
  cw <- suppressWarnings(dif_scan(fw, dif = ~ x1, items = c(1, 2), type = "hessian",
                                  confirm = TRUE, alpha = 0.999))
  cd <- suppressWarnings(dif_scan(fd, dif = ~ x1, items = c(1, 2), type = "hessian",
                                  confirm = TRUE, alpha = 0.999))
  expect_equal(cw$lr.statistic, cd$lr.statistic, tolerance = 1e-4)
  expect_output(print(cw), "observed information, frequency weights")
  expect_output(print(cd), "observed information\n")
})

test_that("itemfit() on a weighted fit: weighted tables, on the persons' scale whatever the weights' units", {
  sim <- weighted_sim(6)
  w <- sim$w + stats::runif(300, 0.05, 1)
  fw <- fit_sim(sim, weights = w)
  iw <- itemfit(fw, stat = c("x2", "rmsd"))
  # the groups' observed proportions add up to the weighted proportions of
  # the categories among the persons who answered (weights of mean 1)
  ws <- w / mean(w)
  for (j in seq_len(5)) {
    y <- sim$responses[[j]]
    ans <- !is.na(y)
    tot <- colSums(iw$observed[[j]] * iw$n[[j]])
    ref <- tapply(ws[ans], factor(y[ans], levels = sort(unique(y[ans]))), sum)
    expect_equal(unname(tot), as.numeric(ref), tolerance = 1e-10, info = j)
  }
  fk <- fit_sim(sim, weights = 1000 * w)
  expect_equal(itemfit(fk, stat = c("x2", "rmsd"))$statistics, iw$statistics, tolerance = 1e-7)
  expect_false(isTRUE(all.equal(itemfit(fit_sim(sim), stat = "x2")$observed, iw$observed)))
})

test_that("multiplying the weights by 1000 changes no estimate and no sandwich or design standard error", {
  skip_if_not_installed("survey")
  sim <- weighted_sim(2)
  d <- sim$data
  d$w <- sim$w + stats::runif(nrow(d), 0.1, 1)
  d$school <- rep(seq_len(30), each = 10)
  d$stratum <- rep(1:3, each = 100)
  d$w1000 <- 1000 * d$w
  des <- function(w) survey::svydesign(ids = ~ school, strata = ~ stratum, weights = w, data = d)
  cases <- list(
    sandwich = function(w) fit_sim(sim, weights = d[[w]]),
    linearised = function(w) kelvo_fit(sim$responses, mean = ~ x1 + x2, variance = ~ x2,
                                       dif = ~ x2, dif_items = 3,
                                       design = des(stats::as.formula(paste("~", w)))),
    replicate = function(w) kelvo_fit(sim$responses, mean = ~ x1 + x2, variance = ~ x2,
                                      dif = ~ x2, dif_items = 3,
                                      design = survey::as.svrepdesign(
                                        des(stats::as.formula(paste("~", w))), type = "JKn"))
  )
  for (nm in names(cases)) {
    f1 <- cases[[nm]]("w")
    f2 <- cases[[nm]]("w1000")
    expect_identical(attr(vcov(f1), "type"), nm)
    expect_equal(coef(f2), coef(f1), tolerance = 1e-8, info = nm)
    expect_equal(sqrt(diag(vcov(f2))), sqrt(diag(vcov(f1))), tolerance = 1e-8, info = nm)
    expect_equal(f2$loglik, 1000 * f1$loglik, tolerance = 1e-10, info = nm)
    expect_equal(f2$quad_error, 1000 * f1$quad_error, tolerance = 1e-6, info = nm)
    expect_identical(c(f2$iterations, f2$newton), c(f1$iterations, f1$newton))
    expect_equal(dif_scan(f2, dif = ~ x1)$statistic, dif_scan(f1, dif = ~ x1)$statistic,
                 tolerance = 1e-8, info = nm)
    expect_equal(glance(f2)$n_eff, glance(f1)$n_eff, tolerance = 1e-12)
  }
  # the frequency-weight covariance does scale: as 1000 times the persons
  h1 <- vcov(f1, type = "hessian")
  expect_equal(vcov(f2, type = "hessian"), h1 / 1000, tolerance = 1e-8)
  # anova's design-based tests neither
  g1 <- fit_sim(sim, weights = d$w)
  g0 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
                  dif_items = 3, weights = d$w)
  g1k <- fit_sim(sim, weights = d$w1000)
  g0k <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
                   dif_items = 3, weights = d$w1000)
  for (method in c("LRT", "Wald")) {
    a <- anova(g0, g1, method = method)
    b <- anova(g0k, g1k, method = method)
    expect_equal(b[["Pr(>Chisq)"]], a[["Pr(>Chisq)"]], tolerance = 1e-7, info = method)
    expect_equal(b$Chisq, a$Chisq, tolerance = 1e-7, info = method)
  }
})

test_that("a person of weight 0 has no influence on the estimates and keeps its per-person outputs", {
  sim <- weighted_sim(3)
  w <- pmax(sim$w, 1)
  w[c(5, 60, 61, 200)] <- 0
  fw <- fit_sim(sim, weights = w, control = kelvo_control(tol_newton = 1e-8))
  kept <- which(w > 0)
  fk <- fit_sim(sim, kept, weights = w[kept], control = kelvo_control(tol_newton = 1e-8))
  expect_equal(coef(fw), coef(fk), tolerance = 1e-7)
  expect_equal(sqrt(diag(vcov(fw))), sqrt(diag(vcov(fk))), tolerance = 1e-6)
  expect_equal(fw$loglik, fk$loglik, tolerance = 1e-10)
  expect_identical(fw$nobs, 300L)
  expect_identical(nrow(predict(fw)), 300L)
  expect_identical(dim(plausible_values(fw, 2)), c(300L, 2L))
  expect_equal(fw$theta[kept, ], fk$theta, tolerance = 1e-5, ignore_attr = TRUE)
  expect_false(anyNA(fw$theta[c(5, 60, 61, 200), ]))
  expect_identical(glance(fw)$sum_weights, sum(w))
  # new persons are scored under the fit, without the fitted persons' weights
  new <- 1:7
  expect_equal(predict(fw, newresponses = sim$responses[new, ], newdata = sim$data[new, ]),
               predict(fk, newresponses = sim$responses[new, ], newdata = sim$data[new, ]),
               tolerance = 1e-5)
})

test_that("a design with persons left out for missing covariates is the fit of the design's subset, as svyglm subsets it", {
  skip_if_not_installed("survey")
  sim <- weighted_sim(8)
  d <- sim$data
  d$w <- sim$w + 0.5
  d$school <- rep(seq_len(30), each = 10)
  d$x1[c(4, 33, 150)] <- NA
  des <- survey::svydesign(ids = ~ school, weights = ~ w, data = d)
  fit <- kelvo_fit(sim$responses, mean = ~ x1 + x2, design = des)
  expect_identical(as.integer(fit$na.action), c(4L, 33L, 150L))
  keep <- -c(4, 33, 150)
  ref <- kelvo_fit(sim$responses[keep, ], mean = ~ x1 + x2, design = des[keep, ])
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8)
  expect_identical(attr(vcov(fit), "type"), "linearised")
  # a design-based analysis of the plausible values, pooled
  set.seed(81)
  fit_all <- kelvo_fit(sim$responses, mean = ~ x2, design = des)
  out <- with_plausible(fit_all, function(d)
    survey::svyglm(pv ~ x2, design = stats::update(des, pv = d$pv)), n = 3)
  v <- vapply(out$results, function(r) stats::vcov(r)[2, 2], numeric(1))
  b <- vapply(out$results, function(r) stats::coef(r)[[2]], numeric(1))
  expect_equal(vcov(out)[2, 2], mean(v) + (1 + 1 / 3) * stats::var(b))
})

test_that("a weighted fit in chunks and on workers is the fit in one piece", {
  sim <- weighted_sim(7)
  w <- sim$w + 0.25
  one <- fit_sim(sim, weights = w)
  chunked <- fit_sim(sim, weights = w, control = kelvo_control(chunk_size = 40))
  expect_equal(coef(chunked), coef(one), tolerance = 1e-10)
  expect_equal(vcov(chunked), vcov(one), tolerance = 1e-9)
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  workers <- fit_sim(sim, weights = w, control = kelvo_control(chunk_size = 40, cluster = 2))
  expect_equal(coef(workers), coef(one), tolerance = 1e-10)
  expect_equal(vcov(workers), vcov(one), tolerance = 1e-9)
})

test_that("the weights argument through kelvo_fit(): forms, na.action, errors naming the row", {
  sim <- weighted_sim(4, n = 120)
  d <- sim$data
  d$w <- sim$w + 1
  ref <- kelvo_fit(sim$responses, d, mean = ~ x1, weights = d$w)
  expect_equal(coef(kelvo_fit(sim$responses, d, mean = ~ x1, weights = "w")), coef(ref))
  expect_equal(coef(kelvo_fit(sim$responses, d, mean = ~ x1, weights = ~ w)), coef(ref))
  # rows left out for a missing covariate drop their weights (a bad one too)
  d$x1[7] <- NA
  d$w[7] <- -1
  out <- kelvo_fit(sim$responses, d, mean = ~ x1, weights = "w")
  expect_identical(out$weights, d$w[-7])
  expect_equal(coef(out), coef(kelvo_fit(sim$responses[-7, ], d[-7, ], mean = ~ x1,
                                         weights = d$w[-7])))
  d$w[9] <- NA
  expect_error(kelvo_fit(sim$responses, d, mean = ~ x1, weights = "w"),
               "`weights` \\(column 'w'\\) must be finite and >= 0: row 9 is NA")
  expect_error(kelvo_fit(sim$responses, d, mean = ~ x1, weights = 1:3), "has 3 entries")
  r <- sim$responses[-c(7, 9), ]
  e <- d[-c(7, 9), ]
  expect_error(kelvo_fit(r, e, mean = ~ x1, weights = rep(1e308, 118)),
               "sum to more than a double holds")
  # weights of one are the unweighted fit, with the sandwich of the
  # persons as PSUs: the robust sandwich times n / (n - 1)
  one <- kelvo_fit(r, e, mean = ~ x1, weights = rep(1, 118))
  plain <- kelvo_fit(r, e, mean = ~ x1)
  expect_equal(coef(one), coef(plain), tolerance = 1e-10)
  expect_equal(one$loglik, plain$loglik, tolerance = 1e-12)
  expect_equal(vcov(one, type = "hessian"), vcov(plain), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(vcov(one), vcov(plain, type = "sandwich") * 118 / 117, tolerance = 1e-5,
               ignore_attr = TRUE)
})

test_that("under informative sampling the weighted latent regression recovers the population's coefficients, the unweighted one does not", {
  # population: theta | x ~ N(0.6 x1 - 0.4 x2, 1); the sample is drawn with
  # probabilities that rise, in the group x2 = 1, with z, a variable
  # outside the model correlated with the trait's residual: that group's
  # sampled persons are the able ones, and the unweighted x2 coefficient
  # is far too large
  set.seed(21)
  N_pop <- 20000
  pop <- data.frame(x1 = stats::rnorm(N_pop), x2 = stats::rbinom(N_pop, 1, 0.5))
  truth <- c(`mean:x1` = 0.6, `mean:x2` = -0.4)
  items <- kelvo_simulate(n_persons = 10, n_items = 8, n_cat = 3, mean = NULL, variance = NULL,
                          seed = 22)$coef
  sim <- kelvo_simulate(data = pop, n_items = 8, n_cat = 3, mean = ~ x1 + x2, variance = NULL,
                        coef = c(items, truth), seed = 23)
  resid <- sim$theta - drop(as.matrix(pop) %*% truth)
  z <- 0.9 * resid + sqrt(1 - 0.9^2) * stats::rnorm(N_pop)
  prob <- stats::plogis(-2.5 + 1.5 * pop$x2 * z)
  s <- which(stats::runif(N_pop) < prob)
  w <- 1 / prob[s]
  fw <- kelvo_fit(sim$responses[s, ], pop[s, ], mean = ~ x1 + x2, weights = w)
  fu <- kelvo_fit(sim$responses[s, ], pop[s, ], mean = ~ x1 + x2)
  k <- names(truth)
  se_w <- sqrt(diag(vcov(fw)))[k]
  se_u <- sqrt(diag(vcov(fu)))[k]
  expect_true(all(abs(coef(fw)[k] - truth) < 3 * se_w))
  expect_gt(abs(coef(fu)[["mean:x2"]] - truth[["mean:x2"]]), 3 * se_u[["mean:x2"]])
  # and the items' slopes, whose unit is that of theta
  sl <- grep(":slope$", names(items), value = TRUE)
  expect_lt(max(abs(coef(fw)[sl] - items[sl]) / sqrt(diag(vcov(fw)))[sl]), 3.5)
})

test_that("the linearised covariance of a fit is A^-1 B A^-1 from numDeriv and svyrecvar() on a plain-R weighted log-likelihood", {
  skip_if_not_installed("survey")
  skip_if_not_installed("numDeriv")
  sim <- kelvo_simulate(n_persons = 240, n_items = 3, n_cat = c(2, 3, 3), mean = ~ x1,
                        variance = ~ x2, seed = 31)
  d <- sim$data
  set.seed(32)
  d$school <- rep(1:24, each = 10)
  d$stratum <- rep(1:4, each = 60)
  d$w <- stats::runif(240, 0.5, 3)
  d$fpc <- 40
  des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, fpc = ~ fpc,
                           data = d)
  control <- kelvo_control(nodes = seq(-8, 8, by = 0.25), tol_newton = 1e-8)
  fit <- on_coarse_grid(kelvo_fit(sim$responses, mean = ~ x1, variance = ~ x2, design = des,
                                  control = control))
  expect_identical(attr(vcov(fit), "type"), "linearised")
  v <- coef(fit)
  model <- fit$model
  w <- d$w
  H <- numDeriv::hessian(function(x) sum(w * ref_person_loglik(x, model)), v)
  G <- numDeriv::jacobian(ref_person_loglik, v, model = model)
  Ainv <- solve(-H)
  ref <- survey::svyrecvar((G * w) %*% Ainv, des$cluster, des$strata, des$fpc,
                           postStrata = des$postStrata)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(ref)), tolerance = 1e-3, ignore_attr = TRUE)
  # without a design, each person a PSU drawn with replacement
  fw <- on_coarse_grid(kelvo_fit(sim$responses, d, mean = ~ x1, variance = ~ x2, weights = w,
                                 control = control))
  u <- G * w
  meat <- crossprod(sweep(u, 2, colMeans(u))) * 240 / 239
  expect_equal(sqrt(diag(vcov(fw))), sqrt(diag(Ainv %*% meat %*% Ainv)), tolerance = 1e-3,
               ignore_attr = TRUE)
  # the frequency-weight covariance: the inverse of numDeriv's Hessian
  expect_equal(sqrt(diag(vcov(fw, type = "hessian"))), sqrt(diag(Ainv)), tolerance = 1e-4,
               ignore_attr = TRUE)
})

# n persons in schools of 10 with weights in [1, 4], n_items items, a
# latent regression on x1; the schools' jackknife (JK1).
school_jackknife <- function(n, n_items, seed) {
  sim <- kelvo_simulate(n_persons = n, n_items = n_items, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = seed)
  d <- sim$data
  set.seed(seed + 1)
  d$school <- rep(seq_len(n / 10), each = 10)
  d$w <- stats::runif(n, 1, 4)
  des <- survey::svydesign(ids = ~ school, weights = ~ w, data = d)
  list(sim = sim, data = d, design = survey::as.svrepdesign(des, type = "JK1"))
}

test_that("the replicate covariance is svrVar() of refits made one by one, on the cluster's workers too", {
  skip_if_not_installed("survey")
  s <- school_jackknife(200, 4, seed = 41)
  sim <- s$sim
  d <- s$data
  rep <- s$design
  ctl <- kelvo_control(tol_newton = 1e-8)
  fit <- kelvo_fit(sim$responses, mean = ~ x1, design = rep, control = ctl)
  expect_identical(attr(vcov(fit), "type"), "replicate")
  rw <- stats::weights(rep, "analysis")
  th <- t(vapply(seq_len(ncol(rw)), function(r)
    coef(kelvo_fit(sim$responses, d, mean = ~ x1, weights = rw[, r],
                   control = kelvo_control(se = "none", tol_newton = 1e-8))),
    numeric(length(coef(fit)))))
  ref <- survey::svrVar(th, rep$scale, rep$rscales, mse = rep$mse, coef = coef(fit))
  expect_equal(fit$replicates, th, tolerance = 1e-5, ignore_attr = TRUE)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(ref)), tolerance = 1e-4, ignore_attr = TRUE)
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  on_workers <- kelvo_fit(sim$responses, mean = ~ x1, design = rep,
                          control = kelvo_control(tol_newton = 1e-8, cluster = 2))
  expect_equal(vcov(on_workers), vcov(fit), tolerance = 1e-10)
})

test_that("methods of weighted fits: pseudo-log-likelihood, no AIC or BIC, the weights reported, design-based anova", {
  skip_if_not_installed("survey")
  sim <- weighted_sim(5)
  w <- sim$w + 0.5
  f1 <- fit_sim(sim, weights = w)
  f0 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
                  dif_items = 3, weights = w)
  ll <- logLik(f1)
  expect_identical(attr(ll, "df"), length(coef(f1)))
  expect_true(is.na(AIC(f1)) && is.na(BIC(f1)))
  expect_true(all(is.na(AIC(f0, f1)$AIC)))
  g <- glance(f1)
  expect_true(is.na(g$AIC) && is.na(g$BIC))
  expect_equal(g$sum_weights, sum(w))
  expect_equal(g$n_eff, sum(w)^2 / sum(w^2))
  expect_identical(g$se_type, "sandwich")
  expect_match(g$note, "AIC and BIC not defined")
  out <- paste(utils::capture.output(print(f1)), collapse = "\n")
  expect_match(out, "Weighted pseudo-log-likelihood")
  expect_match(out, sprintf("effective sample size %.1f", sum(w)^2 / sum(w^2)))
  so <- paste(utils::capture.output(print(summary(f1))), collapse = "\n")
  expect_match(so, "design-based sandwich, each person a primary sampling unit")
  # summary, tidy and confint on the design-based covariance
  se <- sqrt(diag(vcov(f1)))
  expect_equal(tidy(f1)$std.error, unname(se))
  expect_equal(summary(f1)$coefficients[, "Std. Error"], se)
  expect_equal(unname(confint(f1)[, 2] - coef(f1)), unname(stats::qnorm(0.975) * se))
  # one added coefficient: the Wald chi-square is its z squared
  a <- anova(f0, f1, method = "Wald")
  expect_equal(a$Chisq[2], unname((coef(f1) / se)[["mean:x2"]]^2), tolerance = 1e-10)
  expect_identical(names(a), c("npar", "logLik", "Chisq", "Df", "Pr(>Chisq)"))
  expect_named(anova(f0, f1, test = "F"), c("npar", "logLik", "F", "Df", "ddf", "Pr(>F)"))
  expect_identical(anova(f0, f1, test = "F")$ddf[2], sum(w > 0) - 1)
  # fits on other weights, or weighted against unweighted, are not compared
  fu <- fit_sim(sim)
  expect_error(anova(f0, fu), "do not have the same weights")
  expect_error(anova(f0, fit_sim(sim, weights = w + 1)), "do not have the same weights")
  # a design-based scan, confirmed by Rao-Scott's working likelihood ratio
  sc <- dif_scan(f1, dif = ~ x1, items = 1, confirm = TRUE, alpha = 0.999)
  expect_output(print(sc), "design-based: each person a PSU")
  expect_output(print(sc), "Rao-Scott working likelihood ratios")
  expect_gt(sc$lr.p.value, 0)
  # giving both a design and weights or data is refused
  d <- sim$data
  d$w <- w
  des <- survey::svydesign(ids = ~ 1, weights = ~ w, data = d)
  expect_error(kelvo_fit(sim$responses, mean = ~ x1, design = des, weights = w), "not both")
  expect_error(kelvo_fit(sim$responses, d, mean = ~ x1, design = des), "not both")
  # a design of weights alone: the sandwich of the weights, the design's df
  fd <- kelvo_fit(sim$responses, mean = ~ x1 + x2, variance = ~ x2, dif = ~ x2, dif_items = 3,
                  design = des)
  expect_equal(coef(fd), coef(f1), tolerance = 1e-8)
  expect_equal(vcov(fd), vcov(f1), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("with_plausible() on a design: the design's weights, replicate within-variances, Rubin's rules", {
  skip_if_not_installed("survey")
  s <- school_jackknife(240, 5, seed = 51)
  sim <- s$sim
  d <- s$data
  rep <- s$design
  fit <- kelvo_fit(sim$responses, mean = ~ x1, design = rep)
  set.seed(53)
  seen <- list()
  out <- with_plausible(fit, function(d) {
    seen[[length(seen) + 1]] <<- d
    c(mean = stats::weighted.mean(d$pv, d$.weight))
  }, n = 4)
  # the full-sample weights for each set, then the replicates' weights
  expect_equal(seen[[1]]$.weight, d$w)
  expect_equal(seen[[2]]$.weight, unname(stats::weights(rep, "analysis")[, 1]))
  # by hand from the results: the replicate variance of each set's
  # estimate, their mean, and the between-set variance
  est <- vapply(out$results, unname, numeric(1))
  within <- vapply(seq_len(4), function(k) {
    pv <- seen[[(k - 1) * (ncol(rep$repweights) + 1) + 1]]$pv
    th <- vapply(seq_len(ncol(rep$repweights)), function(r) {
      rw <- stats::weights(rep, "analysis")[, r]
      stats::weighted.mean(pv, rw)
    }, numeric(1))
    as.numeric(survey::svrVar(th, rep$scale, rep$rscales, mse = rep$mse, coef = est[k]))
  }, numeric(1))
  expect_equal(unname(coef(out)), mean(est))
  expect_equal(unname(vcov(out)[1, 1]), mean(within) + (1 + 1 / 4) * stats::var(est))
  # the complete-data degrees of freedom are the design's
  expect_identical(out$df_complete, survey::degf(rep))
})

test_that("two-stage cluster samples: design-based intervals cover at the nominal rate, model-based ones do not", {
  skip_if_not(nzchar(Sys.getenv("KELVO_SLOW_TESTS")), "set KELVO_SLOW_TESTS=1 for the coverage study")
  script <- test_path("..", "..", "bench", "survey_coverage.R")
  skip_if_not(file.exists(script), "the study's script is in bench/ of the sources")
  source(script, local = TRUE)
  res <- coverage_study(reps = 300, seed = 61)
  cover <- stats::setNames(res$table$coverage, paste(res$table$intervals, res$table$coefficient))
  # 95% intervals over 300 runs: within about 3 binomial SDs of 0.95; the
  # model-based ones far below (about 0.87 for the student covariate,
  # 0.75 for the school covariate over 2,000 runs)
  expect_true(all(cover[c("design mean:x1", "design mean:x2")] > 0.913))
  expect_true(all(cover[c("design mean:x1", "design mean:x2")] < 0.987))
  expect_lt(cover[["model mean:x1"]], 0.91)
  expect_lt(cover[["model mean:x2"]], 0.85)
})

test_that("a weighted fit's penalised path is the path of the persons duplicated, on the weights' scale of mean 1", {
  sim <- weighted_sim(seed = 4)
  ctl <- kelvo_control(nodes = seq(-8, 8, by = 0.4), tol_newton = 1e-8, progress = FALSE)
  fw <- fit_sim(sim, control = ctl, weights = sim$w)
  dup <- rep(seq_along(sim$w), sim$w)
  fd <- fit_sim(sim, dup, control = ctl)
  pw <- dif_path(fw, dif = ~ x1, items = c(1, 2, 4, 5), nlambda = 8, refit = FALSE)
  pd <- dif_path(fd, dif = ~ x1, items = c(1, 2, 4, 5), nlambda = 8, refit = FALSE)
  # standardised by the weighted moments, the same lambda_max and solutions
  expect_equal(pw$center, pd$center, tolerance = 1e-12)
  expect_equal(pw$scale, pd$scale, tolerance = 1e-12)
  expect_equal(pw$lambda, pd$lambda, tolerance = 1e-6)
  expect_equal(pw$coefficients, pd$coefficients, tolerance = 1e-5)
  expect_identical(pw$nonzero, pd$nonzero)
  # log-likelihoods over the N persons on weights of mean 1
  s <- sum(sim$w) / length(sim$w)
  expect_equal(pw$loglik * s, pd$loglik, tolerance = 1e-8)
  expect_equal(pw$loglik[1], fw$loglik / s, tolerance = 1e-8)
  # the weights' scale changes nothing
  p10 <- dif_path(fit_sim(sim, control = ctl, weights = 10 * sim$w), dif = ~ x1, items = c(1, 2, 4, 5),
                  nlambda = 8, refit = FALSE)
  expect_equal(p10$coefficients, pw$coefficients, tolerance = 1e-6)
  expect_equal(p10$bic, pw$bic, tolerance = 1e-8)
  # the refit of the chosen pattern (item 3's shift on x2) keeps the weights
  # and the design-based covariance
  cf <- sim$coef
  cf[["item3:dif:x2"]] <- 1.5
  strong <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = c(3, 2, 4, 3, 3),
                           mean = ~ x1 + x2, variance = ~ x2, dif = ~ x2, dif_items = 3,
                           coef = cf, seed = 4)
  f0 <- kelvo_fit(strong$responses, strong$data, mean = ~ x1 + x2, variance = ~ x2,
                  weights = sim$w, control = ctl)
  full <- dif_path(f0, dif = ~ x2, nlambda = 8)
  expect_true("item3" %in% full$pattern$item)
  expect_identical(full$refit$weights, f0$weights)
  expect_identical(attr(vcov(full$refit), "type"), attr(vcov(f0), "type"))
  expect_equal(unname(attr(logLik(full$refit), "df")), length(coef(full$refit)))
})
