# Plain vectorised R implementations of the E-step kernels: the same model
# quantities, computed with R's own vector functions (plogis, dnorm, pmax,
# rowSums), not the same order of arithmetic. They agree with the kernels
# to rounding, not bit for bit.

# The node log-likelihood is the tests' own plain-R oracle.
local({
  env <- new.env()
  sys.source(file.path("tests", "testthat", "setup.R"), envir = env)
  loglik_nk_r <<- env$ref_loglik_nk
})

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
