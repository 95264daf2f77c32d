# Install from CRAN, through the repository R is configured with, the
# packages that are missing. Usage: Rscript tools/deps.R [pkg ...]
# Without arguments it installs what building and testing kelvo needs.
args <- commandArgs(trailingOnly = TRUE)
pkgs <- if (length(args)) args else
  c("Rcpp", "RcppArmadillo", "testthat", "numDeriv", "ordinal")

repos <- getOption("repos")
if (is.null(repos) || !length(repos) || any(repos == "@CRAN@"))
  stop("no CRAN repository is configured: set options(repos = ...) in Rprofile")

missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("installing from CRAN: ", paste(missing, collapse = ", "))
  ncpus <- max(1L, parallel::detectCores(), na.rm = TRUE)
  install.packages(missing, Ncpus = ncpus)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still))
    stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
invisible(TRUE)
