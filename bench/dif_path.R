# dif_path() on simulated data: `make bench-dif-path`, or Rscript
# bench/dif_path.R from the repo root (the package installed in ./lib, else
# the library's).
#
# 1. Detection: 20 items, covariates g (binary), a and b (continuous), mean
#    and log-variance regression on all three; items 3, 8, 13 and 18 shift
#    their intercept by 0.5 and their slope by 0.3 on g, a, b and a. Over
#    KELVO_BENCH_REPS replications (default 20) of N = 2000, the share of
#    the 8 true shift terms and of the 112 null terms chosen by BIC along a
#    lasso and an MCP path, and, for dif_scan() with BH on the same data,
#    the share of DIF items and of the other items flagged (dif_scan tests
#    items, not terms: the path's choice is also given per item).
# 2. Cost: the whole path (30 weights, 120 penalised shifts), lasso and
#    MCP, at N = KELVO_BENCH_N (default 5000) against one default fit of
#    the impact model, CPU seconds in the same run, in
#    KELVO_BENCH_COST_REPS (default 3) interleaved rounds.

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))
options(kelvo.progress = FALSE)

reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "20"))
n_cost <- as.integer(Sys.getenv("KELVO_BENCH_N", "5000"))
dif_items <- c(3, 8, 13, 18)
dif_cov <- c("g", "a", "b", "a")
true_terms <- c(sprintf("item%d:dif:%s", dif_items, dif_cov),
                sprintf("item%d:difslope:%s", dif_items, dif_cov))

simulate_study <- function(N, seed) {
  set.seed(seed)
  d <- data.frame(g = rbinom(N, 1, 0.5), a = rnorm(N), b = rnorm(N))
  args <- list(data = d, n_items = 20, n_cat = 4, mean = ~ g + a + b, variance = ~ g + a + b,
               dif = ~ g + a + b, dif_items = dif_items, dif_slope = TRUE)
  cf <- do.call(kelvo_simulate, c(args, seed = seed))$coef
  cf[grepl(":(dif|difslope):", names(cf))] <- 0
  cf[c("mean:g", "mean:a", "mean:b")] <- c(0.5, 0.3, -0.3)
  cf[c("logvar:g", "logvar:a", "logvar:b")] <- c(0.3, 0.2, 0)
  cf[true_terms[1:4]] <- 0.5
  cf[true_terms[5:8]] <- 0.3
  sim <- do.call(kelvo_simulate, c(args, list(coef = cf, seed = seed + 1)))
  list(y = sim$responses, d = d)
}
impact_fit <- function(s, ...)
  kelvo_fit(s$y, s$d, mean = ~ g + a + b, variance = ~ g + a + b,
            control = kelvo_control(progress = FALSE, ...))

# KELVO_BENCH_REPS=0 skips the detection study (the cost section alone)
if (reps > 0) {
  cat(sprintf("== 1. Detection: %d replications, N = 2000, 20 items, 8 true of 120 shift terms\n\n", reps))
  rows <- list()
  for (r in seq_len(reps)) {
    s <- simulate_study(2000, 500 + r)
    fit <- impact_fit(s, se = "none")
    for (pen in c("lasso", "mcp")) {
      p <- suppressWarnings(dif_path(fit, dif = ~ g + a + b, slope = TRUE, penalty = pen, refit = FALSE))
      chosen <- paste(p$pattern$item, p$pattern$term, sep = ":")
      null_terms <- setdiff(p$penalized, true_terms)
      items_chosen <- unique(p$pattern$item)
      rows[[length(rows) + 1]] <- data.frame(
        method = pen, true = mean(true_terms %in% chosen), null = mean(null_terms %in% chosen),
        dif_items = mean(paste0("item", dif_items) %in% items_chosen),
        other_items = mean(setdiff(paste0("item", 1:20), paste0("item", dif_items)) %in% items_chosen),
        weights = length(p$lambda), kkt = max(p$kkt))
    }
    sc <- dif_scan(fit, dif = ~ g + a + b, slope = TRUE, adjust = "BH")
    fl <- sc$item[sc$flagged]
    rows[[length(rows) + 1]] <- data.frame(
      method = "dif_scan (BH)", true = NA, null = NA,
      dif_items = mean(paste0("item", dif_items) %in% fl),
      other_items = mean(setdiff(paste0("item", 1:20), paste0("item", dif_items)) %in% fl),
      weights = NA, kkt = NA)
    # each replication as it ends, so a long run can be read while it goes
    done <- do.call(rbind, rows[(length(rows) - 2):length(rows)])
    cat(sprintf("replication %d: %s\n", r, paste(sprintf("%s true %.3f null %.4f items %.2f/%.2f",
                done$method, done$true, done$null, done$dif_items, done$other_items), collapse = "; ")))
  }
  res <- do.call(rbind, rows)
  agg <- aggregate(cbind(true, null, dif_items, other_items, weights, kkt) ~ method, res,
                   FUN = mean, na.action = na.pass)
  agg$kkt <- tapply(res$kkt, res$method, max)[agg$method]
  names(agg) <- c("method", "true terms chosen", "null terms chosen", "DIF items",
                  "other items", "weights (mean)", "worst KKT / lambda")
  print(agg, row.names = FALSE, digits = 3)
}

cat(sprintf("\n== 2. Cost: N = %d, the whole path (30 weights, 120 penalised shifts) against one default fit\n\n",
            n_cost))
# KELVO_BENCH_COST_REPS (default 3) rounds, each a default fit and a lasso
# and an MCP path, interleaved; the medians of the CPU and elapsed times and
# of the per-round ratios. Both use the fit's threads (kelvo_control()'s
# default); the elapsed ratio is what a user waits, the CPU ratio the one
# to read on a machine shared with other work.
times <- function(expr) {
  t <- system.time(expr)
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]])
}
cost_reps <- as.integer(Sys.getenv("KELVO_BENCH_COST_REPS", "3"))
# the machine's load, to read the CPU and elapsed times by (other work on
# the cores slows both, the elapsed times more)
load_avg <- function()
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ") else "unknown"
cat(sprintf("load average before: %s\n", load_avg()))
s <- simulate_study(n_cost, 99)
rounds <- list()
for (k in seq_len(cost_reps)) {
  fit <- NULL
  t_fit <- times(fit <- impact_fit(s))
  for (pen in c("lasso", "mcp")) {
    path <- NULL
    t_path <- times(path <- suppressWarnings(dif_path(fit, dif = ~ g + a + b, slope = TRUE, penalty = pen, refit = FALSE)))
    rounds[[length(rounds) + 1]] <- data.frame(
      round = k, penalty = pen, fit = t_fit[["cpu"]], path = t_path[["cpu"]],
      ratio = t_path[["cpu"]] / t_fit[["cpu"]], fit_el = t_fit[["elapsed"]],
      path_el = t_path[["elapsed"]], ratio_el = t_path[["elapsed"]] / t_fit[["elapsed"]],
      weights = length(path$lambda), steps = sum(path$iterations), kkt = max(path$kkt))
    cat(sprintf(paste0("round %d, %s: one default fit %.2f s CPU (%.2f s elapsed); path of %d weights ",
                       "(%d Newton steps, worst KKT %.1e lambda) %.2f s CPU (%.2f s elapsed); ",
                       "ratio %.1f CPU, %.1f elapsed\n"),
                k, pen, t_fit[["cpu"]], t_fit[["elapsed"]], length(path$lambda),
                sum(path$iterations), max(path$kkt), t_path[["cpu"]], t_path[["elapsed"]],
                t_path[["cpu"]] / t_fit[["cpu"]], t_path[["elapsed"]] / t_fit[["elapsed"]]))
    if (!is.null(path$stopped)) cat("  path stopped early:", path$stopped, "\n")
  }
}
rounds <- do.call(rbind, rounds)
for (pen in c("lasso", "mcp")) {
  r <- rounds[rounds$penalty == pen, ]
  cat(sprintf(paste0("%s: median fit %.2f s CPU / %.2f s elapsed, median path %.2f s CPU / %.2f s ",
                     "elapsed, median ratio %.1f CPU / %.1f elapsed (target <= 10)\n"),
              pen, stats::median(r$fit), stats::median(r$fit_el), stats::median(r$path),
              stats::median(r$path_el), stats::median(r$ratio), stats::median(r$ratio_el)))
}
cat(sprintf("load average after: %s\n", load_avg()))
