# Plain vectorised R implementations of the E-step kernels: the same model
# quantities, computed with R's own vector functions (plogis, dnorm, pmax,
# rowSums), not the same order of arithmetic. They agree with the kernels
# to rounding, not bit for bit.

loglik_nk_r <- function(y, alpha, beta, nodes, ishift, sshift, flags) {
  N <- nrow(y)
  K <- length(nodes)
  out <- matrix(0, N, K)
  shifts_on <- nrow(ishift) > 0
  for (j in seq_len(ncol(y))) {
    obs <- which(!is.na(y[, j]))
    if (!length(obs) || !K) next
    cc <- y[obs, j]
    eta <- matrix(beta[j] * nodes, length(obs), K, byrow = TRUE)
    if (shifts_on && flags[j] != 0)
      eta <- eta + ishift[obs, j] + outer(sshift[obs, j], nodes)
    p <- stats::plogis(alpha[j, cc] + eta) - stats::plogis(alpha[j, cc + 1] + eta)
    out[obs, ] <- out[obs, ] + log(p)
  }
  out
}

estep_r <- function(node_loglik, mu, sigma2, nodes, node_weights) {
  K <- ncol(node_loglik)
  th <- nodes[seq_len(K)]
  t <- node_loglik + stats::dnorm(outer(mu, th, function(m, x) x - m), 0,
                                  sqrt(sigma2), log = TRUE)
  t <- t + rep(log(node_weights[seq_len(K)]), each = nrow(t))
  m <- t[, 1]
  for (k in seq_len(K)[-1]) m <- pmax(m, t[, k])
  e <- exp(t - m)
  s <- rowSums(e)
  list(w = t(e / s), loglik = sum(log(s) + m))
}

pseudo_tab_r <- function(y, w, n_cat) {
  lapply(seq_len(ncol(y)), function(j) {
    vapply(seq_len(n_cat[j]), function(c) {
      rowSums(w[, which(y[, j] == c), drop = FALSE])
    }, numeric(nrow(w)))
  })
}
