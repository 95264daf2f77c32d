# Workloads of the benchmark, built from fixed seeds.

# Graded responses of N persons to J items of H categories on a grid of K
# equally spaced nodes, a share p_na missing. With n_flag > 0 the first
# n_flag items of every fifth are flagged: their intercepts and slopes shift
# with r person covariates (one binary, the others continuous).
make_irt <- function(N = 50000L, J = 40L, H = 5L, K = 61L, p_na = 0.1,
                     n_flag = 0L, r = 3L, seed = 1L) {
  set.seed(seed)
  C <- H + 1L
  alpha <- matrix(0, J, C)
  alpha[, 1] <- Inf
  alpha[, C] <- -Inf
  for (j in seq_len(J))
    alpha[j, 2:H] <- sort(stats::rnorm(H - 1L, 0, 1.2), decreasing = TRUE)
  beta <- stats::runif(J, 0.5, 2)
  mean_design <- cbind(1, stats::rbinom(N, 1, 0.5), stats::rnorm(N))
  var_design <- cbind(1, mean_design[, 2])
  mu <- drop(mean_design %*% c(0, 0.3, 0.2))
  sigma2 <- exp(drop(var_design %*% c(0, -0.2)))
  theta <- stats::rnorm(N, mu, sqrt(sigma2))
  shift_design <- cbind(mean_design[, 2], mean_design[, 3],
                        stats::runif(N, -1, 1))[, seq_len(r), drop = FALSE]
  flags <- integer(J)
  if (n_flag > 0) flags[seq(1L, by = 5L, length.out = n_flag)] <- 1L
  ishift <- sshift <- matrix(0, N, J)
  for (j in which(flags == 1L)) {
    ishift[, j] <- shift_design %*% stats::rnorm(r, 0, 0.4)
    sshift[, j] <- shift_design %*% stats::rnorm(r, 0, 0.2)
  }
  if (n_flag == 0) ishift <- sshift <- matrix(0, 0, J)
  eta <- outer(theta, beta)
  if (n_flag > 0) eta <- eta + ishift + theta * sshift
  y <- matrix(1L, N, J)
  for (j in seq_len(J)) {
    u <- stats::runif(N)
    for (c in 2:H) y[, j] <- y[, j] + (u < stats::plogis(alpha[j, c] + eta[, j]))
  }
  y[matrix(stats::runif(N * J) < p_na, N, J)] <- NA_integer_
  nodes <- seq(-6, 6, length.out = K)
  list(y = y, alpha = alpha, beta = beta, nodes = nodes,
       node_weights = rep(nodes[2] - nodes[1], K),
       mu = mu, sigma2 = sigma2, mean_design = mean_design,
       var_design = var_design, ishift = ishift, sshift = sshift,
       shift_design = shift_design, flags = flags, n_cat = rep(H, J),
       N = N, J = J, K = K)
}

# Weighted rows of a cumulative-logit M-step: n rows, design with p columns,
# H categories, positive weights.
make_cumlogit <- function(n, p, H = 5L, seed = 2L, X = NULL) {
  set.seed(seed)
  if (is.null(X)) X <- matrix(stats::rnorm(n * p), n, p)
  b <- seq(1, 0.2, length.out = p)
  tau <- seq(1.5, -1.5, length.out = H - 1L)
  eta <- drop(X %*% b)
  u <- stats::runif(n)
  y <- rep(1L, n)
  for (c in seq_along(tau)) y <- y + (u < stats::plogis(tau[c] + eta))
  list(y = y, X = X, w = stats::rexp(n), H = H,
       start = c(tau, numeric(p)))
}

# The M-step of one ordinary item: one row per node and category, the
# node as the only column, expected counts as weights.
make_item_mstep <- function(p) {
  w <- estep_cpp(loglik_nk_cpp(p$y, p$alpha, p$beta, p$nodes, p$ishift,
                               p$sshift, p$flags),
                 p$mu, p$sigma2, p$nodes, p$node_weights)$w
  tab <- pseudo_tab_cpp(p$y[, 2, drop = FALSE], w, p$n_cat[2])[[1]]
  H <- ncol(tab)
  list(y = rep(seq_len(H), each = p$K), X = cbind(rep(p$nodes, H)),
       w = as.vector(tab), H = H, start = c(seq(1, -1, length.out = H - 1), 0))
}

# The M-step of one flagged item: rows = persons x a few nodes; columns:
# the node, three covariates and their products with the node.
make_flagged_mstep <- function(n = 200000L, seed = 3L) {
  set.seed(seed)
  th <- stats::rnorm(n)
  z <- cbind(stats::rbinom(n, 1, 0.5), stats::rnorm(n), stats::runif(n, -1, 1))
  make_cumlogit(n, 7L, seed = seed, X = cbind(th, z, th * z))
}

make_regression <- function(n, p, seed = 4L) {
  set.seed(seed)
  X <- cbind(1, matrix(stats::rnorm(n * (p - 1)), n, p - 1))
  b <- seq(0.5, -0.5, length.out = p) / sqrt(p)
  lin <- drop(X %*% b)
  list(X = X, y = lin + stats::rnorm(n), w = stats::rexp(n) + 0.1,
       g = stats::rgamma(n, shape = 2, rate = 2 / exp(lin)))
}
