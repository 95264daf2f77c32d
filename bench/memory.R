# Peak memory of a fit and of the methods on it: `make bench-memory` (or
# Rscript bench/memory.R from the repo root, with the package installed in
# ./lib). Not a timed test; it takes minutes at the default size.
#
# N persons x 30 items (4 categories), mean ~ x1 + x2 and log-variance ~ x1,
# the default control (standard errors "hessian", automatic grid). Each step
# runs with the resident peak reset before it (Linux: /proc/self/clear_refs,
# then VmHWM from /proc/self/status), and R's own peak from gc(reset = TRUE):
#   data      the simulated responses and covariates
#   fit       kelvo_fit() in this process, standard errors on
#   dif_scan  dif_scan(dif = ~ x1 + x2), right after the fit
#   predict   predict() with the fitted persons given as new persons
#   pv        plausible_values(n = 5)
#   fitted    fitted()
#   residuals residuals(type = "pearson")
#   cluster   the fit on 2 local workers (KELVO_BENCH_CLUSTER=1, or the step
#             named in KELVO_BENCH_STEPS): the main process and each worker
# For each step: the peak resident size, the peak above what was resident
# before the step, the size of its output, the peak above what was resident
# before less the output (the step's own working memory), and R's heap peak
# (gc's "max used", Ncells and Vcells).
#
# Settings through the environment: KELVO_BENCH_N (persons, default
# 1,000,000; 200,000 is a quicker look), KELVO_BENCH_MAXIT (EM iterations
# per run of EM, default kelvo_control()'s: every pass of a fit holds the
# same memory, so a few show the peak in less time), KELVO_BENCH_STEPS (comma-separated
# subset of the steps above; "cluster" alone runs the cluster fit without the
# fit in process), KELVO_BENCH_CLUSTER=1 to add the cluster fit,
# KELVO_BENCH_PROFMEM=<file> to log R's allocations above 8 MB of the steps
# with utils::Rprofmem (R must be built with memory profiling).

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))

N <- as.integer(Sys.getenv("KELVO_BENCH_N", "1000000"))
J <- 30L
all_steps <- c("fit", "dif_scan", "predict", "pv", "fitted", "residuals")
steps <- strsplit(Sys.getenv("KELVO_BENCH_STEPS", paste(all_steps, collapse = ",")), ",")[[1]]
with_cluster <- Sys.getenv("KELVO_BENCH_CLUSTER") == "1" || "cluster" %in% steps
profmem <- Sys.getenv("KELVO_BENCH_PROFMEM")
maxit <- Sys.getenv("KELVO_BENCH_MAXIT")
ctl_args <- list(verbose = FALSE, progress = FALSE)
if (nzchar(maxit)) ctl_args$maxit <- as.integer(maxit)

status_kb <- function(field, file = "/proc/self/status") {
  s <- readLines(file)
  as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}
reset_peak <- function() {
  gc()
  if (file.exists("/proc/self/clear_refs")) writeLines("5", "/proc/self/clear_refs")
}
mb <- function(kb) sprintf("%6.0f MB", kb / 1024)

# Run `expr` with the peaks reset; print its line of the table.
measure <- function(label, expr) {
  reset_peak()
  before <- status_kb("VmRSS")
  invisible(gc(reset = TRUE))
  if (nzchar(profmem)) utils::Rprofmem(profmem, append = TRUE, threshold = 8e6)
  t <- system.time(value <- expr)[["elapsed"]]
  if (nzchar(profmem)) utils::Rprofmem(NULL)
  g <- gc()
  peak <- status_kb("VmHWM")
  heap <- sum(g[, ncol(g)])   # "max used" in MB, Ncells + Vcells
  out <- as.numeric(utils::object.size(value)) / 1024
  cat(sprintf("%-10s %s %s %s %s %8.0f MB %7.1f s\n", label, mb(peak), mb(peak - before),
              mb(out), mb(peak - before - out), heap, t))
  value
}

cat(sprintf("kelvo %s, %s; %s\n", utils::packageVersion("kelvo"), R.version.string,
            format(Sys.time(), tz = "UTC", usetz = TRUE)))
cat(sprintf("N = %d persons, %d items, mean ~ x1 + x2, logvar ~ x1, default control%s\n\n", N, J,
            if (nzchar(maxit)) sprintf(" but maxit = %s", maxit) else ""))
cat(sprintf("%-10s %9s %9s %9s %9s %11s %9s\n", "step", "peak", "added", "output", "working",
            "R heap", "time"))

sim <- measure("data", kelvo_simulate(n_persons = N, n_items = J, n_cat = 4, mean = ~ x1 + x2,
                                      variance = ~ x1, seed = 1))
sim$theta <- NULL
if (nzchar(profmem)) unlink(profmem)

fit <- NULL
run_fit <- function(control = do.call(kelvo_control, ctl_args))
  suppressWarnings(kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
                             control = control))
if (any(all_steps %in% steps)) {
  fit <- measure("fit", run_fit())
  cat(sprintf("%-10s %d E-steps, %d Newton steps, %d nodes, chunk size %d\n", "",
              fit$iterations, fit$newton, length(fit$model$nodes),
              kelvo:::default_chunk_size(fit$model)))
}
if ("dif_scan" %in% steps)
  invisible(measure("dif_scan", dif_scan(fit, dif = ~ x1 + x2)))
if ("predict" %in% steps)
  invisible(measure("predict", predict(fit, newresponses = sim$responses, newdata = sim$data)))
if ("pv" %in% steps)
  invisible(measure("pv", plausible_values(fit, n = 5)))
if ("fitted" %in% steps)
  invisible(measure("fitted", fitted(fit)))
if ("residuals" %in% steps)
  invisible(measure("residuals", residuals(fit, type = "pearson")))

if (with_cluster) {
  cl <- parallel::makePSOCKcluster(2)
  invisible(parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())), .libPaths()))
  invisible(parallel::clusterCall(cl, function() {
    gc()
    if (file.exists("/proc/self/clear_refs")) writeLines("5", "/proc/self/clear_refs")
  }))
  fit_cl <- measure("cluster", run_fit(do.call(kelvo_control, c(ctl_args, list(cluster = cl)))))
  peaks <- unlist(parallel::clusterCall(cl, function() {
    s <- readLines("/proc/self/status")
    as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", grep("^VmHWM:", s, value = TRUE)))
  }))
  parallel::stopCluster(cl)
  cat(sprintf("%-10s workers' peaks: %s (a block of data: %s)\n", "", paste(mb(peaks), collapse = ", "),
              mb(as.numeric(utils::object.size(sim$responses)) / 2048)))
}
