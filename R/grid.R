# The quadrature grid. Every person's latent trait has its own normal prior
# N(mu_i, sigma2_i), but the E-step integrates all of them on one grid of
# nodes. The default grid (61 nodes on [-6, 6]) serves priors of SD near 1
# with moderate means; with a latent regression, priors can be much wider,
# much narrower or far from 0. The automatic grid is chosen from the fitted
# priors: fixed during a run of EM (so the log-likelihood stays one
# function), re-chosen between runs until it serves every prior.

# A prior is served when the grid reaches grid_z_cover SDs either side of
# its mean and no gap between nodes within that range exceeds
# grid_gap_cover SDs: the rectangle rule then integrates the prior times
# the (smooth) item likelihood to far better than the estimates' precision.
# A chosen grid reaches grid_z_choose SDs with gaps of at most
# grid_gap_choose SDs, so that small moves of the estimates keep it valid.
grid_z_cover <- 4
grid_gap_cover <- 0.5
grid_z_choose <- 6
grid_gap_choose <- 0.2
# Gaps of a chosen grid within grid_z_choose posterior SDs of a person's
# posterior mean, in those SDs (once the quadrature error asks for it).
grid_gap_post <- 0.5

# The default grid: 61 nodes on [-6, 6], spacing 0.2.
grid_default_range <- 6
grid_default_nodes <- 61

# Latent SDs beyond these bounds are the boundary of the parameter space:
# the grid does not follow them, the M-step floors the posterior mean
# squared deviations at latent_sd_floor^2, and the fit warns.
latent_sd_floor <- 1e-4
latent_sd_ceiling <- 1e4
latent_var_floor <- latent_sd_floor^2
latent_sd_near_floor <- 10 * latent_sd_floor

# Gain in log-likelihood along the extrapolated EM path that is worth a
# restart of EM from there, and most such restarts in one fit.
probe_gain <- 1e-3
probe_max <- 3
probe_noise <- 1e-12
# The probe starts where the quadratic model of the log-likelihood along
# its direction falls by probe_flat_share * probe_noise (relative).
probe_flat_share <- 2

# Most nodes an automatic grid may have, and most choices of a grid in one
# fit; beyond either the fit warns that some priors are not served.
grid_max_nodes <- 4001

# Most nodes a grid given by the user may have (the N x K node
# log-likelihood must fit in memory).
grid_max_nodes_user <- 100000
grid_max_rounds <- 40

default_grid <- function() make_grid(grid_default_nodes)

# Largest gap[k] for k in a..b, for each pair (a[i], b[i]), from a sparse
# table of maxima over runs of length 2^l.
range_max <- function(gap, a, b) {
  tab <- list(gap)
  l <- 1
  while (2^l <= length(gap)) {
    prev <- tab[[l]]
    h <- 2^(l - 1)
    tab[[l + 1]] <- pmax(prev[seq_len(length(prev) - h)], prev[-seq_len(h)])
    l <- l + 1
  }
  lev <- floor(log2(b - a + 1))
  out <- numeric(length(a))
  for (v in unique(lev)) {
    i <- which(lev == v)
    t <- tab[[v + 1]]
    out[i] <- pmax(t[a[i]], t[b[i] - 2^v + 1])
  }
  out
}

# Persons per block of grid_served(): its temporaries are a few vectors of
# this length, not of the number of persons.
grid_block <- 65536L

# Which priors N(mu, sd^2) the grid serves (see grid_z_cover).
grid_served <- function(nodes, mu, sd) {
  if (length(mu) > grid_block)
    return(unlist(lapply(chunk_ranges(length(mu), grid_block),
                         function(i) grid_served(nodes, mu[i], sd[i])), use.names = FALSE))
  K <- length(nodes)
  lo <- mu - grid_z_cover * sd
  hi <- mu + grid_z_cover * sd
  ok <- is.finite(lo) & is.finite(hi) & lo >= nodes[1] & hi <= nodes[K]
  # no gap of the grid is too wide for a prior at least this wide: only
  # the narrower priors need the largest gap within their own range
  gap <- nodes[-1L] - nodes[-K]
  need <- ok & !(max(gap) <= grid_gap_cover * sd)
  if (any(need)) {
    a <- pmax(findInterval(lo[need], nodes), 1L)
    b <- pmin(findInterval(hi[need], nodes), K - 1L)
    ok[need] <- range_max(gap, a, b) <= grid_gap_cover * sd[need]
  }
  ok
}

# Whether the grid serves every prior at once (grid_served() all TRUE), by
# the priors' extremes: TRUE, or FALSE / NA where some prior may not be
# served (grid_served() then tells which). `sd` NULL: every SD is 1 (x - 4
# rounds monotonically, so min(mu) - 4 is min(mu - 4 * 1)); `gap`: the
# grid's widest gap, when known.
grid_serves_all <- function(nodes, mu, sd, gap = NULL) {
  if (!length(mu)) return(TRUE)
  K <- length(nodes)
  if (is.null(sd)) {
    lo <- min(mu) - grid_z_cover
    hi <- max(mu) + grid_z_cover
    sd_min <- 1
  } else {
    lo <- min(mu - grid_z_cover * sd)
    hi <- max(mu + grid_z_cover * sd)
    sd_min <- min(sd)
  }
  is.finite(lo) && is.finite(hi) && lo >= nodes[1] && hi <= nodes[K] &&
    (if (is.null(gap)) max(nodes[-1L] - nodes[-K]) else gap) <= grid_gap_cover * sd_min
}

# Prior SDs as the grid sees them: within the boundary.
grid_sd <- function(sigma2) {
  s <- sqrt(sigma2)
  # (every SD inside the bounds, as nearly always: no copy through pmin/pmax)
  if (isTRUE(all(s >= latent_sd_floor & s <= latent_sd_ceiling))) return(s)
  pmin(pmax(s, latent_sd_floor), latent_sd_ceiling)
}

# A grid for the priors N(mu, sd^2): the default grid's range and spacing,
# extended to grid_z_choose SDs around every mean, with the spacing within
# each such window at most grid_gap_choose SDs. With `post` (list(mu, sd)
# of the persons' posteriors) the posteriors get such windows too, with
# gaps of at most grid_gap_post of their SDs: steep items make a posterior
# far narrower than its prior. `level` halves every gap that many times
# (refinement when the quadrature error is still too large); with it the
# grid is uniform, at the finest spacing of any window, across all of them:
# on equal gaps the rule is the trapezoidal rule, whose error on smooth
# integrands falls faster than any power of the gap, while every change
# of gap costs an error of the order of the gap squared. Walking from
# the left, the step is that of the finest window containing the current
# node, cut short to land on the start of a finer window ahead. Spacings
# are rounded down to quarter powers of 2 so that persons with nearly equal
# priors share a window. Returns list(nodes, weights), rectangle-rule
# weights.
choose_grid <- function(mu, sd, post = NULL, level = NULL) {
  sd_min <- min(sd, post$sd)
  half <- if (is.null(level)) 1 else 2^level
  repeat {
    # on equal gaps half an SD already integrates a normal prior to
    # rounding; the finer gaps of the walked grid guard its changes of gap
    w <- distinct_windows(mu, sd, sd_min,
                          (if (is.null(level)) grid_gap_choose else grid_gap_post) / half)
    if (!is.null(post))
      w <- rbind(w, distinct_windows(post$mu, post$sd, sd_min, grid_gap_post / half))
    win <- merge_windows(rbind(data.frame(
      lo = -grid_default_range, hi = grid_default_range,
      step = 2 * grid_default_range / (grid_default_nodes - 1) / half), w))
    nodes <- if (is.null(level)) walk_grid(win$lo, win$hi, win$step)
             else uniform_grid(min(win$lo), max(win$hi), min(win$step))
    if (length(nodes) <= grid_max_nodes) break
    sd_min <- 2 * sd_min
  }
  make_grid(nodes)
}

# Indices of the first occurrences of the distinct triples (a[i], b[i],
# c[i]), in increasing order, as unique() of their data frame keeps them:
# through one ordering of the persons, not a list of the rows.
first_distinct <- function(a, b, c) {
  o <- order(a, b, c)
  n <- length(o)
  if (n < 2L) return(o)
  i <- o[-1L]
  j <- o[-n]
  new <- c(TRUE, a[i] != a[j] | b[i] != b[j] | c[i] != c[j])
  new[is.na(new)] <- TRUE
  sort(o[new])
}

# grid_windows() of the persons (SDs `s` at least `sd_min`), grid_block
# persons at a time, each block's windows cut to the distinct ones in order
# of their first person: merge_windows() keeps the same windows in the same
# order as from all persons' windows at once, and no data frame of N rows
# is formed.
distinct_windows <- function(mu, s, sd_min, gap) {
  do.call(rbind, lapply(chunk_ranges(length(mu), grid_block), function(i) {
    w <- grid_windows(mu[i], pmax(s[i], sd_min), gap)
    w[first_distinct(w$lo, w$hi, w$step), , drop = FALSE]
  }))
}

# Windows of grid_z_choose SDs around the means, spacing `gap` SDs rounded
# down to a quarter power of 2, ends on multiples of the spacing.
grid_windows <- function(mu, s, gap) {
  step <- 2^(floor(4 * log2(gap * s)) / 4)
  data.frame(lo = floor((mu - grid_z_choose * s) / step) * step,
             hi = ceiling((mu + grid_z_choose * s) / step) * step, step = step)
}

# Windows of equal spacing that overlap joined into one: the same nodes,
# with far fewer windows to walk when every person brings one.
merge_windows <- function(win) {
  win <- win[first_distinct(win$lo, win$hi, win$step), , drop = FALSE]
  win <- win[order(win$step, win$lo), , drop = FALSE]
  n <- nrow(win)
  if (n < 2) return(win)
  reach <- stats::ave(win$hi, win$step, FUN = cummax)
  new <- c(TRUE, win$step[-1] != win$step[-n] | win$lo[-1] > reach[-n])
  id <- cumsum(new)
  data.frame(lo = win$lo[new], hi = as.vector(tapply(reach, id, max)), step = win$step[new])
}

# Equal gaps of `step` (at most) from `lo` to `hi`.
uniform_grid <- function(lo, hi, step) {
  n <- ceiling((hi - lo) / step - 1e-9)
  if (n + 1 > grid_max_nodes) return(numeric(grid_max_nodes + 1))
  seq(lo, hi, length.out = n + 1)
}

walk_grid <- function(lo, hi, step) {
  first <- min(lo)
  last <- max(hi)
  out <- numeric(1024)
  n <- 1
  out[1] <- th <- first
  while (th < last - 1e-9 * min(step)) {
    act <- lo <= th & hi > th
    s <- if (any(act)) min(step[act]) else min(lo[lo > th]) - th
    finer <- lo > th & lo < th + s & step < s
    if (any(finer)) s <- min(lo[finer]) - th
    th <- th + s
    n <- n + 1
    if (n > length(out)) {
      if (n > grid_max_nodes + 1) break
      out <- c(out, numeric(length(out)))
    }
    out[n] <- th
  }
  out[seq_len(n)]
}

# ---- The grid of a run of EM ----------------------------------------------

# Which persons' priors at `params` the grid `nodes` serves (grid_served(),
# in blocks of grid_block persons). In this process: the latent moments
# cost two products with the designs, less than the copy of a chunk's
# responses that a pass on the chunks (or the workers) would make.
grid_served_at <- function(params, model, nodes = model$nodes) {
  lm <- latent_moments(params, model)
  grid_served(nodes, lm$mu, grid_sd(lm$sigma2))
}

# Does the model's grid serve every person's prior at `params`?
grid_serves_persons <- function(params, model) all(grid_served_at(params, model))

# The grid of a run of EM on the automatic grid (run_em()'s `grid`): the
# run's nodes (the model's), the run's number in the fit (`index`), the
# widest gap, and which persons' priors it serves at the start
# (`start_ok`): the run ends as soon as it stops serving one of them
# (grid_holds()). With `gate_tol` (quad_tol, while the grid is one chosen
# for the priors) the first handover to Newton checks the quadrature error
# first where it could miss the tolerance (grid_gate(); `rechosen`: the
# grid was chosen for fitted priors, not the default one).
run_grid <- function(model, params, index = 1L, gate_tol = NULL, rechosen = FALSE) {
  nodes <- model$nodes
  K <- length(nodes)
  list(index = index, nodes = nodes,
       gap = if (K > 1L) max(nodes[-1L] - nodes[-K]) else Inf,
       start_ok = grid_served_at(params, model, nodes),
       gate = if (!is.null(gate_tol)) list(tol = gate_tol, rechosen = rechosen))
}

# Does the run's grid still serve the priors at p: every prior within the
# range and no gap too wide for any (all served, the persons served at the
# start among them), or else every person it served at the start?
grid_holds <- function(grid, p, model) {
  # without a log-variance design every prior SD is 1: the means say it,
  # without the persons' variances
  if (!ncol(model$Z) &&
      isTRUE(grid_serves_all(grid$nodes, drop(model$X %*% p$gamma), NULL, grid$gap)))
    return(TRUE)
  lm <- latent_moments(p, model)
  sd <- grid_sd(lm$sigma2)
  isTRUE(grid_serves_all(grid$nodes, lm$mu, sd, grid$gap)) ||
    all(grid_served(grid$nodes, lm$mu, sd)[grid$start_ok])
}

# At EM's handover to Newton on a grid chosen for the priors: is it within
# quad_tol? If not, Newton steps and the probe on it would be lost, so the
# fit moves on to a finer grid at once (the failing check; NULL to go on).
# Checked where a variance regression had the grid re-chosen (windows of
# different gaps, whose changes of gap cost an error of the order of the
# gap squared), or where the narrowest posterior is so narrow for the
# grid's largest gap that the error of equal gaps h on a normal integrand
# of SD s, about 2 exp(-2 pi^2 s^2 / h^2) per person, could pass quad_tol
# (steep items); elsewhere the check after convergence suffices.
grid_gate <- function(grid, p, es, model) {
  tol <- grid$gate$tol
  # the narrowest posterior SD (sqrt is increasing; NA, and a negative
  # variance whose root would be NaN, left out)
  v <- es$vpost
  v <- v[!is.na(v) & v >= 0]
  s <- if (length(v)) sqrt(min(v)) else Inf
  trapezoid <- 2 * length(es$vpost) * exp(-2 * pi^2 * (s / grid$gap)^2)
  if (!(isTRUE(grid$gate$rechosen) && ncol(model$Z) > 0L) && !(trapezoid > tol)) return(NULL)
  progress <- progress_new("quadrature check")
  on.exit(progress$done())
  progress$note("grid %d, %d nodes, before Newton", grid$index, length(grid$nodes))
  q <- quad_check(p, model)
  if (q$error <= tol) NULL else q
}

# ---- The next grid --------------------------------------------------------

# The grid for the next run after `em` (a run on the model's grid), by the
# refinement state `refine`: list(level, econ, span), see fit_em(). With
# level NULL, the grid chosen for the priors at the estimates; otherwise a
# uniform grid resolving the posteriors too, on the range of the safe grid
# (choose_grid() at level 0, widened to `span` when a widening reached
# further), with the economical gap (taken at level 0) halved `level`
# times. Returns list(grid, refine), `refine` with the economical gap.
next_grid <- function(em, model, refine, quad_tol) {
  lm <- latent_moments(em$params, model)
  sd <- grid_sd(lm$sigma2)
  if (is.null(refine$level)) return(list(grid = choose_grid(lm$mu, sd), refine = refine))
  post <- posterior_sd(em$estep, model$nodes)
  safe <- choose_grid(lm$mu, sd, post, 0L)
  if (refine$level == 0L) refine$econ <- economical_gap(em$params, model, safe, quad_tol, sd)
  lo <- min(safe$nodes[1], refine$span[1])
  hi <- max(safe$nodes[length(safe$nodes)], refine$span[2])
  nodes <- uniform_grid(lo, hi, refine$econ / 2^refine$level)
  g <- if (length(nodes) > grid_max_nodes) choose_grid(lm$mu, sd, post, refine$level)
       else make_grid(nodes)
  list(grid = g, refine = refine)
}

# The model's grid with its range widened on both sides as the error
# estimate's refined grid widens it (quad_extend_share of the range, at
# least quad_extend_min), at the grid's end gaps; NULL beyond
# grid_max_nodes.
widen_grid <- function(nodes) {
  K <- length(nodes)
  reach <- max(quad_extend_share * (nodes[K] - nodes[1]), quad_extend_min)
  hl <- nodes[2] - nodes[1]
  hr <- nodes[K] - nodes[K - 1]
  left <- nodes[1] - hl * rev(seq_len(ceiling(reach / hl - 1e-9)))
  right <- nodes[K] + hr * seq_len(ceiling(reach / hr - 1e-9))
  if (K + length(left) + length(right) > grid_max_nodes) return(NULL)
  make_grid(c(left, nodes, right))
}

# The next grid when the grid serving the priors misses quad_tol (`quad`,
# its check at em's estimates; `last`, the error of the run before): from
# the priors' grid the economical uniform grid (level 0). On the uniform
# grids the error has two parts: the range (the integrands' tails beyond
# the ends) and the gaps. The range's part is what widening the range
# alone removes: when the widened grid's error is a quad_halving_gain
# share of the error or less, the range was short and the next run is on
# the widened grid; otherwise the gaps are halved. Halving the gaps of a
# rule on a smooth integrand cuts its error far more than fourfold; where
# it did not (and the range is not short either), an item's likelihood is
# close to a step (a slope running off) and no grid will do: NULL.
# Returns list(grid, refine).
next_grid_for_error <- function(em, model, quad, last, refine, quad_tol, progress) {
  if (!is.null(refine$level)) {
    wide <- widen_grid(model$nodes)
    if (!is.null(wide)) {
      progress$note("range [%.3g, %.3g] widened to [%.3g, %.3g]", model$nodes[1],
                    model$nodes[length(model$nodes)], wide$nodes[1],
                    wide$nodes[length(wide$nodes)])
      m <- model
      m$nodes <- wide$nodes
      m$node_weights <- wide$node_weights
      if (quad_check(em$params, m)$error <= quad$error / quad_halving_gain) {
        refine$span <- range(wide$nodes)
        return(list(grid = wide, refine = refine))
      }
    }
    if (refine$level > 0L && quad$error > last / quad_halving_gain) return(NULL)
  }
  refine$level <- if (is.null(refine$level)) 0L else refine$level + 1L
  progress$phase("grid")
  progress$note("choosing a uniform grid, gaps halved %d times", refine$level)
  next_grid(em, model, refine, quad_tol)
}

# Posterior SDs of the persons for choosing a grid, from the E-step on
# `nodes`: a posterior narrower than the gaps there is not measured by
# them, so its SD is taken as at least a quarter of the local gap (the
# next grid is finer there, and its E-step measures it better).
posterior_sd <- function(es, nodes) {
  gap <- diff(nodes)
  ok <- is.finite(es$eap) & is.finite(es$vpost)
  at <- pmin(pmax(findInterval(es$eap[ok], nodes), 1L), length(gap))
  list(mu = es$eap[ok], sd = pmax(sqrt(es$vpost[ok]), gap[at] / 4, latent_sd_floor))
}

# Warn about priors the grid does not serve (latent SDs at the boundary
# are left to warn_latent_boundary), saying how to widen the grid.
warn_unserved <- function(nodes, mu, sigma2, auto, who = "person") {
  sd <- sqrt(sigma2)
  inside <- is.finite(sd) & sd > latent_sd_near_floor & sd < latent_sd_ceiling
  bad <- which(inside & !grid_served(nodes, mu, sd))
  if (!length(bad)) return(invisible(FALSE))
  i <- bad[which.max(abs(mu[bad]) + sd[bad])]
  lo <- min(nodes[1], mu[bad] - grid_z_choose * sd[bad])
  hi <- max(nodes[length(nodes)], mu[bad] + grid_z_choose * sd[bad])
  h <- min(diff(nodes), grid_gap_choose * sd[bad])
  warning(sprintf(paste0(
    "the quadrature grid (%d nodes on [%.3g, %.3g]) does not cover the latent prior of %d %s(s) ",
    "(e.g. %s %d: mean %.3g, SD %.3g): it falls outside the nodes or between them. %s"),
    length(nodes), nodes[1], nodes[length(nodes)], length(bad), who, who, i, mu[i], sd[i],
    if (auto) "Too many nodes would be needed; check the latent regression for extreme covariate values"
    else sprintf("Widen it, e.g. kelvo_control(nodes = seq(%.3g, %.3g, by = %.3g)), or leave `nodes` NULL for the automatic grid",
                 floor(lo), ceiling(hi), signif(h, 2))), call. = FALSE)
  invisible(TRUE)
}

# Warn when some person's latent SD is at the boundary (below
# latent_sd_floor or above latent_sd_ceiling), naming the log-variance
# coefficients that carry those persons there.
warn_latent_boundary <- function(params, model, lm = latent_moments(params, model)) {
  sd <- sqrt(lm$sigma2)
  low <- !(sd > latent_sd_near_floor)
  high <- !(sd < latent_sd_ceiling)
  bad <- which(low | high)
  if (!length(bad)) return(invisible(FALSE))
  Z <- model$Z
  nm <- if (ncol(Z)) {
    contrib <- abs(Z[bad, , drop = FALSE] * rep(params$lambda, each = length(bad)))
    top <- unique(colnames(Z)[apply(contrib, 1, which.max)])
    sz <- if (is.null(model$scales)) 1 else model$scales$Z[match(top, colnames(Z))]
    paste(sprintf("'logvar:%s' = %.3g", top, params$lambda[match(top, colnames(Z))] / sz),
          collapse = ", ")
  } else "the log-variance"
  warning(sprintf(paste0(
    "the latent variance of %d person(s) goes to the boundary (SD %s): %s runs off towards %s. ",
    "The persons it describes are too few or too alike to estimate a latent variance ",
    "(e.g. a group of one or two); the estimates are at SD %s"),
    length(bad), if (any(low)) sprintf("below %.0e", latent_sd_near_floor)
                 else sprintf("above %.0e", latent_sd_ceiling),
    nm, if (any(low)) "-Inf" else "+Inf",
    format(signif(range(sd[bad]), 3), scientific = TRUE)[1]), call. = FALSE)
  invisible(TRUE)
}

# A grid for new persons (predict): the fit's grid when it serves their
# priors; with the automatic grid otherwise one chosen for them; with the
# user's grid a warning.
grid_for_persons <- function(model, params, control) {
  lm <- latent_moments(params, model)
  sd <- sqrt(lm$sigma2)
  if (!all(is.finite(lm$mu)) || !all(is.finite(sd)) || any(sd == 0)) {
    bad <- which(!is.finite(lm$mu) | !is.finite(sd) | sd == 0)[1]
    warning(sprintf("the latent prior of new person %d is degenerate (mean %.3g, SD %.3g): its covariates lie far outside the fitted data",
                    bad, lm$mu[bad], sd[bad]), call. = FALSE)
    return(model)
  }
  sdg <- grid_sd(lm$sigma2)
  if (all(grid_served(model$nodes, lm$mu, sdg))) return(model)
  if (isTRUE(control$auto_grid)) {
    g <- choose_grid(lm$mu, sdg)
    model$nodes <- g$nodes
    model$node_weights <- g$node_weights
  }
  warn_unserved(model$nodes, lm$mu, lm$sigma2, isTRUE(control$auto_grid), "new person")
  model
}

# After EM has stopped: one more EM step from the estimate gives a
# direction of the log-variance coefficients; the log-likelihood is evaluated at 2, 4, 8, ... times that
# step (each point on a grid serving it) while it rises. Where a latent SD
# falls towards 0 the search stops at SD 5 * latent_sd_floor. Returns the
# best point and its grid when it reaches that boundary or gains more than
# probe_gain, else NULL. After Newton has converged, the information there
# gives the log-likelihood along the step as a quadratic with no slope
# (Newton's last step moved no coefficient by more than tol_newton SEs,
# so no point on the way can gain probe_gain): the search starts where
# that quadratic has fallen by probe_flat_share times the rounding, so
# that the first point ends it where the log-likelihood is curved, and the
# search goes on only along a direction that is flat.
probe_em_path <- function(em, model, control) {
  if (!ncol(model$Z)) return(NULL)
  progress <- progress_new("EM probe")
  on.exit(progress$done())
  progress$note("direction of the log-variance coefficients")
  v0 <- pack_params(em$params, model)
  es <- if (isTRUE(em$estep$from_information)) e_step(em$params, model) else em$estep
  p1 <- m_step(es, em$params, model, control)
  es <- NULL
  lam <- length(v0) - ncol(model$Z) + seq_len(ncol(model$Z))
  # along the log-variance coefficients only: the other coefficients' last
  # steps are noise at this scale
  d <- numeric(length(v0))
  d[lam] <- p1$lambda - em$params$lambda
  if (!all(is.finite(d)) || !any(d != 0)) return(NULL)
  best <- NULL
  ll_best <- em$loglik
  at_floor <- FALSE
  k0 <- 1
  I <- em$information$information
  if (isTRUE(em$converged) && is.matrix(I) && all(dim(I) == length(v0))) {
    curv <- sum(d[lam] * (I[lam, lam, drop = FALSE] %*% d[lam]))
    flat <- probe_flat_share * probe_noise * (abs(ll_best) + 1)
    if (is.finite(curv) && curv > 0)
      k0 <- min(40, max(1, ceiling(log2(sqrt(2 * flat / curv)))))
  }
  for (k in k0:40) {
    t <- 2^k
    # largest step keeping every log-variance above that of SD 5 * floor
    lv0 <- drop(model$Z %*% v0[lam])
    dlv <- drop(model$Z %*% d[lam])
    down <- dlv < 0
    t_max <- if (any(down)) min((2 * log(5 * latent_sd_floor) - lv0[down]) / dlv[down]) else Inf
    if (t >= t_max) {
      t <- t_max
      at_floor <- TRUE
    }
    if (t <= 0) break
    p <- unpack_params(v0 + t * d, model)
    if (!feasible_params(p)) break
    lm <- latent_moments(p, model)
    m <- model
    if (isTRUE(control$auto_grid) && !all(grid_served(m$nodes, lm$mu, grid_sd(lm$sigma2)))) {
      g <- choose_grid(lm$mu, grid_sd(lm$sigma2))
      m$nodes <- g$nodes
      m$node_weights <- g$node_weights
    }
    progress$tick("log-variance path, %g steps ahead, log-likelihood %.4f", t, ll_best)
    ll <- e_step(p, m)$loglik
    # steps of a converged EM change the log-likelihood by less than its
    # rounding: go on along a plateau, stop where it falls
    if (!is.finite(ll) || ll < ll_best - probe_noise * (abs(ll_best) + 1)) break
    if (ll >= ll_best || at_floor) {
      best <- list(params = p, nodes = m$nodes, node_weights = m$node_weights, floor = at_floor)
      ll_best <- max(ll, ll_best)
    }
    if (at_floor) break
  }
  if (is.null(best) || (!best$floor && ll_best - em$loglik < probe_gain)) return(NULL)
  best
}

# Log-variance coefficients the data barely determine: the information of
# coefficient k is about sum_i Z_ik^2 (1 - pv_i / sigma2_i)^2 / 2, with pv_i
# the posterior variance of person i; it vanishes when the persons' latent
# SDs are far below their measurement error (a group of one or two, or a
# tiny latent SD), where the maximum may lie at the boundary.
latent_se_bound <- 5

warn_latent_undetermined <- function(params, model, lm, es) {
  Z <- uncentred_design(model, "Z")
  if (!ncol(Z) || is.null(es$vpost)) return(invisible(FALSE))
  pv <- es$vpost
  share <- pmax(1 - pv / lm$sigma2, 0)
  if (!is.null(model$weights)) share <- sqrt(model$weights) * share
  info <- colSums(Z^2 * share^2) / 2
  se <- 1 / sqrt(info)
  sz <- if (is.null(model$scales)) rep(1, ncol(Z)) else model$scales$Z
  bad <- which(!(se * design_rms(Z) < latent_se_bound))   # per root mean square of the column
  if (!length(bad)) return(invisible(FALSE))
  warning(sprintf(paste0(
    "the latent variance is not determined by the data for %s (approximate SE on the log scale %s): ",
    "the persons it describes are too few or their latent SD too far below their measurement error; ",
    "the maximum may lie at the boundary (variance 0)"),
    paste(sprintf("'logvar:%s' = %.3g", colnames(Z)[bad], params$lambda[bad] / sz[bad]), collapse = ", "),
    paste(format(signif(se[bad] / sz[bad], 2)), collapse = ", ")), call. = FALSE)
  invisible(TRUE)
}
