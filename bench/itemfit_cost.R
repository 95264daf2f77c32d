# Cost of the statistics on a fit against the fit itself, on the same data:
# Rscript bench/itemfit_cost.R from the repo root (the package installed
# in ./lib, else the library's). KELVO_BENCH_N persons (default 200000),
# 40 items of 5 categories, a latent regression with a variance model and
# two DIF items on a binary and a continuous covariate, 10% missing.
# Elapsed times, medians of KELVO_BENCH_REPS runs (default 3) interleaved
# with the fit's; the ratios are what to read (the machine is shared).

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))
options(kelvo.progress = FALSE)

N <- as.integer(Sys.getenv("KELVO_BENCH_N", "200000"))
reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "3"))
sim <- kelvo_simulate(n_persons = N, n_items = 40, n_cat = 5, mean = ~ x1 + x2,
                      variance = ~ x1, dif = ~ x1 + x2, dif_items = c("item1", "item21"),
                      missing = 0.1, seed = 1)
fit_once <- function()
  kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
            dif_items = c("item1", "item21"), control = kelvo_control(verbose = FALSE))
elapsed <- function(expr) system.time(expr)[["elapsed"]]

fit <- fit_once()
jobs <- list(
  fit = function() fit_once(),
  "itemfit sx2" = function() itemfit(fit),
  "itemfit rmsd" = function() itemfit(fit, stat = "rmsd"),
  "itemfit x2" = function() itemfit(fit, stat = "x2"),
  "scores wle" = function() scores(fit, "wle"),
  "personfit" = function() personfit(fit),
  "reliability" = function() reliability(fit),
  "dif_effects" = function() dif_effects(fit))
times <- matrix(NA_real_, reps, length(jobs), dimnames = list(NULL, names(jobs)))
for (r in seq_len(reps)) for (k in seq_along(jobs)) times[r, k] <- elapsed(jobs[[k]]())
med <- apply(times, 2, stats::median)
cat(sprintf("N = %d, J = 40, H = 5, %d repetitions (medians, elapsed seconds)\n\n", N, reps))
print(data.frame(job = names(med), seconds = round(med, 2), ratio_to_fit = round(med / med[["fit"]], 3)),
      row.names = FALSE)
