# Coverage of 95% intervals for the latent regression under a two-stage
# cluster sample: schools drawn with unequal probabilities, students
# within them, the trait with an intraclass correlation of 0.2 (a school
# effect of variance 0.2 and a student residual of variance 0.8, so that
# theta | x ~ N(x gamma, 1) over the population, the model's reference),
# a student covariate x1 with a school part (its intraclass correlation
# 0.5) and a school covariate x2. Per replication two fits of the same
# responses: kelvo_fit(design = svydesign(ids = ~ school, weights = ~ w))
# with its linearised (design-based) standard errors, and the unweighted
# fit with its model-based (Hessian) ones, which take the students as
# independent; with `pv`, also the pooled intervals of with_plausible() on
# the design's fit, each set of plausible values analysed by
# survey::svyglm() on the design. Reported: the share of intervals that
# cover the true coefficient, per coefficient and kind, with its binomial
# standard error.
#
# Usage (from the root of the sources, the package installed in lib/):
#   R_LIBS=lib:deps Rscript bench/survey_coverage.R [reps] [schools] [students]
# The gated test in tests/testthat/test-survey-fit.R sources this file for
# coverage_study().

cluster_sample <- function(schools = 100, students = 12, n_items = 10, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  school <- rep(seq_len(schools), each = students)
  # school selection probabilities unrelated to the trait: unequal weights
  p_school <- stats::runif(schools, 0.05, 0.4)
  w <- (1 / p_school)[school] * 10
  a <- stats::rnorm(schools, 0, sqrt(0.5))
  x1 <- a[school] + stats::rnorm(length(school), 0, sqrt(0.5))
  x2 <- stats::rbinom(schools, 1, 0.5)[school]
  gamma <- c(`mean:x1` = 0.5, `mean:x2` = -0.4)
  theta <- gamma[[1]] * x1 + gamma[[2]] * x2 + stats::rnorm(schools, 0, sqrt(0.2))[school] +
    stats::rnorm(length(school), 0, sqrt(0.8))
  d <- data.frame(school = school, w = w, x1 = x1, x2 = x2)
  # graded items with thresholds in [-1.5, 1.5] and slopes in [0.8, 2]
  slopes <- seq(0.8, 2, length.out = n_items)
  y <- vapply(seq_len(n_items), function(j) {
    tau <- sort(stats::runif(2, -1.5, 1.5), decreasing = TRUE)
    eta <- slopes[j] * theta
    u <- stats::runif(length(theta))
    1L + (u < stats::plogis(tau[1] + eta)) + (u < stats::plogis(tau[2] + eta))
  }, integer(length(theta)))
  colnames(y) <- paste0("item", seq_len(n_items))
  list(responses = as.data.frame(y), data = d, truth = gamma)
}

coverage_study <- function(reps = 200, seed = 1, schools = 100, students = 12, level = 0.95,
                           pv = FALSE) {
  q <- stats::qnorm(1 - (1 - level) / 2)
  hits <- list(design = NULL, model = NULL)
  ctl <- kelvo::kelvo_control(progress = FALSE)
  for (r in seq_len(reps)) {
    s <- cluster_sample(schools, students, seed = seed + r)
    des <- survey::svydesign(ids = ~ school, weights = ~ w, data = s$data)
    fits <- list(
      design = kelvo::kelvo_fit(s$responses, mean = ~ x1 + x2, design = des, control = ctl),
      model = kelvo::kelvo_fit(s$responses, s$data, mean = ~ x1 + x2, control = ctl))
    for (k in names(fits)) {
      b <- stats::coef(fits[[k]])[names(s$truth)]
      se <- sqrt(diag(stats::vcov(fits[[k]])))[names(s$truth)]
      hits[[k]] <- rbind(hits[[k]], abs(b - s$truth) <= q * se)
    }
    if (pv) {
      # plausible values of the design's fit, a design-based regression of
      # each set, pooled by Rubin's rules (t intervals)
      pooled <- kelvo::with_plausible(fits$design, function(d)
        survey::svyglm(pv ~ x1 + x2, design = stats::update(des, pv = d$pv)), n = 5)
      ci <- stats::confint(pooled, c("x1", "x2"), level = level)
      hits$pv <- rbind(hits$pv, stats::setNames(ci[, 1] <= s$truth & s$truth <= ci[, 2],
                                                names(s$truth)))
    }
  }
  table <- do.call(rbind, lapply(names(hits), function(k) {
    cover <- colMeans(hits[[k]])
    data.frame(intervals = k, coefficient = names(cover), coverage = unname(cover),
               mc_se = sqrt(cover * (1 - cover) / reps), stringsAsFactors = FALSE)
  }))
  list(table = table, reps = reps)
}

if (sys.nframe() == 0L) {
  args <- as.numeric(commandArgs(trailingOnly = TRUE))
  reps <- if (length(args) >= 1) args[1] else 500
  schools <- if (length(args) >= 2) args[2] else 100
  students <- if (length(args) >= 3) args[3] else 12
  t0 <- proc.time()[["elapsed"]]
  res <- coverage_study(reps, seed = 1, schools = schools, students = students, pv = TRUE)
  cat(sprintf("Two-stage cluster samples: %d schools x %d students, ICC of the trait 0.2, %d replications (%.0f s)\n\n",
              schools, students, reps, proc.time()[["elapsed"]] - t0))
  print(res$table, row.names = FALSE, digits = 3)
}
