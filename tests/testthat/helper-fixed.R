# Items of every model held fixed: their probabilities written out from
# the item models, and a problem with a latent regression that answers
# them beside free graded items.

# P(y = c | theta), c = 1..H, of one item written out from the item
# models, one row per theta.
plain_item_probs <- function(model, a, d, g = 0, D = 1, theta) {
  if (model == "gpcm") {
    s <- cbind(0, t(apply(outer(theta, d, function(t, dv) D * (a * t + dv)), 1, cumsum)))
    e <- exp(s)
    return(e / rowSums(e))
  }
  if (model %in% c("2pl", "3pl")) {
    p2 <- g + (1 - g) * stats::plogis(D * (d[1] + a * theta))
    return(cbind(1 - p2, p2))
  }
  ge <- cbind(1, stats::plogis(outer(theta, d, function(t, dc) D * (dc + a * t))), 0)
  ge[, -ncol(ge), drop = FALSE] - ge[, -1, drop = FALSE]
}

# Persons with a mean regression on x and a log-variance regression on a
# group, answering a 3pl, a gpcm and a graded item given in `fixed` and
# free graded items; theta = gamma0 + gamma1 x + e, log var = lambda0 +
# lambda1 group.
fixed_problem <- function(N, n_free = 4, gamma = c(0.3, 0.5), lambda = c(-0.2, 0.4), seed = 1) {
  set.seed(seed)
  x <- stats::rnorm(N)
  grp <- stats::rbinom(N, 1, 0.5)
  theta <- gamma[1] + gamma[2] * x + stats::rnorm(N) * exp((lambda[1] + lambda[2] * grp) / 2)
  fixed <- data.frame(item = c("f3pl", "fgpcm", "fgr"), model = c("3pl", "gpcm", "graded"),
                      a = c(1.4, 0.9, 1.2), d1 = c(-0.3, 0.8, 1.1), d2 = c(NA, -0.2, -0.1),
                      d3 = c(NA, -0.9, NA), g = c(0.2, NA, NA), D = c(1.7, 1, 1))
  fx <- kelvo:::check_fixed_table(fixed)
  fx <- list(item = fx$item, model = fx$model, a = fx$a, g = fx$g, D = fx$D,
             d = lapply(seq_len(nrow(fixed)), function(i) stats::na.omit(unlist(fixed[i, 4:6]))))
  yf <- kelvo:::fixed_item_draws(fx, theta)
  b <- seq(-1, 1, length.out = n_free)
  yfree <- matrix(vapply(b, function(bj) 1L + (stats::plogis(1.1 * theta - bj + 0.8) > stats::runif(N)) +
                           (stats::plogis(1.1 * theta - bj - 0.8) > stats::runif(N)), integer(N)),
                  N, n_free, dimnames = list(NULL, paste0("i", seq_len(n_free))))
  y <- cbind(yf, yfree)
  items <- c(lapply(seq_len(nrow(fixed)), function(i)
    list(model = fx$model[i], a = fx$a[i], d = fx$d[[i]], g = fx$g[i], D = fx$D[i])))
  list(responses = as.data.frame(y), data = data.frame(x = x, grp = grp), fixed = fixed,
       items = items, theta = theta)
}

# The free graded items of a fit as argument lists of plain_item_probs().
free_items_of <- function(fit, items) {
  cf <- coef(fit)
  lapply(items, function(it)
    list(model = "graded", a = cf[[paste0(it, ":slope")]],
         d = cf[grep(paste0("^", it, ":threshold"), names(cf))]))
}

# The persons' latent means and variances under a fit of fixed_problem().
latent_of <- function(fit, d) {
  cf <- coef(fit)
  list(mu = cf[["mean:(Intercept)"]] + cf[["mean:x"]] * d$x,
       sigma2 = exp(cf[["logvar:(Intercept)"]] + cf[["logvar:grp"]] * d$grp))
}
