# The cost of a replicate design's covariance: kelvo_fit() on a Fay BRR
# design of 80 replicate weights (79 pseudo-strata of two schools, fay.rho
# = 0.5, as large-scale assessments publish them) at N persons x J items,
# against one fit of the same data with its full-sample weights (the
# weights' sandwich: one fit and its information). The replicates are
# refitted from the full-sample estimate on the full fit's grid (warm
# starts); the ratio of the times is the cost in fits. Also on local
# workers (control$cluster, the threads shared among them), against the
# replicates refitted in this process.
#
# Usage (from the root of the sources, the package installed in lib/):
#   R_LIBS=lib:deps Rscript bench/survey_replicates.R [N] [J] [workers] [rounds]
# Defaults 20000 x 30, 4 workers, 2 interleaved rounds (medians reported).

library(kelvo)
args <- as.numeric(commandArgs(trailingOnly = TRUE))
N <- if (length(args) >= 1) args[1] else 20000
J <- if (length(args) >= 2) args[2] else 30
workers <- if (length(args) >= 3) args[3] else 4
rounds <- if (length(args) >= 4) args[4] else 2

sim <- kelvo_simulate(n_persons = N, n_items = J, n_cat = 4, mean = ~ x1 + x2, variance = ~ x1,
                      seed = 1)
d <- sim$data
set.seed(2)
d$school <- rep(seq_len(158), length.out = N)[order(stats::runif(N))]
d$stratum <- (d$school - 1) %/% 2 + 1
d$w <- stats::runif(N, 5, 50)
des <- survey::svydesign(ids = ~ school, strata = ~ stratum, weights = ~ w, data = d)
rep <- survey::as.svrepdesign(des, type = "Fay", fay.rho = 0.5)
stopifnot(ncol(rep$repweights) == 80)

ctl <- kelvo_control(progress = FALSE)
# the workers share the cores: each takes its share of the threads
per_worker <- max(1L, ctl$threads %/% workers)
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}
runs <- list(fit = numeric(0), replicate = numeric(0), workers = numeric(0))
for (r in seq_len(rounds)) {
  one <- timed(kelvo_fit(sim$responses, d, mean = ~ x1 + x2, variance = ~ x1, weights = d$w,
                         control = ctl))
  reps <- timed(kelvo_fit(sim$responses, mean = ~ x1 + x2, variance = ~ x1, design = rep,
                          control = ctl))
  on_workers <- timed(kelvo_fit(sim$responses, mean = ~ x1 + x2, variance = ~ x1, design = rep,
                                control = kelvo_control(progress = FALSE, cluster = workers,
                                                        threads = per_worker)))
  runs$fit <- c(runs$fit, one$time)
  runs$replicate <- c(runs$replicate, reps$time)
  runs$workers <- c(runs$workers, on_workers$time)
}
med <- vapply(runs, stats::median, numeric(1))
se_rep <- sqrt(diag(vcov(reps$value)))
se_sw <- sqrt(diag(vcov(one$value)))
cat(sprintf("Replicate design: %d x %d, 80 Fay BRR replicate weights, %d threads, median of %d rounds\n",
            N, J, ctl$threads, rounds))
cat(sprintf("  one fit (weights, sandwich):          %6.2f s\n", med[["fit"]]))
cat(sprintf("  fit + 80 replicate refits:            %6.2f s = %.2f fits (the refits: %.3f fits each)\n",
            med[["replicate"]], med[["replicate"]] / med[["fit"]],
            (med[["replicate"]] - med[["fit"]]) / med[["fit"]] / 80))
cat(sprintf("  the same on %d local workers (%d threads each): %6.2f s = %.2f fits\n", workers,
            per_worker, med[["workers"]], med[["workers"]] / med[["fit"]]))
cat(sprintf("  replicate refits that failed: %d; replicate / sandwich SEs: median %.3f, range %.3f to %.3f\n",
            sum(!stats::complete.cases(reps$value$replicates)), stats::median(se_rep / se_sw),
            min(se_rep / se_sw), max(se_rep / se_sw)))
cat(sprintf("  workers against this process: largest SE difference %.2g (relative)\n",
            max(abs(sqrt(diag(vcov(on_workers$value))) / se_rep - 1))))
