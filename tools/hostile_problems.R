# The well-formed problems of the compiled passes beside the E-step
# kernels: one small problem per routine (or routine+variant: another
# problem for it), the arguments of a call by name. Sourced by
# tools/hostile_calls.R (which replaces each argument in turn) and
# tools/gctorture.R (which runs each under torture).
problem <- function() {
  set.seed(1)
  N <- 6L
  K <- 5L
  H <- c(2L, 3L, 3L)
  alpha <- rbind(c(Inf, 0.2, -Inf, 0), c(Inf, 0.8, -0.5, -Inf), c(Inf, 1, -1, -Inf))
  y <- matrix(c(1L, 2L, 1L, 2L, 2L, 1L, 1L, NA, 3L, 2L, 1L, 3L, 3L, 2L, 1L, 1L, 2L, 3L), N, 3)
  nodes <- seq(-3, 3, length.out = K)
  nw <- stats::dnorm(nodes) / sum(stats::dnorm(nodes))
  mu <- stats::rnorm(N, 0, 0.3)
  s2 <- stats::runif(N, 0.5, 1.5)
  X <- cbind(1, stats::rnorm(N))
  Z <- matrix(1, N, 1)
  W <- cbind(stats::rnorm(N))
  delta <- kappa <- matrix(0, 3, 1)
  delta[2, 1] <- 0.3
  kappa[2, 1] <- 0.1
  ish <- ssh <- matrix(0, N, 3)
  ish[, 2] <- W %*% delta[2, ]
  ssh[, 2] <- W %*% kappa[2, ]
  flags <- c(0L, 1L, 0L)
  beta <- c(1, 1.2, 0.8)
  w <- matrix(stats::runif(K * N), K, N)
  w <- sweep(w, 2, colSums(w), "/")
  # the expected counts and thresholds of two ordinary items
  tabs <- list(matrix(stats::runif(K * 2), K, 2), matrix(stats::runif(K * 3), K, 3))
  tau <- list(0.2, c(0.8, -0.5))
  list(
    posterior_moments_cpp = list(w = w, nodes = nodes),
    dif_sums_cpp = list(y = y, w = w, nodes = nodes, W = W, alpha = alpha, beta = beta,
                        delta = delta, kappa = kappa, n_cat = H, items = 2L, dif_slope = TRUE,
                        min_wt = 0),
    person_pass_cpp = list(
      persons = list(y = y, n_cat = H, X = X, Z = Z, W = W, dif = flags, dif_slope = TRUE,
                     weights = rep(1.5, N)),
      point = list(alpha = alpha, beta = beta, delta = delta, kappa = kappa, mu = mu,
                   sigma2 = s2, nodes = nodes, node_weights = nw),
      wants = list(estep = list(tab_items = c(1L, 3L), dif_items = 2L, min_wt = 0,
                                posterior = TRUE),
                   information = list(information = TRUE, scores = TRUE, outer = "sampling"),
                   quadrature = list(coarse = list(c(1L, 3L, 5L)),
                                     coarse_weights = list(c(0.25, 0.5, 0.25)))),
      threads = 1L),
    # a fixed item (its node table in the point), the shifts given, the
    # items' posterior moments beside the E-step sums and the information
    `person_pass_cpp+fixed` = list(
      persons = list(y = y, n_cat = H, X = X, Z = Z, W = W, dif = flags, dif_slope = TRUE,
                     weights = rep(1.5, N), fixed = 3L),
      point = list(alpha = alpha, beta = beta, delta = delta, kappa = kappa, mu = mu,
                   sigma2 = s2, nodes = nodes, node_weights = nw,
                   intercept_shift = ish, slope_shift = ssh,
                   fixed_tables = list(matrix(stats::runif(K * 3), K, 3))),
      wants = list(estep = list(tab_items = 1L, dif_items = 2L, min_wt = 0, posterior = FALSE),
                   item_moments = list(),
                   information = list(information = TRUE, scores = FALSE, outer = "frequency")),
      threads = 2L),
    # the DIF path's gradient, on the posteriors' windows (alone in its pass)
    `person_pass_cpp+path` = list(
      persons = list(y = y, n_cat = H, X = X, Z = Z, W = W, dif = flags, dif_slope = TRUE,
                     weights = rep(0.5, N)),
      point = list(alpha = alpha, beta = beta, delta = delta, kappa = kappa, mu = mu,
                   sigma2 = s2, nodes = nodes, node_weights = nw),
      wants = list(path = list()),
      threads = 2L),
    pv_draws_cpp = list(y = y, alpha = alpha, beta = beta, nodes = nodes, mu = mu, sigma2 = s2,
                        intercept_shift = ish, slope_shift = ssh, shift_items = flags,
                        n_cat = H, n = 2L, refine = TRUE),
    path_cd_cpp = list(S = diag(c(40, 60, 80)) + 5, gt = c(3, -2, 0.5), b = c(0, 0.05, 0),
                       N = 100, lambda = 0.01, mcp = TRUE, gamma = 3, step_max = 1,
                       maxit = 100L, tol = 1e-8),
    numeric_item_codes_cpp = list(x = c(3, 1, NA, 3, 7), cap = 10),
    has_response_cpp = list(y = y),
    item_mstep_cpp = list(tabs = tabs, nodes = nodes, tau = tau, beta = c(1, 1.2), min_wt = 0,
                          maxit = 10L, tol = 1e-8),
    item_gradients_cpp = list(tabs = tabs, nodes = nodes, tau = tau, beta = c(1, 1.2)),
    vexp_cpp = list(x = c(-1, 0, 2.5, -800, 750), variant = "auto"),
    m2_pairs_cpp = list(ef = stats::runif(3 * 2 * 2), eff = stats::runif(3 * 2 * 2),
                        pair_of = matrix(c(0L, -1L, -1L, 1L), 2),
                        stats = rbind(c(0L, 0L, -1L, -1L), c(1L, 1L, -1L, -1L), c(0L, 0L, 1L, 1L)),
                        w = matrix(stats::runif(6), 3, 2), threads = 1L),
    item_node_probs_cpp = list(tau = c(0.8, -0.5), intercept = c(0.1, -0.2, 0),
                               slope = c(1, 1.2, 0.7), nodes = nodes, threads = 1L)
  )
}
