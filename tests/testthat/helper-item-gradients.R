# Gradients of ordinary items' expected complete-data log-likelihoods
# sum_k sum_c n_kc log P_c(theta_k), from their K x H expected counts
# `tabs`, in their thresholds `tau` (a list) and slopes `beta`. With
# a = tau_(c-1) + beta theta and b = tau_c + beta theta (tau_0 = Inf,
# tau_H = -Inf), P_c = L(a) - L(b) = L(a) L(-b) (1 - e^(b - a)), so that
# L'(a) / P_c and L'(b) / P_c come from logarithms without cancellation,
# whatever the thresholds and the node. All items' categories side by side
# in one K x sum(H) matrix: the plain-R formula whose numbers
# item_gradients_cpp() gives the fit.
item_gradients <- function(tabs, tau, beta, nodes) {
  H <- lengths(tau) + 1L
  item <- rep.int(seq_along(H), H)
  upper <- unlist(lapply(tau, function(t) c(Inf, t)), use.names = FALSE)
  lower <- unlist(lapply(tau, function(t) c(t, -Inf)), use.names = FALSE)
  eta <- outer(nodes, beta[item])
  a <- eta + rep(upper, each = length(nodes))
  b <- eta + rep(lower, each = length(nodes))
  lp <- log(-expm1(b - a))
  ra <- exp(stats::plogis(-a, log.p = TRUE) - stats::plogis(-b, log.p = TRUE) - lp)
  rb <- exp(stats::plogis(b, log.p = TRUE) - stats::plogis(a, log.p = TRUE) - lp)
  n <- do.call(cbind, tabs)
  up <- colSums(n * ra)
  lo <- colSums(n * rb)
  slope <- colSums(nodes * (n * (ra - rb)))
  last <- cumsum(H)
  first <- last - H + 1L
  list(tau = lapply(seq_along(H), function(e) up[first[e] + seq_len(H[e] - 1L)] -
                                              lo[first[e] + seq_len(H[e] - 1L) - 1L]),
       beta = vapply(seq_along(H), function(e) sum(slope[first[e]:last[e]]), numeric(1)))
}
