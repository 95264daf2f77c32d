# Fits of many items: N = 300 persons, J = 100 ... 2000 items (binary and
# four categories, no covariates), se = "none", and one fit of 500 items
# with se = "hessian" (the information matrix that the standard errors
# need is P x P). Run from the repository root with the package installed
# in ./lib: Rscript bench/items.R.
#
# Each fit runs in a child R process of its own (so that another version of
# kelvo can be timed in the same run), rounds interleaved over the
# versions, and the median elapsed time of KELVO_BENCH_REPS rounds (default
# 3) is reported, with the EM iterations, Newton steps, and the time per
# item and E-step relative to the smallest J (1 where the cost is linear
# in J). With KELVO_BENCH_BASELINE_LIB set to a library holding another
# build of kelvo (e.g. an older commit's), it is timed alongside, with the
# ratio of its time to this build's; its fits of more than
# KELVO_BENCH_BASELINE_MAX_J items (default 500) are left out, as they can
# take many minutes. KELVO_BENCH_ITEMS overrides the list of J (comma
# separated).

env_num <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) as.numeric(v) else default
}
reps <- env_num("KELVO_BENCH_REPS", 3)
items <- if (nzchar(Sys.getenv("KELVO_BENCH_ITEMS")))
  as.integer(strsplit(Sys.getenv("KELVO_BENCH_ITEMS"), ",")[[1]]) else c(100L, 250L, 500L, 1000L, 2000L)
baseline <- Sys.getenv("KELVO_BENCH_BASELINE_LIB")
baseline_max <- env_num("KELVO_BENCH_BASELINE_MAX_J", 500)
libs <- c(this = normalizePath("lib"), if (nzchar(baseline)) c(baseline = baseline))
deps <- normalizePath("deps", mustWork = FALSE)

cases <- c(
  lapply(items, function(J) list(J = J, n_cat = 2L, se = "none")),
  lapply(items, function(J) list(J = J, n_cat = 4L, se = "none")),
  list(list(J = 500L, n_cat = 2L, se = "hessian")))

# One fit in a child process: its elapsed time, iterations, Newton steps
# and log-likelihood, one line.
child <- file.path(tempdir(), "kelvo-items-fit.R")
writeLines(c(
  "a <- commandArgs(TRUE)",
  ".libPaths(c(a[1], a[2], .libPaths()))",
  "suppressPackageStartupMessages(library(kelvo))",
  "J <- as.integer(a[3]); H <- as.integer(a[4])",
  "sim <- kelvo_simulate(n_persons = 300, n_items = J, n_cat = H, seed = 1)",
  "t0 <- proc.time()[['elapsed']]",
  "f <- suppressWarnings(suppressMessages(kelvo_fit(sim$responses, control = kelvo_control(se = a[5], threads = 1, progress = FALSE))))",
  "cat(proc.time()[['elapsed']] - t0, f$iterations, f$newton, format(f$loglik, digits = 17), '\\n')"), child)

run_fit <- function(lib, cs) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(child), shQuote(lib), shQuote(deps), cs$J, cs$n_cat, cs$se),
                 stdout = TRUE, stderr = FALSE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  list(time = v[1], iterations = v[2], newton = v[3], loglik = v[4])
}

rows <- list()
for (k in seq_along(cases)) {
  cs <- cases[[k]]
  use <- names(libs)[names(libs) == "this" | cs$J <= baseline_max]
  res <- setNames(vector("list", length(use)), use)
  for (r in seq_len(reps)) for (v in use) res[[v]][[r]] <- run_fit(libs[[v]], cs)
  med <- function(v, f) stats::median(vapply(res[[v]], `[[`, numeric(1), f))
  row <- data.frame(J = cs$J, n_cat = cs$n_cat, se = cs$se, seconds = med("this", "time"),
                    iterations = med("this", "iterations"), newton = med("this", "newton"))
  if ("baseline" %in% use) {
    row$baseline_seconds <- med("baseline", "time")
    row$baseline_over_this <- row$baseline_seconds / row$seconds
    row$loglik_diff <- med("this", "loglik") - med("baseline", "loglik")
  } else if (nzchar(baseline)) {
    row$baseline_seconds <- NA_real_
    row$baseline_over_this <- NA_real_
    row$loglik_diff <- NA_real_
  }
  rows[[k]] <- row
  cat(sprintf("J = %d, %d categories, se = %s: %.2f s\n", cs$J, cs$n_cat, cs$se, row$seconds))
}
tab <- do.call(rbind, rows)
# time per item and E-step, relative to the smallest J of the same kind
per <- tab$seconds / (tab$J * pmax(tab$iterations + tab$newton, 1))
base <- ave(seq_len(nrow(tab)), tab$n_cat, tab$se, FUN = function(i) i[which.min(tab$J[i])])
tab$per_item_step_vs_smallest <- per / per[base]
print(tab, digits = 3, row.names = FALSE)
