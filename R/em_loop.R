# The loops of a fit: runs of EM, each on a fixed quadrature grid, until
# the grid serves the estimates and meets quad_tol (fit_em()); within a run,
# EM steps with squared extrapolation, finished by Newton and chord steps
# on the marginal log-likelihood (run_em()). The steps themselves live
# elsewhere: the E-step pass (e_step()), the M-steps and the parameter
# packing (R/em.R), the choice of grids and their checks (R/grid.R), the
# information (model_information()).

# ---- Settings of the Newton finish ----------------------------------------

# EM hands over to Newton once an EM iteration gains less than this in
# log-likelihood per person. The gain of an EM iteration is a fixed
# fraction (the fraction of missing information) of the remaining gap to
# the optimum, and the gap grows with the number of persons at a given
# distance in the coefficients' own units; but Newton's reach, measured in
# standard errors, grows with the number of persons too (the
# log-likelihood is closer to quadratic over a standard error). A gain per
# person hands over at a point Newton reaches in a few steps whatever the
# number of persons, where an absolute gain would keep a large fit in EM
# for many iterations. The threshold is at least newton_switch_floor: a
# point from which EM gains less than that is within about one standard
# error of the optimum along any direction (at d standard errors the
# log-likelihood lies about d^2 / 2 below its maximum, whatever the number
# of persons), where Newton converges in a step or two; a small fit would
# otherwise spend EM iterations closing a gap that Newton's first step
# closes. After a failed Newton attempt the threshold is divided by
# newton_retighten before EM hands over again.
newton_switch <- 5e-4
newton_switch_floor <- 0.5
newton_retighten <- 100
# Largest number of information evaluations in one fit.
newton_maxit <- 25L
# Halvings of a Newton step before EM takes over again.
newton_halvings <- 5L
# A chord step (the last information with a new gradient) is taken only
# when it is at most this share of the step before it: near the optimum
# the share is about the relative change of the information over the last
# step, and a chord step costs one E-step where a new information costs
# several.
chord_contraction <- 0.25
# Chord steps end where the next, at the rate of the last (its size over
# the size of the step before), would be below this share of tol_newton.
# The point reached then gets its information at once, in place of its
# E-step; should the Newton step there not be within tol_newton after all,
# that information serves the next Newton step, so the prediction needs
# only a modest margin.
chord_margin <- 0.5
# Most chord steps from one information.
chord_max <- 10L
# Relative log-likelihood differences below this are rounding: a Newton
# step may lose that much (near the optimum its gain is below it).
loglik_noise <- 1e-11

# Most items for which the fit finishes by Newton steps. A Newton step
# needs the P x P information, whose item-pair part costs a pass over the
# persons with a term for every pair of items (J^2), and a factorisation
# of order P^3, while an EM iteration costs a pass that is linear in J.
# With more items than this, each person is measured by many (or, by
# design, by a sample of many), and EM's parameter-expanded steps
# (m_step_latent_expanded()) converge in about as many iterations as a
# Newton finish needs EM iterations before it: the fit finishes by EM
# (with a message), and the information is formed once, for the standard
# errors, when they are asked for.
newton_max_items <- 100L

# Does EM take parameter-expanded steps (m_step_latent_expanded())? Where
# the fit finishes by EM for its number of items (see newton_max_items).
# Not with fixed items: they set theta's origin and scale, which the
# expansion would move, and the latent regression's intercepts are then
# parameters of the model.
em_expands <- function(model) is.null(model$fixed) && many_items(model)

# Has the model more items with parameters than a Newton finish takes?
many_items <- function(model) length(free_items(model)) > newton_max_items

# Does the fit of `model` finish by Newton steps?
newton_finishes <- function(model, control) isTRUE(control$newton) && !many_items(model)

# The message of a fit that finishes by EM for its number of items (see
# newton_max_items), with what the standard errors of type `se` will cost.
note_em_finish <- function(model, se) {
  P <- param_layout(model)$P
  cost <- if (identical(se, "none")) "" else sprintf(paste0(
    "; the standard errors (se = \"%s\") need the %d x %d information matrix ",
    "(%.2g GB, a pass over the persons with a term for every pair of items, ",
    "and its inverse): se = \"none\" leaves it out"), se, P, P, 8 * P^2 / 1e9)
  message(sprintf(paste0("kelvo_fit(): %d items, more than the %d of a Newton finish: ",
                         "EM (parameter-expanded) runs to its own criterion (tol, tol_par)%s"),
                  length(free_items(model)), newton_max_items, cost))
}

# Newton step at an information result `info` (model_information()): the
# step d = I^-1 g from the summed score g and the information I, and its
# size in standard errors, max_k |d_k| / sqrt((I^-1)_kk). NULL when I is
# not finite or not positive definite. Also the Cholesky factor `chol` of I
# and the standard errors `se`, for chord steps from the same information
# (chord_step()).
newton_step <- function(info) {
  I <- info$information
  if (!length(I)) return(list(step = numeric(0), size = 0))
  g <- if (!is.null(info$gradient)) info$gradient else rowSums(info$scores)
  if (!all(is.finite(I)) || !all(is.finite(g))) return(NULL)
  R <- tryCatch(chol(I), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  d <- backsolve(R, forwardsolve(t(R), g, upper.tri = FALSE))
  se <- sqrt(diag(chol2inv(R)))
  if (!all(is.finite(d)) || !all(is.finite(se)) || any(se <= 0)) return(NULL)
  list(step = d, size = max(abs(d) / se), chol = R, se = se)
}

# A chord step: the gradient `g` at a new point, the information of an
# earlier Newton step `nt` (newton_step()): d = I^-1 g and its size in that
# step's standard errors; NULL when not finite.
chord_step <- function(nt, g) {
  if (!all(is.finite(g))) return(NULL)
  d <- backsolve(nt$chol, forwardsolve(t(nt$chol), g, upper.tri = FALSE))
  if (!all(is.finite(d))) return(NULL)
  list(step = d, size = max(abs(d) / nt$se))
}

# The squared extrapolation (SQUAREM) of two EM steps x0 -> x1 -> x2
# (packed parameters v0, v1, v2) with step length a = -|r| / |d| (r = v1 -
# v0, d = v2 - 2 v1 + v0), at most `step_max`, backed off towards the plain
# EM step while the point is unusable: list(params, a), or NULL when there
# is no extrapolation to try.
squarem_point <- function(v0, v1, v2, step_max, model, lay = param_layout(model)) {
  r <- v1 - v0
  d <- v2 - 2 * v1 + v0
  a <- -sqrt(sum(r^2) / sum(d^2))
  if (!is.finite(a) || a >= -1) return(NULL)
  a <- max(a, -step_max)
  for (attempt in 1:3) {
    p <- unpack_params(v0 - 2 * a * r + a^2 * d, model, lay)
    if (feasible_params(p)) return(list(params = p, a = a))
    a <- (a - 1) / 2
  }
  NULL
}

# ---- One run of EM on a fixed grid ------------------------------------------

# The state of a run (an environment that the steps below update):
#   model, control, grid, lay   what the run reads (grid: run_grid() or NULL)
#   progress, label             the reporter and the prefix of its phases
#   use_newton                  whether Newton finishes the run
#   expand                      whether the M-steps are parameter-expanded
#   trace, phase                log-likelihood and phase ("start", "EM",
#                               "Newton", "chord") of each accepted point
#   n_estep                     E-steps of the EM phase (bounded by maxit)
#   n_newton                    Newton and chord steps accepted
#   n_info                      information evaluations
#   n_visit                     E-steps of both phases, counted from
#                               `visits` (the fit's earlier runs)
#   em_converged, handover      EM met its criterion; EM hands over
#   halt                        the run ends: the grid no longer serves the
#                               priors, or an EM step was not finite
#   stopped                     why EM stopped at a bad step (NULL if not)
#   switch_tol, step_max        the handover's gain; SQUAREM's longest step
#   best                        the log-likelihood shown in the progress
run_state <- function(model, control, grid = NULL, progress = NULL, visits = 0L) {
  run <- new.env(parent = emptyenv())
  run$model <- model
  run$control <- control
  run$grid <- grid
  run$lay <- param_layout(model)   # the grid changes between runs, the layout never
  run$own_progress <- is.null(progress)
  # progress: one step per accepted point, with its log-likelihood (the
  # probes that are not accepted do not show); phases EM and Newton, after
  # the label of a refit (control$progress_label)
  run$label <- if (is.null(control$progress_label)) "" else paste0(control$progress_label, ": ")
  run$progress <- if (is.null(progress))
    progress_new(paste0(run$label, "EM"), show = if (control$verbose) FALSE) else progress
  run$use_newton <- newton_finishes(model, control)
  run$expand <- em_expands(model)
  run$trace <- numeric(0)
  run$phase <- character(0)
  run$n_estep <- run$n_newton <- run$n_info <- 0L
  run$n_visit <- as.integer(visits)
  run$em_converged <- run$handover <- run$halt <- FALSE
  run$stopped <- NULL
  run$switch_tol <- max(newton_switch * nrow(model$y), newton_switch_floor)
  run$step_max <- 4
  run$best <- NA_real_
  run
}

# The E-step at p (counted and reported).
run_visit <- function(run, p) {
  run$n_visit <- run$n_visit + 1L
  if (is.na(run$best)) run$progress$note("E-step %d", run$n_visit)
  else run$progress$note("E-step %d, log-likelihood %.4f", run$n_visit, run$best)
  e_step(p, run$model)
}

# An E-step of the EM phase.
run_em_visit <- function(run, p) {
  run$n_estep <- run$n_estep + 1L
  run_visit(run, p)
}

# Accept point p with its E-step `es`, reached from point `from` in phase
# `kind`: record and report it, end the run where the grid no longer
# serves it, and test EM's criterion. Returns the point, list(params, es).
run_accept <- function(run, p, es, from = NULL, kind = "EM") {
  ll <- es$loglik
  if (!is.finite(ll))
    stop(sprintf("the marginal log-likelihood is not finite at iteration %d", run$n_estep),
         call. = FALSE)
  change <- if (is.null(from)) NA else ll - from$es$loglik
  # the parameters' largest change, formed only where it is read: by the
  # verbose line, and by EM's criterion once the log-likelihood has met
  # its part
  par_change <- function() if (is.null(from)) NA else
    max(abs(pack_params(p, run$model, FALSE, run$lay) -
            pack_params(from$params, run$model, FALSE, run$lay)))
  run$trace <- c(run$trace, ll)
  run$phase <- c(run$phase, kind)
  run$best <- ll
  run$progress$tick("E-step %d, log-likelihood %.4f", run$n_visit, ll)
  if (!is.null(run$grid) && !grid_holds(run$grid, p, run$model)) run$halt <- TRUE
  em <- kind %in% c("start", "EM")
  if (run$control$verbose)
    message(sprintf("%s %4d  loglik %.6f  change %9.3e  max par change %9.3e",
                    if (em) "iter  " else "newton", if (em) run$n_estep else run$n_newton,
                    ll, change, par_change()))
  if (!is.null(from) && kind == "EM") {
    rel <- abs(change) / (abs(from$es$loglik) + 1)
    run$em_converged <- rel < run$control$tol && par_change() < run$control$tol_par
    run$handover <- run$use_newton && abs(change) < run$switch_tol
  }
  list(params = p, es = es)
}

run_em_done <- function(run) run$em_converged || run$handover || run$halt

# One EM step from point `cur`: the M-step and the E-step of its result.
# A step that is not finite ends the run at `cur` (run$stopped says why).
run_em_step <- function(run, cur) {
  if (isTRUE(cur$es$from_information)) cur$es <- run_visit(run, cur$params)
  p <- m_step(cur$es, cur$params, run$model, run$control, expand = run$expand)
  es <- if (feasible_params(p)) run_em_visit(run, p)
  if (is.null(es) || !is.finite(es$loglik)) {
    run$stopped <- describe_bad_step(p, run$model, run$n_estep)
    run$halt <- TRUE
    return(cur)
  }
  run_accept(run, p, es, cur)
}

# The EM phase from `cur` until EM's criterion, the handover to Newton, the
# end of the run or maxit. With control$accelerate, every two EM steps are
# followed by a squared extrapolation along them, kept only when its
# log-likelihood is at least that of the second step, so the accepted
# points never lose log-likelihood.
run_em_phase <- function(run, cur) {
  run$progress$phase(paste0(run$label, "EM"))
  control <- run$control
  pack <- function(x) pack_params(x$params, run$model, FALSE, run$lay)
  while (!run_em_done(run) && run$n_estep < control$maxit) {
    x0 <- cur
    x1 <- run_em_step(run, x0)
    cur <- x1
    # the extrapolation needs the points, not their E-steps (per-person
    # vectors): let those go as soon as the next step is taken
    x0 <- list(params = x0$params)
    if (run_em_done(run) || !control$accelerate || run$n_estep >= control$maxit) next
    x2 <- run_em_step(run, x1)
    cur <- x2
    x1 <- list(params = x1$params)
    if (run_em_done(run) || run$n_estep >= control$maxit) next
    sq <- squarem_point(pack(x0), pack(x1), pack(x2), run$step_max, run$model, run$lay)
    if (is.null(sq) || run$n_estep >= control$maxit) next
    es <- run_em_visit(run, sq$params)
    if (is.finite(es$loglik) && es$loglik >= x2$es$loglik) {
      cur <- run_accept(run, sq$params, es, x2)
      if (sq$a == -run$step_max) run$step_max <- 4 * run$step_max
    } else {
      run$step_max <- max(4, run$step_max / 4)
    }
  }
  cur
}

# The information at p (log-likelihood `ll` known there, or NULL); with
# `moments` (a point without an E-step) the persons' posterior moments too.
run_information <- function(run, p, ll, moments = FALSE) {
  run$n_info <- run$n_info + 1L
  if (is.null(ll)) run$progress$note("information")
  else run$progress$note("information at log-likelihood %.4f", ll)
  model_information(p, run$model, "hessian", scores = FALSE,
                    outer = run$control$se %in% c("opg", "sandwich"), moments = moments)
}

# The E-step of a point whose information was computed instead: its
# log-likelihood and the persons' posterior moments (an M-step from it
# takes a full E-step first, see run_em_step()).
info_estep <- function(info) list(loglik = info$loglik, eap = info$eap, vpost = info$vpost,
                                  from_information = TRUE)

# Does a step to a point of log-likelihood `ll` from one of `ll0` keep the
# log-likelihood (to its rounding)?
keeps_loglik <- function(ll, ll0) is.finite(ll) && ll >= ll0 - loglik_noise * (abs(ll0) + 1)

# The Newton step `nt` from `cur`, halved while its point is not feasible
# or loses log-likelihood: list(p, es, a) with the step's share a, or NULL
# when no halving helps.
run_newton_line <- function(run, cur, nt) {
  v <- pack_params(cur$params, run$model, FALSE, run$lay)
  a <- 1
  for (h in 0:newton_halvings) {
    p <- unpack_params(v + a * nt$step, run$model, run$lay)
    if (feasible_params(p)) {
      es <- run_visit(run, p)
      if (keeps_loglik(es$loglik, cur$es$loglik)) return(list(p = p, es = es, a = a))
    }
    a <- a / 2
  }
  NULL
}

# Chord steps from `cur` with the information of the Newton step `nt` and
# the gradient of each new point's E-step, while each step shrinks to
# chord_contraction of the last (`last`, the size of the step before); the
# point where they become small enough gets its own information at once
# (the convergence test and the standard errors): list(cur, ahead), with
# `ahead` that information (NULL when not computed).
run_chords <- function(run, cur, nt, last) {
  tol <- run$control$tol_newton
  for (chord in seq_len(chord_max)) {
    ch <- chord_step(nt, estep_gradient(cur$es, cur$params, run$model))
    if (is.null(ch) || ch$size <= tol || ch$size > chord_contraction * last) break
    if (run$control$verbose) message(sprintf("chord step size %.3e standard errors", ch$size))
    p <- unpack_params(pack_params(cur$params, run$model, FALSE, run$lay) + ch$step,
                       run$model, run$lay)
    if (!feasible_params(p)) break
    # at the rate of this step, the next is far below tol_newton: the
    # information at the new point will tell, and its pass gives the
    # point's log-likelihood and posterior moments as its E-step would
    final <- ch$size^2 / last <= chord_margin * tol && run$n_info < newton_maxit
    ahead <- if (final) run_information(run, p, NULL, moments = TRUE)
    es <- if (final) info_estep(ahead) else run_visit(run, p)
    if (!keeps_loglik(es$loglik, cur$es$loglik)) break
    run$n_newton <- run$n_newton + 1L
    cur <- run_accept(run, p, es, cur, kind = "chord")
    if (run$halt || final) return(list(cur = cur, ahead = if (!run$halt) ahead))
    last <- ch$size
  }
  list(cur = cur, ahead = NULL)
}

# Newton steps from `cur` until the step is below tol_newton standard
# errors (converged) or Newton cannot go on: list(cur, info, size,
# converged) with the last point, the information there (if computed
# there) and the size of the Newton step there in standard errors.
run_newton_phase <- function(run, cur) {
  run$progress$phase(paste0(run$label, "Newton"))
  end <- function(cur, info = NULL, size = NA_real_, converged = FALSE)
    list(cur = cur, info = info, size = size, converged = converged)
  ahead <- NULL   # the information at cur, when the last step computed it
  repeat {
    if (is.null(ahead) && run$n_info >= newton_maxit) return(end(cur))
    info <- if (is.null(ahead)) run_information(run, cur$params, cur$es$loglik) else ahead
    nt <- newton_step(info)
    if (is.null(nt)) return(end(cur, info))
    if (run$control$verbose)
      message(sprintf("newton step size %.3e standard errors", nt$size))
    if (nt$size <= run$control$tol_newton) return(end(cur, info, nt$size, TRUE))
    nxt <- run_newton_line(run, cur, nt)
    if (is.null(nxt)) return(end(cur, info, nt$size))
    run$n_newton <- run$n_newton + 1L
    cur <- run_accept(run, nxt$p, nxt$es, cur, kind = "Newton")
    if (run$halt) return(end(cur))
    ch <- run_chords(run, cur, nt, nxt$a * nt$size)
    cur <- ch$cur
    ahead <- ch$ahead
    if (run$halt) return(end(cur))
  }
}

# One run of EM from `params` on the model's grid, finished by Newton steps.
#
# EM phase: see run_em_phase(). Newton phase (control$newton, at most
# newton_max_items items): once an EM iteration gains less than
# newton_switch in log-likelihood per person, or less than
# newton_switch_floor in all (or EM meets its own criterion, tol and
# tol_par), Newton steps on the marginal log-likelihood take over, from the
# analytic gradient and observed information (model_information()). The
# run has converged when the Newton step at the current point moves no
# coefficient by more than control$tol_newton of its standard error: that
# point is returned, with the information there. A step that leaves the
# feasible set or loses log-likelihood is halved; when halving does not
# help, or the information is not positive definite, EM resumes and hands
# over again later. After a Newton step, chord steps reuse its information
# with the gradient that the new point's E-step gives for free
# (estep_gradient()) while they shrink fast (run_chords()). Without the
# Newton finish, EM runs until its own criterion (relative log-likelihood
# change below tol and largest parameter change below tol_par).
#
# `grid` (run_grid(), with the automatic grid) ends the run as soon as it
# stops serving the priors (`off_grid`), and its gate, at the first
# handover, ends the run with the failing quadrature check (`quad_gate`).
# `progress` is the fit's reporter (one for all runs; a run makes its own
# without it), `visits` the E-steps of the fit's earlier runs.
#
# Returns the parameters of the last accepted point (so loglik and the
# posterior belong to them), its E-step `estep`; the log-likelihood and
# phase of each accepted point (`trace`, `trace_phase`; `trace_newton`
# TRUE where a Newton or chord step reached it); `iterations` the E-steps
# of the EM phase (the unit of work, bounded by maxit), `newton` the Newton
# and chord steps taken, `visits` the fit's E-steps so far; `information`
# is model_information() at the last point when it was computed there
# (NULL otherwise), and `newton_size` the size of the Newton step there in
# standard errors (NA when not computed).
run_em <- function(params, model, control, grid = NULL, progress = NULL, visits = 0L) {
  run <- run_state(model, control, grid, progress, visits)
  if (run$own_progress) on.exit(run$progress$done())
  gated <- FALSE
  quad_gate <- NULL
  run$progress$phase(paste0(run$label, "EM"))
  cur <- run_accept(run, params, run_visit(run, params), kind = "start")
  info <- NULL
  size <- NA_real_
  converged <- FALSE
  repeat {
    from <- cur$params
    cur <- run_em_phase(run, cur)
    if (!identical(cur$params, from)) {
      info <- NULL  # computed at an earlier point
      size <- NA_real_
    }
    if (!run$use_newton || run$halt) {
      converged <- run$em_converged && !run$halt
      break
    }
    if (!run_em_done(run)) break  # maxit reached during EM
    # the grid's quadrature error, once, before the Newton steps on it
    if (!is.null(grid$gate) && !gated) {
      gated <- TRUE
      quad_gate <- grid_gate(grid, cur$params, cur$es, model)
      if (!is.null(quad_gate)) break
    }
    nt <- run_newton_phase(run, cur)
    moved <- !identical(nt$cur$params, cur$params)
    cur <- nt$cur
    info <- nt$info
    size <- nt$size
    if (run$halt) break
    if (nt$converged) {
      converged <- TRUE
      break
    }
    # Newton cannot go on from here. When EM had met its own criterion at
    # this very point, there is nothing left to gain: stop there.
    if ((run$em_converged && !moved) || run$n_info >= newton_maxit ||
        run$n_estep >= control$maxit) {
      converged <- run$em_converged && !moved
      break
    }
    run$em_converged <- FALSE
    run$handover <- FALSE
    run$switch_tol <- run$switch_tol / newton_retighten
  }
  if (!is.null(run$stopped)) warning(run$stopped, call. = FALSE)
  list(params = cur$params, estep = cur$es, loglik = cur$es$loglik, trace = run$trace,
       trace_phase = run$phase, trace_newton = run$phase %in% c("Newton", "chord"),
       iterations = run$n_estep, newton = run$n_newton, visits = run$n_visit,
       converged = converged, newton_size = size, information = info, stopped = run$stopped,
       off_grid = run$halt && is.null(run$stopped), quad_gate = quad_gate)
}

# Why an EM step from iteration `iter` could not be taken: its non-finite
# coefficients, thresholds out of order, or a non-finite log-likelihood.
describe_bad_step <- function(p, model, iter) {
  v <- pack_params(p, model)
  why <- if (any(!is.finite(v))) {
    sprintf("non-finite %s", paste(names(v)[!is.finite(v)], collapse = ", "))
  } else if (!feasible_params(p)) {
    bad <- which(!vapply(p$tau, function(t) all(diff(t) < 0), logical(1)))
    sprintf("thresholds out of order for item(s) %s", paste0("'", model$items[bad], "'", collapse = ", "))
  } else {
    big <- names(v)[order(-abs(v))][1:min(3, length(v))]
    sprintf("a non-finite log-likelihood (largest coefficients: %s)", paste(big, collapse = ", "))
  }
  sprintf("EM stopped after iteration %d: the next EM step gives %s; the last finite point is returned",
          iter, why)
}

# ---- The runs of a fit --------------------------------------------------------

# The fit: runs of EM, each on a fixed grid. With the automatic grid, a run
# ends as soon as the grid stops serving a prior it served at the start of
# the run (run_grid()), and also after a run whose estimates it does not
# serve; a grid is then chosen for the current priors and EM resumes from
# the current estimates, until the grid serves them. Once it does, the
# quadrature error decides: short of quad_tol, the fit moves to the
# economical uniform grid and then halves its gaps, or widens its range,
# whichever part of the error is short (next_grid_for_error()). Each run
# may take control$maxit E-steps; the trace runs on across the runs, with
# the phase and the grid of each point. Warns about priors left unserved
# and about latent variances at the boundary. `progress` is the fit's
# reporter (made here without it); `start` the parameters EM starts from
# (NULL: start_params()). Returns list(em, model) with the final grid in
# the model.
fit_em <- function(model, control, progress = NULL, start = NULL) {
  if (is.null(progress)) {
    progress <- fit_progress(control)
    on.exit(progress$done())
  }
  progress$phase("start values")
  progress$note("start values")
  params <- if (is.null(start)) start_params(model) else start
  model$latent_groups <- latent_groups(model)
  trace <- numeric(0)
  trace_phase <- character(0)
  trace_grid <- integer(0)   # which run (grid) each point of the trace is on
  iterations <- 0L
  visits <- 0L
  rounds <- 0L
  probes <- 0L
  auto <- isTRUE(control$auto_grid)
  quad_tol <- quad_tol_of(control)
  quad <- NULL
  # refinement: NULL while the priors' grid meets quad_tol; then uniform
  # grids resolving the posteriors too, every gap halved `level` times,
  # `econ` the gap of level 0, `span` the range a widening has reached
  refine <- list(level = NULL, econ = NULL, span = NULL)
  stalled <- FALSE
  if (!newton_finishes(model, control) && isTRUE(control$newton)) note_em_finish(model, control$se)
  repeat {
    grid <- if (auto) run_grid(model, params, rounds + 1L,
                               gate_tol = if (is.null(refine$level)) quad_tol, rechosen = rounds > 0L)
    em <- NULL   # the last run's E-step (per-person vectors) is not needed by the next
    em <- run_em(params, model, control, grid, progress, visits)
    trace <- c(trace, em$trace)
    trace_phase <- c(trace_phase, em$trace_phase)
    trace_grid <- c(trace_grid, rep(rounds + 1L, length(em$trace)))
    iterations <- iterations + em$iterations
    visits <- em$visits
    if (!is.null(em$stopped) || rounds >= grid_max_rounds) break
    far <- NULL
    if (!auto || (!isTRUE(em$off_grid) && grid_serves_persons(em$params, model))) {
      # EM slows to a crawl where a latent variance heads for 0: look
      # further along its last step
      far <- if (is.null(em$quad_gate) && probes < probe_max) probe_em_path(em, model, control)
      if (is.null(far)) {
        # the priors are served: is the log-likelihood within quad_tol of
        # the integral?
        last <- quad$error
        quad <- if (!is.null(em$quad_gate)) em$quad_gate
                else fit_quad_check(em$params, model, rounds + 1L, progress)
        if (!auto || quad$error <= quad_tol) break
        step <- next_grid_for_error(em, model, quad, last, refine, quad_tol, progress)
        if (is.null(step)) {
          stalled <- TRUE
          break
        }
      } else {
        # the probe's point, on a grid that serves it
        probes <- probes + 1L
        step <- list(grid = far, refine = refine)
        em$params <- far$params
      }
    } else {
      progress$phase("grid")
      progress$note("choosing grid %d for the priors", rounds + 2L)
      step <- next_grid(em, model, refine, quad_tol)
    }
    refine <- step$refine
    g <- step$grid
    if (is.null(far) && identical(g$nodes, model$nodes)) break
    # the next run of EM: on grid g, from the estimates
    model$nodes <- g$nodes
    model$node_weights <- g$node_weights
    params <- em$params
    rounds <- rounds + 1L
  }
  em$trace <- trace
  em$trace_phase <- trace_phase
  em$trace_newton <- trace_phase %in% c("Newton", "chord")
  em$trace_grid <- trace_grid
  em$iterations <- iterations
  if (is.null(quad) || !identical(quad$params, em$params) || !identical(quad$nodes, model$nodes))
    quad <- fit_quad_check(em$params, model, rounds + 1L, progress)
  em$quad_error <- quad$error
  if (!(quad$error <= quad_tol)) {
    warn_quad_error(quad$error, control, model$nodes, stalled)
    # the automatic grid promises the tolerance: short of it, the
    # estimates are not the maximum of the integral
    if (auto) {
      em$converged <- FALSE
      em$quad_short <- TRUE
    }
  }
  lm <- latent_moments(em$params, model)
  if (!warn_latent_boundary(em$params, model, lm))
    warn_latent_undetermined(em$params, model, lm, em$estep)
  warn_unserved(model$nodes, lm$mu, lm$sigma2, auto)
  model$latent_groups <- NULL
  list(em = em, model = model)
}

# quad_check() at `params` on the model's grid, the fit's `index`-th,
# named in the progress.
fit_quad_check <- function(params, model, index, progress) {
  progress$phase("quadrature check")
  progress$note("grid %d, %d nodes", index, length(model$nodes))
  quad_check(params, model)
}

# The progress report of a fit: one line, one counter (the accepted
# points) and one clock for all its steps, each named as it starts (start
# values, EM and Newton on each grid, the choice of a grid, the quadrature
# check, the standard errors, the units), the reporters of the steps
# reporting on it; its last line says "fit | done".
fit_progress <- function(control) {
  progress <- progress_new("EM", show = if (control$verbose) FALSE, host = TRUE)
  done <- progress$done
  progress$done <- function(status = "") {
    progress$phase("fit")
    done(status)
  }
  progress
}
