# Survey data: the weights argument, design objects of the survey package,
# and the linearised and replicate covariances against svyglm (a weighted
# linear regression, A = X'WX, s_i = x_i r_i) on designs with clusters,
# strata, fpc, post-strata, calibration and lonely PSUs; the design-based
# tests against regTermTest() and anova.svyglm().

sv <- function(name) getFromNamespace(name, "kelvo")

# A clustered sample: strata of 2 to 4 schools (one stratum of one school
# with lonely = TRUE), 5 to 12 students each, a school effect, unequal
# weights; fpc: the schools of each stratum in the population.
school_sample <- function(seed = 1, psus = c(3, 3, 4, 2), lonely = FALSE) {
  set.seed(seed)
  if (lonely) psus[length(psus)] <- 1
  stratum <- rep(seq_along(psus), psus)
  size <- sample(5:12, length(stratum), TRUE)
  d <- data.frame(stratum = rep(stratum, size), school = rep(seq_along(stratum), size))
  n <- nrow(d)
  u <- stats::rnorm(length(stratum))[d$school]
  d$x1 <- stats::rnorm(n) + 0.5 * u
  d$x2 <- stats::rbinom(n, 1, 0.4)
  d$y <- 1 + 0.5 * d$x1 - d$x2 + u + stats::rnorm(n)
  d$y01 <- stats::rbinom(n, 1, stats::plogis(-0.3 + 0.8 * d$x1 + 0.5 * u))
  d$w <- stats::runif(n, 1, 5)
  d$fpc <- (psus + 5)[d$stratum]
  d
}

# The pieces of a weighted linear regression of y on x1 + x2 over the
# persons `keep` of the design: scores s_i = x_i r_i (P x N), the bread
# (X'WX)^-1, the weights.
wls_pieces <- function(d, w, keep = seq_len(nrow(d))) {
  X <- cbind(`(Intercept)` = 1, x1 = d$x1, x2 = d$x2)[keep, , drop = FALSE]
  y <- d$y[keep]
  w <- w[keep]
  fit <- stats::lm.wfit(X, y, w)
  list(scores = t(X * fit$residuals), bread = solve(crossprod(X * sqrt(w))), weights = w,
       X = X, y = y, coef = fit$coefficients)
}

test_that("the weights argument: vector, column name and formula forms, rows left out by na.action", {
  d <- data.frame(w = c(2, 1, 0, 3, 4), x = 1:5)
  expect_identical(sv("survey_weights")(NULL, d, 5), NULL)
  expect_identical(sv("survey_weights")(d$w, d, 5), d$w)
  expect_identical(sv("survey_weights")(as.integer(d$w), d, 5), d$w)
  expect_identical(sv("survey_weights")("w", d, 5), d$w)
  expect_identical(sv("survey_weights")(~ w, d, 5), d$w)
  k <- 10
  expect_identical(sv("survey_weights")(~ I(k * w), d, 5), 10 * d$w)
  # a formula's variable from its environment when data lack it
  ww <- d$w
  expect_identical(sv("survey_weights")(~ ww, NULL, 5), d$w)
  # rows left out by na.action drop their weights, bad ones included
  d$w[2] <- NA
  expect_identical(sv("survey_weights")("w", d, 5, omitted = 2L), d$w[-2])
  # the zero weight stays (the person stays in the per-person outputs)
  expect_length(sv("survey_weights")("w", d, 5, omitted = 2L), 4)
})

test_that("bad weights are refused with the first bad row named", {
  d <- data.frame(w = c(1, 2, 3), f = factor(c("a", "b", "a")))
  cases <- list(
    list(w = c(1, NA, 2), msg = "finite and >= 0: row 2 is NA"),
    list(w = c(1, -1, -2), msg = "row 2 is -1 \\(2 rows in all\\)"),
    list(w = c(1, 2, Inf), msg = "row 3 is Inf"),
    list(w = c(0, 0, 0), msg = "all zero"),
    list(w = c(1, 2), msg = "has 2 entries but `responses` has 3 rows"),
    list(w = c(TRUE, FALSE, TRUE), msg = "must be numeric.*logical"),
    list(w = "f", msg = "column 'f'.*must be numeric.*factor"),
    list(w = "v", msg = "'v' is not a column of `data`"),
    list(w = c("w", "f"), msg = "one column name"),
    list(w = ~ nowhere_to_be_found, msg = "could not be evaluated"),
    list(w = y ~ w, msg = "one-sided"),
    # a formula of two variables was evaluated as their sum
    list(w = ~ w + f, msg = "must name one variable.*operator '\\+'"),
    list(w = ~ w - 1, msg = "must name one variable.*operator '-'"),
    list(w = ~ w:f, msg = "must name one variable.*operator ':'"),
    list(w = matrix(1, 3, 2), msg = "must be numeric, one weight per row")
  )
  for (cs in cases) expect_error(sv("survey_weights")(cs$w, d, 3), cs$msg, info = deparse1(cs$w))
  expect_error(sv("survey_weights")("w", NULL, 3), "names a column of `data`, but no `data`")
  # rows are those of the responses, counted before na.action
  expect_error(sv("survey_weights")(c(1, 2, 3, -1), NULL, 4, omitted = 2L), "row 4 is -1")
  expect_error(sv("survey_weights")(c(1, 0, 0), NULL, 3, omitted = 1L),
               "all zero among the persons kept")
})

test_that("the effective sample size is Kish's and does not change with the weights' scale", {
  w <- c(1, 2, 2, 5, 0)
  s <- sv("weights_summary")(w)
  expect_equal(s$n_eff, sum(w)^2 / sum(w^2))
  expect_identical(s$n_positive, 4L)
  expect_equal(s$sum, 10)
  s1000 <- sv("weights_summary")(1000 * w)
  expect_equal(s1000$n_eff, s$n_eff, tolerance = 1e-14)
  expect_equal(s1000$sum, 1000 * s$sum)
  expect_equal(sv("weights_summary")(rep(3, 7))$n_eff, 7)
  expect_null(sv("weights_summary")(NULL))
})

test_that("design objects: variables, weights and replicate weights as survey defines them", {
  skip_if_not_installed("survey")
  d <- school_sample()
  des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, fpc = ~ fpc, data = d)
  info <- sv("survey_design")(des, d)
  expect_identical(info$type, "linearised")
  expect_identical(info$variables, des$variables)
  expect_equal(info$weights, d$w)
  # probabilities rather than weights: weights(design) = 1 / prob
  des_p <- survey::svydesign(ids = ~ school, strata = ~ stratum, probs = ~ I(1 / w), data = d)
  expect_equal(sv("survey_design")(des_p, d)$weights, d$w)
  # replicate weights stored apart from the full-sample weights (factors)
  # and combined with them: the same analysis weights
  rep_f <- survey::as.svrepdesign(des, type = "JKn", compress = FALSE)
  expect_false(rep_f$combined.weights)
  rep_c <- survey::svrepdesign(data = d, repweights = stats::weights(rep_f, "analysis"),
                               weights = ~ w, type = "JKn", combined.weights = TRUE,
                               scale = rep_f$scale, rscales = rep_f$rscales)
  info_f <- sv("survey_design")(rep_f, d)
  info_c <- sv("survey_design")(rep_c, d)
  expect_identical(info_f$type, "replicate")
  expect_equal(info_f$repweights, unname(rep_f$repweights * d$w))
  expect_equal(info_c$repweights, info_f$repweights)
  expect_equal(info_f$weights, d$w)
  expect_equal(info_c[c("scale", "rscales", "rep_type")], info_f[c("scale", "rscales", "rep_type")])
  # degrees of freedom of the design (PSUs less strata), or of the persons
  # of positive weight without one
  expect_identical(sv("design_df")(info), survey::degf(des))
  expect_identical(sv("design_df")(info), length(unique(d$school)) - length(unique(d$stratum)))
  expect_identical(sv("design_df")(weights = c(1, 0, 2, 5)), 2L)
  # the inputs of a fit on a design
  got <- sv("survey_inputs")(NULL, NULL, des, d)
  expect_identical(got$data, des$variables)
  expect_equal(got$weights, d$w)
  expect_s3_class(got$design, "kelvo_survey")
  expect_identical(sv("survey_inputs")(d, ~ w, NULL, d)[1:2], list(data = d, weights = ~ w))
})

test_that("objects that are not designs, or not of these persons, are refused", {
  skip_if_not_installed("survey")
  d <- school_sample()
  des <- survey::svydesign(ids = ~ school, weights = ~ w, data = d)
  d2 <- data.frame(id = 1:30, x = stats::rnorm(30), in2 = rep(c(TRUE, FALSE), 15))
  two <- survey::twophase(id = list(~ id, ~ id), subset = ~ in2, data = d2)
  cases <- list(
    list(x = d, msg = "svydesign\\(\\) or svrepdesign\\(\\).*class 'data.frame'"),
    list(x = stats::lm(y ~ x1, d), msg = "class 'lm'"),
    list(x = two, msg = "a two-phase design")
  )
  for (cs in cases) expect_error(sv("survey_design")(cs$x, d), cs$msg)
  expect_error(sv("survey_design")(des, rbind(d, d[1, ])), sprintf("`design` has %d rows but `responses` has %d",
                                                              nrow(d), nrow(d) + 1))
  # named rows in another order are other persons; unnamed ones are not checked
  named <- d
  rownames(named) <- paste0("s", seq_len(nrow(d)))
  des_named <- survey::svydesign(ids = ~ school, weights = ~ w, data = named)
  shuffled <- as.matrix(named[c(2, 1, 3:nrow(d)), c("x1", "x2")])
  expect_error(sv("survey_design")(des_named, shuffled), "row 1 is 's1' in the design and 's2' in the responses")
  expect_s3_class(sv("survey_design")(des_named, unname(shuffled)), "kelvo_survey")
  expect_s3_class(sv("survey_design")(des_named, named), "kelvo_survey")
  expect_error(sv("survey_inputs")(NULL, ~ w, des, d), "`weights` or `design`, not both")
  expect_error(sv("survey_inputs")(d, NULL, des, d), "`data` or `design`, not both")
  rep <- survey::as.svrepdesign(des, type = "JK1", compress = FALSE)
  rep$repweights[3, 2] <- -1
  expect_error(sv("survey_design")(rep, d), "replicate weights must be finite and >= 0: row 3 of replicate 2")
})

test_that("the linearised covariance is svyglm's on designs with clusters, strata, fpc, post-strata and calibration", {
  skip_if_not_installed("survey")
  d <- school_sample(2)
  d2 <- school_sample(3, psus = c(4, 5, 3))
  base <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, fpc = ~ fpc, data = d)
  pop_x2 <- data.frame(x2 = 0:1, Freq = c(600, 400))
  designs <- list(
    "weights only" = survey::svydesign(ids = ~ 1, weights = ~ w, data = d),
    "clusters" = survey::svydesign(ids = ~ school, weights = ~ w, data = d),
    "strata, clusters, fpc" = base,
    "two stages, fpc" = survey::svydesign(ids = ~ school + I(seq_len(nrow(d2))), strata = ~ stratum,
                                          fpc = ~ fpc + I(rep(40, nrow(d2))), weights = ~ w, data = d2),
    "post-stratified" = survey::postStratify(base, ~ x2, pop_x2),
    "calibrated" = survey::calibrate(base, ~ x1, c(`(Intercept)` = 1000, x1 = 50))
  )
  for (nm in names(designs)) {
    des <- designs[[nm]]
    dd <- des$variables
    ref <- stats::vcov(survey::svyglm(y ~ x1 + x2, design = des))
    p <- wls_pieces(dd, stats::weights(des))
    v <- sv("survey_vcov_linear")(p$scores, p$bread, p$weights, sv("survey_design")(des, dd))
    expect_equal(v, ref, tolerance = 1e-10, ignore_attr = TRUE, info = nm)
    expect_identical(dimnames(v), list(colnames(p$X), colnames(p$X)))
    # the weights' scale changes nothing
    v1000 <- sv("survey_vcov_linear")(p$scores, p$bread / 1000, 1000 * p$weights,
                                      sv("survey_design")(des, dd))
    expect_equal(v1000, v, tolerance = 1e-12, info = nm)
  }
})

test_that("without a design the sandwich is survey's with-replacement design of one stage, and zero weights count for nothing", {
  skip_if_not_installed("survey")
  d <- school_sample(4)
  des <- survey::svydesign(ids = ~ 1, weights = ~ w, data = d)
  ref <- stats::vcov(survey::svyglm(y ~ x1 + x2, design = des))
  p <- wls_pieces(d, d$w)
  expect_equal(sv("survey_vcov_linear")(p$scores, p$bread, p$weights), ref, tolerance = 1e-10,
               ignore_attr = TRUE)
  # persons of weight 0 with scores of their own: the same covariance
  extra <- matrix(stats::rnorm(3 * 7), 3, 7)
  v0 <- sv("survey_vcov_linear")(cbind(p$scores, extra), p$bread, c(p$weights, rep(0, 7)))
  expect_equal(v0, ref, tolerance = 1e-10, ignore_attr = TRUE)
  # from the sums alone (the pass's outer products and total of u_i)
  u <- p$scores * rep(p$weights, each = 3)
  meat <- sv("sandwich_meat")(tcrossprod(u), rowSums(u), ncol(u))
  expect_equal(p$bread %*% meat %*% p$bread, ref, tolerance = 1e-10, ignore_attr = TRUE)
  expect_true(all(is.na(sv("sandwich_meat")(tcrossprod(u[, 1]), u[, 1], 1))))
})

test_that("lonely PSUs follow options(survey.lonely.psu) as in svyglm", {
  skip_if_not_installed("survey")
  d <- school_sample(5, lonely = TRUE)
  des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, data = d)
  info <- sv("survey_design")(des, d)
  p <- wls_pieces(d, d$w)
  for (rule in c("remove", "adjust", "average", "certainty")) {
    withr_opt <- options(survey.lonely.psu = rule)
    ref <- stats::vcov(survey::svyglm(y ~ x1 + x2, design = des))
    v <- sv("survey_vcov_linear")(p$scores, p$bread, p$weights, info)
    options(withr_opt)
    expect_equal(v, ref, tolerance = 1e-10, ignore_attr = TRUE, info = rule)
  }
  old <- options(survey.lonely.psu = "fail")
  on.exit(options(old))
  expect_error(sv("survey_vcov_linear")(p$scores, p$bread, p$weights, info), "only one PSU")
})

test_that("persons left out by na.action leave the design as svyglm leaves them", {
  skip_if_not_installed("survey")
  d <- school_sample(6)
  d$x1[c(3, 17, 40)] <- NA
  omitted <- c(3L, 17L, 40L)
  base <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, fpc = ~ fpc, data = d)
  designs <- list(plain = base,
                  calibrated = survey::calibrate(base, ~ x2, c(`(Intercept)` = 1000, x2 = 400)))
  for (nm in names(designs)) {
    des <- designs[[nm]]
    ref <- stats::vcov(survey::svyglm(y ~ x1 + x2, design = des))
    info <- sv("survey_keep")(sv("survey_design")(des, d), omitted)
    expect_identical(info$rows, seq_len(nrow(d))[-omitted])
    expect_false(anyNA(info$variables$x1))
    p <- wls_pieces(d, stats::weights(des), keep = info$rows)
    expect_equal(info$weights, p$weights, ignore_attr = TRUE)
    v <- sv("survey_vcov_linear")(p$scores, p$bread, info$weights, info)
    expect_equal(v, ref, tolerance = 1e-10, ignore_attr = TRUE, info = nm)
  }
  rep <- survey::as.svrepdesign(base, type = "JKn")
  ref <- stats::vcov(survey::svyglm(y ~ x1 + x2, design = rep))
  info <- sv("survey_keep")(sv("survey_design")(rep, d), omitted)
  p <- wls_pieces(d, d$w, keep = info$rows)
  refit <- function(w, start) stats::lm.wfit(p$X, p$y, w)$coefficients
  th <- sv("replicate_estimates")(refit, p$coef, info$repweights)
  expect_equal(sv("survey_vcov_replicate")(th, p$coef, info), ref, tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("the replicate covariance is svyglm's on jackknife, BRR, Fay and bootstrap designs", {
  skip_if_not_installed("survey")
  d <- school_sample(7, psus = rep(2, 8))   # two schools per stratum, as BRR needs
  des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, data = d)
  set.seed(8)
  reps <- list(
    JK1 = survey::as.svrepdesign(survey::svydesign(ids = ~ school, weights = ~ w, data = d), type = "JK1"),
    JKn = survey::as.svrepdesign(des, type = "JKn"),
    BRR = survey::as.svrepdesign(des, type = "BRR"),
    Fay = survey::as.svrepdesign(des, type = "Fay", fay.rho = 0.5),
    bootstrap = survey::as.svrepdesign(des, type = "bootstrap", replicates = 30),
    "Fay, mse" = survey::as.svrepdesign(des, type = "Fay", fay.rho = 0.5, mse = TRUE)
  )
  p <- wls_pieces(d, d$w)
  refit <- function(w, start) stats::lm.wfit(p$X, p$y, w)$coefficients
  for (nm in names(reps)) {
    rep <- reps[[nm]]
    ref <- stats::vcov(survey::svyglm(y ~ x1 + x2, design = rep))
    info <- sv("survey_design")(rep, d)
    th <- sv("replicate_estimates")(refit, p$coef, info$repweights)
    expect_identical(dim(th), c(ncol(info$repweights), 3L))
    expect_identical(colnames(th), names(p$coef))
    v <- sv("survey_vcov_replicate")(th, p$coef, info)
    expect_equal(v, ref, tolerance = 1e-10, ignore_attr = TRUE, info = nm)
    expect_identical(dimnames(v), list(names(p$coef), names(p$coef)))
  }
  # mse = TRUE centres at the full-sample estimate, FALSE at the replicates' mean
  info <- sv("survey_design")(reps$Fay, d)
  th <- sv("replicate_estimates")(refit, p$coef, info$repweights)
  ctr <- sweep(th, 2, colMeans(th))
  expect_equal(sv("survey_vcov_replicate")(th, p$coef, info),
               info$scale * crossprod(ctr * sqrt(info$rscales)), tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("replicates: refits start at the full-sample estimate, failures are left out with a warning", {
  skip_if_not_installed("survey")
  d <- school_sample(9)
  rep <- survey::as.svrepdesign(survey::svydesign(ids = ~ school, weights = ~ w, data = d), type = "JK1")
  info <- sv("survey_design")(rep, d)
  p <- wls_pieces(d, d$w)
  starts <- list()
  refit <- function(w, start) {
    starts[[length(starts) + 1]] <<- start
    if (length(starts) == 2) stop("no convergence")
    stats::lm.wfit(p$X, p$y, w)$coefficients
  }
  expect_warning(th <- sv("replicate_estimates")(refit, p$coef, info$repweights),
                 "refit of 1 replicate\\(s\\) failed \\(first: replicate 2: no convergence\\)")
  expect_true(all(vapply(starts, identical, logical(1), p$coef)))
  expect_true(all(is.na(th[2, ])) && !anyNA(th[-2, ]))
  # svrVar leaves the replicate out (its warning), as it would a missing estimate
  expect_warning(v <- sv("survey_vcov_replicate")(th, p$coef, info), "1 replicates gave NA")
  expect_equal(attr(v, "na.replicates"), 2L)
  ok <- survey::svrVar(th[-2, ], info$scale, info$rscales[-2], mse = info$mse, coef = p$coef)
  expect_equal(v, ok, ignore_attr = TRUE)
  # a replicate of zero weights is not refitted
  rw <- info$repweights
  rw[, 4] <- 0
  expect_warning(th <- sv("replicate_estimates")(function(w, start) stats::lm.wfit(p$X, p$y, w)$coefficients,
                                                 p$coef, rw), "replicate\\(s\\) 4 have no person")
  expect_true(all(is.na(th[4, ])))
  expect_error(sv("replicate_estimates")(function(w, start) 1, p$coef, info$repweights),
               "gave 1 coefficients for replicate 1 where 3 were expected")
  # a bootstrap of one replicate has the scale 1 / 0: its covariance was
  # NaN throughout, unsaid
  one <- survey::svrepdesign(data = d, repweights = matrix(d$w * stats::runif(nrow(d)), nrow(d), 1),
                             weights = ~ w, type = "bootstrap")
  info1 <- sv("survey_design")(one, d)
  expect_error(sv("survey_vcov_replicate")(th[1, , drop = FALSE], p$coef, info1),
               "replicate variance is not defined: the design's scale is Inf with 1 replicate")
})

test_that("replicates refitted on a cluster's workers give the same estimates", {
  skip_if_not_installed("survey")
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  d <- school_sample(10)
  rep <- survey::as.svrepdesign(survey::svydesign(ids = ~ school, weights = ~ w, data = d), type = "JK1")
  info <- sv("survey_design")(rep, d)
  p <- wls_pieces(d, d$w)
  # the refit and its data travel to the workers in its environment
  make_refit <- function(X, y) {
    force(X)
    force(y)
    function(w, start) stats::lm.wfit(X, y, w)$coefficients
  }
  refit <- make_refit(p$X, p$y)
  here <- sv("replicate_estimates")(refit, p$coef, info$repweights)
  expect_identical(sv("replicate_estimates")(refit, p$coef, info$repweights, cluster = 2L), here)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(paths) .libPaths(c(paths, .libPaths())), .libPaths())
  expect_identical(sv("replicate_estimates")(refit, p$coef, info$repweights, cluster = cl), here)
})

test_that("the linearised covariance of the item model: weighted information and scores of the package, combined by svyrecvar, equal numDeriv on a plain-R weighted log-likelihood", {
  skip_if_not_installed("survey")
  skip_if_not_installed("numDeriv")
  sim <- kelvo_simulate(n_persons = 240, n_items = 3, n_cat = c(2, 3, 3), mean = ~ x1,
                        variance = NULL, seed = 11)
  d <- sim$data
  set.seed(12)
  d$school <- rep(1:24, each = 10)
  d$stratum <- rep(1:4, each = 60)
  d$w <- stats::runif(240, 0.5, 3)
  des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, data = d)
  control <- kelvo_control(nodes = seq(-6, 6, by = 0.4))
  model <- sv("build_model")(sim$responses, d, ~ x1, ~ 1, NULL, NULL, FALSE, control)
  fit <- on_coarse_grid(kelvo_fit(sim$responses, d, mean = ~ x1, control = control))
  v <- coef(fit)
  params <- fit$params
  w <- d$w
  # the package's side, as a weighted fit would call it
  mi <- sv("model_information")(params, model, "hessian", weights = w)
  sc <- sv("person_scores")(v, model)$scores
  info <- sv("survey_design")(des, d)
  V <- sv("survey_vcov_linear")(sc, solve(mi$information), w, info)
  # the oracle: numDeriv's Hessian of sum_i w_i l_i and per-person gradients
  H <- numDeriv::hessian(function(x) sum(w * ref_person_loglik(x, model)), v)
  G <- numDeriv::jacobian(ref_person_loglik, v, model = model)   # N x P
  Ainv <- solve(-H)
  ref <- survey::svyrecvar((G * w) %*% Ainv, des$cluster, des$strata, des$fpc,
                           postStrata = des$postStrata)
  expect_equal(sqrt(diag(V)), sqrt(diag(ref)), tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(V, ref, tolerance = 1e-7, ignore_attr = TRUE)
  expect_identical(rownames(V), names(v))
})

test_that("design-based tests of nested fits are regTermTest's Wald and anova.svyglm's Rao-Scott", {
  skip_if_not_installed("survey")
  d <- school_sample(13, psus = c(4, 4, 5, 3))
  des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, data = d)
  # anova.svyglm() refits the smaller model by name, in the formula's environment
  svyglm <- survey::svyglm
  m1 <- suppressWarnings(survey::svyglm(y01 ~ x1 + x2 + I(x1^2), design = des, family = stats::quasibinomial()))
  m0 <- suppressWarnings(survey::svyglm(y01 ~ x1, design = des, family = stats::quasibinomial()))
  b1 <- coef(m1)
  b0 <- coef(m0)
  for (ddf in c(Inf, m1$df.residual)) {
    got <- sv("design_test")(b1, stats::vcov(m1), b0, "Wald", ddf = ddf)
    ref <- survey::regTermTest(m1, ~ x2 + I(x1^2), df = ddf, method = "Wald")
    expect_identical(got$terms, c("x2", "I(x1^2)"))
    expect_equal(got$p.value, as.numeric(ref$p), tolerance = 1e-10)
    if (is.finite(ddf)) expect_equal(got$F, as.numeric(ref$Ftest), tolerance = 1e-10)
    else expect_equal(got$chisq, as.numeric(ref$chisq), tolerance = 1e-10)
  }
  # Rao-Scott: weighted log-likelihoods and the inverse weighted
  # information of the larger fit, for weights of any scale
  wlik <- function(m, w) {
    p <- stats::fitted(m)
    sum(w * (d$y01 * log(p) + (1 - d$y01) * log(1 - p)))
  }
  X1 <- stats::model.matrix(m1)
  # glm's working weights of its last iteration, without the prior weights
  irls <- m1$weights / m1$prior.weights
  ref_chi <- stats::anova(m1, m0, method = "LRT", test = "Chisq")
  ref_f <- stats::anova(m1, m0, method = "LRT", test = "F")
  for (s in c(1 / mean(d$w), 1, 1000)) {
    w <- s * d$w
    naive <- solve(crossprod(X1 * sqrt(w * irls)))
    got <- sv("design_test")(b1, stats::vcov(m1), b0, "LRT", loglik1 = wlik(m1, w),
                             loglik0 = wlik(m0, w), naive1 = naive)
    expect_equal(got$p.value, as.numeric(ref_chi$p), tolerance = 1e-8, info = s)
    got_f <- sv("design_test")(b1, stats::vcov(m1), b0, "LRT", ddf = ref_f$ddf,
                               loglik1 = wlik(m1, w), loglik0 = wlik(m0, w), naive1 = naive)
    expect_equal(got_f$p.value, as.numeric(ref_f$p), tolerance = 1e-8, info = s)
  }
  # survey's weights have mean 1: with those, its statistic and design
  # effects are these
  w <- d$w / mean(d$w)
  got <- sv("design_test")(b1, stats::vcov(m1), b0, "LRT", loglik1 = wlik(m1, w),
                           loglik0 = wlik(m0, w),
                           naive1 = solve(crossprod(X1 * sqrt(w * irls))))
  expect_equal(got$chisq, as.numeric(ref_chi$chisq), tolerance = 1e-8)
  expect_equal(sort(got$lambda), sort(ref_chi$lambda), tolerance = 1e-8)
  expect_error(sv("design_test")(b0, stats::vcov(m0), b1), "not nested")
  expect_error(sv("design_test")(b1, stats::vcov(m1), b1), "nothing to test")
  expect_error(sv("design_test")(b1, stats::vcov(m1), b0, "LRT"), "needs both log-likelihoods")
})
