# Calls of the pass over the persons (person_pass_cpp) for the problems of
# setup.R's sim_problem(): the persons' and the point's lists, and the
# settings of each accumulator.

# The lists of a problem `p` at priors mu, sigma2 on node weights nw. The
# shifts of the flagged items are given as p's matrices (shifts = TRUE) or
# formed from `dif` (list(W, delta, kappa, items, slope), as with_dif()
# makes it).
pass_lists <- function(p, mu, sigma2, nw, X = NULL, Z = NULL, dif = NULL, weights = NULL) {
  N <- nrow(p$y)
  J <- ncol(p$y)
  W <- if (is.null(dif)) matrix(0, N, 0) else dif$W
  r <- ncol(W)
  persons <- list(y = p$y, n_cat = p$n_cat,
                  X = if (is.null(X)) matrix(0, N, 0) else X,
                  Z = if (is.null(Z)) matrix(0, N, 0) else Z, W = W,
                  dif = if (is.null(dif)) p$flags else as.integer(seq_len(J) %in% dif$items),
                  dif_slope = !is.null(dif) && dif$slope, weights = weights)
  point <- list(alpha = p$alpha, beta = p$beta,
                delta = if (is.null(dif)) matrix(0, J, r) else dif$delta,
                kappa = if (is.null(dif)) matrix(0, J, r) else dif$kappa,
                mu = mu, sigma2 = sigma2, nodes = p$nodes, node_weights = nw)
  if (is.null(dif)) point[c("intercept_shift", "slope_shift")] <- list(p$ishift, p$sshift)
  list(persons = persons, point = point)
}

run_pass <- function(lists, wants, threads = 1L) {
  person_pass_cpp(lists$persons, lists$point, wants, threads)
}

estep_want <- function(tab_items, dif_items = integer(0), posterior = TRUE, min_wt = 1e-8) {
  list(estep = list(tab_items = as.integer(tab_items), dif_items = as.integer(dif_items),
                    min_wt = min_wt, posterior = posterior))
}

info_want <- function(information = TRUE, scores = TRUE, outer = "frequency") {
  list(information = list(information = information, scores = scores, outer = outer))
}

# DIF items `items` of problem p on an N x r design: the shifts of their
# node log-likelihood (flagged items) made from W, delta and kappa.
with_dif <- function(p, items, r, slope) {
  N <- nrow(p$y)
  J <- ncol(p$y)
  W <- matrix(stats::rnorm(N * r), N, r)
  delta <- kappa <- matrix(0, J, r)
  delta[items, ] <- stats::rnorm(length(items) * r, 0, 0.5)
  if (slope) kappa[items, ] <- stats::rnorm(length(items) * r, 0, 0.3)
  p$flags <- as.integer(seq_len(J) %in% items)
  p$ishift <- W %*% t(delta)
  p$sshift <- W %*% t(kappa)
  p$dif <- list(W = W, delta = delta, kappa = kappa, items = items, slope = slope)
  p
}

# Every accumulator with sums (E-step with DIF items 2 and 5, information
# with scores, quadrature on every other node) for weighted_problem().
every_want <- function(K) {
  c(estep_want(c(1L, 3L, 4L), c(2L, 5L), posterior = FALSE), info_want(scores = TRUE),
    list(quadrature = list(coarse = list(seq(1L, K, by = 2L)),
                           coarse_weights = list(rep(0.4, length(seq(1L, K, by = 2L)))))))
}

weighted_problem <- function(N = 300, K = 21, seed = 3) {
  set.seed(seed)
  p <- sim_problem(N = N, J = 5, K = K, H = c(3, 2, 4, 5, 3), shifts = FALSE)
  p <- with_dif(p, c(2L, 5L), 2, TRUE)
  p$y[1, ] <- NA_integer_
  p$X <- cbind(1, stats::rnorm(N))
  p$Z <- cbind(1, stats::rbinom(N, 1, 0.4))
  p$mu <- drop(p$X %*% c(0.1, 0.5))
  p$s2 <- exp(drop(p$Z %*% c(0, -0.4)))
  p
}

lists_of <- function(p, weights = NULL) {
  pass_lists(p, p$mu, p$s2, stats::dnorm(p$nodes) / sum(stats::dnorm(p$nodes)), X = p$X,
             Z = p$Z, dif = p$dif, weights = weights)
}
