# Benchmark of persons in chunks and on cluster workers: `make bench-cluster`
# (or Rscript bench/cluster.R from the repo root, with the package installed
# in ./lib). It takes a few minutes; it is kept out of `make bench`.
#
# 1. N = 400,000 persons, 20 items, mean and log-variance regression, two
#    DIF items (intercept shifts): the same EM iterations (se = "none", a
#    fixed number of iterations) in this process and on 2 local PSOCK
#    workers. Elapsed times (the work of the workers is not CPU time of this
#    process), their ratio, the log-likelihoods (equal up to summation
#    order), and the peak resident memory of the main process and of a
#    worker over the fit (Linux VmHWM, reset through /proc/self/clear_refs
#    before the fit).
# 2. Time of one E-step pass (e_step() over all persons, in this process)
#    at N = 100k, 400k and 1M persons of the same design: it should grow
#    linearly in N.
# 3. Peak memory of EM iterations at 1,000,000 persons x 30 items x 61
#    nodes in this process, with the default chunk size.
#
# Settings through the environment: KELVO_BENCH_ITER (EM iterations of
# step 1, default 12), KELVO_BENCH_QUICK=1 (N divided by 20, for a smoke
# test).

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))

quick <- Sys.getenv("KELVO_BENCH_QUICK") == "1"
scale_n <- function(n) if (quick) n %/% 20L else n
iters <- as.integer(Sys.getenv("KELVO_BENCH_ITER", "12"))

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
}
reset_peak <- function() {
  gc()
  if (file.exists("/proc/self/clear_refs")) writeLines("5", "/proc/self/clear_refs")
}
mb <- function(kb) sprintf("%.0f MB", kb / 1024)

workload <- function(N, J, seed = 1) {
  kelvo_simulate(n_persons = N, n_items = J, n_cat = 4, mean = ~ x1 + x2, variance = ~ x1,
                 dif = ~ x1 + x2, dif_items = c(3, 8), seed = seed)
}
fit_it <- function(sim, control) {
  suppressWarnings(kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
                             dif = ~ x1 + x2, dif_items = c(3, 8), control = control))
}

load_before <- if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ") else NA
cat(sprintf("kelvo %s, %s, %d cores; %s\n", utils::packageVersion("kelvo"), R.version.string,
            parallel::detectCores(), format(Sys.time(), tz = "UTC", usetz = TRUE)))

# ---- 1. in process vs 2 local workers --------------------------------------
N1 <- scale_n(400000L)
sim <- workload(N1, 20L)
ctl <- kelvo_control(maxit = iters, se = "none", verbose = FALSE, tol = 0, tol_par = 0)

reset_peak()
base_kb <- status_kb("VmRSS")
tt_in <- system.time(fit_in <- fit_it(sim, ctl))
t_in <- tt_in[["elapsed"]]
peak_in <- status_kb("VmHWM")

cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())), .libPaths()))
invisible(parallel::clusterCall(cl, function() {
  gc()
  if (file.exists("/proc/self/clear_refs")) writeLines("5", "/proc/self/clear_refs")
}))
reset_peak()
ctl$cluster <- cl
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
cpu_workers0 <- unlist(parallel::clusterCall(cl, cpu))
tt_cl <- system.time(fit_cl <- fit_it(sim, ctl))
t_cl <- tt_cl[["elapsed"]]
cpu_workers <- unlist(parallel::clusterCall(cl, cpu)) - cpu_workers0
peak_main_cl <- status_kb("VmHWM")
peak_workers <- unlist(parallel::clusterCall(cl, function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", grep("^VmHWM:", s, value = TRUE)))
}))
parallel::stopCluster(cl)

cat(sprintf("\n1. N = %d, 20 items, 61 nodes, mean ~ x1 + x2, logvar ~ x1, 2 DIF items; %d EM iterations (E-steps: %d)\n",
            N1, iters, fit_in$iterations))
cat(sprintf("   in process     %7.1f s  (%.2f s per E-step)\n", t_in, t_in / fit_in$iterations))
cat(sprintf("   2 workers      %7.1f s  (%.2f s per E-step)\n", t_cl, t_cl / fit_cl$iterations))
cat(sprintf("   ratio          %7.2f\n", t_in / t_cl))
cat(sprintf("   CPU time: in process %.1f s; with workers main %.1f s, workers %s s\n",
            sum(tt_in[c("user.self", "sys.self")]), sum(tt_cl[c("user.self", "sys.self")]),
            paste(sprintf("%.1f", cpu_workers), collapse = " + ")))
cat(sprintf("   load average before the run: %s\n", load_before))
cat(sprintf("   log-likelihood %.10f vs %.10f (relative difference %.1e)\n", fit_in$loglik,
            fit_cl$loglik, abs(fit_in$loglik - fit_cl$loglik) / abs(fit_in$loglik)))
cat(sprintf("   largest coefficient difference %.1e\n", max(abs(coef(fit_in) - coef(fit_cl)))))
cat(sprintf("   peak memory: main process %s in process (data loaded: %s), %s with workers; workers %s\n",
            mb(peak_in), mb(base_kb), mb(peak_main_cl), paste(mb(peak_workers), collapse = ", ")))
rm(sim, fit_in, fit_cl)

# ---- 2. E-step time against N ----------------------------------------------
cat("\n2. one E-step pass in process (20 items, 61 nodes, 2 DIF items), median of 3\n")
per <- numeric(0)
for (N in scale_n(c(100000L, 400000L, 1000000L))) {
  sim <- workload(N, 20L, seed = 2)
  model <- kelvo:::build_model(sim$responses, sim$data, ~ x1 + x2, ~ x1, ~ x1 + x2, c(3, 8),
                               FALSE, kelvo_control())
  model <- kelvo:::persons_start(model, kelvo_control())
  params <- kelvo:::start_params(model)
  t <- stats::median(replicate(3, system.time(kelvo:::e_step(params, model))[["elapsed"]]))
  per <- c(per, t / N * 1e5)
  cat(sprintf("   N = %7d  %6.2f s  (%.3f s per 100k persons)\n", N, t, t / N * 1e5))
  rm(sim, model)
}

# ---- 3. peak memory at 1M persons x 30 items x 61 nodes ----------------------
N3 <- scale_n(1000000L)
sim <- workload(N3, 30L, seed = 3)
reset_peak()
base_kb <- status_kb("VmRSS")
t3 <- system.time(fit3 <- fit_it(sim, kelvo_control(maxit = 3, se = "none", verbose = FALSE)))[["elapsed"]]
cat(sprintf("\n3. N = %d, 30 items, 61 nodes, 3 EM iterations in process (chunk size %d): %.1f s\n",
            N3, kelvo:::default_chunk_size(fit3$model), t3))
cat(sprintf("   peak memory %s (data and simulation before the fit: %s)\n",
            mb(status_kb("VmHWM")), mb(base_kb)))
