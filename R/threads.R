# Threads of the compiled passes over the persons.
#
# The E-step pass splits the persons into segments fixed by their number
# alone and adds the segments' sums in order, so the thread count changes
# the speed of a fit, never its result.

# The cores R may use: parallel::detectCores(), within the limits that
# OpenMP and R CMD check set through the environment (OMP_THREAD_LIMIT,
# OMP_NUM_THREADS, _R_CHECK_LIMIT_CORES_), at least 1.
available_threads <- function() {
  n <- detected_cores()
  for (var in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    lim <- suppressWarnings(as.integer(strsplit(Sys.getenv(var), ",", fixed = TRUE)[[1]][1]))
    if (length(lim) && !is.na(lim) && lim >= 1) n <- min(n, lim)
  }
  chk <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(chk) && !identical(tolower(chk), "false")) n <- min(n, 2L)
  as.integer(n)
}

# The machine's cores, asked once per session: on Linux detectCores() runs
# a shell command, about 10 ms of elapsed time, which was most of the time
# of a small fit that took its default thread count.
thread_cache <- new.env(parent = emptyenv())

detected_cores <- function() {
  n <- thread_cache$cores
  if (is.null(n)) {
    n <- suppressWarnings(parallel::detectCores())
    if (is.na(n) || n < 1) n <- 1L
    thread_cache$cores <- n
  }
  n
}

# A thread count as given by the user: a whole number from 1.
check_threads <- function(x, what = "threads") {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 1 || x != round(x) || !is.finite(x))
    stop(sprintf("`%s` must be a whole number of threads from 1", what), call. = FALSE)
  as.integer(min(x, .Machine$integer.max))
}

# Threads when none were chosen: getOption("kelvo.threads"), else the cores
# R may use.
default_threads <- function() {
  opt <- getOption("kelvo.threads")
  if (!is.null(opt)) check_threads(opt, "options(kelvo.threads)") else available_threads()
}
