# Whole fits against the package before the one pass over the persons
# (commit 9f86fbb, read from git history): kelvo_fit() with its defaults,
# Hessian standard errors included, timed in the same run, interleaved;
# both versions with one thread and with two.
#
# The old sources are extracted to a temporary directory, renamed to the
# package kelvobefore (its registered routines follow the name, through
# Rcpp::compileAttributes on the copy) and installed into a temporary
# library. Its S3 method registrations are dropped from the copy so that
# they do not displace kelvo's; only the fields of its fits are read.
#
# Per workload: the median CPU and elapsed times of each version and the
# speed-ups (elapsed, which is what threads shorten), the log-likelihood
# difference (new - before, relative), the largest coefficient difference,
# the largest relative standard-error difference, and for each version the
# distance to the optimum: the largest coefficient move of one more Newton
# step, in standard errors (analytic gradient and information of this kelvo
# at the returned point).

# The package before the one pass over the persons.
before_commit <- "9f86fbbaec9c76d44096502853a5576c8a27fa52"

build_before <- function(cache) {
  lib <- file.path(cache, paste0("before-lib-", substr(before_commit, 1, 7)))
  if (dir.exists(file.path(lib, "kelvobefore"))) return(lib)
  pkg <- file.path(cache, "kelvobefore")
  unlink(pkg, recursive = TRUE)
  dir.create(pkg, recursive = TRUE)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  # the package's sources at that commit, read from the repository's history
  tar <- file.path(cache, "before.tar")
  status <- system2("git", c("archive", "--format=tar", paste0("--output=", shQuote(tar)),
                             before_commit, "DESCRIPTION", "NAMESPACE", "R", "src"))
  if (status != 0)
    stop("cannot read commit ", before_commit, " from git: the whole-fit bench needs a clone ",
         "with the repository's history", call. = FALSE)
  utils::untar(tar, exdir = pkg)
  desc <- readLines(file.path(pkg, "DESCRIPTION"))
  writeLines(sub("^Package: kelvo$", "Package: kelvobefore", desc), file.path(pkg, "DESCRIPTION"))
  ns <- readLines(file.path(pkg, "NAMESPACE"))
  ns <- ns[!grepl("^S3method\\(", ns)]
  writeLines(sub("^useDynLib\\(kelvo,", "useDynLib(kelvobefore,", ns), file.path(pkg, "NAMESPACE"))
  Rcpp::compileAttributes(pkg)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                      paste0("--library=", shQuote(lib)), shQuote(pkg)),
                    stdout = file.path(cache, "before-install.log"), stderr = file.path(cache, "before-install.log"))
  if (status != 0)
    stop("installing kelvobefore failed; see ", file.path(cache, "before-install.log"), call. = FALSE)
  lib
}

fit_workloads <- function() {
  small <- kelvo::kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 4, mean = ~ x1,
                                 variance = NULL, seed = 11)
  readme <- kelvo::kelvo_simulate(n_persons = 5000, n_items = 20, n_cat = rep(2:5, 5),
                                  mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                                  dif_items = c(4, 13), dif_slope = TRUE, missing = 0.1,
                                  seed = 2026)
  peritem <- kelvo::kelvo_simulate(n_persons = 5000, n_items = 20, n_cat = 4,
                                   mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                                   dif_items = c(3, 8, 15), dif_slope = TRUE, seed = 77)
  big <- kelvo::kelvo_simulate(n_persons = 100000, n_items = 30, n_cat = 5,
                               mean = ~ x1 + x2, variance = NULL, seed = 2027)
  list(
    list(name = "400 x 5, mean regression", sim = small, reps = 20L,
         fit = function(f, s, ...) f(s$responses, s$data, mean = ~ x1, ...)),
    list(name = "README example (5000 x 20, 2 DIF items with slope shifts)", sim = readme, reps = 1L,
         fit = function(f, s, ...) f(s$responses, s$data, mean = ~ x1 + x2, variance = ~ x1,
                                     dif = ~ x1 + x2, dif_items = c("item4", "item13"),
                                     dif_slope = TRUE, ...)),
    list(name = "5000 x 20, per-item DIF terms (one slope shift)", sim = peritem, reps = 1L,
         fit = function(f, s, ...) f(s$responses, s$data, mean = ~ x1 + x2, variance = ~ x1,
                                     dif = list(item3 = ~ x1, item8 = ~ x2, item15 = ~ x1 + x2),
                                     dif_slope = list(item8 = ~ x2), ...)),
    list(name = "100000 x 30, mean regression", sim = big, reps = 1L,
         fit = function(f, s, ...) f(s$responses, s$data, mean = ~ x1 + x2, ...))
  )
}

# Largest move of one more Newton step at the returned point, in standard
# errors, from this kelvo's gradient and information.
newton_distance <- function(fit, model) {
  p <- kelvo:::unpack_params(fit$coefficients, model)
  nt <- kelvo:::newton_step(kelvo:::model_information(p, model, "hessian"))
  if (is.null(nt)) NA_real_ else nt$size
}

run_fit_bench <- function(cache, quick = FALSE) {
  lib <- build_before(cache)
  loadNamespace("kelvobefore", lib.loc = lib)
  before <- getExportedValue("kelvobefore", "kelvo_fit")
  before_ctl <- getExportedValue("kelvobefore", "kelvo_control")
  # each version with its own control object
  ctl <- function(th, f = kelvo::kelvo_control) list(control = f(threads = th))
  impls <- list(
    before1 = function(w) do.call(w$fit, c(list(before, w$sim), ctl(1, before_ctl))),
    kelvo1 = function(w) do.call(w$fit, c(list(kelvo::kelvo_fit, w$sim), ctl(1))),
    before2 = function(w) do.call(w$fit, c(list(before, w$sim), ctl(2, before_ctl))),
    kelvo2 = function(w) do.call(w$fit, c(list(kelvo::kelvo_fit, w$sim), ctl(2))))
  reps <- if (quick) 1L else 3L
  rows <- list()
  for (w in fit_workloads()) {
    cpu <- elapsed <- lapply(impls, function(i) numeric(0))
    fits <- list()
    for (r in seq_len(reps)) {
      for (nm in names(impls)) {
        invisible(gc())
        # a small fit is repeated inside one timing, and the time divided
        st <- system.time(for (i in seq_len(w$reps)) f <- suppressWarnings(impls[[nm]](w)),
                          gcFirst = TRUE)
        cpu[[nm]] <- c(cpu[[nm]], (st[["user.self"]] + st[["sys.self"]]) / w$reps)
        elapsed[[nm]] <- c(elapsed[[nm]], st[["elapsed"]] / w$reps)
        fits[[nm]] <- f
      }
    }
    cpu_med <- vapply(cpu, stats::median, numeric(1))
    el_med <- vapply(elapsed, stats::median, numeric(1))
    for (th in c("1", "2")) {
      old <- fits[[paste0("before", th)]]
      new <- fits[[paste0("kelvo", th)]]
      se_old <- sqrt(diag(old$vcov))
      se_new <- sqrt(diag(new$vcov))
      b <- paste0("before", th)
      k <- paste0("kelvo", th)
      rows[[length(rows) + 1]] <- data.frame(
        workload = w$name, threads = th,
        before_cpu = cpu_med[[b]], kelvo_cpu = cpu_med[[k]],
        before_s = el_med[[b]], kelvo_s = el_med[[k]],
        speedup = el_med[[b]] / el_med[[k]],
        same_grid = identical(old$model$nodes, new$model$nodes),
        rel_loglik_diff = (new$loglik - old$loglik) / abs(old$loglik),
        max_coef_diff = max(abs(new$coefficients - old$coefficients)),
        max_rel_se_diff = max(abs(se_new - se_old) / se_old),
        newton_se_before = newton_distance(old, new$model),
        newton_se_kelvo = newton_distance(new, new$model),
        iter_before = old$iterations, newton_before = old$newton,
        iter_kelvo = new$iterations, newton_kelvo = new$newton,
        stringsAsFactors = FALSE)
    }
  }
  tab <- do.call(rbind, rows)
  cat("\nWhole fits, kelvo_fit() with its defaults (Hessian standard errors included), against",
      "the package before the one pass over the persons\n(commit 9f86fbb, installed as",
      "kelvobefore), both on the same number of threads; median CPU and elapsed seconds of", reps,
      "interleaved runs; speedup = before / kelvo (elapsed);\nnewton_se_* = largest move of one more Newton step at the returned point, in",
      "standard errors (distance to the optimum); iter = EM iterations, newton = Newton steps.\n\n")
  fmt <- tab
  for (nm in c("before_cpu", "kelvo_cpu", "before_s", "kelvo_s")) fmt[[nm]] <- sprintf("%.3f", tab[[nm]])
  fmt$speedup <- sprintf("%.2f", tab$speedup)
  for (nm in c("rel_loglik_diff", "max_coef_diff", "max_rel_se_diff", "newton_se_before",
               "newton_se_kelvo"))
    fmt[[nm]] <- sprintf("%.2e", tab[[nm]])
  old_width <- options(width = 250)
  print(fmt, row.names = FALSE, right = FALSE)
  options(old_width)
  invisible(tab)
}
