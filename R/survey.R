# Survey data: the persons' sampling weights, the design objects of the
# survey package, and the design-based covariance of the estimates.
#
# A weighted fit maximises the pseudo-log-likelihood sum_i w_i l_i. Its
# covariance is design-based:
#   - linearised (Taylor): A^-1 B A^-1, with A the weighted information and
#     B the design variance of the total of the weighted per-person scores
#     u_i = w_i s_i. survey::svyrecvar() computes B from the rows u_i A^-1
#     (as svyglm does), so clusters, strata, finite-population corrections,
#     post-strata and lonely PSUs follow survey's own rules. Without a
#     design each person is a primary sampling unit of one stratum, drawn
#     with replacement: B = n / (n - 1) sum_i (u_i - mean u)(u_i - mean u)',
#     n the persons of positive weight;
#   - replicate: survey::svrVar() of refits under each replicate's weights.
# The persons left out by na.action leave their rows of a design as svyglm
# leaves them (the design subset by survey's `[` method).

# Operators that make the right side of a formula more than one variable.
weights_formula_ops <- c("+", "-", "*", "/", ":", "^", "%in%", "|")

# The persons' weights from the `weights` argument: NULL, a numeric vector
# with one entry per row of the responses, or the name of a column of
# `data` (a string, or a one-sided formula whose right side is evaluated in
# `data`, as model.frame() evaluates a variable). `n` is the number of rows
# of the responses and `omitted` the rows na.action left out (whose weights
# are dropped unchecked). Returns the weights of the persons kept, as
# doubles, or NULL.
survey_weights <- function(weights, data = NULL, n, omitted = NULL) {
  if (is.null(weights)) return(NULL)
  what <- "`weights`"
  if (inherits(weights, "formula")) {
    if (length(weights) != 2L || length(all.vars(weights)) == 0L)
      stop("`weights` as a formula must be one-sided and name a variable, such as ~ w", call. = FALSE)
    # ~ w + x1 would be evaluated as the sum of two variables: a formula
    # operator on the right side is two terms, not one variable
    rhs <- weights[[2]]
    if (is.call(rhs) && deparse1(rhs[[1]]) %in% weights_formula_ops)
      stop(sprintf("`weights` as a formula must name one variable, such as ~ w (or an expression in I()); ~ %s has the formula operator '%s'",
                   deparse1(rhs), deparse1(rhs[[1]])), call. = FALSE)
    what <- sprintf("`weights` (%s)", deparse1(weights[[2]]))
    weights <- tryCatch(eval(weights[[2]], if (is.null(data)) list() else data,
                             environment(weights)),
                        error = function(e)
                          stop(sprintf("%s could not be evaluated: %s", what, conditionMessage(e)),
                               call. = FALSE))
  } else if (is.character(weights)) {
    if (length(weights) != 1L || is.na(weights))
      stop("`weights` as a string must be one column name of `data`", call. = FALSE)
    if (is.null(data))
      stop(sprintf("`weights = \"%s\"` names a column of `data`, but no `data` is given", weights),
           call. = FALSE)
    if (!weights %in% names(data))
      stop(sprintf("`weights`: '%s' is not a column of `data`", weights), call. = FALSE)
    what <- sprintf("`weights` (column '%s')", weights)
    weights <- data[[weights]]
  }
  if (!is.numeric(weights) || !is.null(dim(weights)) && length(dim(weights)) > 1L &&
      dim(weights)[2] != 1L)
    stop(sprintf("%s must be numeric, one weight per row of `responses` (got %s)", what,
                 class(weights)[1]), call. = FALSE)
  if (length(weights) != n)
    stop(sprintf("%s has %d entries but `responses` has %d rows", what, length(weights), n),
         call. = FALSE)
  w <- as.numeric(weights)
  rows <- seq_len(n)
  if (length(omitted)) {
    rows <- rows[-omitted]
    w <- w[-omitted]
  }
  bad <- which(!is.finite(w) | w < 0)
  if (length(bad)) {
    b <- bad[1]
    stop(sprintf("%s must be finite and >= 0: row %d is %s%s", what, rows[b], format(w[b]),
                 if (length(bad) > 1) sprintf(" (%d rows in all)", length(bad)) else ""),
         call. = FALSE)
  }
  if (!any(w > 0))
    stop(sprintf("%s are all zero%s: no person would count in the fit", what,
                 if (length(omitted)) " among the persons kept" else ""), call. = FALSE)
  if (!is.finite(sum(w)))
    stop(sprintf("%s sum to more than a double holds (largest %s); rescale them", what,
                 format(max(w))), call. = FALSE)
  w
}

# The weights' sum, the number of persons of positive weight and Kish's
# effective sample size (sum w)^2 / sum w^2 (unchanged by scaling the
# weights), for print(), summary() and glance().
weights_summary <- function(w) {
  if (is.null(w)) return(NULL)
  s <- sum(w)
  list(sum = s, n_positive = sum(w > 0), n_eff = s^2 / sum(w^2))
}

# The covariates, weights and design of a fit from its `data`, `weights`
# and `design` arguments: with a design of the survey package, the
# covariates are the design's variables and the weights the design's.
# Returns list(data, weights, design) with `design` from survey_design()
# (NULL without one).
survey_inputs <- function(data, weights, design, responses) {
  if (is.null(design)) return(list(data = data, weights = weights, design = NULL))
  if (!is.null(weights))
    stop("give `weights` or `design`, not both: the weights come from the design", call. = FALSE)
  if (!is.null(data))
    stop("give `data` or `design`, not both: the covariates come from the design's variables",
         call. = FALSE)
  info <- survey_design(design, responses)
  list(data = info$variables, weights = info$weights, design = info)
}

# A design of the survey package, checked against the rows of the
# responses (their number, and their names where both name them): a
# linearisation design (svydesign(): class "survey.design2")
# or a replicate design (svrepdesign(), as.svrepdesign(): class
# "svyrep.design"). Returns an object of class "kelvo_survey": `type`
# ("linearised" or "replicate"), the design itself, its variables (the
# covariates), its sampling weights (weights(design): 1 / prob, or the
# full-sample weights of a replicate design), `rows` (the rows of the
# responses the persons of the fit are; all of them until survey_keep()),
# and for a replicate design `repweights`, the analysis weights of each
# replicate (one column per replicate, as survey's weights(design,
# "analysis") gives them whether the design stores them combined with the
# full-sample weights or not), `scale`, `rscales`, `mse` and `rep_type`.
survey_design <- function(design, responses) {
  n <- nrow(responses)
  if (!requireNamespace("survey", quietly = TRUE))
    stop("`design` needs the survey package, which is not installed", call. = FALSE)
  if (inherits(design, "DBIsvydesign"))
    stop("`design`: a design whose data stay in a database is not supported; make it from a data frame",
         call. = FALSE)
  type <- if (inherits(design, "svyrep.design")) "replicate"
          else if (inherits(design, "survey.design2")) "linearised"
  if (is.null(type)) {
    kind <- if (inherits(design, c("twophase", "twophase2"))) "a two-phase design"
            else if (inherits(design, "survey.design")) "a design of survey's old format"
            else sprintf("an object of class '%s'", class(design)[1])
    stop(sprintf("`design` must be a design of the survey package made by svydesign() or svrepdesign() (or as.svrepdesign()); this is %s",
                 kind), call. = FALSE)
  }
  vars <- design$variables
  if (!is.data.frame(vars))
    stop("`design` has no variables: make it with data = a data frame of the persons", call. = FALSE)
  if (nrow(vars) != n)
    stop(sprintf("`design` has %d rows but `responses` has %d; they must describe the same persons",
                 nrow(vars), n), call. = FALSE)
  a <- given_rownames(vars)
  b <- given_rownames(responses)
  if (!is.null(a) && !is.null(b) && !identical(a, b)) {
    k <- which(a != b)[1]
    stop(sprintf("the rows of `design` and `responses` are not the same persons: row %d is '%s' in the design and '%s' in the responses",
                 k, a[k], b[k]), call. = FALSE)
  }
  w <- stats::weights(design, "sampling")
  if (is.data.frame(w)) w <- w[[1]]
  info <- list(type = type, design = design, variables = vars, weights = as.numeric(w),
               rows = seq_len(n))
  if (type == "replicate") {
    rw <- stats::weights(design, "analysis")
    bad <- which(!is.finite(rw) | rw < 0)
    if (length(bad))
      stop(sprintf("`design`: the replicate weights must be finite and >= 0: row %d of replicate %d is %s",
                   (bad[1] - 1L) %% n + 1L, (bad[1] - 1L) %/% n + 1L, format(rw[bad[1]])),
           call. = FALSE)
    info <- c(info, list(repweights = unname(as.matrix(rw)), scale = design$scale,
                         rscales = design$rscales, mse = design$mse, rep_type = design$type))
  }
  structure(info, class = "kelvo_survey")
}

# Row names a matrix or data frame was given (NULL for none, or a data
# frame's automatic 1..n).
given_rownames <- function(x) {
  if (is.data.frame(x) && .row_names_info(x) < 0) NULL else rownames(x)
}

# The design after na.action left out the rows `omitted`: subset as svyglm
# subsets it (survey's `[` method: a replicate design loses the rows, a
# linearisation design loses them or, when calibrated, keeps them with
# zero weight), with the weights and replicate weights of the persons kept.
survey_keep <- function(info, omitted) {
  if (is.null(info) || !length(omitted)) return(info)
  info$design <- info$design[-omitted, ]
  info$rows <- info$rows[-omitted]
  info$variables <- info$variables[-omitted, , drop = FALSE]
  info$weights <- info$weights[-omitted]
  if (!is.null(info$repweights)) info$repweights <- info$repweights[-omitted, , drop = FALSE]
  info
}

# Degrees of freedom of the design (survey::degf(): PSUs minus strata, or
# the rank of the replicate weights less one); without a design, the
# persons of positive weight less one.
design_df <- function(info = NULL, weights = NULL) {
  if (!is.null(info)) return(survey::degf(info$design))
  sum(weights > 0) - 1L
}

# Meat of the sandwich of sampling weights without a design, from sums over
# the persons: n / (n - 1) (sum_i u_i u_i' - n ubar ubar'), with `outer`
# the sum of the outer products of the weighted scores u_i = w_i s_i,
# `total` their sum and n the persons of positive weight: survey's variance
# of a total under a one-stage design with replacement and one stratum.
sandwich_meat <- function(outer, total, n) {
  if (n < 2) return(matrix(NA_real_, nrow(outer), ncol(outer), dimnames = dimnames(outer)))
  (outer - tcrossprod(total) / n) * (n / (n - 1))
}

# The linearised covariance A^-1 B A^-1. `scores`: the per-person scores
# s_i of the persons of the fit (P x N, one column per person, rows named
# by the coefficients), unweighted; `bread`: A^-1, the inverse of the
# weighted information; `weights`: the N weights w_i; `design`: NULL (each
# person a PSU) or a "kelvo_survey" object of type "linearised" (after
# survey_keep()).
survey_vcov_linear <- function(scores, bread, weights, design = NULL) {
  P <- nrow(scores)
  if (ncol(scores) != length(weights))
    stop("`scores` must have one column per weight", call. = FALSE)
  nm <- rownames(scores)
  if (is.null(design)) {
    u <- scores * rep(weights, each = P)
    meat <- sandwich_meat(tcrossprod(u), rowSums(u), sum(weights > 0))
    out <- bread %*% meat %*% bread
  } else {
    if (!inherits(design, "kelvo_survey") || design$type != "linearised")
      stop("`design` must be a linearisation design (from svydesign())", call. = FALSE)
    d <- design$design
    z <- (t(scores) * weights) %*% bread
    if (nrow(z) != nrow(d)) {
      # a calibrated design keeps the rows na.action left out, with zero
      # scores
      full <- matrix(0, nrow(d), P)
      full[design$rows, ] <- z
      z <- full
    }
    out <- survey::svyrecvar(z, d$cluster, d$strata, d$fpc, postStrata = d$postStrata)
  }
  out <- (out + t(out)) / 2
  dimnames(out) <- list(nm, nm)
  out
}

# Estimates under each replicate's weights: refit(weights, start) gives the
# coefficients of the model refitted with `weights` (one per person of the
# fit), started from `start` (the full-sample estimate, so each refit
# starts near its optimum). `repweights`: N x R, one column per replicate.
# A refit that fails, or a replicate whose weights are all zero, gives a
# row of NA (with a warning naming them; svrVar() then leaves them out).
# With `cluster` (a cluster of the parallel package, or a number of local
# workers started for the call) the replicates are refitted on its workers,
# which must be able to load kelvo; `refit` and what it refers to go to
# each worker once. Returns an R x P matrix, columns named as `start`.
replicate_estimates <- function(refit, start, repweights, cluster = NULL) {
  if (!is.function(refit)) stop("`refit` must be a function(weights, start)", call. = FALSE)
  R <- ncol(repweights)
  cols <- lapply(seq_len(R), function(r) repweights[, r])
  out <- if (is.null(cluster)) {
    progress <- progress_new("replicates", total = R)
    on.exit(progress$done())
    lapply(seq_len(R), function(r) {
      v <- replicate_one(cols[[r]], refit, start)
      progress$tick("replicate %d", r)
      v
    })
  } else {
    own <- is.numeric(cluster)
    if (own) {
      check_worker_count(cluster)
      cluster <- parallel::makePSOCKcluster(cluster)
      on.exit(stop_workers(cluster))
      workers_load_kelvo(cluster, .libPaths())
    } else {
      check_user_cluster(cluster)
      workers_load_kelvo(cluster)
    }
    parallel::parLapply(cluster, cols, replicate_one, refit = refit, start = start)
  }
  failed <- which(vapply(out, inherits, logical(1), "error"))
  empty <- which(vapply(cols, function(w) !any(w > 0), logical(1)))
  bad_len <- setdiff(which(vapply(out, function(v) !inherits(v, "error") && length(v) != length(start),
                                  logical(1))), empty)
  if (length(bad_len))
    stop(sprintf("`refit` gave %d coefficients for replicate %d where %d were expected",
                 length(out[[bad_len[1]]]), bad_len[1], length(start)), call. = FALSE)
  if (length(failed))
    warning(sprintf("the refit of %d replicate(s) failed (first: replicate %d: %s); they are left out of the replicate variance",
                    length(failed), failed[1], conditionMessage(out[[failed[1]]])), call. = FALSE)
  if (length(empty))
    warning(sprintf("replicate(s) %s have no person of positive weight; they are left out of the replicate variance",
                    paste(empty, collapse = ", ")), call. = FALSE)
  thetas <- matrix(NA_real_, R, length(start), dimnames = list(NULL, names(start)))
  for (r in setdiff(seq_len(R), c(failed, empty))) thetas[r, ] <- out[[r]]
  thetas
}

# One replicate's refit (at the top level, so that a worker receives only
# the refit and its own environment); an error comes back as its condition.
replicate_one <- function(w, refit, start) {
  if (!any(w > 0)) return(NULL)
  tryCatch(as.numeric(refit(w, start)), error = function(e) e)
}

# The replicate covariance of the estimates: survey::svrVar() of the
# replicates' estimates `thetas` (R x P, rows of NA left out with survey's
# warning) about the full-sample estimate `full`, with the design's scale,
# rscales and mse, as svyglm computes it.
survey_vcov_replicate <- function(thetas, full, design) {
  if (!inherits(design, "kelvo_survey") || design$type != "replicate")
    stop("`design` must be a replicate design (from svrepdesign())", call. = FALSE)
  if (nrow(thetas) != ncol(design$repweights))
    stop(sprintf("`thetas` has %d rows for the %d replicates of the design", nrow(thetas),
                 ncol(design$repweights)), call. = FALSE)
  # a bootstrap or jackknife of one replicate has the scale 1 / 0
  scales <- c(design$scale, design$rscales)
  if (!length(scales) || !all(is.finite(scales)))
    stop(sprintf("`design`: the replicate variance is not defined: the design's scale is %s with %d replicate(s) (a bootstrap or jackknife needs at least 2); choose control = kelvo_control(se = \"hessian\") for the frequency-weight covariance",
                 format(design$scale), ncol(design$repweights)), call. = FALSE)
  v <- survey::svrVar(thetas, design$scale, design$rscales, na.action = "na.omit",
                      mse = design$mse, coef = full)
  out <- matrix(as.numeric(v), length(full), length(full), dimnames = list(names(full), names(full)))
  attr(out, "na.replicates") <- as.integer(attr(v, "na.replicates"))
  out
}

# Design-based test of nested fits: the coefficients of the larger fit
# (`coef1`, covariance `vcov1` design-based) that the smaller fit
# (`coef0`) lacks are 0. "Wald": b' V^-1 b on those coefficients, as
# survey's regTermTest() with method = "Wald". "LRT": the Rao-Scott
# working likelihood ratio, as survey's anova.svyglm() with method = "LRT":
# the pseudo-likelihood-ratio statistic 2 (loglik1 - loglik0) of the
# weighted log-likelihoods, referred to a sum of chi-squares with one
# degree of freedom weighted by the eigenvalues of V0^-1 V, V0 the tested
# block of the inverse weighted information `naive1` (survey::pchisqsum(),
# saddlepoint approximation). `ddf`: the denominator degrees of freedom
# (Inf: chi-square; a number, e.g. design_df(): F, as survey's test = "F").
# Scaling the weights by a constant changes neither statistic.
design_test <- function(coef1, vcov1, coef0, method = c("Wald", "LRT"), ddf = Inf,
                        loglik1 = NULL, loglik0 = NULL, naive1 = NULL) {
  method <- match.arg(method)
  if (!all(names(coef0) %in% names(coef1)))
    stop(sprintf("the fits are not nested: coefficient(s) %s of the smaller fit are not in the larger",
                 paste(utils::head(setdiff(names(coef0), names(coef1)), 3), collapse = ", ")),
         call. = FALSE)
  idx <- which(!names(coef1) %in% names(coef0))
  if (!length(idx)) stop("the fits have the same coefficients: there is nothing to test", call. = FALSE)
  if (!is.numeric(ddf) || length(ddf) != 1 || is.na(ddf) || ddf <= 0)
    stop("`ddf` must be a positive number or Inf", call. = FALSE)
  b <- coef1[idx]
  V <- vcov1[idx, idx, drop = FALSE]
  q <- length(idx)
  if (!all(is.finite(V)) || !all(is.finite(b)))
    stop("the covariance of the tested coefficients is not finite", call. = FALSE)
  if (method == "Wald") {
    chisq <- drop(crossprod(b, solve(V, b)))
    p <- if (is.finite(ddf)) stats::pf(chisq / q, q, ddf, lower.tail = FALSE)
         else stats::pchisq(chisq, q, lower.tail = FALSE)
    lambda <- NULL
  } else {
    if (is.null(loglik1) || is.null(loglik0) || is.null(naive1))
      stop("method = \"LRT\" needs both log-likelihoods and the larger fit's inverse information",
           call. = FALSE)
    chisq <- 2 * (loglik1 - loglik0)
    V0 <- naive1[idx, idx, drop = FALSE]
    lambda <- Re(eigen(solve(V0, V), only.values = TRUE)$values)
    p <- if (is.finite(ddf))
           survey::pFsum(chisq, rep(1, q), lambda, ddf = ddf, method = "saddlepoint",
                         lower.tail = FALSE)
         else survey::pchisqsum(chisq, rep(1, q), lambda, method = "saddlepoint",
                                lower.tail = FALSE)
  }
  list(method = method, terms = names(coef1)[idx], chisq = chisq, df = q, ddf = ddf,
       F = if (is.finite(ddf)) chisq / q else NA_real_, p.value = as.numeric(p),
       lambda = lambda)
}

# What a fit holds of its survey data, each read in one place: the
# persons' weights (NULL for an unweighted fit), the "kelvo_survey" design
# (NULL without one) and the covariates of the fitted persons (the data
# with the rows na.action left out removed; a data frame without columns
# for a fit without covariates).
fit_weights <- function(fit) {
  # (a refit made from a fit's model, without the fit's fields: the model's
  # weights on the user's scale)
  if (!is.null(fit$weights)) fit$weights else user_weights(fit$model)
}

fit_survey <- function(fit) fit$survey

fit_covariates <- function(fit) {
  N <- nrow(fit$model$y)
  data <- fit$data
  if (is.null(data)) return(data.frame(row.names = seq_len(N)))
  omitted <- fit$na.action
  if (length(omitted) && nrow(data) == N + length(omitted))
    data <- data[-as.integer(omitted), , drop = FALSE]
  if (nrow(data) != N)
    stop(sprintf("the fit's data have %d rows for its %d persons", nrow(data), N), call. = FALSE)
  data
}

# ---- Weighted fits ----------------------------------------------------------

# The persons' weights `w` (those of the persons kept, from
# survey_weights(); NULL: none) in a model: model$weights scaled to mean 1
# over the persons, model$weight_scale their mean and model$weight_kind
# "sampling" (the scores' outer products of the sandwich take w_i^2, see
# outer_kind()). Every sum of the fit is over the scaled weights, so that
# each tolerance that is absolute in the log-likelihood (the handover to
# Newton, quad_tol, the grid's error checks, min_wt of the item M-steps)
# means what it means for as many unweighted persons, and no step of the
# fit depends on the weights' units. The totals reported (log-likelihood,
# quadrature error, frequency-weight covariance) are on the user's weights:
# weighted_em_totals(), weighted_vcov().
person_weights <- function(model, w) {
  if (is.null(w)) return(model)
  s <- mean(w)
  model$weights <- w / s
  model$weight_scale <- s
  model$weight_kind <- "sampling"
  model
}

# The persons' weights of a model as the user gave them (NULL: none), and
# the factor from the model's scaled weights to them.
user_weights <- function(model) {
  if (is.null(model$weights)) NULL else model$weights * weight_scale(model)
}

weight_scale <- function(model) if (is.null(model$weight_scale)) 1 else model$weight_scale

# The log-likelihood, its trace and the quadrature error of a fit's EM
# result on the user's weights (the fit runs on weights of mean 1).
weighted_em_totals <- function(em, model) {
  s <- weight_scale(model)
  if (s == 1) return(em)
  em$loglik <- em$loglik * s
  em$trace <- em$trace * s
  em$estep$loglik <- em$estep$loglik * s
  if (!is.null(em$quad_error)) em$quad_error <- em$quad_error * s
  em
}

# The control of a weighted fit: its standard errors default to the
# design-based ones (se = "sandwich": each person a PSU, or the design's
# linearised or replicate covariance).
survey_control <- function(control, model) {
  if (!is.null(model$weights) && isTRUE(control$se_default)) control$se <- "sandwich"
  control
}

# Does the fit's covariance come from refits under replicate weights?
replicate_se <- function(survey, control) {
  !is.null(survey) && identical(survey$type, "replicate") && identical(control$se, "sandwich")
}

# The covariance of a weighted fit from its information result `mi`
# (model_information() at `params`, on the model's scaled weights, with
# the outer products of the kind the type needs) and its inverse `bread`:
# "hessian" and "opg" the frequency-weight covariances (person i counted
# w_i times: the inverse information of the data with integer-weighted
# persons duplicated), "sandwich" the design-based one, A^-1 B A^-1 with B
# the variance of the total of the weighted scores: each person a PSU
# without a design, survey::svyrecvar()'s with a linearisation design
# (`survey`; a replicate design's covariance comes from refits, see
# replicate_vcov()). The type attribute says which ("sandwich",
# "linearised").
weighted_vcov <- function(params, model, type, mi, bread, survey = NULL) {
  w <- model$weights
  linearised <- type == "sandwich" && identical(survey$type, "linearised")
  out <- if (type != "sandwich") {
    bread / weight_scale(model)
  } else if (linearised) {
    scores <- person_scores(pack_params(params, model), model)$scores
    survey_vcov_linear(scores, bread, w, survey)
  } else {
    s <- bread %*% sandwich_meat(mi$outer, mi$gradient, sum(w > 0)) %*% bread
    (s + t(s)) / 2
  }
  attr(out, "type") <- if (linearised) "linearised" else type
  out
}

# A fit on a replicate design with its replicate covariance: the fit
# refitted under each replicate's weights (replicate_refit(), on
# control$cluster's workers when given), survey::svrVar() of those
# estimates about the full-sample one. The replicates' estimates are kept
# as fit$replicates (one row per replicate).
replicate_vcov <- function(fit) {
  svy <- fit_survey(fit)
  full <- fit$coefficients
  refit <- replicate_refit(fit$model, fit$control, full)
  th <- replicate_estimates(refit, full, svy$repweights, fit$control$cluster)
  V <- survey_vcov_replicate(th, full, svy)
  attr(V, "type") <- "replicate"
  fit$vcov <- V
  fit$replicates <- th
  fit
}

# Most chord steps of a replicate's refit before it is left to EM.
replicate_chord_max <- 30L
# Most halvings of one chord step.
replicate_halvings <- 5L

# The refit of a replicate: function(weights, start) fitting `model` (a
# fit's model, in the user's units) with the persons' weights `weights`
# from the coefficients `start` (coef() order, the full-sample estimate
# `full`), returning the estimates in the same order. A replicate's
# weights move the optimum by about a standard error, and its information
# differs from the full sample's by the share of the weights it moves: the
# refit takes chord steps with the full sample's information at `full`
# (formed once here, on the internal scale and weights of mean 1 as every
# refit's) and the gradient of each point's E-step (estep_gradient()),
# halved where they lose log-likelihood, until a step is within
# tol_newton standard errors: each step costs one E-step, where a Newton
# step would cost an information matrix, and the point reached is the
# replicate's own optimum (its gradient vanishes), on the full fit's grid.
# Where the chord steps do not contract, EM and Newton take over from the
# last point (fit_em()). The function's environment, which travels to the
# workers, holds the model, the control (without a cluster, standard errors
# or a progress line) and that information's Cholesky factor. A refit that
# does not converge is an error, which leaves its replicate out.
replicate_refit <- function(model, control, full) {
  control$cluster <- NULL
  control$se <- "none"
  control$verbose <- FALSE
  control$progress <- FALSE
  p_user <- unpack_params(full, model)
  inner <- persons_start(internal_model(model, p_user), control)
  info <- model_information(internal_params(p_user, inner), inner, "hessian", scores = FALSE,
                            outer = FALSE)
  chord <- newton_step(info)
  rm(info, p_user)
  function(weights, start) {
    op <- options(kelvo.progress = FALSE)
    on.exit(options(op))
    m <- person_weights(inner, weights)
    p <- internal_params(unpack_params(start, model), m)
    params <- if (!is.null(chord)) chord_refit(p, m, chord, control$tol_newton)
    if (is.null(params)) {
      run <- suppressWarnings(fit_em(m, control, start = p))
      if (!isTRUE(run$em$converged))
        stop(sprintf("it did not converge (%d EM iterations, %d Newton steps)",
                     run$em$iterations, run$em$newton), call. = FALSE)
      params <- run$em$params
      m <- run$model
    }
    pack_params(unscale_fit(params, NULL, m)$params, model)
  }
}

# Chord steps from `params` for `model` with the fixed information of
# `chord` (newton_step()), to within `tol` of its standard errors: the
# parameters reached, or NULL where a step cannot be taken or they do not
# get there in replicate_chord_max steps.
chord_refit <- function(params, model, chord, tol) {
  lay <- param_layout(model)
  es <- e_step(params, model)
  for (k in seq_len(replicate_chord_max)) {
    ch <- chord_step(chord, estep_gradient(es, params, model))
    if (is.null(ch)) return(NULL)
    if (ch$size <= tol) return(params)
    v <- pack_params(params, model, FALSE, lay)
    a <- 1
    repeat {
      p <- unpack_params(v + a * ch$step, model, lay)
      es_p <- if (feasible_params(p)) e_step(p, model)
      if (!is.null(es_p) && keeps_loglik(es_p$loglik, es$loglik)) break
      a <- a / 2
      if (a < 2^-replicate_halvings) return(NULL)
    }
    params <- p
    es <- es_p
  }
  NULL
}
