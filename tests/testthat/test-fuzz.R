# A fixed slice of the fuzz campaign (grammar and runner in helper-fuzz.R;
# tools/fuzz.R runs the full campaign): hostile arguments for every .Call
# entry, run in child R processes so that a crash is a failure here rather
# than the end of the test run.

test_that("a fixed slice of hostile calls ends in results, warnings or R errors", {
  n <- 350L
  res <- fuzz_run(seed = 20250, cases = n, helper = test_path("helper-fuzz.R"),
                  batch_size = 175L, verbose = FALSE)
  expect_equal(nrow(res$crashes), 0L,
               info = paste(res$crashes$index, res$crashes$report, collapse = "\n"))
  expect_length(res$sanitizer, 0L)
  cs <- res$cases
  expect_equal(nrow(cs), n)
  expect_equal(as.vector(table(factor(cs$entry, levels = fuzz_entries))),
               rep(n %/% length(fuzz_entries), length(fuzz_entries)))
  # the library stayed usable after every case, and returned values of its
  # documented shapes
  bad <- cs$outcome %in% c("damaged", "malformed", "grammar")
  expect_equal(sum(bad), 0L, info = paste(cs$index[bad], cs$message[bad], collapse = "\n"))
  expect_setequal(unique(cs$outcome), c("result", "warning", "error"))
  # every error carries a message of its own
  errors <- cs$message[cs$outcome == "error"]
  expect_true(all(nzchar(errors)))
  expect_false(any(grepl("unknown reason", errors)))
})
