# Time and peak memory of conditioning_pcs() and of predict() on its data
# (Rscript bench/conditioning_pcs.R from the repo root, with the package
# installed in ./lib). Not a timed test.
#
# N persons x P background variables: numeric variables from 20 common
# factors plus noise (a tenth of them with 5% missing values) and, for
# every tenth variable, a factor of 4 levels (with an NA level in half of
# them), so that the matrix has numeric columns, indicators and contrasts.
# The resident peak is reset before each step (Linux: /proc/self/clear_refs,
# then VmHWM from /proc/self/status); R's heap peak comes from
# gc(reset = TRUE). For each step: the seconds elapsed, the peak resident
# size, the peak above what was resident before the step, and the size of
# the step's result.
#
# Settings through the environment: KELVO_BENCH_N (default 1,000,000),
# KELVO_BENCH_P (default 1,000), KELVO_BENCH_PROP (default 0.9).
.libPaths(c(file.path(getwd(), "lib"), file.path(getwd(), "deps"), .libPaths()))
library(kelvo)

env_num <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) as.numeric(v) else default
}
N <- env_num("KELVO_BENCH_N", 1e6)
P <- env_num("KELVO_BENCH_P", 1000)
prop <- env_num("KELVO_BENCH_PROP", 0.9)

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(sprintf("^%s:", field), s, value = TRUE)))
}
reset_peak <- function() {
  invisible(gc(reset = TRUE))
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}
step <- function(name, expr) {
  reset_peak()
  before <- status_kb("VmRSS")
  t0 <- proc.time()[["elapsed"]]
  out <- force(expr)
  t1 <- proc.time()[["elapsed"]]
  peak <- status_kb("VmHWM")
  heap <- gc()[2, 6]   # Vcells "max used", MB
  cat(sprintf("%-10s %8.1f s  peak %7.2f GB  above start %7.2f GB  R heap peak %7.2f GB  result %7.2f GB\n",
              name, t1 - t0, peak / 2^20, (peak - before) / 2^20, heap / 2^10,
              as.numeric(utils::object.size(out)) / 2^30))
  out
}

set.seed(1)
data <- step("data", {
  Z <- matrix(stats::rnorm(N * 20), N, 20)
  cols <- vector("list", P)
  for (j in seq_len(P)) {
    x <- drop(Z %*% stats::rnorm(20, 0, 0.5)) + stats::rnorm(N)
    if (j %% 10 == 0) {
      x <- cut(x, c(-Inf, -1, 0, 1, Inf), labels = c("a", "b", "c", "d"))
      if (j %% 20 == 0) x[sample.int(N, N / 50)] <- NA
    } else if (j %% 10 == 1) {
      x[sample.int(N, N / 20)] <- NA
    }
    cols[[j]] <- x
  }
  rm(Z)
  names(cols) <- paste0("v", seq_len(P))
  structure(cols, row.names = .set_row_names(N), class = "data.frame")
})
cat(sprintf("N = %d, P = %d, prop = %.2f\n", N, P, prop))
pcs <- step("pcs", conditioning_pcs(data, prop = prop))
s <- summary(pcs)
cat(sprintf("%d columns, %d components keep %.3f of the variance\n", s$columns,
            ncol(pcs), s$importance["Cumulative Proportion", ncol(pcs)]))
new <- step("predict", predict(pcs, data))
cat(sprintf("predict() on the same rows: largest difference %.2e\n",
            max(vapply(seq_along(new), function(j) max(abs(new[[j]] - pcs[[j]])), numeric(1)))))
