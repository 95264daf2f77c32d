# kelvo demo: simulate graded responses with two DIF items and run the
# compiled E-step kernels on them.
suppressPackageStartupMessages(library(kelvo))
set.seed(2026)

N <- 2000; J <- 20; K <- 61
H <- sample(2:5, J, replace = TRUE)
x <- rnorm(N)                                  # one person covariate
theta <- rnorm(N, 0.4 * x, exp(0.5 * 0.3 * x))
beta <- runif(J, 0.7, 2)
alpha <- matrix(NA_real_, J, max(H) + 1)
for (j in seq_len(J)) {
  alpha[j, c(1, H[j] + 1)] <- c(Inf, -Inf)
  alpha[j, seq_len(H[j] - 1) + 1] <- sort(rnorm(H[j] - 1, 0, 1.2), decreasing = TRUE)
}
dif <- c(3, 11)                                # DIF items
shift_items <- as.integer(seq_len(J) %in% dif)
intercept_shift <- slope_shift <- matrix(0, N, J)
intercept_shift[, dif] <- outer(x, c(0.5, -0.4))
slope_shift[, dif] <- outer(x, c(0.2, 0))

y <- matrix(NA_integer_, N, J)
for (j in seq_len(J)) {
  eta <- beta[j] * theta + intercept_shift[, j] + theta * slope_shift[, j]
  pge <- plogis(outer(eta, alpha[j, seq_len(H[j])], "+"))  # P(y >= c)
  y[, j] <- rowSums(pge > runif(N))
}
y[matrix(runif(N * J) < 0.1, N, J)] <- NA

nodes <- seq(-6, 6, length.out = K)
cat(sprintf("Simulated %d persons x %d items (%s categories), %.0f%% missing,\n",
            N, J, paste(range(H), collapse = " to "), 100 * mean(is.na(y))))
cat(sprintf("DIF items %s; %d quadrature nodes on [-6, 6].\n\n",
            paste(dif, collapse = " and "), K))

t0 <- proc.time()[["elapsed"]]
ll <- loglik_nk_cpp(y, alpha, beta, nodes, intercept_shift, slope_shift, shift_items)
t1 <- proc.time()[["elapsed"]]
cat(sprintf("loglik_nk_cpp: %d x %d node log-likelihood in %.3f s\n",
            nrow(ll), ncol(ll), t1 - t0))
cat("First persons at nodes -2, 0, 2:\n")
print(round(ll[1:5, match(c(-2, 0, 2), nodes)], 3))
best <- nodes[max.col(ll, ties.method = "first")]
cat(sprintf("\nMaximum-likelihood node vs true theta: correlation %.3f\n",
            cor(best, theta)))

# One full E-step on the standard normal prior. estep_cpp multiplies each
# node weight by the person's normal density itself, so the node weights
# are those of the integration rule, the grid spacing: the prior mass of
# node k, node_weights[k] * dnorm(nodes[k]), is then proportional to the
# normal density.
node_weights <- rep(nodes[2] - nodes[1], K)
t0 <- proc.time()[["elapsed"]]
es <- estep_cpp(ll, rep(0, N), rep(1, N), nodes, node_weights)
t1 <- proc.time()[["elapsed"]]
tabs <- pseudo_tab_cpp(y, es$w, H)
t2 <- proc.time()[["elapsed"]]
cat(sprintf("\nestep_cpp: %d x %d posterior weights in %.3f s\n",
            nrow(es$w), ncol(es$w), t1 - t0))
cat(sprintf("Marginal log-likelihood under N(0, 1): %.4f\n", es$loglik))
eap <- colSums(es$w * nodes)
cat(sprintf("Posterior mean vs true theta: correlation %.3f\n", cor(eap, theta)))
cat(sprintf("\npseudo_tab_cpp: %d tables of expected counts in %.3f s\n",
            length(tabs), t2 - t1))
cat(sprintf("Item 1 (%d categories), expected counts at nodes -2, 0, 2:\n", H[1]))
print(round(tabs[[1]][match(c(-2, 0, 2), nodes), , drop = FALSE], 2))
cat(sprintf("Item 1: expected respondents %.1f, observed %d\n",
            sum(tabs[[1]]), sum(!is.na(y[, 1]))))
