# dif_scan(): the score statistics against an efficient-score computation
# from numDeriv derivatives of the plain-R marginal log-likelihood, the
# detection of simulated DIF items, the agreement with likelihood-ratio
# refits, purification against a direct fit, the methods and the errors.

quiet <- function(...) kelvo_control(verbose = FALSE, ...)

# Per-person marginal log-likelihoods in plain R (setup.R's joint density).
ref_person_loglik <- function(v, model) {
  terms <- ref_log_joint(v, model)
  mx <- apply(terms, 1, max)
  mx + log(rowSums(exp(terms - mx)))
}

# The score tests of `fit` from numDeriv: the model with every tested item a
# DIF item with zero shifts on W (plus the fit's own shifts), its gradient,
# Hessian and per-person scores at the fit's estimate, and per item the
# efficient score weighed by the efficient information of each type.
ref_score_tests <- function(fit, W, slope, items) {
  m <- fit$model
  aug <- m
  Wf <- if (length(m$dif)) m$W else m$W[, 0, drop = FALSE]
  aug$W <- cbind(Wf, W[, setdiff(colnames(W), colnames(Wf)), drop = FALSE])
  aug$dif <- sort(union(m$dif, match(items, m$items)))
  aug$dif_slope <- slope || m$dif_slope
  aug$dif_mask <- NULL   # every DIF item shifts on every column
  nm <- kelvo:::coef_names(aug)
  v <- setNames(numeric(length(nm)), nm)
  v[names(coef(fit))] <- coef(fit)
  g <- numDeriv::grad(ref_marginal_loglik, v, model = aug)
  # the tested shifts are 0, where numDeriv's default absolute step (1e-4)
  # leaves rounding errors of 1e-3 in the second differences: step 1e-2
  I <- -numDeriv::hessian(ref_marginal_loglik, v, model = aug, method.args = list(eps = 1e-2))
  S <- numDeriv::jacobian(ref_person_loglik, v, model = aug)     # N x P
  B <- crossprod(S)
  n <- match(names(coef(fit)), nm)
  terms <- c(paste0("dif:", colnames(W)), if (slope) paste0("difslope:", colnames(W)))
  out <- lapply(items, function(it) {
    t <- match(paste0(it, ":", terms), nm)
    eff <- function(M) M[t, t] - M[t, n] %*% solve(M[n, n], M[n, t])
    U_h <- g[t] - I[t, n] %*% solve(I[n, n], g[n])
    U_o <- g[t] - B[t, n] %*% solve(B[n, n], g[n])
    E <- S[, t, drop = FALSE] - S[, n] %*% t(I[t, n] %*% solve(I[n, n]))
    Ie <- eff(I)
    c(hessian = drop(t(U_h) %*% solve(Ie, U_h)),
      opg = drop(t(U_o) %*% solve(eff(B), U_o)),
      sandwich = drop(t(U_h) %*% solve(crossprod(E), U_h)),
      setNames(drop(solve(Ie, U_h)), paste0("est.", terms)),
      setNames(sqrt(diag(solve(Ie))), paste0("se.", terms)),
      setNames(drop(U_h / sqrt(diag(Ie))), paste0("z.", terms)))
  })
  do.call(rbind, out)
}

test_that("score statistics, directions and df equal the efficient scores of numDeriv derivatives", {
  sim <- kelvo_simulate(n_persons = 250, n_items = 4, n_cat = c(2, 3, 3, 4), mean = ~ x1,
                        variance = NULL, dif = ~ x2, dif_items = 3, seed = 5)
  grid <- 15
  cases <- on_coarse_grid(list(
    # no DIF in the fit; intercept and slope shifts on the group x2 (the
    # information summed over the two groups of persons)
    list(fit = kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                         control = quiet(nodes = grid, tol = 1e-12, tol_par = 1e-8, quad_tol = 10)),
         dif = ~ x2, slope = TRUE),
    # the fit's own DIF item 2 on x2 stays; intercept shifts on x1 and x2
    # tested (x1 continuous: the information of the augmented model)
    list(fit = kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2, dif_items = 2,
                         control = quiet(nodes = grid, tol = 1e-12, tol_par = 1e-8, quad_tol = 10)),
         dif = ~ x1 + x2, slope = FALSE)
  ))
  for (cs in cases) {
    fit <- cs$fit
    W <- kelvo:::build_design(cs$dif, sim$data, 250, "dif")
    tested <- setdiff(fit$model$items, fit$model$items[fit$model$dif])
    ref <- ref_score_tests(fit, W, cs$slope, tested)
    for (type in c("hessian", "opg", "sandwich")) {
      sc <- dif_scan(fit, dif = cs$dif, slope = cs$slope, type = type)
      expect_identical(sc$item, tested)
      expect_equal(sc$df, rep(ncol(W) * (1 + cs$slope), length(tested)))
      expect_equal(sc$statistic, unname(ref[, type]), tolerance = 1e-5)
      expect_equal(sc$p.value, pchisq(sc$statistic, sc$df, lower.tail = FALSE))
    }
    tt <- attr(sc, "terms")
    est <- ref[, grep("^est\\.", colnames(ref)), drop = FALSE]
    z <- ref[, grep("^z\\.", colnames(ref)), drop = FALSE]
    expect_identical(tt$term, rep(sub("^est\\.", "", colnames(est)), length(tested)))
    expect_equal(tt$estimate, as.vector(t(est)), tolerance = 1e-5)
    # the sandwich z uses the robust variance; the Hessian one is checked here
    zh <- attr(dif_scan(fit, dif = cs$dif, slope = cs$slope, type = "hessian"), "terms")
    expect_equal(zh$score.statistic, as.vector(t(z)), tolerance = 1e-5)
    se <- ref[, grep("^se\\.", colnames(ref)), drop = FALSE]
    expect_equal(zh$std.error, as.vector(t(se)), tolerance = 1e-5)
    expect_equal(zh$statistic, as.vector(t(est / se)), tolerance = 1e-5)
  }
})

test_that("the augmented information from the fit's model is that of the augmented model", {
  # groups of persons (one pass per group) and continuous covariates (the
  # fit's information with person weights W[, l] and W[, l] W[, l'])
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = c(2, 3, 4, 3), mean = ~ x1,
                        variance = ~ x1, dif = ~ x2, dif_items = 2, dif_slope = TRUE, seed = 6)
  sim$data$g <- factor(rep(c("a", "b", "c"), 100))
  sim$data$u <- sim$data$x1 * sim$data$x2 - 0.3
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x1, dif = ~ x2,
                   dif_items = 2, dif_slope = TRUE, control = quiet(se = "none"))
  for (form in c(~ x2 + g, ~ x1 + u + x2)) {
    W <- kelvo:::build_design(form, sim$data, 300, "dif")
    k <- ncol(W)
    aug <- kelvo:::augment_model(fit$params, fit$model, W, TRUE, c(1, 3, 4))
    used <- c(names(coef(fit)), paste0(rep(c("item1", "item3", "item4"), each = 2 * k), ":",
                                       c("dif:", "difslope:"), rep(colnames(W), each = 2)))
    for (type in c("hessian", "opg")) {
      lab <- paste(deparse(form), type)
      direct <- kelvo:::model_information(aug$params, aug$model, type)
      viafit <- kelvo:::augmented_information(fit$params, fit$model, aug, W, type)
      expect_equal(viafit$information[used, used], direct$information[used, used],
                   tolerance = 1e-10, label = lab)
      expect_equal(viafit$gradient[used], rowSums(direct$scores)[used], tolerance = 1e-10,
                   label = lab)
      expect_equal(viafit$outer[used, used], tcrossprod(direct$scores)[used, used],
                   tolerance = 1e-10, label = lab)
      expect_equal(viafit$loglik, direct$loglik, tolerance = 1e-12, label = lab)
    }
  }
})

# 16 items, N = 2000, intercept shifts of +-0.5 on the group x2 for four
# items (balanced signs, so the group mean of the trait is estimated
# without bias from the others).
detect <- local({
  sim <- kelvo_simulate(n_persons = 2000, n_items = 16, n_cat = 3, mean = ~ x2,
                        variance = NULL, dif = ~ x2, dif_items = c(3, 7, 11, 15), seed = 12)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2, control = quiet(se = "none"))
  list(sim = sim, fit = fit, scan = dif_scan(fit, confirm = TRUE))  # default: mean covariates
})

test_that("the DIF items are flagged with tiny adjusted p values and the others are not", {
  sc <- detect$scan
  expect_s3_class(sc, "kelvo_dif_scan")
  expect_identical(attr(sc, "covariates"), "x2")
  dif_items <- paste0("item", c(3, 7, 11, 15))
  expect_identical(sc$item[sc$flagged], dif_items)
  expect_true(all(sc$p.adjusted[sc$flagged] < 1e-3))
  expect_true(all(sc$p.adjusted[!sc$flagged] > 0.2))
  expect_equal(sc$p.adjusted, p.adjust(sc$p.value, "BH"))
  # directions: the one-step estimates have the signs of the true shifts
  tt <- attr(sc, "terms")
  truth <- detect$sim$coef[paste0(dif_items, ":dif:x2")]
  expect_equal(sign(tt$estimate[tt$item %in% dif_items]), unname(sign(truth)))

  # score against likelihood ratio. Both statistics estimate the same
  # noncentrality; they differ through the third derivative of the
  # log-likelihood along the shift, a few percent of the statistic for
  # shifts of 0.5 logit at N = 2000, and by O(1/sqrt(N)) absolute under no
  # DIF. Allowed: 15% of the statistic plus 0.5.
  for (j in c("item7", "item11", "item2")) {
    f1 <- kelvo_fit(detect$sim$responses, detect$sim$data, mean = ~ x2, dif = ~ x2,
                    dif_items = j, control = quiet(se = "none"))
    lr <- 2 * (f1$loglik - detect$fit$loglik)
    s <- sc$statistic[sc$item == j]
    expect_lt(abs(s - lr), 0.15 * lr + 0.5)
    # confirm = TRUE refits the flagged items to the same optimum
    if (j %in% dif_items) {
      expect_equal(sc$lr.statistic[sc$item == j], lr, tolerance = 1e-4)
      expect_equal(sc$lr.p.value[sc$item == j], pchisq(lr, 1, lower.tail = FALSE),
                   tolerance = 1e-4)
    }
  }
  expect_true(all(is.na(sc$lr.statistic[!sc$flagged])))
})

test_that("purification refits with the flagged items and scans the rest against that fit", {
  # two items with a large same-sign shift contaminate the group mean
  args <- list(n_persons = 1000, n_items = 8, n_cat = 3, mean = ~ x2, variance = NULL,
               dif = ~ x2, dif_items = c(2, 5), seed = 21)
  truth <- do.call(kelvo_simulate, args)$coef
  truth[grep(":dif:", names(truth))] <- 0.8
  sim <- do.call(kelvo_simulate, c(args, list(coef = truth)))
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2, control = quiet(se = "none"))
  # the contaminated mean makes clean items look shifted: most are flagged,
  # and the scan says what its conclusions then rest on
  expect_warning(sc <- dif_scan(fit, dif = ~ x2, purify = TRUE),
                 "of the 8 items are flagged .*measured against the [0-9] items left as anchors")
  flagged <- sc$item[sc$flagged]
  expect_true(all(c("item2", "item5") %in% flagged))
  rest <- sc$item[!sc$flagged]
  expect_true(all(sc$step[!sc$flagged] == max(sc$step)))
  direct <- kelvo_fit(sim$responses, sim$data, mean = ~ x2, dif = ~ x2, dif_items = flagged,
                      control = quiet(se = "none"))
  pf <- attr(sc, "fit")
  expect_s3_class(pf, "kelvo_fit")
  expect_identical(pf$model$items[pf$model$dif], flagged)
  expect_equal(pf$loglik, direct$loglik, tolerance = 1e-8)
  expect_warning(again <- dif_scan(direct, items = rest), "are DIF items of the fit or flagged")
  expect_equal(sc$statistic[!sc$flagged], again$statistic, tolerance = 1e-3)
  expect_equal(sc$p.adjusted[!sc$flagged], again$p.adjusted, tolerance = 1e-3)
})

test_that("print shows the flagged items first; tidy and plot work", {
  sc <- detect$scan
  out <- capture.output(print(sc))
  rows <- grep("^ *item[0-9]+ ", out, value = TRUE)
  first <- sub("^ *(item[0-9]+) .*", "\\1", rows[seq_len(sum(sc$flagged))])
  expect_setequal(first, sc$item[sc$flagged])
  expect_identical(first[1], sc$item[which.min(sc$p.value)])
  td <- generics::tidy(sc)
  expect_s3_class(td, "tbl_df")
  expect_identical(names(td), c("item", "statistic", "df", "p.value", "p.adjusted", "flagged",
                                "lr.statistic", "lr.p.value"))
  expect_identical(names(generics::tidy(sc, terms = TRUE)),
                   c("item", "term", "estimate", "std.error", "statistic", "p.value",
                     "score.statistic", "score.p.value"))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(sc), sc)
})

test_that("the defaults follow the fit: its DIF covariates and slope shifts, its other items", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL,
                        seed = 8)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, dif = ~ x2, dif_items = 4,
                   dif_slope = TRUE, control = quiet(se = "opg"))
  sc <- dif_scan(fit)
  expect_identical(sc$item, paste0("item", c(1, 2, 3, 5)))
  expect_identical(attr(sc, "covariates"), "x2")
  expect_true(attr(sc, "slope"))
  expect_identical(attr(sc, "type"), "opg")
  expect_equal(sc$df, rep(2, 4))
  expect_identical(dif_scan(fit, items = c("item5", "item1"))$item, c("item1", "item5"))
})

test_that("bad arguments are errors that name the cause", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = NULL, variance = NULL,
                        seed = 9)
  f0 <- kelvo_fit(sim$responses, sim$data, control = quiet(se = "none"))
  f1 <- kelvo_fit(sim$responses, sim$data, dif = ~ x1, dif_items = 2,
                  control = quiet(se = "none"))
  cases <- list(
    list(quote(dif_scan(lm(1 ~ 1))), "`fit` must be a fit from kelvo_fit"),
    list(quote(dif_scan(f0)), "neither DIF covariates nor mean covariates"),
    list(quote(dif_scan(f0, dif = ~ 1)), "no covariate columns"),
    list(quote(dif_scan(f0, dif = ~ zz)), "'zz' not found in the fit's data"),
    list(quote(dif_scan(f1, items = 2)), "'item2' is DIF item"),
    list(quote(dif_scan(f1, items = "item9")), "unknown item.*'item9'"),
    list(quote(dif_scan(f1, items = c(1, 1))), "'item1' is given twice"),
    list(quote(dif_scan(f1, items = character(0))), "`items` is empty"),
    list(quote(dif_scan(f1, adjust = "none2")), "`adjust` must be one of"),
    list(quote(dif_scan(f1, type = "robust")), "`type` must be one of"),
    list(quote(dif_scan(f1, alpha = 1)), "`alpha` must be"),
    list(quote(dif_scan(f1, slope = NA)), "`slope` must be TRUE or FALSE")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # a fit without the data cannot evaluate a new formula, but its own designs serve
  f1$data <- NULL
  expect_error(dif_scan(f1, dif = ~ x2), "holds no data")
  expect_identical(attr(dif_scan(f1), "covariates"), "x1")
})

test_that("under no DIF the rejection rate is near 5% and the p values are uniform (slow)", {
  skip_if_not(nzchar(Sys.getenv("KELVO_SLOW_TESTS")), "set KELVO_SLOW_TESTS=1 for the calibration")
  p <- unlist(lapply(1:60, function(r) {
    sim <- kelvo_simulate(n_persons = 500, n_items = 8, n_cat = 3, mean = ~ x2,
                          variance = NULL, seed = 1000 + r)
    fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x2, control = quiet(se = "none"))
    dif_scan(fit)$p.value
  }))
  # 480 p values (correlated within a replication): 5% +- 3 binomial SEs
  expect_lt(abs(mean(p < 0.05) - 0.05), 3 * sqrt(0.05 * 0.95 / 480))
  expect_gt(suppressWarnings(ks.test(p, "punif")$p.value), 0.001)
})
