# Plausible values against the package before the fused pass (commit
# 2f771d1, from git history, built as in bench/fits.R): plausible_values(fit,
# n = 20) at 5,000 persons x 20 items, each version on its own fit of the
# same data, timed in the same run, interleaved; medians of
# KELVO_BENCH_REPS runs (default 5), CPU and elapsed seconds. Also the
# agreement of each version's values with the posterior moments of
# predict() (mean z-score of the persons' value means, ratio of the values'
# variance to the posterior variance), which exact draws meet up to the
# quadrature's error.
#
# Run after `make install`, from the repository root:
#   R_LIBS=lib Rscript bench/plausible.R

source(file.path("bench", "fits.R"))
cache <- Sys.getenv("KELVO_BENCH_CACHE", file.path(tempdir(), "kelvo-baseline"))
dir.create(cache, recursive = TRUE, showWarnings = FALSE)
lib <- build_before(cache)
loadNamespace("kelvobefore", lib.loc = lib)
before <- list(fit = getExportedValue("kelvobefore", "kelvo_fit"),
               pv = getExportedValue("kelvobefore", "plausible_values"))
now <- list(fit = kelvo::kelvo_fit, pv = kelvo::plausible_values)

reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "5"))
n <- 20L
sim <- kelvo::kelvo_simulate(n_persons = 5000, n_items = 20, n_cat = rep(2:5, 5),
                             mean = ~ x1 + x2, variance = ~ x1, missing = 0.1, seed = 2026)
fits <- lapply(list(before = before, now = now), function(v)
  suppressWarnings(v$fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1)))
times <- list(before = NULL, now = NULL)
values <- list()
for (r in seq_len(reps)) {
  for (v in names(times)) {
    f <- get(v)$pv
    invisible(gc())
    set.seed(r)
    st <- system.time(values[[v]] <- f(fits[[v]], n = n))
    times[[v]] <- rbind(times[[v]], c(cpu = st[["user.self"]] + st[["sys.self"]],
                                      elapsed = st[["elapsed"]]))
  }
}
agreement <- function(pv, fit) {
  z <- (rowMeans(pv) - fit$theta$mean) / (fit$theta$sd / sqrt(ncol(pv)))
  c(mean_z = mean(z), sd_z = stats::sd(z),
    var_ratio = mean(apply(pv, 1, stats::var)) / mean(fit$theta$sd^2))
}
tab <- do.call(rbind, lapply(names(times), function(v) {
  med <- apply(times[[v]], 2, stats::median)
  data.frame(version = v, cpu_s = med[["cpu"]], elapsed_s = med[["elapsed"]],
             t(agreement(values[[v]], fits[[v]])))
}))
tab$speedup <- tab$elapsed_s[1] / tab$elapsed_s
cat(sprintf("\nplausible_values(fit, n = %d), 5000 persons x 20 items, median of %d interleaved runs\n",
            n, reps))
print(format(tab, digits = 3), row.names = FALSE)
