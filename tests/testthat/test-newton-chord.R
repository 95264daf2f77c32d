# The Newton finish's chord steps: the marginal gradient read off an E-step
# (Fisher's identity) and the fit they lead to.

# A small fit's model and a point near (not at) its estimates, on the
# internal scale; the DIF sums without their weight floor (min_wt = 0), so
# that they are exact sums over every node.
chord_case <- function(mean = ~ x1, variance = ~ 1, dif = NULL, dif_items = NULL,
                       dif_slope = FALSE, seed = 3) {
  sim <- kelvo_simulate(n_persons = 150, n_items = 4, n_cat = c(2, 3, 4, 5), mean = ~ x1,
                        variance = ~ x1, dif = ~ x1 + x2, dif_items = 2, dif_slope = TRUE,
                        missing = 0.1, seed = seed)
  ctl <- kelvo_control(threads = 1)
  model <- kelvo:::build_model(sim$responses, sim$data, mean, variance, dif, dif_items, dif_slope,
                               ctl)
  model$persons <- list(min_wt = 0, threads = 1L)
  p <- kelvo:::start_params(model)
  set.seed(seed)
  v <- kelvo:::pack_params(p, model, FALSE)
  v <- v + stats::runif(length(v), -0.15, 0.15)
  list(model = model, v = v)
}

test_that("the gradient from an E-step is the derivative of the marginal log-likelihood", {
  cases <- list(
    ordinary = list(),
    variance = list(mean = ~ x1 + x2, variance = ~ x1),
    dif = list(variance = ~ x1, dif = ~ x1 + x2, dif_items = "item2", dif_slope = TRUE),
    dif_terms = list(dif = list(item2 = ~ x1), dif_slope = list(item3 = ~ x2)))
  for (nm in names(cases)) {
    cs <- do.call(chord_case, cases[[nm]])
    m <- cs$model
    loglik <- function(v) kelvo:::e_step(kelvo:::unpack_params(v, m), m)$loglik
    p <- kelvo:::unpack_params(cs$v, m)
    got <- kelvo:::estep_gradient(kelvo:::e_step(p, m), p, m)
    expect_equal(got, numDeriv::grad(loglik, cs$v), tolerance = 1e-7, info = nm)
    # and the information pass's summed scores, to rounding
    info <- kelvo:::model_information(p, m, "hessian", scores = FALSE, outer = FALSE,
                                      moments = TRUE)
    expect_equal(got, unname(info$gradient), tolerance = 1e-10, info = nm)
    # which also stands in for the E-step of the fit's last point: the
    # same log-likelihood and posterior moments, to rounding
    es <- kelvo:::e_step(p, m)
    expect_equal(info$loglik, es$loglik, tolerance = 1e-13, info = nm)
    expect_equal(info$eap, es$eap, tolerance = 1e-12, info = nm)
    expect_equal(info$vpost, es$vpost, tolerance = 1e-12, info = nm)
  }
})

test_that("item gradients stay finite and right where the category probabilities underflow", {
  nodes <- seq(-6, 6, length.out = 25)
  # thresholds far out: P(y = 1) = 1 - L(40 + theta) is about e^-40 and
  # below; the naive difference of logistic values is 0 there
  tau <- list(c(40, 38), c(1, -1))
  beta <- c(1, 1.5)
  set.seed(4)
  tabs <- list(matrix(stats::rexp(25 * 3), 25, 3), matrix(stats::rexp(25 * 3), 25, 3))
  g <- kelvo:::item_gradients_cpp(tabs, nodes, tau, beta)
  expect_true(all(is.finite(unlist(g))))
  # item 1, category 1 (a = Inf, b = 40 + theta): d log P / d tau_1 =
  # -L'(b) / (1 - L(b)) = -L(b); category 2 (a = 40 + theta, b = 38 + theta)
  # and 3 in the limit where both bounds are far up: d log P_2 / d tau_1 =
  # L'(a) / (L(a) - L(b)) -> e^-a / (e^-b - e^-a) = 1 / (e^2 - 1)
  n <- tabs[[1]]
  eta <- beta[1] * nodes
  want1 <- -sum(n[, 1] * stats::plogis(40 + eta)) +
    sum(n[, 2] * stats::dlogis(40 + eta) / (stats::plogis(-38 - eta) - stats::plogis(-40 - eta)))
  expect_equal(g$tau[[1]][1], want1, tolerance = 1e-12)
  # a moderate item against numDeriv of its plain log-likelihood
  ll <- function(par) {
    up <- c(Inf, par[1:2])
    lo <- c(par[1:2], -Inf)
    e <- par[3] * nodes
    sum(tabs[[2]] * log(stats::plogis(outer(e, up, "+")) - stats::plogis(outer(e, lo, "+"))))
  }
  expect_equal(c(g$tau[[2]], g$beta[2]), numDeriv::grad(ll, c(tau[[2]], beta[2])),
               tolerance = 1e-8)
})

test_that("a fit finished by chord steps stops at a point its own information certifies", {
  sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 4, mean = ~ x1, variance = NULL,
                        seed = 11)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, control = kelvo_control(threads = 1))
  expect_true(fit$converged)
  expect_gt(fit$newton, 1L)   # a Newton step and a chord step
  # one more Newton step from the returned point (its exact information)
  # moves no coefficient by more than tol_newton standard errors
  m <- kelvo:::internal_model(fit$model, fit$params)
  p <- kelvo:::internal_params(fit$params, m)
  info <- kelvo:::model_information(p, m, "hessian", scores = FALSE, outer = FALSE)
  expect_lt(kelvo:::newton_step(info)$size, fit$control$tol_newton)
  # the standard errors are those of the information at the returned point
  expect_equal(vcov(fit), kelvo:::vcov_user_units(fit$params, fit$model, "hessian"),
               tolerance = 1e-10)
  # the same optimum as Newton steps alone (the chord steps switched off)
  chords <- kelvo:::chord_max
  utils::assignInNamespace("chord_max", 0L, "kelvo")
  plain <- tryCatch(kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                              control = kelvo_control(threads = 1)),
                    finally = utils::assignInNamespace("chord_max", chords, "kelvo"))
  expect_equal(plain$newton, 2L)
  se <- sqrt(diag(vcov(plain)))
  # both within tol_newton standard errors of the optimum
  expect_lt(max(abs(coef(fit) - coef(plain)) / se), 2 * fit$control$tol_newton)
  # (the standard errors change by a few per cent per standard error the
  # coefficients move, here: to about 1e-5 within tol_newton)
  expect_equal(sqrt(diag(vcov(fit))), se, tolerance = 1e-5)
  expect_equal(fit$loglik, plain$loglik, tolerance = 1e-12)
})
