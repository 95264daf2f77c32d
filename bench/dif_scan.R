# dif_scan() on simulated data: `make bench-dif`, or Rscript bench/dif_scan.R
# from the repo root (the package installed in ./lib, else the library's).
#
# 1. Detection: 20 items, four with intercept shifts on a group, scanned
#    from the fit without DIF; the score statistic of each item set against
#    the likelihood-ratio statistic of a refit with the item as DIF item.
# 2. Calibration under no DIF: over many replications (KELVO_BENCH_REPS,
#    default 200) of 15 items and two covariates, the share of p values
#    below 0.05 and 0.01 for each information type, the share of
#    replications with any item flagged after the BH adjustment, and a
#    Kolmogorov-Smirnov test of uniformity of the p values.
# 3. Cost: CPU time of the scan of 15 items against that of one fit
#    (kelvo_fit with its default standard errors, and EM alone), medians of
#    several repetitions; shifts on a group (the information summed over
#    the groups of persons of the fit's model) and on a continuous
#    covariate (the fit's information with the persons weighted by the
#    covariates and their products).

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))

reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "200"))
ctl <- kelvo_control(verbose = FALSE)
cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}

cat("== 1. Detection: 20 items, N = 2000, intercept shifts of +-0.5 on x2 for items 3, 8, 13, 18\n\n")
sim <- kelvo_simulate(n_persons = 2000, n_items = 20, n_cat = 4, mean = ~ x1 + x2,
                      variance = NULL, dif = ~ x2, dif_items = c(3, 8, 13, 18), seed = 2026)
fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, control = ctl)
scan <- dif_scan(fit, dif = ~ x2)
print(scan)
check <- unique(c(scan$item[scan$flagged], "item1", "item2", "item5"))
lr <- vapply(check, function(j) {
  f1 <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, dif = ~ x2, dif_items = j,
                  control = kelvo_control(verbose = FALSE, se = "none"))
  2 * (f1$loglik - fit$loglik)
}, numeric(1))
cat("\nScore statistic against the likelihood-ratio statistic of a refit:\n")
print(data.frame(item = check, score = round(scan$statistic[match(check, scan$item)], 3),
                 lr = round(lr, 3),
                 rel.diff = signif((scan$statistic[match(check, scan$item)] - lr) / pmax(lr, 1), 2)),
      row.names = FALSE)

cat(sprintf("\n== 2. Calibration under no DIF: %d replications, 15 items, N = 1000, shifts on x1 and x2 (df 2)\n\n",
            reps))
types <- c("hessian", "opg", "sandwich")
res <- lapply(seq_len(reps), function(r) {
  sim <- kelvo_simulate(n_persons = 1000, n_items = 15, n_cat = 3, mean = ~ x1 + x2,
                        variance = NULL, seed = 10000 + r)
  f <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2,
                 control = kelvo_control(verbose = FALSE, se = "none"))
  lapply(types, function(ty) {
    s <- dif_scan(f, type = ty)
    list(p = s$p.value, any = any(s$flagged))
  })
})
cal <- do.call(rbind, lapply(seq_along(types), function(k) {
  p <- unlist(lapply(res, function(r) r[[k]]$p))
  any_flag <- vapply(res, function(r) r[[k]]$any, logical(1))
  data.frame(type = types[k], n.p = length(p), rate.05 = mean(p < 0.05),
             rate.01 = mean(p < 0.01), any.flagged.BH = mean(any_flag),
             ks.p = suppressWarnings(stats::ks.test(p, "punif")$p.value))
}))
print(cal, digits = 3, row.names = FALSE)
p_h <- unlist(lapply(res, function(r) r[[1]]$p))
cat("\nDeciles of the p values (hessian), expected 10% each:\n")
print(round(100 * table(cut(p_h, seq(0, 1, 0.1), include.lowest = TRUE)) / length(p_h), 1))
cat(sprintf("(binomial SE of a 5%% rate over %d p values: %.2f%%; p values of one replication are correlated)\n",
            length(p_h), 100 * sqrt(0.05 * 0.95 / length(p_h))))

cat("\n== 3. Cost: scan of 15 items against one fit (CPU seconds, medians of 5)\n\n")
sim <- kelvo_simulate(n_persons = 2000, n_items = 15, n_cat = 4, mean = ~ x1 + x2,
                      variance = ~ x1, seed = 7)
time_fit <- function(se) median(replicate(5, cpu(
  kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
            control = kelvo_control(verbose = FALSE, se = se)))))
t_fit <- time_fit("hessian")
t_em <- time_fit("none")
fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1, control = ctl)
scan_time <- function(...) {
  args <- c(list(fit), list(...))
  median(replicate(5, cpu(do.call(dif_scan, args))))
}
rows <- list(
  c("dif_scan, intercept shifts on the group x2 (15 shifts)", scan_time(dif = ~ x2)),
  c("dif_scan, intercept and slope shifts on x2 (30 shifts)", scan_time(dif = ~ x2, slope = TRUE)),
  c("dif_scan, intercept shifts on x1 (continuous) and x2 (30 shifts)", scan_time()),
  c("dif_scan, intercept and slope shifts on x1 and x2 (60 shifts)", scan_time(slope = TRUE)))
t_scan <- as.numeric(vapply(rows, `[`, "", 2))
print(data.frame(
  what = c("kelvo_fit (standard errors by the observed information)", "kelvo_fit (EM only, se = \"none\")",
           vapply(rows, `[`, "", 1)),
  cpu.s = round(c(t_fit, t_em, t_scan), 3),
  fits = round(c(t_fit, t_em, t_scan) / t_fit, 2)), row.names = FALSE)
