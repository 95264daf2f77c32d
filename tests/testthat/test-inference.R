# Standard errors: the analytic observed information against numDeriv on a
# plain-R marginal log-likelihood, the outer product of the scores and the
# sandwich against the scores of scores_cpp, sums over persons, singular
# information.

# A small problem: 3 items, 300 persons, mean and log-variance regressions,
# one DIF item with intercept and slope shifts (every kind of coefficient),
# on a grid of its own that stays put in theta (numDeriv's steps move
# every coefficient alone).
inference_fit <- function(se = "hessian") {
  sim <- kelvo_simulate(n_persons = 300, n_items = 3, n_cat = c(2, 3, 4), mean = ~ x1,
                        variance = ~ x2, dif = ~ x2, dif_items = 3, dif_slope = TRUE,
                        seed = 42)
  kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x2,
            dif_items = 3, dif_slope = TRUE,
            control = kelvo_control(tol = 1e-13, tol_par = 1e-8, maxit = 5000,
                                    verbose = FALSE, se = se, nodes = seq(-8, 8, by = 0.2)))
}

# Per-person scores straight from scores_cpp, rows in the order of coef().
scores_at_fit <- function(fit) {
  m <- fit$model
  p <- fit$params
  sh <- kelvo:::build_shifts(p, m)
  sc <- scores_cpp(m$y, kelvo:::build_alpha(p$tau, m$n_cat), p$beta, m$nodes, m$node_weights,
                   drop(m$X %*% p$gamma), exp(drop(m$Z %*% p$lambda)), m$X, m$Z,
                   sh$intercept, sh$slope, m$W, sh$flags, m$dif_slope, m$n_cat, TRUE)
  rbind(sc$s_item[kelvo:::item_score_order(m), ], sc$s_gamma, sc$s_lambda)
}

test_that("Hessian standard errors equal those of numDeriv on a plain-R log-likelihood", {
  fit <- inference_fit()
  expect_true(fit$converged)
  H <- numDeriv::hessian(ref_marginal_loglik, coef(fit), model = fit$model)
  V_ref <- solve(-H)
  V <- vcov(fit)
  expect_equal(dimnames(V), list(names(coef(fit)), names(coef(fit))))
  expect_identical(attr(V, "type"), "hessian")
  expect_true(isSymmetric(unclass(V)))
  expect_equal(sqrt(diag(V)), sqrt(diag(V_ref)), tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(unclass(V), V_ref, tolerance = 1e-6, ignore_attr = TRUE)
  # the analytic information itself
  mi <- kelvo:::model_information(fit$params, fit$model)
  expect_equal(-mi$information, H, tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(dimnames(mi$information), list(names(coef(fit)), names(coef(fit))))
})

# Information problems: a model, its parameters away from the optimum
# (the identity holds at any point), and what they exercise.
info_case <- function(sim, fit, edit = function(p) p) {
  s <- do.call(kelvo_simulate, sim)
  model <- kelvo:::build_model(s$responses, s$data, fit$mean, fit$variance, fit$dif,
                               fit$dif_items, isTRUE(fit$dif_slope), kelvo_control())
  p <- kelvo:::start_params(model)
  set.seed(sim$seed)
  p$beta <- stats::runif(length(p$beta), 0.6, 1.8)
  p$delta[] <- stats::rnorm(length(p$delta), 0, 0.3)
  p$kappa[] <- if (isTRUE(fit$dif_slope)) stats::rnorm(length(p$kappa), 0, 0.2) else 0
  p$gamma <- stats::rnorm(length(p$gamma), 0, 0.3)
  p$lambda <- stats::rnorm(length(p$lambda), 0, 0.2)
  list(params = edit(p), model = model)
}

info_cases <- list(
  "missing responses, variance regression, two DIF items with slope shifts" = info_case(
    list(n_persons = 100, n_items = 4, n_cat = c(2, 3, 4, 3), mean = ~ x1, variance = ~ x2,
         dif = ~ x1 + x2, dif_items = c(2, 4), dif_slope = TRUE, missing = 0.15, seed = 5),
    list(mean = ~ x1, variance = ~ x2, dif = ~ x1 + x2, dif_items = c(2, 4), dif_slope = TRUE)),
  "eight categories, a steep item (slope 7), intercept shifts only" = info_case(
    list(n_persons = 80, n_items = 3, n_cat = c(8, 2, 3), mean = ~ x1, variance = ~ x1,
         dif = ~ x2, dif_items = 3, missing = 0.1, seed = 6),
    list(mean = ~ x1, variance = ~ 1, dif = ~ x2, dif_items = 3),
    function(p) { p$beta[2] <- 7; p$tau[[1]] <- seq(2.1, -1.9, length.out = 7); p }),
  # the latent blocks are cross-products of the designs' rows, in vectors of
  # four: more columns than one vector, and a DIF item to cross them with
  "a mean regression on six covariates, a log-variance one on three, a DIF item" = info_case(
    list(n_persons = 120, n_items = 3, n_cat = c(3, 2, 4), mean = ~ ., variance = ~ a + b,
         dif = ~ a, dif_items = 3, missing = 0.1, seed = 8,
         data = local({
           set.seed(8)
           as.data.frame(setNames(lapply(1:6, function(k) stats::rnorm(120)), letters[1:6]))
         })),
    list(mean = ~ a + b + c + d + e + f, variance = ~ a + b, dif = ~ a, dif_items = 3)),
  "ordinary items and no latent regression" = info_case(
    list(n_persons = 60, n_items = 3, n_cat = 3, mean = NULL, variance = NULL, seed = 7),
    list(mean = ~ 1, variance = ~ 1))
)

test_that("the analytic information is numDeriv's Hessian of a plain-R log-likelihood", {
  for (nm in names(info_cases)) {
    cs <- info_cases[[nm]]
    v <- kelvo:::pack_params(cs$params, cs$model)
    mi <- kelvo:::model_information(cs$params, cs$model)
    H <- numDeriv::hessian(ref_marginal_loglik, v, model = cs$model)
    expect_lt(max(abs(mi$information + H)) / max(abs(H)), 1e-6, label = nm)
    expect_equal(rownames(mi$scores), names(v), label = nm)
    expect_equal(unname(mi$scores), unname(kelvo:::person_scores(v, cs$model)$scores),
                 tolerance = 1e-10, label = nm)
    expect_equal(mi$loglik, ref_marginal_loglik(v, cs$model), tolerance = 1e-10, label = nm)
    opg <- kelvo:::model_information(cs$params, cs$model, "opg")
    expect_equal(opg$information, tcrossprod(mi$scores), tolerance = tol_exact, label = nm)
  }
})

test_that("the information of a set of persons is the sum over its parts", {
  cs <- info_cases[[1]]
  m <- cs$model
  part <- function(rows) {
    sub <- m
    sub$y <- m$y[rows, , drop = FALSE]
    sub$X <- m$X[rows, , drop = FALSE]
    sub$Z <- m$Z[rows, , drop = FALSE]
    sub$W <- m$W[rows, , drop = FALSE]
    kelvo:::model_information(cs$params, sub)
  }
  whole <- part(seq_len(nrow(m$y)))
  a <- part(1:40)
  b <- part(41:nrow(m$y))
  expect_equal(a$information + b$information, whole$information, tolerance = 1e-12)
  expect_equal(cbind(a$scores, b$scores), whole$scores, tolerance = 1e-12)
  expect_equal(a$loglik + b$loglik, whole$loglik, tolerance = 1e-12)
})

test_that("person weights scale each person's information, gradient and log-likelihood", {
  # oracle: the information of each single person, times its weight
  # (weights of both signs; every kind of coefficient in the first case)
  for (cs in info_cases[c(1, 3)]) {
    m <- cs$model
    m$y <- m$y[1:12, , drop = FALSE]
    for (k in c("X", "Z", "W")) m[[k]] <- m[[k]][1:12, , drop = FALSE]
    cw <- seq(-1.5, 2.2, length.out = 12)
    one <- lapply(1:12, function(i) kelvo:::model_information(cs$params, kelvo:::chunk_model(m, i)))
    wsum <- function(el) Reduce(`+`, Map(function(o, c) c * o[[el]], one, cw))
    whole <- kelvo:::model_information(cs$params, m, weights = cw)
    expect_equal(whole$information, wsum("information"), tolerance = 1e-10)
    expect_equal(whole$loglik, wsum("loglik"), tolerance = 1e-10)
    expect_equal(whole$gradient, wsum("gradient"), tolerance = 1e-10)
    expect_equal(whole$outer, wsum("outer"), tolerance = 1e-10)
    expect_equal(whole$scores, do.call(cbind, lapply(one, `[[`, "scores")), tolerance = 1e-12)
    # in chunks of 5 persons the weights follow their persons
    m$persons <- list(size = 5L, min_wt = 1e-8)
    expect_equal(kelvo:::model_information(cs$params, m, weights = cw)$information,
                 whole$information, tolerance = 1e-12)
    opg <- kelvo:::model_information(cs$params, m, "opg", weights = cw)
    expect_equal(opg$information, wsum("outer"), tolerance = 1e-10)
  }
})

test_that("the information pass refuses inconsistent arguments", {
  y <- matrix(c(1L, 2L, NA, 3L), 2, 2)
  alpha <- rbind(c(Inf, 0, -Inf, -Inf), c(Inf, 1, -1, -Inf))
  call_info <- function(beta = c(1, 1), n_cat = c(2L, 3L), mu = c(0, 0),
                        ishift = matrix(0, 0, 2), outer = "frequency") {
    persons <- list(y = y, n_cat = n_cat, X = matrix(1, 2, 1), Z = matrix(0, 2, 0),
                    W = matrix(0, 2, 0), dif = c(0L, 0L), dif_slope = FALSE)
    point <- list(alpha = alpha, beta = beta, delta = matrix(0, 2, 0), kappa = matrix(0, 2, 0),
                  mu = mu, sigma2 = c(1, 1), nodes = c(-1, 0, 1), node_weights = rep(1 / 3, 3),
                  intercept_shift = ishift, slope_shift = ishift)
    person_pass_cpp(persons, point, list(information = list(information = TRUE, scores = FALSE,
                                                            outer = outer)), 1L)
  }
  expect_type(call_info()$information$loglik, "double")
  cases <- list(
    list(args = list(beta = 1), msg = "must describe the 2 items"),
    list(args = list(n_cat = c(2L, 2L)), msg = "response 3 of person 2 to item 2 is not in 1..2"),
    list(args = list(n_cat = c(2L, 9L)), msg = "item 2 needs `n_cat` >= 1 and 10 columns"),
    list(args = list(mu = 0), msg = "one element per person"),
    list(args = list(ishift = matrix(0, 2, 1)), msg = "must be 2 x 2"),
    list(args = list(outer = "both"), msg = "`outer` must be")
  )
  for (cs in cases) expect_error(do.call(call_info, cs$args), cs$msg)
})

test_that("a steep item keeps every standard error finite", {
  # item1 answers with slope 7: at theta = 6 both bounds of its first
  # category give logistic values that round to 1
  sim <- kelvo_simulate(n_persons = 400, n_items = 6, n_cat = 2, mean = ~ x1,
                        variance = NULL, seed = 12)
  set.seed(12)
  sim$responses$item1 <- 1L + (stats::runif(400) < stats::plogis(7 * sim$theta - 1))
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                   control = kelvo_control(verbose = FALSE, se = "none"))
  expect_gt(coef(fit)[["item1:slope"]], 4)
  for (type in c("hessian", "opg", "sandwich"))
    expect_true(all(is.finite(vcov(fit, type = type))), label = type)
})
