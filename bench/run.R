# Benchmark of the kernels: `make bench` (or Rscript bench/run.R from the
# repo root, with the package installed in ./lib).
#
# For every kernel and workload it times, in the same run and interleaved
# round by round, kelvo's kernel, the straightforward implementation (the
# kernels before the performance work, read from git history by
# bench/load_baseline.R and compiled here with Rcpp::sourceCpp and the
# same compiler flags), a plain vectorised R
# implementation (E-step kernels) and peers (ordinal::clm, stats::lm.wfit,
# stats::glm.fit). Before timing, kelvo's results must be identical bit for
# bit to the baseline's (except where a case states a tolerance for the
# baseline: the item scores, whose cancelling category probabilities are
# handled apart) and equal to the others' within a stated tolerance.
# For the node log-likelihood with flagged items, a row "floor" times only
# the calls to exp and log that the exact result needs (bench/floor.cpp):
# no implementation that keeps the results bit for bit can be faster.
#
# Times are medians of the CPU time (user + system, from system.time) of
# several repetitions: the machine is shared, and CPU time does not count
# the time the process waits for a core. Fast calls are repeated inside one
# timing and the time divided.
#
# Peak memory is measured in a child R process started with
# MALLOC_MMAP_THRESHOLD_=65536, so that every large block is mapped when
# allocated and unmapped when freed: the peak resident set size over the
# call (Linux VmHWM, after resetting it through /proc/self/clear_refs)
# minus the resident size just before the call. It counts the result and
# all scratch memory, C++ and R alike. Only kelvo and the baseline are
# measured (with every block mapped afresh, the plain R implementations and
# the peers would take minutes in page faults alone).

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelvo))
source(file.path("bench", "load_baseline.R"))
source(file.path("bench", "workloads.R"))
source(file.path("bench", "reference.R"))

cache <- Sys.getenv("KELVO_BENCH_CACHE", file.path(tempdir(), "kelvo-baseline"))
load_baseline(cache = cache)
Rcpp::sourceCpp(file.path("bench", "floor.cpp"), cacheDir = cache, env = globalenv())

mem_mode <- Sys.getenv("KELVO_BENCH_MEM") == "1"
quick <- Sys.getenv("KELVO_BENCH_QUICK") == "1"  # one rep, for a smoke test
# KELVO_BENCH_FITS=only runs the whole-fit comparison alone, =0 skips it
fits <- Sys.getenv("KELVO_BENCH_FITS", "1")
source(file.path("bench", "fits.R"))
if (fits == "only" && !mem_mode) {
  run_fit_bench(cache, quick)
  quit(save = "no")
}

# ---- workloads ------------------------------------------------------------

w1 <- make_irt()
w2 <- make_irt(n_flag = 8L)
item <- make_item_mstep(w1)
flagged <- make_flagged_mstep()
wr <- make_regression(1000000L, 10L)
gr <- make_regression(200000L, 10L, seed = 5L)

w1$w <- estep_cpp(loglik_nk_cpp(w1$y, w1$alpha, w1$beta, w1$nodes, w1$ishift,
                                w1$sshift, w1$flags),
                  w1$mu, w1$sigma2, w1$nodes, w1$node_weights)$w
w1$ll <- loglik_nk_cpp(w1$y, w1$alpha, w1$beta, w1$nodes, w1$ishift,
                       w1$sshift, w1$flags)

clm_fit <- function(d) {
  suppressPackageStartupMessages(requireNamespace("ordinal"))
  yy <- factor(d$y, levels = seq_len(d$H), ordered = TRUE)
  ordinal::clm(yy ~ d$X, weights = d$w)
}
# clm's thresholds theta and slopes beta in this package's layout
clm_par <- function(f) unname(c(-f$alpha, f$beta))

# ---- the table's rows -----------------------------------------------------
# Each case: kernel, workload, unit of work and its count, the calls (kelvo
# first), and the comparisons.

cases <- list(
  list(kernel = "loglik_nk_cpp", workload = "W1", unit = "person x node x item",
       units = w1$N * w1$K * w1$J, data = w1,
       impl = list(
         kelvo = quote(loglik_nk_cpp(y, alpha, beta, nodes, ishift, sshift, flags)),
         baseline = quote(loglik_nk_base(y, alpha, beta, nodes, ishift, sshift, flags)),
         R = quote(loglik_nk_r(y, alpha, beta, nodes, ishift, sshift, flags))),
       tol = c(R = 1e-12)),
  list(kernel = "estep_cpp", workload = "W1", unit = "person x node",
       units = w1$N * w1$K, data = w1,
       impl = list(
         kelvo = quote(estep_cpp(ll, mu, sigma2, nodes, node_weights)),
         baseline = quote(estep_base(ll, mu, sigma2, nodes, node_weights)),
         R = quote(estep_r(ll, mu, sigma2, nodes, node_weights))),
       tol = c(R = 1e-12)),
  list(kernel = "pseudo_tab_cpp", workload = "W1", unit = "person x node x item",
       units = w1$N * w1$K * w1$J, data = w1,
       impl = list(
         kelvo = quote(pseudo_tab_cpp(y, w, n_cat)),
         baseline = quote(pseudo_tab_base(y, w, n_cat)),
         R = quote(pseudo_tab_r(y, w, n_cat))),
       tol = c(R = 1e-12)),
  list(kernel = "loglik_nk_cpp", workload = "W2", unit = "person x node x item",
       units = w2$N * w2$K * w2$J, data = w2,
       impl = list(
         kelvo = quote(loglik_nk_cpp(y, alpha, beta, nodes, ishift, sshift, flags)),
         baseline = quote(loglik_nk_base(y, alpha, beta, nodes, ishift, sshift, flags)),
         R = quote(loglik_nk_r(y, alpha, beta, nodes, ishift, sshift, flags)),
         `floor: exp/log of flagged items` =
           quote(flagged_floor(y, alpha, beta, nodes, ishift, sshift, flags))),
       tol = c(R = 1e-12, `floor: exp/log of flagged items` = NA)),
  list(kernel = "scores_cpp (items)", workload = "W2", unit = "person x node x item",
       units = w2$N * w2$K * w2$J, data = w2,
       impl = list(
         kelvo = quote(scores_cpp(y, alpha, beta, nodes, node_weights, mu, sigma2,
                                  mean_design, var_design, ishift, sshift,
                                  shift_design, flags, TRUE, n_cat, TRUE)),
         baseline = quote(scores_base(y, alpha, beta, nodes, node_weights, mu, sigma2,
                                      mean_design, var_design, ishift, sshift,
                                      shift_design, flags, TRUE, n_cat, TRUE))),
       # the derivative ratios of a category probability whose two logistic
       # values cancel are no longer formed from their difference: those
       # nodes differ from the baseline in the last bits
       tol = c(), baseline_tol = 1e-12),
  list(kernel = "cumlogit_fit_cpp", workload = "W3 item (305 rows, p=1)",
       unit = "row", units = length(item$y), data = item,
       impl = list(
         kelvo = quote(cumlogit_fit_cpp(y, X, w, H, start, 0, 100L, 1e-10)),
         baseline = quote(cumlogit_fit_base(y, X, w, H, start, 0, 100L, 1e-10)),
         `ordinal::clm` = quote(clm_par(clm_fit(item)))),
       tol = c(`ordinal::clm` = 1e-8)),
  list(kernel = "cumlogit_fit_cpp", workload = "W3 flagged (200000 rows, p=7)",
       unit = "row", units = length(flagged$y), data = flagged,
       impl = list(
         kelvo = quote(cumlogit_fit_cpp(y, X, w, H, start, 0, 100L, 1e-10)),
         baseline = quote(cumlogit_fit_base(y, X, w, H, start, 0, 100L, 1e-10)),
         `ordinal::clm` = quote(clm_par(clm_fit(flagged)))),
       tol = c(`ordinal::clm` = 1e-8)),
  list(kernel = "wls_cpp", workload = "W3 (n=1e6, p=10)", unit = "row",
       units = nrow(wr$X), data = wr,
       impl = list(
         kelvo = quote(wls_cpp(X, y, w)),
         baseline = quote(wls_base(X, y, w)),
         `stats::lm.wfit` = quote(matrix(unname(stats::lm.wfit(X, y, w)$coefficients)))),
       tol = c(`stats::lm.wfit` = 1e-10)),
  list(kernel = "gamma_glm_cpp", workload = "W3 (n=2e5, p=10)", unit = "row",
       units = nrow(gr$X), data = gr,
       impl = list(
         kelvo = quote(gamma_glm_cpp(X, g, 1e-10, 50L)),
         baseline = quote(gamma_glm_base(X, g, 1e-10, 50L)),
         `stats::glm.fit` = quote({
           f <- stats::glm.fit(X, g, family = stats::Gamma(link = "log"),
                               control = stats::glm.control(epsilon = 1e-10, maxit = 50))
           list(coefficients = matrix(unname(f$coefficients)),
                fitted.values = matrix(unname(f$fitted.values)))
         })),
       tol = c(`stats::glm.fit` = 1e-8))
)

run_in <- function(expr, data) eval(expr, data, globalenv())

# ---- memory mode (child process) -------------------------------------------

rss_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

if (mem_mode) {
  for (ci in seq_along(cases)) {
    cs <- cases[[ci]]
    for (nm in intersect(names(cs$impl), c("kelvo", "baseline"))) {
      invisible(gc())
      writeLines("5", "/proc/self/clear_refs")
      before <- rss_kb("VmRSS")
      res <- run_in(cs$impl[[nm]], cs$data)
      peak <- rss_kb("VmHWM") - before
      size <- as.numeric(utils::object.size(res))
      rm(res)
      cat(sprintf("MEM\t%d\t%s\t%.1f\t%.1f\n", ci, nm, peak / 1024, size / 2^20))
    }
  }
  quit(save = "no")
}

# ---- checks -----------------------------------------------------------------

rel_diff <- function(a, b) {
  a <- unlist(a)
  b <- unlist(b)
  if (length(a) != length(b)) return(Inf)
  max(abs(a - b) / pmax(abs(b), 1))
}

cat("Checking results before timing\n")
ok <- TRUE
first <- list()  # CPU time of each implementation's checked call
for (ci in seq_along(cases)) {
  cs <- cases[[ci]]
  t0 <- system.time(ref <- run_in(cs$impl$kelvo, cs$data), gcFirst = TRUE)
  first[[ci]] <- c(kelvo = t0[["user.self"]] + t0[["sys.self"]])
  got <- NULL
  for (nm in names(cs$impl)[-1]) {
    rm(got)
    t0 <- system.time(got <- run_in(cs$impl[[nm]], cs$data), gcFirst = TRUE)
    first[[ci]][[nm]] <- t0[["user.self"]] + t0[["sys.self"]]
    if (nm == "baseline" && !is.null(cs$baseline_tol)) {
      d <- rel_diff(ref, got)
      same <- is.finite(d) && d <= cs$baseline_tol
      msg <- sprintf("max relative difference %.1e (tolerance %.0e; not bit for bit)%s", d,
                     cs$baseline_tol, if (same) "" else "  FAILED")
    } else if (nm == "baseline") {
      same <- identical(ref, got, num.eq = FALSE)
      msg <- if (same) "identical (bit for bit)" else "NOT IDENTICAL"
    } else if (is.na(cs$tol[[nm]])) {
      same <- TRUE
      msg <- "(not a result of the kernel: timed only)"
    } else {
      d <- rel_diff(ref, got)
      same <- is.finite(d) && d <= cs$tol[[nm]]
      msg <- sprintf("max relative difference %.1e (tolerance %.0e)%s", d,
                     cs$tol[[nm]], if (same) "" else "  FAILED")
    }
    ok <- ok && same
    cat(sprintf("  %-18s %-30s kelvo vs %-15s %s\n", cs$kernel, cs$workload, nm, msg))
  }
}
if (!ok) stop("a check failed: no timings", call. = FALSE)

# ---- memory, in a child process ---------------------------------------------

mem <- NULL
if (file.exists("/proc/self/clear_refs") && !quick) {
  out <- system2(file.path(R.home("bin"), "Rscript"), file.path("bench", "run.R"),
                 env = c("KELVO_BENCH_MEM=1", "MALLOC_MMAP_THRESHOLD_=65536",
                         paste0("KELVO_BENCH_CACHE=", cache)),
                 stdout = TRUE, stderr = FALSE)
  out <- grep("^MEM\t", out, value = TRUE)
  if (length(out)) {
    mem <- do.call(rbind, lapply(strsplit(out, "\t"), function(f)
      data.frame(case = as.integer(f[2]), impl = f[3], peak = as.numeric(f[4]),
                 result = as.numeric(f[5]))))
  }
}

# ---- timing -----------------------------------------------------------------

# A call timed alone runs after a garbage collection (system.time's
# gcFirst), as in an EM loop whose previous results have been collected:
# without it, results piling up between collections make every call map
# fresh memory, and the page faults (very slow on this kind of machine)
# swamp the kernels' own time.
cpu <- function(expr, data, inner) {
  st <- if (inner == 1L) system.time(run_in(expr, data), gcFirst = TRUE) else
    system.time(for (r in seq_len(inner)) run_in(expr, data), gcFirst = TRUE)
  (st[["user.self"]] + st[["sys.self"]]) / inner
}

# Repetitions inside one timing for the calls below 5 ms (which allocate
# little), so that one timing takes about 0.1 s. A checked call that looked
# slow is timed once more: a one-off delay of the first call must not leave
# a fast call timed alone, below the clock's resolution.
calibrate <- function(expr, data, t1) {
  if (t1 >= 0.005 && t1 < 0.05) t1 <- min(t1, cpu(expr, data, 1L))
  if (t1 >= 0.005) return(1L)
  inner <- 1L
  repeat {
    inner <- inner * 4L
    t <- cpu(expr, data, inner) * inner
    if (t >= 0.1 || inner >= 65536L) return(inner)
  }
}

# Fewer repetitions of the slow calls (plain R, peers); the checked call
# counts as the first repetition of a call timed alone.
reps_for <- function(t) {
  if (quick) 1L else if (t > 4) 2L else if (t > 2) 3L else 9L
}

rows <- list()
for (ci in seq_along(cases)) {
  cs <- cases[[ci]]
  nms <- names(cs$impl)
  inner <- vapply(nms, function(nm) calibrate(cs$impl[[nm]], cs$data, first[[ci]][[nm]]),
                  integer(1))
  reps <- vapply(nms, function(nm) reps_for(first[[ci]][[nm]]), integer(1))
  times <- lapply(nms, function(nm) if (inner[[nm]] == 1L) first[[ci]][[nm]] else numeric(0))
  names(times) <- nms
  invisible(gc())
  for (r in seq_len(max(reps))) {
    for (nm in nms) {
      if (length(times[[nm]]) >= reps[[nm]]) next
      times[[nm]] <- c(times[[nm]], cpu(cs$impl[[nm]], cs$data, inner[[nm]]))
    }
  }
  med <- vapply(times, stats::median, numeric(1))
  for (nm in nms) {
    m <- if (is.null(mem)) NULL else mem[mem$case == ci & mem$impl == nm, ]
    rows[[length(rows) + 1]] <- data.frame(
      kernel = cs$kernel, workload = cs$workload, implementation = nm,
      reps = reps[[nm]], median_ms = 1000 * med[[nm]],
      vs_kelvo = med[[nm]] / med[["kelvo"]],
      ns_per_unit = 1e9 * med[[nm]] / cs$units, unit = cs$unit,
      peak_MB = if (length(m) && nrow(m)) m$peak else NA_real_,
      result_MB = if (length(m) && nrow(m)) m$result else NA_real_,
      stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)

cat("\nkelvo benchmark: median CPU time of `reps` repetitions; vs_kelvo = time /",
    "kelvo's time in this run\n(so the baseline's vs_kelvo is kelvo's speed-up);",
    "peak_MB = peak resident memory over the call, result included.\n\n")
fmt <- tab
fmt$median_ms <- sprintf("%.2f", fmt$median_ms)
fmt$vs_kelvo <- sprintf("%.2f", fmt$vs_kelvo)
fmt$ns_per_unit <- sprintf("%.3g", fmt$ns_per_unit)
fmt$peak_MB <- ifelse(is.na(tab$peak_MB), "-", sprintf("%.1f", tab$peak_MB))
fmt$result_MB <- ifelse(is.na(tab$result_MB), "-", sprintf("%.1f", tab$result_MB))
old_width <- options(width = 250)
print(fmt, row.names = FALSE, right = FALSE)
options(old_width)

# ---- whole fits against the package before the quadrature control ---------

if (fits != "0") run_fit_bench(cache, quick)
