# Compile the straightforward kernels of bench/baseline/ into this session
# under the names *_base (loglik_nk_base, estep_base, ...).
load_baseline <- function(dir = file.path("bench", "baseline"),
                          cache = file.path(tempdir(), "kelvo-baseline")) {
  parts <- c("kelvo_types.h", "ordinal.h", "node_likelihood.cpp", "scores.cpp",
             "cumlogit.cpp", "regression.cpp")
  src <- unlist(lapply(file.path(dir, parts), readLines))
  src <- src[!grepl('^#include "', src)]
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(cache, "kelvo_baseline.cpp")
  writeLines(c("// [[Rcpp::depends(RcppArmadillo)]]", src), file)
  Rcpp::sourceCpp(file, cacheDir = cache, env = globalenv())
  invisible(TRUE)
}
