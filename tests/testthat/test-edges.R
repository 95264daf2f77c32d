# The model's edges: the quadrature grid against wide and narrow latent
# priors, latent variances going to 0, rank-deficient and badly scaled
# designs, unusable control values, unidentified and diverging models.

quiet <- kelvo_control(verbose = FALSE)

# One of the warnings of `expr` matches `pattern`.
expect_some_warning <- function(expr, pattern) {
  w <- testthat::capture_warnings(expr)
  expect_true(any(grepl(pattern, w)), info = paste(c(pattern, w), collapse = "\n"))
}

# Log-variance coefficient 1.5 on a standard normal covariate: priors with
# SDs from about 0.1 to 15.
wide_prior_data <- function() {
  sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3, mean = NULL, variance = ~ x1, seed = 3)
  cf <- sim$coef
  cf["logvar:x1"] <- 1.5
  kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3, mean = NULL, variance = ~ x1,
                 coef = cf, seed = 3)
}

# Marginal log-likelihood of a fit's parameters on another grid.
loglik_on_grid <- function(params, model, nodes) {
  g <- kelvo:::make_grid(nodes)
  model$nodes <- g$nodes
  model$node_weights <- g$node_weights
  kelvo:::e_step(params, model)$loglik
}

test_that("the default grid follows wide and narrow priors: the estimate maximises the fine wide-grid likelihood", {
  sim <- wide_prior_data()
  fit <- kelvo_fit(sim$responses, sim$data, variance = ~ x1, control = kelvo_control(verbose = FALSE, se = "none"))
  fine <- seq(-100, 100, by = 0.01)
  # the fit's integral is that of the fine wide grid at the estimate ...
  ll_fine <- loglik_on_grid(fit$params, fit$model, fine)
  expect_lt(abs(fit$loglik - ll_fine), 0.05)   # the 61-node grid is 5.6 units off
  # ... and the estimate is the maximum of the fine-grid likelihood in logvar:x1
  prof <- vapply(c(-0.02, 0, 0.02), function(h) {
    p <- fit$params
    p$lambda <- p$lambda + h
    loglik_on_grid(p, fit$model, fine)
  }, numeric(1))
  expect_lt(prof[1], prof[2])
  expect_lt(prof[3], prof[2])
  expect_equal(unname(coef(fit)["logvar:x1"]), 1.5, tolerance = 0.1)

  # a user's grid is kept, with a warning saying how to widen it
  # (and, being too coarse for them, with its quadrature error)
  w <- collect_warnings(kelvo_fit(sim$responses, sim$data, variance = ~ x1,
                                  control = kelvo_control(nodes = 61, verbose = FALSE, se = "none")))
  expect_match(w$warnings, "does not cover the latent prior of .* Widen it, e.g. kelvo_control\\(nodes = seq\\(",
               all = FALSE)
  expect_match(w$warnings, "quadrature error of the log-likelihood is about", all = FALSE)

  # new persons: the prior of a far covariate value is not cut at the grid
  far <- predict(fit, newdata = data.frame(x1 = c(0, 4, 8)))
  expect_equal(far$sd, exp(coef(fit)[["logvar:x1"]] * c(0, 4, 8) / 2), tolerance = 5e-3)
  # with responses, the posterior is that of a grid serving the prior
  resp <- sim$responses[1:2, ]
  post <- predict(fit, newresponses = resp, newdata = data.frame(x1 = c(-3.5, 3.5)))
  nm <- kelvo:::new_persons_model(fit$model, resp, data.frame(x1 = c(-3.5, 3.5)))
  es <- kelvo:::e_step(fit$params, within(nm, { nodes <- fine; node_weights <- rep(0.01, length(fine)) }))
  expect_equal(post, kelvo:::theta_frame(es), tolerance = 5e-3)
})

test_that("where the default grid serves the priors, the fit is that of 61 nodes on [-6, 6] about the mean", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1 + x2, variance = NULL, seed = 5)
  a <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, control = quiet)
  b <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2,
                 control = kelvo_control(nodes = seq(-6, 6, by = 0.2), verbose = FALSE))
  # the default grid on the centred theta: 61 nodes on a + [-6, 6], a the
  # mean of theta at the covariates' means
  shift <- sum(colMeans(a$model$X) * a$params$gamma)
  expect_equal(a$model$nodes, shift + seq(-6, 6, by = 0.2), tolerance = 1e-12)
  expect_equal(coef(a), coef(b), tolerance = 1e-4)
})

test_that("a group whose latent variance goes to 0 gives its best point and a warning naming the coefficient", {
  set.seed(2)
  N <- 300
  th <- rnorm(N)
  y <- sapply(1:8, function(j) rbinom(N, 1, plogis(1.5 * th + seq(-1.5, 1.5, length.out = 8)[j])))
  colnames(y) <- paste0("i", 1:8)
  one <- data.frame(g = factor(c("z", rep("a", N - 1))))
  two <- data.frame(g = factor(c("z", "z", rep("a", N - 2))))
  y2 <- y
  y2[2, ] <- y2[1, ]          # the two persons of group z answer alike
  for (cs in list(list(y, one), list(y2, two))) {
    expect_some_warning(fit <- kelvo_fit(cs[[1]], cs[[2]], mean = ~ g, variance = ~ g,
                                         control = kelvo_control(verbose = FALSE, se = "none")),
                        "boundary.*'logvar:gz'|'logvar:gz'.*boundary")
    expect_true(is.finite(fit$loglik))
    expect_lt(coef(fit)[["logvar:gz"]], -4)
  }
  # the M-step of the log-variance stays finite when the posterior sits on one node
  m <- list(X = matrix(0, 2, 0), Z = cbind(g = c(1, 0)), nodes = c(-1, 0, 1))
  es <- list(mu = c(0, 0), sigma2 = c(1, 1), eap = c(0, 0), vpost = c(0, 0.6))
  p <- kelvo:::m_step_latent(es, list(gamma = numeric(0), lambda = 0), m)
  expect_true(is.finite(p$lambda))
})

test_that("rank-deficient and constant designs are refused by name; covariates varying in their last digits warned about", {
  sim <- kelvo_simulate(n_persons = 100, n_items = 3, n_cat = 3, seed = 1)
  d <- sim$data
  d$x3 <- 2 * d$x1
  d$k <- 5
  d$x4 <- d$x1 - d$x2
  d$near <- 1e10 + runif(100) * 0.01
  r <- sim$responses
  cases <- list(
    list(quote(kelvo_fit(r, d, mean = ~ x1 + x3)), "`mean`: .*'x3' is a linear combination of 'x1'"),
    list(quote(kelvo_fit(r, d, variance = ~ x1 + x2 + x4)), "`variance`: .*'x4' is a linear combination of 'x1', 'x2'"),
    list(quote(kelvo_fit(r, d, dif = ~ x1 + x3, dif_items = 2)), "`dif`: .*'x3' is a linear combination of 'x1'"),
    list(quote(kelvo_fit(r, d, mean = ~ x1 + k)), "`mean`: .*'k' is constant.*confounded with the thresholds"),
    list(quote(kelvo_fit(r, d, dif = ~ k, dif_items = 1)), "`dif`: .*'k' is constant")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  expect_some_warning(kelvo_fit(r, d, mean = ~ near, control = kelvo_control(verbose = FALSE, se = "none")),
                      "`mean`: covariate\\(s\\) 'near' vary only in their last digits")
})

test_that("rescaling a covariate rescales its coefficients and changes nothing else", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3, mean = ~ x1, variance = ~ x2,
                        dif = ~ x1, dif_items = 2, dif_slope = TRUE, seed = 8)
  big <- sim$data
  big$x1 <- big$x1 * 1e8
  big$x2 <- big$x2 * 1e-6
  tight <- kelvo_control(verbose = FALSE, tol = 1e-14, tol_par = 1e-9, maxit = 5000, tol_newton = 1e-8)
  f1 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = ~ x2, dif = ~ x1,
                  dif_items = 2, dif_slope = TRUE, control = tight)
  f2 <- kelvo_fit(sim$responses, big, mean = ~ x1, variance = ~ x2, dif = ~ x1,
                  dif_items = 2, dif_slope = TRUE, control = tight)
  s <- ifelse(grepl("x1$", names(coef(f1))), 1e8, ifelse(grepl("x2$", names(coef(f1))), 1e-6, 1))
  expect_equal(f2$loglik, f1$loglik, tolerance = 1e-10)
  expect_equal(coef(f2) * s, coef(f1), tolerance = 1e-5)
  expect_equal(vcov(f2) * outer(s, s), vcov(f1), tolerance = 1e-4)
  expect_equal(vcov(f2, type = "opg") * outer(s, s), vcov(f1, type = "opg"), tolerance = 1e-4)
  expect_equal(predict(f2, newresponses = sim$responses[1:5, ], newdata = big[1:5, ]),
               predict(f1, newresponses = sim$responses[1:5, ], newdata = sim$data[1:5, ]),
               tolerance = 1e-6)
})

test_that("control values that cannot work are refused by name", {
  cases <- list(
    list(quote(kelvo_control(item_maxit = Inf)), "`item_maxit` must be a positive whole number"),
    list(quote(kelvo_control(item_maxit = 1e10)), "`item_maxit` must be a positive whole number of at most"),
    list(quote(kelvo_control(maxit = Inf)), "`maxit` must be a positive whole number"),
    list(quote(kelvo_control(min_wt = 1)), "`min_wt` must be below 1"),
    list(quote(kelvo_control(min_wt = 5)), "`min_wt` must be below 1"),
    list(quote(kelvo_control(tol = NA)), "`tol` must be a single non-negative number"),
    list(quote(kelvo_control(tol = 1)), "`tol` must be below 1"),
    list(quote(kelvo_control(nodes = 1e9)), "`nodes`: a number of nodes must be a whole number from 3 to")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("unidentified and diverging models are warned about with the item and the cause", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 5, n_cat = 2, mean = NULL, variance = NULL, seed = 4)
  ctl <- kelvo_control(verbose = FALSE, se = "none", maxit = 50)
  expect_some_warning(kelvo_fit(sim$responses[, 1, drop = FALSE], control = ctl), "only one item \\('item1'\\)")
  expect_some_warning(kelvo_fit(sim$responses[1:8, ], control = ctl),
                      "8 persons with responses for 10 coefficients: too few persons")
  expect_some_warning(kelvo_fit(sim$responses[, 1:2], control = ctl), "the slopes are not identified")
  # two items answered alike by everyone: their slopes run off
  r <- sim$responses
  r$item1 <- r$item2
  expect_some_warning(kelvo_fit(r, control = kelvo_control(verbose = FALSE, se = "none")),
                      "item 'item1': 'item1:slope' is running off")
})
