# Whole fits against the package as it stood before the quadrature error
# control (commit 2f771d1, read from git history): kelvo_fit() with its defaults,
# Hessian standard errors included, timed in the same run, interleaved.
#
# The old sources are extracted to a temporary directory, renamed to the
# package kelvobefore (its registered routines follow the name, through
# Rcpp::compileAttributes on the copy) and installed into a temporary
# library. Its S3 method registrations are dropped from the copy so that
# they do not displace kelvo's; only the fields of its fits are read.
#
# Per workload: the median CPU time of each version and the speed-up, the
# log-likelihood difference (new - before), the largest coefficient
# difference, the largest relative standard-error difference, and for
# each version the distance to the optimum: the largest coefficient move
# of one more Newton step, in standard errors (analytic gradient and
# information of this kelvo at the returned point).

# The package before the quadrature error control.
before_commit <- "2f771d1a3d956e5d41e54c877c843b88a07ec263"

build_before <- function(cache) {
  lib <- file.path(cache, "before-lib")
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
  readme <- kelvo::kelvo_simulate(n_persons = 5000, n_items = 20, n_cat = rep(2:5, 5),
                                  mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                                  dif_items = c(4, 13), dif_slope = TRUE, missing = 0.1,
                                  seed = 2026)
  big <- kelvo::kelvo_simulate(n_persons = 20000, n_items = 30, n_cat = 5,
                               mean = ~ x1 + x2, variance = NULL, seed = 2027)
  list(
    list(name = "README example (5000 x 20, 2 DIF items with slope shifts)", sim = readme,
         fit = function(f, s) f(s$responses, s$data, mean = ~ x1 + x2, variance = ~ x1,
                                dif = ~ x1 + x2, dif_items = c("item4", "item13"),
                                dif_slope = TRUE)),
    list(name = "20000 x 30, mean regression", sim = big,
         fit = function(f, s) f(s$responses, s$data, mean = ~ x1 + x2))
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
  impls <- list(before = getExportedValue("kelvobefore", "kelvo_fit"), kelvo = kelvo::kelvo_fit)
  reps <- if (quick) 1L else 2L
  rows <- list()
  for (w in fit_workloads()) {
    times <- list(before = numeric(0), kelvo = numeric(0))
    fits <- list()
    for (r in seq_len(reps)) {
      for (nm in names(impls)) {
        invisible(gc())
        st <- system.time(f <- suppressWarnings(w$fit(impls[[nm]], w$sim)), gcFirst = TRUE)
        times[[nm]] <- c(times[[nm]], st[["user.self"]] + st[["sys.self"]])
        fits[[nm]] <- f
      }
    }
    old <- fits$before
    new <- fits$kelvo
    se_old <- sqrt(diag(old$vcov))
    se_new <- sqrt(diag(new$vcov))
    med <- vapply(times, stats::median, numeric(1))
    rows[[length(rows) + 1]] <- data.frame(
      workload = w$name, coefs = length(new$coefficients),
      before_s = med[["before"]], kelvo_s = med[["kelvo"]],
      speedup = med[["before"]] / med[["kelvo"]],
      loglik_gain = new$loglik - old$loglik,
      max_coef_diff = max(abs(new$coefficients - old$coefficients)),
      max_rel_se_diff = max(abs(se_new - se_old) / se_old),
      newton_se_before = newton_distance(old, new$model),
      newton_se_kelvo = newton_distance(new, new$model),
      iter_before = old$iterations, iter_kelvo = new$iterations,
      newton_kelvo = if (is.null(new$newton)) NA_integer_ else new$newton,
      nodes_before = length(old$model$nodes), nodes_kelvo = length(new$model$nodes),
      quad_error_kelvo = if (is.null(new$quad_error)) NA_real_ else new$quad_error,
      stringsAsFactors = FALSE)
  }
  tab <- do.call(rbind, rows)
  cat("\nWhole fits, kelvo_fit() with its defaults (Hessian standard errors included), against",
      "the package before the quadrature error control\n(commit 2f771d1, installed as kelvobefore);",
      "median CPU seconds of", reps, "interleaved runs; speedup = before / kelvo;",
      "newton_se_* = largest move of one more\nNewton step at the returned point, in",
      "standard errors (distance to the optimum); iter = EM iterations, newton = Newton steps.\n\n")
  fmt <- tab
  for (nm in c("before_s", "kelvo_s")) fmt[[nm]] <- sprintf("%.2f", tab[[nm]])
  fmt$speedup <- sprintf("%.2f", tab$speedup)
  for (nm in c("loglik_gain", "max_coef_diff", "max_rel_se_diff", "newton_se_before",
               "newton_se_kelvo", "quad_error_kelvo"))
    fmt[[nm]] <- sprintf("%.2e", tab[[nm]])
  old_width <- options(width = 250)
  print(fmt, row.names = FALSE, right = FALSE)
  options(old_width)
  invisible(tab)
}
