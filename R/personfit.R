# Person fit: the standardised log-likelihood of each person's responses.

#' Person fit: the standardised log-likelihood Zh
#'
#' For each person, the log-likelihood of the answered items at the
#' person's trait estimate, \eqn{l_0 = \sum_j \log P_j(y_j \mid
#' \hat\theta)}{l0 = sum_j log P_j(y_j | theta)}, standardised by its mean
#' and variance under the model at that estimate:
#' \deqn{Z_h = \frac{l_0 - \sum_j \sum_c P_{jc}\log P_{jc}}{\sqrt{\sum_j
#' [\sum_c P_{jc} (\log P_{jc})^2 - (\sum_c P_{jc}\log P_{jc})^2]}}}{Zh =
#' (l0 - E l0) / sqrt(Var l0)}
#' (Drasgow, Levine and Williams, 1985), with each person's own item
#' curves (the DIF items at the person's covariates). Large negative
#' values mark response patterns less likely than the model expects
#' (careless or aberrant responding); persons with \eqn{Z_h} below
#' \code{qnorm(alpha)} are flagged. The reference is only approximately
#' standard normal (the estimate is plugged in and the test is short):
#' read the flags as a screen.
#'
#' @param fit A fit from \code{\link{kelvo_fit}}.
#' @param method,prior The trait estimate at which \eqn{Z_h} is taken, as
#'   for \code{\link{scores}} (by default the EAP under the person's own
#'   prior).
#' @param alpha Level of the one-sided flag.
#' @param x A "kelvo_personfit" object.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return A data frame of class "kelvo_personfit", one row per fitted
#'   person: \code{theta} (the estimate), \code{n_items} (answered items),
#'   \code{Zh} (NA with fewer than two answered items, or with no
#'   variance) and \code{flagged}.
#' @examples
#' sim <- kelvo_simulate(n_persons = 400, n_items = 8, n_cat = 3,
#'                       mean = NULL, variance = NULL, seed = 3)
#' fit <- kelvo_fit(sim$responses)
#' pf <- personfit(fit)
#' pf
#' head(pf[order(pf$Zh), ])
#' @export
personfit <- function(fit, method = c("eap", "map", "ml", "wle"), prior = c("model", "population"),
                      alpha = 0.05) {
  check_fit_arg(fit, "personfit")
  method <- match.arg(method)
  prior <- match.arg(prior)
  check_alpha(alpha, "alpha")
  theta <- if (method %in% c("ml", "wle")) suppressMessages(scores(fit, method))$score
           else scores(fit, method, prior)$score
  # scores() pads the persons na.exclude left out; the sums run on the fitted ones
  theta <- theta[!is.na(pad_excluded(seq_len(nrow(fit$model$y)), fit$na.action))]
  model <- fit$model
  model$person_extra <- list(theta = theta)
  res <- persons_map(model, zh_sums, fit$params)
  out <- data.frame(theta = theta, n_items = res$n_items, Zh = res$Zh)
  out$flagged <- !is.na(out$Zh) & out$Zh < stats::qnorm(alpha)
  out <- pad_excluded(out, fit$na.action)
  structure(out, class = c("kelvo_personfit", "data.frame"), alpha = alpha, method = method)
}

# One chunk's Zh at the trait values model$person_extra$theta.
zh_sums <- function(model, params) {
  theta <- model$person_extra$theta
  N <- nrow(model$y)
  l0 <- e0 <- v0 <- numeric(N)
  n <- integer(N)
  ok <- is.finite(theta)
  for (j in seq_along(model$items)) {
    y <- model$y[, j]
    ans <- which(!is.na(y) & ok)
    if (!length(ans)) next
    i <- fixed_at(model, j)
    if (is.na(i)) {
      sh <- person_item_shift(j, params, model)
      s <- rep_len(sh$slope, N)[ans]
      b <- rep_len(sh$intercept, N)[ans]
      p <- cat_probs(params$tau[[j]], s * theta[ans] + b)
      yc <- y[ans]
    } else {
      # a fixed item: its model over its full category set
      p <- fixed_item_curves(model$fixed, i, theta[ans])$p
      yc <- model$fixed$columns[[i]][y[ans]]
    }
    lp <- ifelse(p > 0, log(p), 0)
    m1 <- rowSums(p * lp)
    l0[ans] <- l0[ans] + lp[cbind(seq_along(ans), yc)]
    e0[ans] <- e0[ans] + m1
    v0[ans] <- v0[ans] + pmax(rowSums(p * lp^2) - m1^2, 0)
    n[ans] <- n[ans] + 1L
  }
  n[!ok] <- as.integer(rowSums(!is.na(model$y[!ok, , drop = FALSE])))
  zh <- ifelse(n >= 2 & v0 > 0, (l0 - e0) / sqrt(v0), NA_real_)
  list(sums = list(), persons = list(Zh = zh, n_items = n))
}

#' @rdname personfit
#' @export
print.kelvo_personfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  z <- x$Zh[!is.na(x$Zh)]
  cat(sprintf("Person fit (Zh at the %s estimate) of %d person(s)\n", toupper(attr(x, "method")),
              nrow(x)))
  cat(sprintf("Zh: mean %s, SD %s; %d flagged (Zh < %s, one-sided level %g)%s\n",
              format(mean(z), digits = digits), format(stats::sd(z), digits = digits),
              sum(x$flagged, na.rm = TRUE), format(stats::qnorm(attr(x, "alpha")), digits = 3),
              attr(x, "alpha"),
              if (length(z) < nrow(x)) sprintf("; %d without Zh", nrow(x) - length(z)) else ""))
  invisible(x)
}

#' @rdname personfit
#' @method tidy kelvo_personfit
#' @export
tidy.kelvo_personfit <- function(x, ...) {
  as_tidy_frame(data.frame(person = seq_len(nrow(x)), theta = x$theta, n_items = x$n_items,
                           Zh = x$Zh, flagged = x$flagged))
}

#' @rdname personfit
#' @method glance kelvo_personfit
#' @export
glance.kelvo_personfit <- function(x, ...) {
  z <- x$Zh[!is.na(x$Zh)]
  as_tidy_frame(data.frame(n = nrow(x), n_zh = length(z), mean_zh = mean(z), sd_zh = stats::sd(z),
                           n_flagged = sum(x$flagged, na.rm = TRUE), alpha = attr(x, "alpha")))
}
