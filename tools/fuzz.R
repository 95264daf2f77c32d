# Fuzz campaign over the seven .Call entries of the installed kelvo.
#
#   Rscript tools/fuzz.R [--seed S] [--cases N] [--batch B] [--first I]
#                        [--entries e1,e2,...]
#   Rscript tools/fuzz.R --seed S --replay I [--entries ...]
#
# Cases run in child R processes, B per child; a crash is counted with the
# seed and case index that reproduce it. --replay runs one case in this
# process and prints its arguments and outcome (run it under a debugger,
# or with the sanitizer build preloaded, to look into a crash). The exit
# status is 1 when any case crashed, hung, damaged the library's state,
# returned a malformed value or drew a sanitizer report.
# The grammar of the cases is in tests/testthat/helper-fuzz.R.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
seed <- as.integer(opt("seed", "1"))
cases <- as.integer(opt("cases", "20000"))
batch <- as.integer(opt("batch", "500"))
first <- as.integer(opt("first", "1"))
replay <- opt("replay", NA)

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1])), ".."))
helper <- file.path(root, "tests", "testthat", "helper-fuzz.R")
source(helper)
entries <- strsplit(opt("entries", paste(fuzz_entries, collapse = ",")), ",")[[1]]
stopifnot(all(entries %in% fuzz_entries))

if (!is.na(replay)) {
  fuzz_reexec_capped()  # the case runs here, under the children's memory cap
  invisible(suppressPackageStartupMessages(loadNamespace("kelvo")))
  case <- fuzz_case(seed, as.integer(replay), entries)
  cat(sprintf("case %s of seed %d: %s, mode %s\n", replay, seed, case$entry, case$mode))
  utils::str(case$args, give.attr = TRUE, vec.len = 3)
  res <- fuzz_call(case)
  cat(sprintf("outcome: %s\nmessage: %s\n", res$outcome, res$message))
  quit(status = 0)
}

res <- fuzz_run(seed = seed, cases = cases, helper = helper, entries = entries,
                batch_size = batch, first = first)
fuzz_report(res)
quit(status = if (fuzz_failures(res) > 0) 1L else 0L)
