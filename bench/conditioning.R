# The conditioning model at its real size: Rscript bench/conditioning.R from
# the repo root, with the package installed in ./lib. Not a timed test.
#
# N persons x 30 items, the latent mean regressed on 200 principal
# components of 250 background variables (conditioning_pcs()) and the
# log-variance on a group, against the same fit with the mean on 2
# covariates: the default control (standard errors "hessian", automatic
# grid). Two forms: the items held at given parameters (10 graded, 10 3pl,
# 10 gpcm), as assessments run it, and the same responses with free graded
# items. The four fits run interleaved, KELVO_BENCH_REPS times each
# (default 3); the medians of their elapsed times and the ratio per form
# are printed.
#
# Settings through the environment: KELVO_BENCH_N (persons, default
# 100,000; the second case is 20,000), KELVO_BENCH_REPS,
# KELVO_BENCH_THREADS (default 2). With KELVO_BENCH_MEMORY=1, instead of
# the times: the peak resident size (Linux VmHWM, reset before the fit)
# above what was resident before one fit with free items on the 200
# components (maxit = 3: every pass holds the same memory), against the
# size of the N x 200 design and of the fit object.

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))

N <- as.integer(Sys.getenv("KELVO_BENCH_N", "100000"))
reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "3"))
set.seed(1)

# background variables with a common structure, their components
bg <- as.data.frame(matrix(rnorm(N * 20), N, 20) %*% matrix(rnorm(20 * 250), 20, 250) +
                      matrix(rnorm(N * 250), N, 250))
pcs <- conditioning_pcs(bg, n_components = 200)
comp <- as.data.frame(predict(pcs, bg))
rm(bg)
comp$grp <- rbinom(N, 1, 0.5)
comp$z1 <- comp[[1]] / sd(comp[[1]])
comp$z2 <- comp[[2]] / sd(comp[[2]])
theta <- 0.2 * comp$z1 - 0.1 * comp$z2 + rnorm(N) * exp((-0.1 + 0.2 * comp$grp) / 2)

J <- 30L
models <- rep(c("graded", "3pl", "gpcm"), each = 10)
fixed <- data.frame(item = sprintf("q%02d", seq_len(J)), model = models,
                    a = runif(J, 0.7, 1.8), d1 = NA_real_, d2 = NA_real_, d3 = NA_real_,
                    g = ifelse(models == "3pl", runif(J, 0.1, 0.25), NA_real_))
for (j in seq_len(J)) {
  b <- sort(rnorm(3, 0, 0.8))
  if (models[j] == "graded") fixed[j, c("d1", "d2", "d3")] <- -fixed$a[j] * b
  if (models[j] == "3pl") fixed$d1[j] <- -fixed$a[j] * b[2]
  if (models[j] == "gpcm") fixed[j, c("d1", "d2", "d3")] <- -fixed$a[j] * b
}
fx <- kelvo:::check_fixed_table(fixed)
fx <- list(item = fx$item, model = fx$model, a = fx$a, g = fx$g, D = fx$D,
           d = lapply(seq_len(J), function(j) stats::na.omit(unlist(fixed[j, c("d1", "d2", "d3")]))))
resp <- as.data.frame(kelvo:::fixed_item_draws(fx, theta))
names(resp) <- fixed$item

f_big <- reformulate(paste0("PC", 1:200))
f_small <- ~ z1 + z2
threads <- as.integer(Sys.getenv("KELVO_BENCH_THREADS", "2"))
ctl <- kelvo_control(progress = FALSE, threads = threads)
fit_once <- function(f, fx) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  fit <- kelvo_fit(resp, comp, mean = f, variance = ~ grp, fixed = fx, control = ctl)
  list(time = proc.time()[["elapsed"]] - t0, fit = fit)
}
if (Sys.getenv("KELVO_BENCH_MEMORY") == "1") {
  status_kb <- function(field) {
    s <- readLines("/proc/self/status")
    as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE)))
  }
  gc()
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  fit <- kelvo_fit(resp, comp, mean = f_big, variance = ~ grp,
                   control = kelvo_control(progress = FALSE, threads = threads, maxit = 3))
  added <- (status_kb("VmHWM") - before) / 1024
  design <- 8 * N * 200 / 2^20
  cat(sprintf("N = %d: peak %.0f MB above before the fit, %.1f designs of %.0f MB (%.0f bytes per person); fit object %.0f MB\n",
              N, added, added / design, design, added * 2^20 / N,
              as.numeric(utils::object.size(fit)) / 2^20))
  quit(save = "no")
}
cases <- list(list(form = "fixed", p = 200, f = f_big, fx = fixed),
              list(form = "fixed", p = 2, f = f_small, fx = fixed),
              list(form = "free", p = 200, f = f_big, fx = NULL),
              list(form = "free", p = 2, f = f_small, fx = NULL))
times <- matrix(NA_real_, reps, length(cases),
                dimnames = list(NULL, vapply(cases, function(x) sprintf("%s p=%d", x$form, x$p), "")))
last <- list()
for (r in seq_len(reps)) {
  for (k in seq_along(cases)) {
    run <- fit_once(cases[[k]]$f, cases[[k]]$fx)
    times[r, k] <- run$time
    last[[k]] <- run$fit
  }
}
cat(sprintf("N = %d, 30 items, log-variance ~ group, %d threads\n", N, threads))
print(times)
med <- apply(times, 2, median)
for (form in c("fixed", "free")) {
  k <- which(vapply(cases, `[[`, "", "form") == form)
  cat(sprintf("%s items: medians p = 200 %.2f s, p = 2 %.2f s, ratio %.2f; p = 200: %d EM iterations, %d Newton steps\n",
              form, med[k[1]], med[k[2]], med[k[1]] / med[k[2]], last[[k[1]]]$iterations,
              last[[k[1]]]$newton))
}
