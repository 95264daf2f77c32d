# The statistics on fits with fixed items (kelvo_fit(fixed = )): the fixed
# items' curves, information, trait estimates, item and model fit, expected
# scores, DIF scans and simulation, against plain-R formulas, root finders
# and simulated truths.

# A fit of fixed_problem() (3pl, gpcm and graded items fixed, free graded
# items, a latent regression), formed once.
fixed_stats_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      pr <- fixed_problem(400, seed = 11)
      fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, variance = ~ grp, fixed = pr$fixed)
      cache <<- list(pr = pr, fit = fit, items = c(pr$items, free_items_of(fit, paste0("i", 1:4))))
    }
    cache
  }
})

# The first and second derivatives in theta of plain_item_probs() at one
# theta, written out for each model (H-vectors).
plain_prob_derivs_exact <- function(item, t) {
  D <- if (is.null(item$D)) 1 else item$D
  g <- if (is.null(item$g) || is.na(item$g)) 0 else item$g
  Da <- D * item$a
  if (item$model == "gpcm") {
    p <- drop(plain_item_probs("gpcm", item$a, item$d, D = D, theta = t))
    k <- seq_along(p)
    e <- sum(p * k)
    v <- sum(p * k^2) - e^2
    return(list(d1 = Da * p * (k - e), d2 = Da^2 * p * ((k - e)^2 - v)))
  }
  L <- c(1, stats::plogis(D * (item$d + item$a * t)), 0)
  w <- L * (1 - L)
  w2 <- w * (1 - 2 * L)
  n <- length(L)
  list(d1 = (1 - g) * Da * (w[-n] - w[-1]), d2 = (1 - g) * Da^2 * (w2[-n] - w2[-1]))
}

test_that("fixed items' curves, log-derivatives and information are the plain-R formulas", {
  skip_if_not_installed("numDeriv")
  tab <- data.frame(item = c("g", "b", "c", "p"), model = c("graded", "2pl", "3pl", "gpcm"),
                    a = c(1.3, -0.8, 1.6, 0.7), d1 = c(1.2, 0.4, -0.5, 0.9),
                    d2 = c(0.1, NA, NA, -0.3), d3 = c(-1.4, NA, NA, -1.1),
                    g = c(NA, NA, 0.22, NA), D = c(1.7, 1, 1.7, 1))
  y <- data.frame(g = 1:4, b = c(1, 2, 1, 2), c = c(1, 2, 1, 2), p = 1:4)
  fx <- kelvo:::check_fixed_items(tab, y, kelvo:::prepare_responses(y))
  theta <- c(-4, -1.3, 0, 0.6, 2.5)
  for (i in seq_len(nrow(tab))) {
    item <- list(model = fx$model[i], a = fx$a[i], d = fx$d[[i]], g = fx$g[i], D = fx$D[i])
    cv <- kelvo:::fixed_item_curves(fx, i, theta, deriv = TRUE)
    expect_equal(cv$p, plain_item_probs(item$model, item$a, item$d, item$g, item$D, theta),
                 tolerance = 1e-12, ignore_attr = TRUE, info = tab$model[i])
    for (k in seq_along(theta)) {
      p <- cv$p[k, ]
      nd <- plain_prob_derivs_exact(item, theta[k])
      num <- numDeriv::jacobian(function(u) drop(do.call(plain_item_probs, c(item, list(theta = u)))),
                                theta[k])
      expect_equal(nd$d1, drop(num), tolerance = 1e-6, info = tab$model[i])
      expect_equal(cv$dlogp[k, ], nd$d1 / p, tolerance = 1e-10, info = tab$model[i])
      expect_equal(cv$d2logp[k, ], nd$d2 / p - (nd$d1 / p)^2, tolerance = 1e-10, info = tab$model[i])
    }
    # far out the log-derivatives stay finite (no ratio of two underflows)
    far <- kelvo:::fixed_item_curves(fx, i, c(-400, 400), deriv = TRUE)
    expect_true(all(is.finite(far$dlogp)) && all(is.finite(far$d2logp)), info = tab$model[i])
  }
  # information: the textbook forms of the 3pl, D^2 a^2 (P - g)^2 (1 - P) /
  # ((1 - g)^2 P), and of the gpcm, D^2 a^2 Var(category), in a fit's information()
  fit <- fixed_stats_fit()$fit
  it <- fixed_stats_fit()$items
  inf <- information(fit, theta = theta)
  P <- plain_item_probs("3pl", it[[1]]$a, it[[1]]$d, it[[1]]$g, it[[1]]$D, theta)[, 2]
  g <- it[[1]]$g
  expect_equal(inf$f3pl, (it[[1]]$D * it[[1]]$a)^2 * (P - g)^2 * (1 - P) / ((1 - g)^2 * P),
               tolerance = 1e-12)
  pg <- plain_item_probs("gpcm", it[[2]]$a, it[[2]]$d, D = it[[2]]$D, theta = theta)
  k <- seq_len(ncol(pg))
  expect_equal(inf$fgpcm, (it[[2]]$D * it[[2]]$a)^2 * (drop(pg %*% k^2) - drop(pg %*% k)^2),
               tolerance = 1e-12)
  expect_equal(inf$test, rowSums(as.matrix(inf[fit$model$items])), tolerance = 1e-14,
               ignore_attr = TRUE)
  # the item curves plotted are the item's own
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cur <- plot(fit, items = c("fgpcm", "i1"), theta = theta)
  expect_equal(cur$fgpcm[[1]], pg, tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("ML and WLE with fixed items are the roots of the plain-R estimating equations, Zh the plain formula", {
  skip_if_not_installed("numDeriv")
  f <- fixed_stats_fit()
  fit <- f$fit
  y <- as.matrix(f$pr$responses)
  # (a right 3PL answer among lowest answers has no ML estimate: NA, said)
  ml <- suppressWarnings(suppressMessages(scores(fit, "ml")))
  wle <- scores(fit, "wle")
  pf <- personfit(fit, "wle")
  persons <- which(abs(ml$score) < 3)[c(1, 5, 9, 13)]
  for (i in persons) {
    terms <- function(t) {
      out <- c(S = 0, I = 0, J = 0, l = 0, E = 0, V = 0)
      for (j in seq_along(f$items)) {
        p <- drop(do.call(plain_item_probs, c(f$items[[j]], list(theta = t))))
        nd <- plain_prob_derivs_exact(f$items[[j]], t)
        yc <- y[i, j]
        out <- out + c(nd$d1[yc] / p[yc], sum(nd$d1^2 / p), sum(nd$d1 * nd$d2 / p), log(p[yc]),
                       sum(p * log(p)), sum(p * log(p)^2) - sum(p * log(p))^2)
      }
      out
    }
    r_ml <- uniroot(function(t) terms(t)[["S"]], c(-6, 6), tol = 1e-12)$root
    r_wle <- uniroot(function(t) { v <- terms(t); v[["S"]] + v[["J"]] / (2 * v[["I"]]) },
                     c(-6, 6), tol = 1e-12)$root
    expect_equal(ml$score[i], r_ml, tolerance = 1e-7)
    expect_equal(wle$score[i], r_wle, tolerance = 1e-7)
    v <- terms(r_wle)
    expect_equal(wle$se[i], 1 / sqrt(v[["I"]]), tolerance = 1e-7)
    expect_equal(pf$Zh[i], (v[["l"]] - v[["E"]]) / sqrt(v[["V"]]), tolerance = 1e-7)
  }
})

# Pattern probabilities of the items `items` (plain_item_probs() argument
# lists) over all patterns of codes, for persons of prior N(mu, sigma2) on
# the nodes (node weights `w`): one row per person.
plain_pattern_probs <- function(items, nodes, w, mu, sigma2) {
  H <- vapply(items, function(it) ncol(do.call(plain_item_probs, c(it, list(theta = 0)))), 1)
  pats <- as.matrix(expand.grid(lapply(H, seq_len)))
  like <- matrix(1, length(nodes), nrow(pats))
  for (j in seq_along(items)) {
    p <- do.call(plain_item_probs, c(items[[j]], list(theta = nodes)))
    like <- like * p[, pats[, j]]
  }
  prior <- vapply(seq_along(mu), function(i) {
    q <- stats::dnorm(nodes, mu[i], sqrt(sigma2[i])) * w
    q / sum(q)
  }, numeric(length(nodes)))
  list(patterns = pats, probs = t(prior) %*% like, H = H)
}

test_that("S-X2 and M2 with fixed items are the plain-R statistics; fixed items take no parameters", {
  skip_if_not_installed("numDeriv")
  pr <- fixed_problem(300, n_free = 2, seed = 12)
  fit <- kelvo_fit(pr$responses, pr$data, mean = ~ x, fixed = pr$fixed)
  m <- fit$model
  cf <- coef(fit)
  # the model at the coefficients v: items (fixed, then free) and priors
  at <- function(v) {
    items <- c(pr$items, lapply(c("i1", "i2"), function(it)
      list(model = "graded", a = v[[paste0(it, ":slope")]],
           d = v[grep(paste0("^", it, ":threshold"), names(v))])))
    plain_pattern_probs(items, m$nodes, m$node_weights,
                        v[["mean:(Intercept)"]] + v[["mean:x"]] * pr$data$x,
                        rep(exp(v[["logvar:(Intercept)"]]), nrow(m$y)))
  }
  pp <- at(cf)
  y <- as.matrix(pr$responses)
  # S-X2 from the summed codes
  itf <- itemfit(fit, mincell = 0)
  score <- rowSums(pp$patterns - 1)
  pbar <- colSums(pp$probs)
  S_obs <- rowSums(y - 1)
  Smax <- sum(pp$H - 1)
  npar <- c(0, 0, 0, 3, 3)
  for (j in seq_along(pp$H)) {
    inner <- 1:(Smax - 1)
    Nm <- tabulate(S_obs + 1, Smax + 1)[inner + 1]
    E <- t(sapply(inner, function(s) vapply(seq_len(pp$H[j]), function(c)
      sum(pbar[score == s & pp$patterns[, j] == c]) / sum(pbar[score == s]), 1))) * Nm
    keep <- Nm > 0
    expect_equal(unname(itf$sx2[[j]]$E), unname(E[keep, ]), tolerance = 1e-9)
    x2 <- sum(ifelse(E[keep, ] > 0, (itf$sx2[[j]]$O - E[keep, ])^2 / E[keep, ], 0))
    expect_equal(itf$statistics$S_X2[j], x2, tolerance = 1e-9)
    expect_equal(itf$statistics$df_S_X2[j], sum(keep) * (pp$H[j] - 1) - npar[j])
  }
  # M2: the residual of the mean margins, the persons' covariances, the
  # Jacobian in the free coefficients only
  rows <- list()
  J <- length(pp$H)
  for (j in 1:J) for (c in 2:pp$H[j]) rows[[length(rows) + 1]] <- pp$patterns[, j] == c
  for (j in 1:(J - 1)) for (k in (j + 1):J) for (c in 2:pp$H[j]) for (d in 2:pp$H[k])
    rows[[length(rows) + 1]] <- pp$patterns[, j] == c & pp$patterns[, k] == d
  Tm <- do.call(rbind, rows) * 1
  key <- apply(pp$patterns, 1, paste, collapse = ",")
  N <- nrow(y)
  obs <- drop(Tm %*% tabulate(match(apply(y, 1, paste, collapse = ","), key), length(key))) / N
  pi_bar <- function(v) drop(Tm %*% colMeans(at(stats::setNames(v, names(cf)))$probs))
  Xi <- Reduce(`+`, lapply(seq_len(N), function(i) {
    q <- pp$probs[i, ]
    Tm %*% (diag(q) - tcrossprod(q)) %*% t(Tm)
  })) / N^2
  D <- numDeriv::jacobian(pi_bar, unname(cf))
  Dc <- qr.Q(qr(D), complete = TRUE)[, -seq_len(qr(D)$rank), drop = FALSE]
  z <- crossprod(Dc, obs - pi_bar(unname(cf)))
  mf <- modelfit(fit)
  expect_equal(mf$residuals$expected, pi_bar(unname(cf)), tolerance = 1e-10)
  expect_equal(mf$residuals$observed, obs, tolerance = 1e-12)
  expect_equal(mf$statistic, drop(t(z) %*% solve(t(Dc) %*% Xi %*% Dc, z)), tolerance = 1e-6)
  expect_equal(mf$df, nrow(Tm) - length(cf))
})

test_that("a graded item fixed at a fit's estimates has the statistics it had free", {
  grid <- kelvo_control(nodes = seq(-6, 6, length.out = 41), tol = 1e-12)
  sim <- kelvo_simulate(n_persons = 500, n_items = 5, n_cat = 3, mean = NULL, variance = NULL,
                        seed = 13)
  free <- kelvo_fit(sim$responses, control = grid)
  cf <- coef(free)
  tab <- data.frame(item = "item3", model = "graded", a = cf[["item3:slope"]],
                    d1 = cf[["item3:threshold1"]], d2 = cf[["item3:threshold2"]])
  held <- kelvo_fit(sim$responses, fixed = tab, control = grid)
  expect_equal(unname(coef(held)[c("mean:(Intercept)", "logvar:(Intercept)")]), c(0, 0),
               tolerance = 1e-5)
  a <- itemfit(free, stat = c("sx2", "rmsd"))$statistics
  b <- itemfit(held, stat = c("sx2", "rmsd"))$statistics
  # (X2's groups cut the leave-item-out EAPs at their quantiles, where
  # persons of equal patterns tie: differences of 1e-6 move them)
  for (s in c("S_X2", "RMSD")) expect_equal(b[[s]], a[[s]], tolerance = 1e-5, info = s)
  # the fixed item's degrees of freedom keep its three parameters
  expect_equal(b$df_S_X2 - a$df_S_X2, c(0, 0, 3, 0, 0))
  expect_equal(scores(held, "wle")$score, scores(free, "wle")$score, tolerance = 1e-5)
  expect_equal(reliability(held)$marginal, reliability(free)$marginal, tolerance = 1e-5)
  expect_equal(fitted(held), fitted(free), tolerance = 1e-5)
})

test_that("fitted() and residuals() score a fixed item with an unchosen category over its full set", {
  pr <- fixed_problem(300, seed = 14)
  resp <- pr$responses
  resp$fgpcm[resp$fgpcm == 4] <- 3L                 # nobody in the top category
  tab <- pr$fixed
  tab$categories <- c(NA, "1:4", NA)
  fit <- kelvo_fit(resp, pr$data, mean = ~ x, variance = ~ grp, fixed = tab)
  m <- fit$model
  items <- c(pr$items, free_items_of(fit, paste0("i", 1:4)))
  lm <- latent_of(fit, pr$data)
  post <- matrix(0, nrow(resp), length(m$nodes))
  L <- matrix(1, nrow(resp), length(m$nodes))
  for (j in seq_along(items)) {
    p <- do.call(plain_item_probs, c(items[[j]], list(theta = m$nodes)))
    L <- L * t(p)[resp[[j]], ]
  }
  prior <- stats::dnorm(outer(lm$mu, m$nodes, "-") / sqrt(lm$sigma2)) *
    rep(m$node_weights, each = nrow(resp))
  post <- L * prior / rowSums(L * prior)
  pg <- do.call(plain_item_probs, c(items[[2]], list(theta = m$nodes)))
  e <- unname(drop(post %*% drop(pg %*% 1:4)))
  v <- unname(drop(post %*% drop(pg %*% (1:4)^2))) - e^2
  expect_equal(unname(fitted(fit)[, "fgpcm"]), e, tolerance = 1e-8)
  expect_equal(unname(residuals(fit)[, "fgpcm"]), resp$fgpcm - e, tolerance = 1e-8)
  expect_equal(unname(residuals(fit, type = "pearson")[, "fgpcm"]), (resp$fgpcm - e) / sqrt(v),
               tolerance = 1e-8)
  p1 <- do.call(plain_item_probs, c(items[[4]], list(theta = m$nodes)))
  expect_equal(unname(fitted(fit)[, "i1"]), unname(drop(post %*% drop(p1 %*% 1:3))), tolerance = 1e-8)
  # the curves and information of the item cover the unchosen category
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(colnames(plot(fit, items = "fgpcm", theta = c(0, 1))$fgpcm[[1]]),
                   as.character(1:4))
})

test_that("DIF scans test the free items of a fit with fixed items and refuse the fixed ones by name", {
  pr <- fixed_problem(1200, n_free = 5, seed = 15)
  r <- pr$responses
  set.seed(16)
  up <- pr$data$grp == 1 & r$i3 < 3 & stats::runif(nrow(r)) < 0.35
  r$i3[up] <- r$i3[up] + 1L
  fit <- kelvo_fit(r, pr$data, mean = ~ x + grp, fixed = pr$fixed)
  sc <- dif_scan(fit, dif = ~ grp, confirm = TRUE)
  expect_setequal(sc$item, paste0("i", 1:5))
  expect_identical(sc$item[sc$flagged], "i3")
  # the score statistic and the likelihood ratio of the refit agree
  expect_equal(sc$statistic[sc$item == "i3"], sc$lr.statistic[sc$item == "i3"], tolerance = 0.1)
  expect_error(dif_scan(fit, dif = ~ grp, items = c("i1", "fgr")), "'fgr' is fixed item")
  path <- dif_path(fit, dif = ~ grp, nlambda = 6)
  expect_false(any(grepl("^f", path$terms$item)))
  anc <- dif_anchors(fit, dif = ~ grp, anchors = list(c("i1", "i2")))
  expect_setequal(anc$tested, paste0("i", 1:5))
  expect_true("i3" %in% anc$items$item[anc$items$flagged %in% TRUE])
  # effect sizes of a DIF item beside fixed items
  dfit <- kelvo_fit(r, pr$data, mean = ~ x + grp, fixed = pr$fixed, dif = ~ grp, dif_items = "i3")
  ef <- dif_effects(dfit)
  expect_identical(unique(ef$item), "i3")
  expect_gt(ef$estimate[ef$measure == "signed"], 0)
  expect_error(kelvo_fit(r, pr$data, fixed = pr$fixed, dif = ~ grp, dif_items = "f3pl"), "DIF item")
})

test_that("responses simulated with fixed items recover the truth, and simulate() redraws a fit", {
  tab <- data.frame(item = c("item2", "q3pl", "qgpcm"), model = c("graded", "3pl", "gpcm"),
                    a = c(1.2, 1.5, 0.8), d1 = c(1, -0.2, 0.7), d2 = c(-0.8, NA, 0),
                    d3 = c(NA, NA, -0.9), g = c(NA, 0.2, NA), D = c(1, 1.7, 1),
                    categories = c(NA, NA, "0:3"))
  sim <- kelvo_simulate(n_persons = 3000, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = ~ x2, fixed = tab, missing = 0.05, seed = 17)
  expect_named(sim$responses, c(paste0("item", 1:4), "q3pl", "qgpcm"))
  expect_true(all(sim$responses$qgpcm %in% c(0:3, NA)))
  expect_false(any(grepl("^item2:|^q", names(sim$coef))))
  cf <- sim$coef
  cf[c("mean:(Intercept)", "logvar:(Intercept)")] <- c(0.4, -0.3)
  sim <- kelvo_simulate(n_persons = 3000, n_items = 4, n_cat = 3, mean = ~ x1,
                        variance = ~ x2, fixed = tab, coef = cf, missing = 0.05, seed = 17)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, fixed = tab)
  z <- (coef(fit) - cf[names(coef(fit))]) / sqrt(diag(vcov(fit)))
  expect_lt(max(abs(z)), 4)
  # simulate(): the same design (missing stays missing), reproducible by seed,
  # the fit's own model as the truth of its sets
  s1 <- simulate(fit, nsim = 2, seed = 18)
  expect_identical(simulate(fit, nsim = 2, seed = 18), s1, ignore_attr = FALSE)
  expect_identical(is.na(s1[[1]]), is.na(as.matrix(sim$responses)), ignore_attr = TRUE)
  expect_false(identical(s1[[1]], s1[[2]]))
  refit <- kelvo_fit(s1[[1]], sim$data, mean = ~ x1, variance = ~ x2, fixed = tab)
  z <- (coef(refit) - coef(fit)) / sqrt(diag(vcov(fit)))
  expect_lt(max(abs(z)), 4)
  expect_error(simulate(fit, nsim = 0), "`nsim`")
})

test_that("with_plausible() pools an analysis of the plausible values of a fit with fixed items", {
  f <- fixed_stats_fit()
  set.seed(19)
  out <- with_plausible(f$fit, function(d) stats::lm(pv ~ x, data = d), n = 5)
  est <- coef(out)
  se <- sqrt(diag(vcov(out)))
  # the latent mean regression the values come from (0.3 + 0.5 x)
  expect_lt(max(abs(est - coef(f$fit)[c("mean:(Intercept)", "mean:x")]) / se), 3)
})
