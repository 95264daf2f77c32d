# Run the test suite against the installed package and end with the plain
# line "N passed, M failed" (", K skipped" when some were), counted from
# testthat's results. Exits non-zero when anything failed or errored.
# Usage: Rscript tools/run-tests.R [filter]
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL

library(testthat)
res <- testthat::test_dir(
  "tests/testthat", filter = filter, package = "kelvo",
  load_package = "installed", stop_on_failure = FALSE,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE)
)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
out <- Sys.getenv("KELVO_TEST_SUMMARY")
if (nzchar(out)) writeLines(line, out)
cat("\n", line, "\n", sep = "")
if (failed > 0 || passed == 0) quit(status = 1)
