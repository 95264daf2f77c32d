# Garbage-collector torture of the seven .Call entries of the installed kelvo,
# then of the other compiled passes on their problems of
# tools/hostile_problems.R.
#
#   Rscript tools/gctorture.R [--seed S] [--per-outcome N] [--pool P]
#
# Draws the first P cases of the fuzz grammar (tests/testthat/helper-fuzz.R)
# and keeps, for every entry, up to N cases of each way a call can end:
# a result, a result with warnings (or a non-local exit at the first
# warning), an R error. Each is run again with gctorture(TRUE), so that the
# garbage collector runs at every allocation of the call: an R object that
# the library used without protecting it would be collected and reused.
# Every case must end as it did without torture, with the same message and
# an identical value. The exit status is 1 when any differs.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
seed <- as.integer(opt("seed", "7"))
per_outcome <- as.integer(opt("per-outcome", "6"))
pool <- as.integer(opt("pool", "1400"))

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1])), ".."))
source(file.path(root, "tests", "testthat", "helper-fuzz.R"))
fuzz_reexec_capped()  # the cases run here, under the fuzzer's memory cap
invisible(suppressPackageStartupMessages(loadNamespace("kelvo")))

# Cases whose memory requests hit the cap are left out: under torture they
# would only repeat the same refused request.
picked <- list()
count <- list()
for (index in seq_len(pool)) {
  case <- fuzz_case(seed, index)
  plain <- fuzz_call(case)
  if (grepl("cannot allocate|bad_alloc", plain$message)) next
  key <- paste(case$entry, plain$outcome)
  if (is.null(count[[key]])) count[[key]] <- 0L
  if (count[[key]] >= per_outcome) next
  count[[key]] <- count[[key]] + 1L
  picked[[length(picked) + 1L]] <- list(case = case, plain = plain)
}

failures <- 0L
t0 <- proc.time()[["elapsed"]]
for (p in picked) {
  tortured <- fuzz_call(p$case, torture = TRUE)
  same <- identical(tortured$outcome, p$plain$outcome) &&
    identical(tortured$message, p$plain$message) &&
    identical(tortured$value, p$plain$value)
  if (!same) {
    failures <- failures + 1L
    cat(sprintf("DIFFERS under gctorture: case %d of seed %d (%s, mode %s): %s \"%s\" vs %s \"%s\"\n",
                p$case$index, seed, p$case$entry, p$case$mode,
                p$plain$outcome, p$plain$message, tortured$outcome, tortured$message))
  }
}
tab <- table(vapply(picked, function(p) p$case$entry, ""),
             vapply(picked, function(p) p$plain$outcome, ""))
cat(sprintf("gctorture: %d cases in %.0f s, %d differ\n", length(picked),
            proc.time()[["elapsed"]] - t0, failures))
print(tab)

# The other compiled passes (tools/hostile_problems.R): each well-formed
# problem, and each with one element of a list argument made of the wrong
# type (an R coercion inside the routine, whose result must stay
# protected), under torture as without.
source(file.path(root, "tools", "hostile_problems.R"))
ns <- asNamespace("kelvo")
run_torture <- function(f, a, torture) {
  set.seed(1)  # the same draws for the routines that draw
  if (torture) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  tryCatch(do.call(f, a), error = conditionMessage)
}
t1 <- proc.time()[["elapsed"]]
n_other <- 0L
for (rt in names(problem())) {
  a <- problem()[[rt]]
  f <- get(sub("[+].*$", "", rt), ns)
  variants <- list(a)
  for (nm in names(a)) if (is.list(a[[nm]]) && length(a[[nm]]) && !is.null(names(a[[nm]]))) {
    el <- names(a[[nm]])[1]
    v <- a
    v[[nm]][[el]] <- if (is.integer(v[[nm]][[el]])) as.numeric(v[[nm]][[el]])
                     else if (is.numeric(v[[nm]][[el]])) suppressWarnings(as.integer(v[[nm]][[el]]))
                     else v[[nm]][[el]]
    variants[[length(variants) + 1L]] <- v
  }
  for (v in variants) {
    n_other <- n_other + 1L
    plain <- run_torture(f, v, FALSE)
    tortured <- run_torture(f, v, TRUE)
    if (!identical(plain, tortured)) {
      failures <- failures + 1L
      cat(sprintf("DIFFERS under gctorture: %s\n", rt))
    }
  }
}
cat(sprintf("gctorture of the other passes: %d calls in %.0f s, %d differ in all\n", n_other,
            proc.time()[["elapsed"]] - t1, failures))
quit(status = if (failures > 0) 1L else 0L)
