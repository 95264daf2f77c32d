# Plain-R references of the statistics on a fit (model fit, item fit).

# All response patterns of a small model and, per person, their
# probabilities under the person's own prior and DIF shifts, on the fit's
# grid (the prior scaled to sum to 1 over the nodes).
ref_pattern_probs <- function(v, model) {
  p <- kelvo:::unpack_params(v, model)
  pats <- as.matrix(expand.grid(lapply(model$n_cat, seq_len)))
  lm <- kelvo:::latent_moments(p, model)
  sh <- kelvo:::build_shifts(p, model)
  N <- nrow(model$y)
  out <- matrix(0, N, nrow(pats))
  for (i in seq_len(N)) {
    prior <- dnorm(model$nodes, lm$mu[i], sqrt(lm$sigma2[i])) * model$node_weights
    prior <- prior / sum(prior)
    like <- matrix(1, length(model$nodes), nrow(pats))
    for (j in seq_along(model$items)) {
      b <- c(Inf, p$tau[[j]], -Inf)
      ish <- if (nrow(sh$intercept)) sh$intercept[i, j] else 0
      ssh <- if (nrow(sh$slope)) sh$slope[i, j] else 0
      eta <- (p$beta[j] + ssh) * model$nodes + ish
      pr <- sapply(seq_len(model$n_cat[j]), function(c) plogis(b[c] + eta) - plogis(b[c + 1] + eta))
      like <- like * pr[, pats[, j]]
    }
    out[i, ] <- drop(prior %*% like)
  }
  list(patterns = pats, probs = out)
}

