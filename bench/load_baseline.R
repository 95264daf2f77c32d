# Compile the straightforward kernels, as they stood before the performance
# work (commit 4b05ace, read from the repository's history), into this
# session under the names *_base (loglik_nk_base, estep_base, ...): the
# sources of that commit with the namespace renamed to kelvo_base and the
# exported functions from *_cpp to *_base, concatenated into one file
# (headers first, local #include lines dropped).
baseline_commit <- "4b05ace638ad8db07cbc3f9420b6140e58a797b6"

baseline_sources <- function(commit = baseline_commit) {
  parts <- c("kelvo_types.h", "ordinal.h", "node_likelihood.cpp", "scores.cpp",
             "cumlogit.cpp", "regression.cpp")
  src <- unlist(lapply(parts, function(f) {
    out <- suppressWarnings(system2("git", c("show", paste0(commit, ":src/", f)), stdout = TRUE))
    if (!is.null(attr(out, "status")))
      stop("cannot read src/", f, " of commit ", commit, " from git: the kernel bench needs a ",
           "clone with the repository's history", call. = FALSE)
    out
  }))
  src <- src[!grepl('^#include "', src)]
  src <- gsub("\\bnamespace kelvo\\b", "namespace kelvo_base", src, perl = TRUE)
  src <- gsub("\\bkelvo::", "kelvo_base::", src, perl = TRUE)
  gsub("\\b(loglik_nk|estep|pseudo_tab|scores|cumlogit_fit|wls|gamma_glm)_cpp\\b", "\\1_base",
       src, perl = TRUE)
}

load_baseline <- function(cache = file.path(tempdir(), "kelvo-baseline")) {
  src <- baseline_sources()
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(cache, "kelvo_baseline.cpp")
  writeLines(c("// [[Rcpp::depends(RcppArmadillo)]]", src), file)
  Rcpp::sourceCpp(file, cacheDir = cache, env = globalenv())
  invisible(TRUE)
}
