# Coverage of the 95% Wald intervals of kelvo_fit() on simulated data.
#
# Fits a small design many times (new data each time, true parameters
# fixed) and reports, per kind of standard error, how often
# estimate +- 1.96 SE covers the true value: per coefficient and over all.
# Usage (from the repo root, after `make install`):
#   R_LIBS=lib Rscript bench/coverage.R [replications] [persons]
suppressPackageStartupMessages(library(kelvo))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
n_persons <- if (length(args) >= 2) as.integer(args[2]) else 500L

# the design: 5 items with 2 to 4 categories, the mean and the log-variance
# regressed on one covariate each, one DIF item (intercept shift)
design <- list(n_items = 5, n_cat = c(2, 3, 4, 3, 3), mean = ~ x1, variance = ~ x2,
               dif = ~ x2, dif_items = "item3")
truth <- kelvo_simulate(n_persons = 10, n_items = design$n_items, n_cat = design$n_cat,
                        mean = design$mean, variance = design$variance, dif = design$dif,
                        dif_items = design$dif_items, seed = 1)$coef
types <- c("hessian", "opg", "sandwich")

cover <- array(NA, c(reps, length(truth), length(types)),
               dimnames = list(NULL, names(truth), types))
n_failed <- 0L
t0 <- proc.time()[["elapsed"]]
for (r in seq_len(reps)) {
  sim <- kelvo_simulate(n_persons = n_persons, n_items = design$n_items, n_cat = design$n_cat,
                        mean = design$mean, variance = design$variance, dif = design$dif,
                        dif_items = design$dif_items, coef = truth, seed = 1000 + r)
  fit <- tryCatch(
    kelvo_fit(sim$responses, sim$data, mean = design$mean, variance = design$variance,
              dif = design$dif, dif_items = design$dif_items,
              control = kelvo_control(verbose = FALSE)),
    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fit) || !fit$converged) {
    n_failed <- n_failed + 1L
    next
  }
  for (type in types) {
    se <- sqrt(diag(if (type == "hessian") vcov(fit) else vcov(fit, type = type)))
    cover[r, , type] <- abs(coef(fit) - truth) <= stats::qnorm(0.975) * se
  }
}
elapsed <- proc.time()[["elapsed"]] - t0

ok <- !is.na(cover[, 1, 1])
cat(sprintf("Coverage of 95%% intervals: %d of %d replications usable (%d failed or did not converge),\n",
            sum(ok), reps, n_failed))
cat(sprintf("%d persons, %d items, %d coefficients; %.0f s\n\n", n_persons, design$n_items,
            length(truth), elapsed))
per_coef <- apply(cover[ok, , , drop = FALSE], c(2, 3), mean)
print(round(per_coef, 3))
cat("\nOverall (all coefficients pooled):\n")
overall <- apply(cover[ok, , , drop = FALSE], 3, mean)
print(round(overall, 3))
# Monte Carlo SE of a pooled rate (coefficients within a replication are correlated,
# so this is a lower bound): sqrt(.95 * .05 / (replications * coefficients))
cat(sprintf("\nMonte Carlo SE of one coefficient's rate: %.3f; pooled (lower bound): %.3f\n",
            sqrt(0.95 * 0.05 / sum(ok)), sqrt(0.95 * 0.05 / (sum(ok) * length(truth)))))
