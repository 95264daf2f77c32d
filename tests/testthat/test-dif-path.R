# dif_path(): the optimality conditions at every weight against numDeriv
# derivatives of the plain-R marginal log-likelihood (setup.R), lambda_max,
# the choice by BIC/AIC from the path's own numbers, the stop where shifts
# and latent regression are confounded, chunks and workers, the methods and
# the errors.

# a fixed grid wide enough for the priors of path_data()
path_nodes <- seq(-9, 9, by = 0.5)

path_data <- function(N = 200, seed = 11) {
  set.seed(seed)
  # a continuous covariate far from mean 0 / SD 1, so that standardising
  # and the way back to its scale are exercised
  d <- data.frame(g = rbinom(N, 1, 0.5), a = rnorm(N, 0.5, 1))
  sim <- kelvo_simulate(data = d, n_items = 5, n_cat = 3, mean = ~ g + a, variance = ~ g,
                        dif = ~ g, dif_items = 3, seed = seed)
  list(y = sim$responses, d = d)
}

# The layout of the penalised model on standardised covariates (computed
# here: mean and population SD), and the path's coefficients (on the
# covariates' scale) moved to it: a shift b on x = m + s x_std is b s on
# x_std and moves the thresholds (intercept shifts) or the slope (slope
# shifts) by b m.
std_layout <- function(fit, path, items) {
  m <- fit$model
  W <- as.matrix(fit$data[, c("g", "a")])
  ctr <- colMeans(W)
  sds <- sqrt(colMeans(sweep(W, 2, ctr)^2))
  m$W <- sweep(sweep(W, 2, ctr), 2, sds, "/")
  m$dif <- sort(union(m$dif, match(items, m$items)))
  m$dif_slope <- TRUE
  m$dif_mask <- NULL   # every DIF item on every column
  m$dif_formulas <- NULL
  to_std <- function(b) {
    v <- setNames(numeric(length(kelvo:::coef_names(m))), kelvo:::coef_names(m))
    v[names(b)] <- b
    for (it in m$items[m$dif]) {
      dd <- v[paste0(it, ":dif:", colnames(W))]
      kk <- v[paste0(it, ":difslope:", colnames(W))]
      th <- grep(paste0("^", it, ":threshold"), names(v))
      v[th] <- v[th] + sum(dd * ctr)
      v[paste0(it, ":slope")] <- v[paste0(it, ":slope")] + sum(kk * ctr)
      v[paste0(it, ":dif:", colnames(W))] <- dd * sds
      v[paste0(it, ":difslope:", colnames(W))] <- kk * sds
    }
    v
  }
  list(model = m, to_std = to_std)
}

test_that("every solution of a path meets the optimality conditions (numDeriv gradient of the plain-R likelihood)", {
  pd <- path_data()
  ctl <- kelvo_control(nodes = path_nodes, progress = FALSE)
  plain <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, control = ctl)
  own <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, dif = ~ g + a,
                   dif_items = "item4", control = ctl)
  cases <- list(
    list(fit = plain, penalty = "lasso", items = paste0("item", 2:5)),
    list(fit = plain, penalty = "mcp", items = paste0("item", 2:5)),
    # the fit's own DIF item keeps unpenalised shifts
    # (a shorter path: further down every item shifts on g, the path's stop)
    list(fit = own, penalty = "lasso", items = paste0("item", c(1, 2, 3, 5)), ratio = 0.2))
  for (cs in cases) {
    path <- dif_path(cs$fit, dif = ~ g + a, slope = TRUE, items = cs$items, penalty = cs$penalty,
                     nlambda = 3, lambda_min_ratio = if (is.null(cs$ratio)) 0.05 else cs$ratio,
                     refit = FALSE)
    lay <- std_layout(cs$fit, path, cs$items)
    N <- nrow(pd$y)
    expect_setequal(path$penalized,
                    as.vector(outer(cs$items, c("dif:g", "dif:a", "difslope:g", "difslope:a"),
                                    paste, sep = ":")))
    expect_true(all(path$nonzero[-1] >= 0) && path$nonzero[1] == 0)
    expect_gt(max(path$nonzero), 0)
    for (l in seq_along(path$lambda)) {
      lam <- path$lambda[l]
      b <- path$coefficients[, l]
      v <- lay$to_std(b)
      g <- numDeriv::grad(ref_marginal_loglik, v, model = lay$model) / N
      names(g) <- names(v)
      expect_equal(path$loglik[l], ref_marginal_loglik(v, lay$model), tolerance = 1e-9)
      pen <- path$penalized
      unpen <- setdiff(names(b), pen)
      bs <- v[pen]
      nz <- bs != 0
      pprime <- if (cs$penalty == "lasso") rep(lam, sum(nz)) else pmax(0, lam - abs(bs[nz]) / 3)
      info <- sprintf("%s, lambda %d", cs$penalty, l)
      expect_lt(max(abs(g[unpen])), 1e-3 * lam, label = paste("unpenalised gradient,", info))
      if (any(nz))
        expect_lt(max(abs(g[pen][nz] - pprime * sign(bs[nz]))), 1e-3 * lam,
                  label = paste("nonzero shifts,", info))
      expect_lt(max(abs(g[pen][!nz])), lam * (1 + 1e-3), label = paste("zero shifts,", info))
      expect_lt(path$kkt[l], 1e-3)
    }
    if (identical(cs$fit, own)) {
      sh <- grep("^item4:dif", rownames(path$coefficients), value = TRUE)
      expect_length(sh, 2)
      expect_true(all(path$coefficients[sh, 1] != 0))
      expect_false(any(sh %in% path$penalized))
    }
  }
})

test_that("lambda_max is the largest scaled score at zero shifts, and just below it that shift enters alone", {
  pd <- path_data()
  ctl <- kelvo_control(nodes = path_nodes, progress = FALSE)
  fit <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, control = ctl)
  items <- paste0("item", 2:5)
  first <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = items, nlambda = 2, refit = FALSE)
  lmax <- first$lambda_max
  expect_equal(first$lambda[1], lmax)
  lay <- std_layout(fit, first, items)
  v <- lay$to_std(first$coefficients[, 1])
  g <- numDeriv::grad(ref_marginal_loglik, v, model = lay$model) / nrow(pd$y)
  names(g) <- names(v)
  expect_equal(lmax, max(abs(g[first$penalized])), tolerance = 1e-5)
  path <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = items, lambda = lmax * c(1, 0.97), refit = FALSE)
  expect_true(all(path$coefficients[path$penalized, 1] == 0))
  entered <- path$penalized[path$coefficients[path$penalized, 2] != 0]
  expect_equal(entered, names(which.max(abs(g[first$penalized]))))
})

test_that("BIC and AIC choose the weight a hand computation from the path's numbers chooses", {
  pd <- path_data(N = 400, seed = 4)
  ctl <- kelvo_control(progress = FALSE)   # the automatic grid, kept along the path
  fit <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, control = ctl)
  path <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = paste0("item", 2:5), penalty = "mcp",
                   nlambda = 6, lambda_min_ratio = 0.05, criterion = "aic", refit = TRUE)
  B <- path$coefficients
  nonzero <- colSums(B[path$penalized, , drop = FALSE] != 0)
  df <- nrow(B) - length(path$penalized) + nonzero
  bic <- -2 * path$loglik + log(nrow(pd$y)) * df
  aic <- -2 * path$loglik + 2 * df
  expect_equal(unname(path$bic), unname(bic))
  expect_equal(unname(path$aic), unname(aic))
  expect_equal(path$selected, unname(which.min(aic)))
  s <- path$selected
  sel <- B[path$penalized, s]
  expect_setequal(paste(path$pattern$item, path$pattern$term, sep = ":"), names(sel)[sel != 0])
  expect_equal(coef(path), B[, s])
  # the refit frees exactly the chosen shifts, so it fits at least as well,
  # and its call (per-item DIF terms) fits the same model from scratch
  expect_s3_class(path$refit, "kelvo_fit")
  expect_setequal(grep(":(dif|difslope):", names(coef(path$refit)), value = TRUE),
                  names(sel)[sel != 0])
  expect_gte(path$refit$loglik, path$loglik[s] - 1e-6)
  again <- eval(path$refit$call)
  expect_equal(again$loglik, path$refit$loglik, tolerance = 1e-8)
  expect_equal(coef(again), coef(path$refit), tolerance = 1e-4)
})

test_that("the path stops with a warning where every item shifts on a covariate of the mean model", {
  pd <- path_data()
  ctl <- kelvo_control(nodes = path_nodes, progress = FALSE)
  fit <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, control = ctl)
  first <- dif_path(fit, dif = ~ g, slope = TRUE, nlambda = 1, refit = FALSE)
  expect_warning(path <- dif_path(fit, dif = ~ g, slope = TRUE, lambda = first$lambda_max * c(1, 0.5, 1e-4, 1e-5),
                                  refit = FALSE),
                 "every item's (intercept|slope) shifts with 'g'.*confounded")
  expect_lt(length(path$lambda), 4)
  expect_match(path$stopped, "confounded")
})

test_that("persons in chunks (and on workers) give the same path", {
  pd <- path_data()
  ctl <- kelvo_control(nodes = path_nodes, progress = FALSE)
  fit <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, control = ctl)
  one <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = 2:5, nlambda = 3, lambda_min_ratio = 0.1,
                  refit = FALSE)
  chunked <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = 2:5, nlambda = 3, lambda_min_ratio = 0.1,
                      refit = FALSE,
                      control = kelvo_control(nodes = path_nodes, progress = FALSE, chunk_size = 70))
  expect_equal(chunked$coefficients, one$coefficients, tolerance = 1e-6)
  expect_equal(chunked$loglik, one$loglik, tolerance = 1e-10)
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  workers <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = 2:5, nlambda = 3, lambda_min_ratio = 0.1,
                      refit = FALSE,
                      control = kelvo_control(nodes = path_nodes, progress = FALSE, cluster = 2))
  expect_equal(workers$coefficients, one$coefficients, tolerance = 1e-6)
})

test_that("coef, tidy, print, summary and plot of a path", {
  pd <- path_data()
  ctl <- kelvo_control(nodes = path_nodes, progress = FALSE)
  fit <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, control = ctl)
  path <- dif_path(fit, dif = ~ g + a, slope = TRUE, items = paste0("item", 2:5), nlambda = 5,
                   lambda_min_ratio = 0.05, refit = FALSE)
  B <- path$coefficients
  lam <- path$lambda
  expect_equal(path$selected, unname(which.min(-2 * path$loglik + log(nrow(pd$y)) * path$df)))
  expect_equal(coef(path, s = lam[3]), B[, 3])
  expect_equal(coef(path, lambda = lam[1] * 10), B[, 1])
  mid <- coef(path, s = sqrt(lam[3] * lam[4]))
  unpen <- setdiff(rownames(B), path$penalized)
  expect_equal(mid[unpen], (B[unpen, 3] + B[unpen, 4]) / 2)
  expect_error(coef(path, s = lam[5] / 2), "below the smallest weight")
  expect_error(coef(path, s = -1), "positive penalty weight")

  td <- tidy(path)
  expect_named(td, c("term", "step", "estimate", "lambda", "selected"))
  expect_true(all(td$estimate != 0) && all(td$term %in% path$penalized))
  expect_equal(nrow(td), sum(B[path$penalized, ] != 0))
  expect_equal(nrow(tidy(path, all = TRUE)), length(B))

  out <- capture.output(print(path))
  expect_match(out[1], "Penalised DIF path \\(lasso\\)")
  expect_match(out[2], "Chosen by BIC")
  expect_output(print(summary(path)), "Chosen shifts")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(path))
  # the path runs from the largest weight on the left to the labels of its
  # last solution on the right
  usr <- graphics::par("usr")
  expect_true(usr[1] > usr[2] && usr[2] < log(min(path$lambda)))
  expect_silent(plot(path, type = "criterion"))
})

test_that("dif_path refuses bad arguments with messages that name them", {
  pd <- path_data()
  ctl <- kelvo_control(nodes = path_nodes, progress = FALSE)
  fit <- kelvo_fit(pd$y, pd$d, mean = ~ g + a, variance = ~ g, dif = ~ g, dif_items = "item3",
                   control = ctl)
  cases <- list(
    list(quote(dif_path(list())), "`fit` must be a fit from kelvo_fit"),
    list(quote(dif_path(fit, gamma = 1)), "`gamma` must be a single number above 1"),
    list(quote(dif_path(fit, lambda = c(0.01, 0.02))), "`lambda` must be strictly decreasing"),
    list(quote(dif_path(fit, lambda = c(0.02, -1))), "`lambda` must be positive"),
    list(quote(dif_path(fit, nlambda = 0)), "`nlambda` must be a positive whole number"),
    list(quote(dif_path(fit, lambda_min_ratio = 1)), "`lambda_min_ratio` must be a single number between 0 and 1"),
    list(quote(dif_path(fit, items = "item3")), "DIF item\\(s\\) of the fit"),
    list(quote(dif_path(fit, penalty = "scad")), "should be one of"),
    list(quote(dif_path(fit, dif = ~ a, control = list())), "`control` must come from kelvo_control"),
    list(quote(dif_path(fit, slope = NA)), "`slope` must be TRUE or FALSE"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})
