# The quadrature error of the marginal log-likelihood. A grid's value
# sum_i log sum_k w_k L_i(theta_k) phi(theta_k; mu_i, sigma2_i) is compared
# with that of a refined grid: every gap halved (a midpoint between each
# pair of nodes) and the range widened on both sides. For the smooth,
# log-concave integrands of the model, halving the spacing of the rule
# makes its error far smaller, so the change is an estimate (from above, in
# practice) of the error of the coarser grid. The estimate is summed over
# persons in absolute value, so that errors of opposite signs in different
# persons cannot hide each other. A rule whose error falls at least as
# the square of the gap loses at least 3/4 of it on halving, so the change
# times quad_order_factor bounds the error of the coarser grid.
quad_order_factor <- 4 / 3

# Default largest quadrature error of the log-likelihood (kelvo_control()).
quad_tol_default <- 1e-3

# Least factor by which halving every gap must cut the error estimate for
# the automatic grid to go on refining.
quad_halving_gain <- 4

# The refined grid reaches beyond each end by quad_extend_share of the
# grid's range (at least quad_extend_min), with steps growing from half
# the end gap by the factor quad_extend_growth.
quad_extend_share <- 0.25
quad_extend_min <- 2
quad_extend_growth <- 1.2

# A refinement of the grid `nodes`: list(nodes, weights, coarse) with
# rectangle-rule weights and `coarse` the positions of the original nodes
# among the refined ones.
refine_grid <- function(nodes) {
  K <- length(nodes)
  reach <- max(quad_extend_share * (nodes[K] - nodes[1]), quad_extend_min)
  outward <- function(h) {
    g <- quad_extend_growth
    n <- ceiling(log1p(reach * (g - 1) / h) / log(g))
    cumsum(h * g^(seq_len(n) - 1))
  }
  left <- rev(nodes[1] - outward((nodes[2] - nodes[1]) / 2))
  right <- nodes[K] + outward((nodes[K] - nodes[K - 1]) / 2)
  mid <- (nodes[-1] + nodes[-K]) / 2
  inner <- c(as.vector(rbind(nodes[-K], mid)), nodes[K])
  g <- make_grid(c(left, inner, right))
  g$coarse <- length(left) + 2L * seq_len(K) - 1L
  g
}

# Sums over persons of the marginal log-likelihoods on the refined grid
# `fine` and on the coarse grids `coarse` (a list of node indices into
# `fine`, with their weights `coarse_weights`), and of the absolute
# differences of each person's two values: list(fine, coarse, abs_diff),
# from the quadrature accumulator of one pass over the persons on `fine`.
quad_error_sums <- function(model, params, fine, coarse, coarse_weights) {
  want <- list(quadrature = list(coarse = lapply(coarse, as.integer),
                                 coarse_weights = lapply(coarse_weights, as.numeric)))
  persons_map(model, pass, params, want, fine)$quadrature
}

# The quadrature error estimate of the log-likelihood at `params` on the
# model's grid: list(error, loglik (on the model's grid), fine_loglik,
# params, nodes). A non-finite value on either grid is an infinite error.
quad_check <- function(params, model) {
  fine <- refine_grid(model$nodes)
  s <- quad_error_sums(model, params, fine, list(fine$coarse), list(model$node_weights))
  err <- quad_order_factor * s$abs_diff
  if (!is.finite(err)) err <- Inf
  list(error = err, loglik = s$coarse, fine_loglik = s$fine, params = params,
       nodes = model$nodes)
}

# quad_tol of a control object (older objects have none).
quad_tol_of <- function(control) {
  if (is.null(control$quad_tol)) quad_tol_default else control$quad_tol
}

# Warn that the grid's error estimate exceeds quad_tol; `stalled` when
# refining the automatic grid stopped cutting the error.
warn_quad_error <- function(err, control, nodes, stalled = FALSE) {
  warning(sprintf(paste0(
    "the quadrature error of the log-likelihood is about %s, above quad_tol = %g ",
    "(grid of %d nodes on [%.3g, %.3g]): %s"),
    format(signif(err, 2)), quad_tol_of(control), length(nodes), nodes[1], nodes[length(nodes)],
    if (!isTRUE(control$auto_grid))
      "the grid given in kelvo_control(nodes = ) is too coarse or too narrow; leave `nodes` NULL for the automatic grid"
    else if (stalled)
      "finer grids do not bring it down, so some person's likelihood is close to a step in the latent trait (an item whose slope runs off); the log-likelihood and the estimates are not those of the model"
    else
      sprintf("no grid of at most %d nodes reaches it; the latent priors or posteriors are too narrow or too spread out for one grid (check the latent regression and the item slopes)",
              grid_max_nodes)),
    call. = FALSE)
}

# The economical grid. Once the grid that serves the priors is short of
# quad_tol, the fit moves to a uniform grid (the trapezoidal rule): the
# coarsest one predicted to reach quad_tol, rather than one whose gap is
# set by the finest prior or posterior. On equal gaps the rule's error on
# the smooth integrands of the model falls as exp(-c / gap^2) (the normal
# prior's Fourier transform; the item curves are analytic in a strip), so
# a log error that is linear in 1 / gap^2 interpolates between two gaps
# whose errors are measured.
#
# Share of quad_tol that the predicted error of the chosen grid may reach:
# the estimates move once EM runs on the new grid (far, where the old grid
# was far off: steep items), and the final check (refine_grid) must then
# find the error within quad_tol. The errors fall so fast with the gap
# that a wide margin costs few nodes.
quad_econ_share <- 0.02
# Coarsest gap tried, in multiples of the safe gap (choose_grid's level 0).
quad_econ_steps <- 8L
# The chosen grid still serves every prior (grid_served()) when the prior
# SDs shrink by this factor, so that the small moves of the estimates on
# the new grid do not end the run of EM there.
quad_econ_margin <- 0.9

# The gap of the economical uniform grid on the range of the uniform grid
# `safe` (gap h, which choose_grid() makes from the prior and posterior
# SDs): the largest gap whose predicted error at `params` is at most
# quad_econ_share * quad_tol, at least h, and at most the gap that serves
# the priors of SDs `sd` with quad_econ_margin to spare. The errors of the
# gaps m * h (m = 2..quad_econ_steps) are measured against gap h in one
# pass over the persons; between the last gap that meets the target and
# the first that does not, log error is interpolated linearly in
# 1 / gap^2 (below 2 h, extrapolated from 2 h and 3 h).
economical_gap <- function(params, model, safe, quad_tol, sd) {
  h <- diff(safe$nodes[1:2])
  cover <- quad_econ_margin * grid_gap_cover * min(sd)
  if (cover < 2 * h) return(max(h, cover))
  # gaps beyond the first above `cover` need not be measured
  M <- min(quad_econ_steps, floor(cover / h) + 1L)
  max(h, min(cover, ladder_gap(params, model, safe, quad_tol, M)))
}

ladder_gap <- function(params, model, safe, quad_tol, M) {
  nodes <- safe$nodes
  Kh <- length(nodes)
  h <- (nodes[Kh] - nodes[1]) / (Kh - 1)
  fine <- list(nodes = nodes[1] + h * (0:(Kh + M - 2)), node_weights = rep(h, Kh + M - 1))
  idx <- lapply(2:M, function(m) 1L + m * (0:ceiling((Kh - 1) / m)))
  w <- lapply(seq_along(idx), function(l) rep((l + 1) * h, length(idx[[l]])))
  err <- c(0, quad_error_sums(model, params, fine, idx, w)$abs_diff)
  target <- quad_econ_share * quad_tol
  ok <- is.finite(err) & err <= target
  # the gaps m * h that meet the target, up to the first that does not
  m <- if (ok[2]) max(which(cumprod(ok) == 1)) else 1L
  if (m >= M) return(M * h)
  # the line through gaps a * h and (a + 1) * h
  a <- max(m, 2L)
  l1 <- log(max(err[a], .Machine$double.xmin))
  l2 <- log(err[a + 1])
  if (!is.finite(l2) || !(l2 > l1)) return(m * h)
  x1 <- 1 / (a * h)^2
  x2 <- 1 / ((a + 1) * h)^2
  x <- x1 + (log(target) - l1) * (x2 - x1) / (l2 - l1)
  min((m + 1) * h, max(m * h, 1 / sqrt(x)))
}
