# Person scores for reporting: EAP and MAP under the person's own prior or
# under the population distribution of the trait, and the ML and WLE
# estimates, which use no prior at all.

#' Person scores: EAP, MAP, ML and WLE estimates of the trait
#'
#' Estimates of each person's latent trait with standard errors, for the
#' fitted persons or for new persons given their responses (and
#' covariates).
#'
#' \describe{
#'   \item{"eap"}{the posterior mean, with the posterior SD as its standard
#'     error, by the fit's quadrature;}
#'   \item{"map"}{the posterior mode, with \eqn{1/\sqrt{-\partial^2 \log
#'     p(\theta \mid y)/\partial\theta^2}}{1 / sqrt(minus the second
#'     derivative of the log posterior)} at the mode;}
#'   \item{"ml"}{the maximum of the likelihood of the responses, with
#'     \eqn{1/\sqrt{I(\hat\theta)}}{1 / sqrt(I(theta))}, the test
#'     information at the estimate. A person whose answers all lie in the
#'     extreme category on the same side (all lowest or all highest, for
#'     positive slopes) has an infinite estimate, reported as
#'     \code{-Inf} or \code{Inf} with a note;}
#'   \item{"wle"}{Warm's weighted likelihood estimate, the root of
#'     \eqn{S(\theta) + J(\theta) / (2 I(\theta))}{S(theta) + J(theta) /
#'     (2 I(theta))}, where \eqn{S} is the score of the responses,
#'     \eqn{I} the test information and \eqn{J(\theta) = \sum_j \sum_c
#'     P_{jc}' P_{jc}'' / P_{jc}}{J = sum_j sum_c P'_jc P''_jc / P_jc}:
#'     less biased than ML and finite for the extreme patterns too; its
#'     standard error is \eqn{1/\sqrt{I(\hat\theta)}}{1 / sqrt(I(theta))}.}
#' }
#'
#' With \code{prior = "model"}, EAP and MAP use the prior of the latent
#' regression, \eqn{N(X_i\gamma, \exp(Z_i\lambda))}, so that two persons
#' with the same answers but different covariates get different scores
#' (the EAP is then the posterior mean that \code{predict()} returns).
#' With \code{prior = "population"} every person gets the same prior: the
#' distribution of the trait over the fitted sample, the mixture of the
#' persons' priors (weighted by the persons' weights, if any), on the
#' quadrature grid for EAP and, for MAP, as a natural cubic spline of its
#' log density over a fine grid. Scores for reporting that must not depend
#' on a person's group or age beyond the answers are these. The persons'
#' covariates still enter through the DIF items, whose curves depend on
#' them (so that a DIF item is scored with the curve of the person's own
#' group): persons with the same answers and the same DIF covariates get
#' the same score, and without DIF items the same answers give the same
#' score. ML and WLE use no prior, only the item curves.
#'
#' A person without any response has no ML or WLE estimate (NA); the EAP
#' and MAP are then those of the prior.
#'
#' Fixed items (\code{kelvo_fit(fixed = )}) enter with their own models'
#' curves and information. With three-parameter items the likelihood of a
#' pattern need not have one maximum (a correct answer that guessing
#' explains pulls little): ML and WLE are then the root of the estimating
#' equation that the search brackets, and a pattern whose equation has no
#' root within \eqn{\pm 320}{+-320} gets NA.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param method One of "eap", "map", "ml", "wle".
#' @param prior For "eap" and "map": "model" (the person's prior from the
#'   latent regression) or "population" (the distribution of the trait over
#'   the fitted persons, the same for everyone).
#' @param newdata,newresponses Covariates and responses of new persons, as
#'   for \code{\link{predict.kelvo_fit}}; by default the fitted persons.
#' @param na.action For new persons with missing covariates, as for
#'   \code{\link{predict.kelvo_fit}}.
#' @param x A "kelvo_scores" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return A data frame of class "kelvo_scores" with one row per person and
#'   the columns \code{score} and \code{se}; its attributes "method" and
#'   "prior" say how they were made. Persons left out by
#'   \code{na.action = na.exclude} (of the fit, or of new persons) are rows
#'   of NA.
#' @seealso \code{\link{predict.kelvo_fit}}, \code{\link{reliability}},
#'   \code{\link{information}}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 6, n_cat = 3,
#'                       mean = ~ x1, variance = NULL, seed = 2)
#' fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1)
#' head(scores(fit))                                  # EAP, own prior
#' head(scores(fit, prior = "population"))            # the same prior for all
#' head(scores(fit, method = "wle"))
#' @export
scores <- function(fit, method = c("eap", "map", "ml", "wle"), prior = c("model", "population"),
                   newdata = NULL, newresponses = NULL, na.action = stats::na.fail) {
  check_fit_arg(fit, "scores")
  method <- match.arg(method)
  prior <- match.arg(prior)
  if (method %in% c("ml", "wle") && !missing(prior) && prior != "model")
    stop(sprintf("`prior`: the %s estimate uses no prior", toupper(method)), call. = FALSE)
  persons <- score_persons(fit, newresponses, newdata, na.action)
  model <- persons$model
  pop <- if (prior == "population" || persons$has_population) population_prior(fit, method) else NULL
  out <- if (method == "eap" && prior == "model" && is.null(persons$fill))
           theta_frame(e_step(fit$params, model))
         else {
           if (!is.null(persons$fill)) model$person_extra <- list(population = persons$fill$population)
           res <- persons_map(model, score_sums, fit$params, method, prior, pop)
           n_unsolved <- sum(res$unsolved)
           if (n_unsolved)
             warning(sprintf("scores(): the %s estimate of %d person(s) was not found (no sign change of the estimating equation within +-%d: extreme item parameters, or a pattern whose likelihood has no maximum, as a right answer to a 3PL item among lowest answers); they get NA",
                             toupper(method), n_unsolved, trait_bracket_max), call. = FALSE)
           data.frame(mean = res$score, sd = res$se)
         }
  out <- data.frame(score = out$mean, se = out$sd)
  if (method == "ml") {
    n_inf <- sum(is.infinite(out$score))
    if (n_inf)
      message(sprintf("scores(): %d person(s) answered every item in an extreme category on the same side: their ML estimate is infinite (use method = \"wle\" for a finite one)",
                      n_inf))
  }
  out <- persons$restore(out)
  structure(out, class = c("kelvo_scores", "data.frame"), method = method,
            prior = if (method %in% c("eap", "map")) prior else "none")
}

# The persons to score: the fitted ones (with na.exclude's rows restored
# at the end) or new ones, through the fit's recoding and designs. New
# persons with missing covariates go by `na.action` (see
# new_persons_frame()). Returns the model of the persons, `fill` (NULL, or
# which persons take the population prior and which DIF items they lose),
# and `restore`, putting rows left out back.
score_persons <- function(fit, newresponses, newdata, na.action) {
  if (is.null(newresponses) && is.null(newdata))
    return(list(model = fit$model, fill = NULL, has_population = FALSE,
                restore = function(x) pad_excluded(x, fit$na.action)))
  np <- new_persons_frame(fit, newresponses, newdata, na.action)
  model <- grid_for_persons(np$model, fit$params, fit$control)
  list(model = model, fill = np$fill, has_population = !is.null(np$fill),
       restore = np$restore)
}

# The population prior a method needs: the grid weights for EAP, a spline
# of the log density for MAP.
population_prior <- function(fit, method) {
  if (method == "map") population_log_density(fit) else population_grid(fit)
}

# log density of the population distribution of the trait (the weighted
# mixture of the persons' normal priors) as a natural cubic spline through
# its exact values on a fine grid over the fit's nodes and beyond.
population_log_density <- function(fit, points = 401L) {
  lm <- latent_moments(fit$params, fit$model)
  sd <- sqrt(lm$sigma2)
  lo <- min(fit$model$nodes, lm$mu - 6 * sd)
  hi <- max(fit$model$nodes, lm$mu + 6 * sd)
  x <- seq(lo, hi, length.out = points)
  res <- persons_map(fit$model, function(model, params) {
    m <- latent_moments(params, model)
    d <- stats::dnorm(matrix(x, length(m$mu), points, byrow = TRUE), m$mu, sqrt(m$sigma2))
    list(sums = list(dens = wsum(d, person_wt(model)), n = wsum(rep(1, length(m$mu)), person_wt(model))),
         persons = list())
  }, fit$params)
  stats::splinefun(x, log(res$dens / res$n), method = "natural")
}

# One chunk's scores (EAP under the population prior, MAP, ML, WLE):
# per-person `score` and `se`. Persons marked in
# model$person_extra$population take the population prior whatever
# `prior` says.
score_sums <- function(model, params, method, prior, pop) {
  use_pop <- rep(prior == "population", nrow(model$y))
  if (!is.null(model$person_extra$population)) use_pop <- use_pop | model$person_extra$population
  if (method == "eap") {
    ll <- node_loglik(params, model)
    lp <- log(prior_grid(params, model))
    if (any(use_pop)) lp[use_pop, ] <- rep(log(pop), each = sum(use_pop))
    w <- posterior_grid(ll, lp)
    m <- drop(w %*% model$nodes)
    v <- pmax(drop(w %*% model$nodes^2) - m^2, 0)
    return(list(sums = list(), persons = list(score = m, se = sqrt(v))))
  }
  lm <- latent_moments(params, model)
  prior_fun <- if (method == "map") function(theta, idx) {
    # log prior's first and (minus) second derivative at theta
    d1 <- -(theta - lm$mu[idx]) / lm$sigma2[idx]
    d2 <- 1 / lm$sigma2[idx]
    p <- use_pop[idx]
    if (any(p)) {
      d1[p] <- pop(theta[p], deriv = 1)
      d2[p] <- -pop(theta[p], deriv = 2)
    }
    list(d1 = d1, d2 = d2)
  }
  est <- trait_estimates(model, params, method, prior_fun)
  list(sums = list(), persons = est)
}

# Sums over the answered items of one person each, at trait values `theta`
# of the persons `idx` of a (chunk) model: the score S (derivative of the
# log-likelihood of the responses), the observed information O (minus its
# second derivative), the test information I and Warm's J. A fixed item's
# terms come from its own model, in theta, over its full category set.
trait_derivs <- function(theta, idx, model, params, shifts) {
  n <- length(idx)
  S <- O <- I <- Jw <- numeric(n)
  for (j in seq_along(model$items)) {
    y <- model$y[idx, j]
    ans <- which(!is.na(y))
    if (!length(ans)) next
    i <- fixed_at(model, j)
    if (!is.na(i)) {
      cv <- fixed_item_curves(model$fixed, i, theta[ans], deriv = TRUE)
      at <- cbind(seq_along(ans), model$fixed$columns[[i]][y[ans]])
      S[ans] <- S[ans] + cv$dlogp[at]
      O[ans] <- O[ans] - cv$d2logp[at]
      # I = sum_c P_c (log P_c)'^2, J = sum_c P_c' P_c'' / P_c
      I[ans] <- I[ans] + rowSums(cv$p * cv$dlogp^2)
      Jw[ans] <- Jw[ans] + rowSums(cv$p * cv$dlogp * (cv$d2logp + cv$dlogp^2))
      next
    }
    sh <- shifts[[j]]
    s <- if (length(sh$slope) > 1) sh$slope[idx[ans]] else rep(sh$slope, length(ans))
    b <- if (length(sh$intercept) > 1) sh$intercept[idx[ans]] else 0
    eta <- s * theta[ans] + b
    cp <- cat_probs_deriv(params$tau[[j]], eta)
    # the derivatives of log P(y) = log(F(u) - F(l)), u and l the bounds of
    # the category answered plus eta, in the forms that stay finite where
    # P(y) underflows: 1 - F(u) - F(l) and -(f(u) + f(l))
    bounds <- c(Inf, params$tau[[j]], -Inf)
    u <- bounds[y[ans]] + eta
    l <- bounds[y[ans] + 1L] + eta
    Fl <- stats::plogis(l)
    g <- s * (stats::plogis(u, lower.tail = FALSE) - Fl)
    S[ans] <- S[ans] + g
    O[ans] <- O[ans] + s^2 * (stats::dlogis(u) + stats::dlogis(l))
    pos <- cp$p > 0
    I[ans] <- I[ans] + s^2 * rowSums(ifelse(pos, cp$d1^2 / cp$p, 0))
    Jw[ans] <- Jw[ans] + s^3 * rowSums(ifelse(pos, cp$d1 * cp$d2 / cp$p, 0))
  }
  list(S = S, O = O, I = I, J = Jw)
}

# Which persons' ML estimate is infinite: every answered item (with a
# non-zero slope) in its lowest or highest category, on the same side of
# the trait once the slope's sign is taken into account. Returns -1, +1
# (infinite that way), 0 (finite) or NA (no informative response).
extreme_side <- function(model, params, shifts) {
  N <- nrow(model$y)
  lo <- hi <- mid <- logical(N)
  for (j in seq_along(model$items)) {
    y <- model$y[, j]
    s <- rep_len(shifts[[j]]$slope, N)
    H <- model$n_cat[j]
    i <- fixed_at(model, j)
    if (!is.na(i)) {
      # a fixed item: its slope, its categories in the full set
      s <- rep_len(model$fixed$a[i], N)
      y <- model$fixed$columns[[i]][y]
      H <- length(model$fixed$categories[[i]])
    }
    ans <- !is.na(y) & s != 0
    up <- ans & ((y == H & s > 0) | (y == 1 & s < 0))
    down <- ans & ((y == 1 & s > 0) | (y == H & s < 0))
    hi <- hi | up
    lo <- lo | down
    mid <- mid | (ans & !up & !down)
  }
  side <- ifelse(mid | (hi & lo), 0, ifelse(hi, 1, ifelse(lo, -1, NA)))
  side
}

# ML, WLE or MAP estimates (`prior_fun` gives the log prior's derivatives
# for MAP) of the persons of a (chunk) model, with their standard errors.
trait_estimates <- function(model, params, method, prior_fun = NULL) {
  J <- length(model$items)
  shifts <- lapply(seq_len(J), person_item_shift, params = params, model = model)
  N <- nrow(model$y)
  score <- se <- rep(NA_real_, N)
  side <- extreme_side(model, params, shifts)
  if (method == "ml") {
    inf <- which(side %in% c(-1, 1))
    score[inf] <- side[inf] * Inf
    se[inf] <- Inf
  }
  todo <- if (method == "ml") which(side %in% 0)
          else if (method == "wle") which(!is.na(side))
          else seq_len(N)
  if (!length(todo)) return(list(score = score, se = se, unsolved = logical(N)))
  fun <- function(theta, idx) {
    d <- trait_derivs(theta, idx, model, params, shifts)
    switch(method,
      ml = list(value = d$S, slope = d$O, info = d$I),
      wle = list(value = d$S + ifelse(d$I > 0, d$J / (2 * d$I), 0), slope = d$I, info = d$I),
      map = {
        p <- prior_fun(theta, idx)
        list(value = d$S + p$d1, slope = d$O + p$d2, info = d$O + p$d2)
      })
  }
  sol <- solve_decreasing(fun, todo)
  score[todo] <- sol$theta
  se[todo] <- ifelse(sol$info > 0, 1 / sqrt(sol$info), Inf)
  unsolved <- logical(N)
  unsolved[todo] <- is.na(sol$theta)
  list(score = score, se = se, unsolved = unsolved)
}

# Half-width of the first bracket of the trait, and the widest one tried.
trait_bracket <- 20
trait_bracket_max <- 320

# Roots of decreasing functions of the trait, one per person of `idx`:
# fun(theta, idx) gives list(value, slope (minus the derivative, or a
# positive stand-in for it), info). Newton steps kept inside a bracket that
# shrinks at every evaluation (bisection when a step would leave it), to
# a bracket or step below 1e-11. A person without a sign change within
# +-trait_bracket_max gets NA.
solve_decreasing <- function(fun, idx, tol = 1e-11, maxit = 200L) {
  n <- length(idx)
  lo <- rep(-trait_bracket, n)
  hi <- rep(trait_bracket, n)
  # widen the brackets until the function changes sign
  repeat {
    flo <- fun(lo, idx)$value
    fhi <- fun(hi, idx)$value
    # (a value that is not a number is no sign change)
    pos_lo <- !is.na(flo) & flo > 0
    neg_hi <- !is.na(fhi) & fhi < 0
    bad <- !(pos_lo & neg_hi)
    if (!any(bad) || max(pmax(hi, -lo)[bad]) >= trait_bracket_max) break
    lo[bad & !pos_lo] <- 2 * lo[bad & !pos_lo]
    hi[bad & !neg_hi] <- 2 * hi[bad & !neg_hi]
  }
  ok <- !bad
  theta <- ifelse(ok, 0, NA_real_)
  theta[ok] <- pmin(pmax(theta[ok], lo[ok]), hi[ok])
  info <- rep(NA_real_, n)
  act <- which(ok)
  for (it in seq_len(maxit)) {
    if (!length(act)) break
    f <- fun(theta[act], idx[act])
    pos <- f$value > 0
    lo[act[pos]] <- theta[act[pos]]
    hi[act[!pos]] <- theta[act[!pos]]
    step <- f$value / f$slope
    new <- theta[act] + step
    out <- !is.finite(new) | new <= lo[act] | new >= hi[act]
    new[out] <- (lo[act[out]] + hi[act[out]]) / 2
    done <- f$value == 0 | abs(new - theta[act]) < tol * pmax(1, abs(theta[act])) |
      hi[act] - lo[act] < tol
    theta[act] <- ifelse(f$value == 0, theta[act], new)
    act <- act[!done]
  }
  fin <- fun(theta[ok], idx[ok])
  info[ok] <- fin$info
  list(theta = theta, info = info)
}

#' @rdname scores
#' @export
print.kelvo_scores <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  m <- attr(x, "method")
  p <- attr(x, "prior")
  cat(sprintf("%s scores of %d person(s)%s\n", toupper(m), nrow(x),
              if (p == "none") "" else sprintf(" (%s prior)", p)))
  y <- as.data.frame(unclass(x))[c("score", "se")]
  attr(y, "method") <- attr(y, "prior") <- NULL
  show <- min(nrow(y), 10L)
  print(utils::head(y, show), digits = digits)
  if (nrow(y) > show) cat(sprintf("# ... with %d more row(s)\n", nrow(y) - show))
  invisible(x)
}

#' @rdname scores
#' @method tidy kelvo_scores
#' @export
tidy.kelvo_scores <- function(x, ...) {
  as_tidy_frame(data.frame(person = seq_len(nrow(x)), estimate = x$score, std.error = x$se,
                           method = attr(x, "method"), prior = attr(x, "prior")))
}

#' @rdname scores
#' @method glance kelvo_scores
#' @export
glance.kelvo_scores <- function(x, ...) {
  fin <- is.finite(x$score)
  as_tidy_frame(data.frame(
    method = attr(x, "method"), prior = attr(x, "prior"), n = nrow(x),
    n_missing = sum(is.na(x$score)), n_infinite = sum(is.infinite(x$score)),
    mean = mean(x$score[fin]), sd = stats::sd(x$score[fin]),
    mean_se = mean(x$se[fin & is.finite(x$se)])))
}
