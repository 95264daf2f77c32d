# The gradient pass of dif_path() (path_gradient_cpp through path_eval):
# log-likelihood and gradient of every coefficient, at a point where some
# items shift and others do not, against the plain-R marginal
# log-likelihood (setup.R) and numDeriv; the same with persons in chunks
# and on one or two threads.

test_that("the path's gradient pass matches numDeriv of the plain-R likelihood, shifted or not", {
  set.seed(5)
  N <- 150
  d <- data.frame(g = rbinom(N, 1, 0.5), a = rnorm(N, 1, 2))
  sim <- kelvo_simulate(data = d, n_items = 4, n_cat = 3, mean = ~ g + a, variance = ~ g,
                        dif = ~ g, dif_items = 2, seed = 5)
  ctl <- kelvo_control(nodes = seq(-8, 8, by = 0.4), progress = FALSE)
  fit <- kelvo_fit(sim$responses, d, mean = ~ g + a, variance = ~ g, control = ctl)
  ns <- asNamespace("kelvo")
  design <- ns$scan_design(fit, ~ g + a, data_label = "data")
  st <- ns$path_setup(fit, design$W, TRUE, 1:4, TRUE, ctl)
  # items 1 and 3 shift (intercept on g, slope on a), items 2 and 4 do not;
  # one item's thresholds moved towards an extreme category
  v <- st$v
  v["item1:dif:g"] <- 0.4
  v["item3:difslope:a"] <- -0.3
  v["item3:dif:a"] <- 0.2
  v["item4:threshold1"] <- v["item4:threshold1"] + 3
  ref <- function(x) ref_marginal_loglik(x, st$model)
  num <- numDeriv::grad(ref, v)
  for (threads in 1:2) {
    st$model$persons <- list(threads = threads, size = if (threads == 2) 40L else NULL)
    ev <- ns$path_eval(v, st)
    expect_equal(ev$loglik, ref(v), tolerance = 1e-10)
    expect_equal(unname(ev$gradient), num, tolerance = 1e-6)
    expect_identical(names(ev$gradient), st$names)
  }
})
