# A latent regression at the size of a conditioning model: N persons x 30
# items (5 categories) with a mean regression on P standard normal
# components and a log-variance regression on a group of two, against the
# same fit with 2 covariates. Rscript bench/latent_size.R from the repo root
# (the package installed in ./lib, else the library's).
#
#   KELVO_BENCH_N (default "20000,100000"), KELVO_BENCH_P (200),
#   KELVO_BENCH_THREADS (2), KELVO_BENCH_REPS (3: interleaved rounds of the
#   whole fits and of the information pass).
#
# Per N: the median elapsed time of the default fit with standard errors
# with P and with 2 mean covariates and their ratio (free graded items;
# bench/conditioning.R times items held fixed); the median time of one
# information pass (the information, its gradient and the scores' outer
# products, as the fit's standard errors take it) at the 2-covariate and
# the P-covariate estimate and their ratio; and the share of the P fit's
# time in its R functions (Rprof), to show where the rest goes.

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))
options(kelvo.progress = FALSE)

sizes <- as.integer(strsplit(Sys.getenv("KELVO_BENCH_N", "20000,100000"), ",")[[1]])
P <- as.integer(Sys.getenv("KELVO_BENCH_P", "200"))
threads <- as.integer(Sys.getenv("KELVO_BENCH_THREADS", "2"))
reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "3"))
ctl <- kelvo_control(threads = threads, progress = FALSE)

workload <- function(N) {
  sim <- kelvo_simulate(n_persons = N, n_items = 30, n_cat = 5, mean = ~ x1 + x2,
                        variance = NULL, seed = 2027)
  set.seed(1)
  pcs <- matrix(stats::rnorm(N * P), N, P, dimnames = list(NULL, paste0("pc", seq_len(P))))
  d <- cbind(sim$data, pcs)
  d$grp <- factor(sample(c("a", "b"), N, TRUE))
  list(y = sim$responses, d = d,
       mean_p = stats::reformulate(colnames(pcs)))
}

elapsed <- function(expr) unname(system.time(expr)[["elapsed"]])

for (N in sizes) {
  w <- workload(N)
  prof <- tempfile()
  t2 <- tp <- numeric(reps)
  for (r in seq_len(reps)) {
    t2[r] <- elapsed(f2 <- kelvo_fit(w$y, w$d, mean = ~ x1 + x2, variance = ~ grp, control = ctl))
    if (r == 1L) utils::Rprof(prof)
    tp[r] <- elapsed(fp <- kelvo_fit(w$y, w$d, mean = w$mean_p, variance = ~ grp, control = ctl))
    if (r == 1L) utils::Rprof(NULL)
  }
  t2 <- stats::median(t2)
  tp <- stats::median(tp)
  info <- function(f) elapsed(kelvo:::model_information(f$params, f$model, scores = FALSE))
  i2 <- ip <- numeric(reps)
  for (r in seq_len(reps)) {
    i2[r] <- info(f2)
    ip[r] <- info(fp)
  }
  cat(sprintf(paste0("N = %d, %d threads: default fit with SEs %.1f s (2 covariates) vs %.1f s ",
                     "(%d components): ratio %.2f\n  one information pass %.3f s vs %.3f s: ",
                     "ratio %.2f\n"),
              N, threads, t2, tp, P, tp / t2, stats::median(i2), stats::median(ip),
              stats::median(ip) / stats::median(i2)))
  by <- utils::summaryRprof(prof)$by.total
  rownames(by) <- gsub('"', "", rownames(by), fixed = TRUE)
  keep <- intersect(c("m_step_latent", "wls_cpp", "crossprod", "e_step", "model_information",
                      "person_pass_cpp", "build_model", "check_design_rank", "gram_cpp"),
                rownames(by))
  cat("  where the fit with components spends its time (seconds, share of the total):\n")
  print(round(by[keep, c("total.time", "total.pct"), drop = FALSE], 1))
  unlink(prof)
}
