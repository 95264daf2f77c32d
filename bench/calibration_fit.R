# Calibration of the fit statistics under a latent regression with a
# variance model and DIF: Rscript bench/calibration_fit.R from the repo
# root (the package installed in ./lib, else the library's); minutes to an
# hour. KELVO_BENCH_REPS replications (default 200) of KELVO_BENCH_N
# persons (default 1000).
#
# The generating model: 8 items of 3 categories; the mean of theta on x1
# and a binary x2, its log-variance on x1; item2 with intercept and slope
# shifts on x2. Each replication draws the responses afresh (the
# covariates fixed) and fits the generating model, then reports
#   - M2 (type "M2"), C2 and M2 within the groups of x2: the share of p
#     values below 0.05 (should be 3-7%);
#   - S-X2: the share of p values below 0.05 over all items;
#   - RMSD: its 95th percentile over items and replications;
#   - dif_effects(): the share of 95% intervals of item2's signed x2
#     effect that cover the true expected-score difference (the mean over
#     the persons of the difference under their true prior);
# and, for power, fits the model without item2's DIF and reports the
# share of M2 p values below 0.05, pooled and with the margins within the
# groups of x2 (by = x2), and of S-X2 of item2.

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))
options(kelvo.progress = FALSE)

reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "200"))
N <- as.integer(Sys.getenv("KELVO_BENCH_N", "1000"))
set.seed(20)
d <- data.frame(x1 = rnorm(N), x2 = rbinom(N, 1, 0.5))
base <- kelvo_simulate(n_items = 8, n_cat = 3, data = d, mean = ~ x1 + x2, variance = ~ x1,
                       dif = ~ x2, dif_items = "item2", dif_slope = TRUE, seed = 21)
truth <- base$coef
ctl <- kelvo_control(verbose = FALSE)

# the true signed effect of x2 on item2: mean over the persons of the
# difference of the expected score between x2 = 1 and 0, over the true prior
true_effect <- local({
  p <- truth
  nodes <- seq(-8, 8, length.out = 401)
  mu <- drop(cbind(d$x1, d$x2) %*% p[c("mean:x1", "mean:x2")])
  sd <- sqrt(exp(d$x1 * p[["logvar:x1"]]))
  es <- function(x2) {
    eta <- outer(p[["item2:slope"]] + x2 * p[["item2:difslope:x2"]], nodes) + x2 * p[["item2:dif:x2"]]
    1 + plogis(p[["item2:threshold1"]] + eta) + plogis(p[["item2:threshold2"]] + eta)
  }
  diff <- es(1) - es(0)
  mean(vapply(seq_len(N), function(i) {
    w <- dnorm(nodes, mu[i], sd[i])
    sum(w * diff) / sum(w)
  }, numeric(1)))
})

res <- data.frame(m2 = numeric(reps), c2 = numeric(reps), sx2_rej = numeric(reps),
                  rmsd_max = numeric(reps), cover = logical(reps),
                  m2_omit = numeric(reps), sx2_item2_omit = numeric(reps),
                  m2_by = numeric(reps), m2_by_omit = numeric(reps))
rmsd_all <- c()
t0 <- proc.time()[["elapsed"]]
for (r in seq_len(reps)) {
  sim <- kelvo_simulate(n_items = 8, n_cat = 3, data = d, mean = ~ x1 + x2, variance = ~ x1,
                        dif = ~ x2, dif_items = "item2", dif_slope = TRUE, coef = truth,
                        seed = 1000 + r)
  fit <- kelvo_fit(sim$responses, d, mean = ~ x1 + x2, variance = ~ x1, dif = ~ x2,
                   dif_items = "item2", dif_slope = TRUE, control = ctl)
  res$m2[r] <- modelfit(fit)$p.value
  res$c2[r] <- modelfit(fit, type = "C2")$p.value
  itf <- itemfit(fit, stat = c("sx2", "rmsd"))$statistics
  res$sx2_rej[r] <- mean(itf$p_S_X2 < 0.05, na.rm = TRUE)
  rmsd_all <- c(rmsd_all, itf$RMSD)
  res$rmsd_max[r] <- max(itf$RMSD)
  de <- dif_effects(fit)
  s <- de[de$covariate == "x2" & de$measure == "signed", ]
  res$cover[r] <- s$conf.low <= true_effect && true_effect <= s$conf.high
  omit <- kelvo_fit(sim$responses, d, mean = ~ x1 + x2, variance = ~ x1, control = ctl)
  res$m2_omit[r] <- modelfit(omit)$p.value
  res$m2_by_omit[r] <- modelfit(omit, by = d$x2)$p.value
  res$m2_by[r] <- modelfit(fit, by = d$x2)$p.value
  res$sx2_item2_omit[r] <- itemfit(omit)$statistics$p_S_X2[2]
  if (r %% 20 == 0) cat(sprintf("  %d replications, %.0f s\n", r, proc.time()[["elapsed"]] - t0))
}
se <- function(p) sqrt(p * (1 - p) / reps)
cat(sprintf("\n%d replications of N = %d (8 items, 3 categories, mean ~ x1 + x2, log-variance ~ x1, item2 DIF on x2 with slope)\n\n",
            reps, N))
cat(sprintf("M2 rejections at 5%%: %.3f (SE %.3f)\n", mean(res$m2 < 0.05), se(mean(res$m2 < 0.05))))
cat(sprintf("C2 rejections at 5%%: %.3f (SE %.3f)\n", mean(res$c2 < 0.05), se(mean(res$c2 < 0.05))))
cat(sprintf("S-X2 rejections at 5%% (all items): %.3f\n", mean(res$sx2_rej)))
cat(sprintf("RMSD: median %.4f, 95th percentile %.4f, largest %.4f\n", stats::median(rmsd_all),
            stats::quantile(rmsd_all, 0.95), max(rmsd_all)))
cat(sprintf("dif_effects 95%% CI coverage of the true signed x2 effect of item2 (%.4f): %.3f (SE %.3f)\n",
            true_effect, mean(res$cover), se(mean(res$cover))))
cat(sprintf("M2 with margins within the groups of x2 (by = x2), rejections at 5%%: %.3f (SE %.3f)\n",
            mean(res$m2_by < 0.05), se(mean(res$m2_by < 0.05))))
cat(sprintf("Power with item2's DIF omitted: M2 %.3f, M2 by x2 %.3f, S-X2 of item2 %.3f\n",
            mean(res$m2_omit < 0.05), mean(res$m2_by_omit < 0.05), mean(res$sx2_item2_omit < 0.05)))
cat(sprintf("Kolmogorov-Smirnov p of the M2 p values against uniform: %.3f\n",
            suppressWarnings(stats::ks.test(res$m2, "punif")$p.value)))
