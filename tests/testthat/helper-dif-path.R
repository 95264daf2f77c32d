# A small penalised DIF model for the tests of dif_path()'s passes and
# solver: 150 persons, 4 items of 3 categories, mean and log-variance
# regression, on a fixed grid; every item tested on g and a, with slope
# shifts. Returns the namespace and the path's state (path_setup()).
small_path_setup <- function() {
  set.seed(5)
  N <- 150
  d <- data.frame(g = rbinom(N, 1, 0.5), a = rnorm(N, 1, 2))
  sim <- kelvo_simulate(data = d, n_items = 4, n_cat = 3, mean = ~ g + a, variance = ~ g,
                        dif = ~ g, dif_items = 2, seed = 5)
  ctl <- kelvo_control(nodes = seq(-8, 8, by = 0.4), progress = FALSE)
  fit <- kelvo_fit(sim$responses, d, mean = ~ g + a, variance = ~ g, control = ctl)
  ns <- asNamespace("kelvo")
  design <- ns$scan_design(fit, ~ g + a, data_label = "data")
  list(ns = ns, st = ns$path_setup(fit, design$W, TRUE, 1:4, TRUE, ctl))
}
