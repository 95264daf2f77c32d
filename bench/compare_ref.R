# Compares two sets of reference results made by make_ref.R (fits of the
# bench workloads with 1 and 2 threads, a dif_scan, a dif_path, plausible
# values, predictions): per component the largest difference, relative for
# log-likelihoods, absolute for coefficients and standard errors.
#   Rscript bench/compare_ref.R <old ref.rds> <new ref.rds>
args <- commandArgs(trailingOnly = TRUE)
old <- readRDS(args[1])
new <- readRDS(args[2])
num_diff <- function(a, b) {
  a <- suppressWarnings(as.numeric(unlist(a)))
  b <- suppressWarnings(as.numeric(unlist(b)))
  if (length(a) != length(b)) return(NA_real_)
  ok <- is.finite(a) & is.finite(b)
  if (!identical(is.finite(a), is.finite(b))) return(Inf)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]))
}
se <- function(f) sqrt(diag(f$vcov))
rows <- list()
add <- function(what, item, d) rows[[length(rows) + 1]] <<- data.frame(what = what, item = item,
                                                                       diff = d)
for (nm in grep("_t[12]$", names(old), value = TRUE)) {
  o <- old[[nm]]
  n <- new[[nm]]
  add(nm, "loglik (relative)", abs(n$loglik - o$loglik) / abs(o$loglik))
  add(nm, "coefficients", num_diff(n$coef, o$coef))
  add(nm, "standard errors", num_diff(se(n), se(o)))
  add(nm, "quadrature error (relative)", abs(n$quad_error - o$quad_error) / o$quad_error)
  add(nm, "theta", num_diff(n$theta, o$theta))
  add(nm, "iterations (new - old)", sum(n$iterations) - sum(o$iterations))
}
for (nm in c("scan", "scan_confirm")) {
  num <- vapply(old[[nm]], is.numeric, logical(1))
  add(nm, "numeric columns", num_diff(new[[nm]][num], old[[nm]][num]))
  add(nm, "other columns identical", as.numeric(identical(new[[nm]][!num], old[[nm]][!num])))
}
add("path", "lambda", num_diff(new$path$lambda, old$path$lambda))
add("path", "coefficients", num_diff(new$path$coefficients, old$path$coefficients))
add("path", "loglik (relative)", max(abs(new$path$loglik - old$path$loglik) / abs(old$path$loglik)))
add("path", "same nonzero pattern",
    as.numeric(identical(new$path$coefficients != 0, old$path$coefficients != 0)))
add("pv", "values", num_diff(new$pv, old$pv))
add("predict", "values", num_diff(new$predict, old$predict))
out <- do.call(rbind, rows)
out$diff <- signif(out$diff, 3)
print(out, row.names = FALSE)
