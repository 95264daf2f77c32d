# Faults around the fit: more workers than R can connect to, a stopped
# cluster, a worker that dies mid-fit, plausible values that cannot fit in
# memory. Each is refused or reported by name, and no worker the fit started
# is left running.

faults_sim <- function() kelvo_simulate(n_persons = 120, n_items = 4, n_cat = 3, mean = ~ x1,
                                        variance = NULL, seed = 31)

# Whether process `pid` has gone within `wait` seconds.
process_gone <- function(pid, wait = 10) {
  t0 <- Sys.time()
  repeat {
    if (!file.exists(file.path("/proc", pid)) && !isTRUE(tools::pskill(pid, 0))) return(TRUE)
    if (difftime(Sys.time(), t0, units = "secs") > wait) return(FALSE)
    Sys.sleep(0.1)
  }
}

# On a worker: kill the worker's own process at its `k`-th pass over its
# persons (fold_chunks() runs once per pass).
die_at_pass <- function(k) {
  assign(".passes", 0, envir = globalenv())
  suppressMessages(trace("fold_chunks", where = asNamespace("kelvo"), print = FALSE,
                         tracer = bquote({
                           assign(".passes", get(".passes", envir = globalenv()) + 1, envir = globalenv())
                           if (get(".passes", envir = globalenv()) >= .(k))
                             tools::pskill(Sys.getpid(), tools::SIGKILL)
                         })))
  invisible(TRUE)
}
environment(die_at_pass) <- globalenv()   # sent to the workers

test_that("more workers than R can open connections for are refused before any starts", {
  before <- nrow(showConnections(all = TRUE))
  expect_error(kelvo_control(cluster = 200),
               "`cluster = 200`: each worker needs a connection, and R can open only [0-9]+ more \\(at most 128")
  expect_equal(nrow(showConnections(all = TRUE)), before)
  expect_s3_class(kelvo_control(cluster = 2), "kelvo_control")
})

test_that("plausible values that would not fit in memory are refused before drawing", {
  sim <- faults_sim()
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,
                   control = kelvo_control(progress = FALSE, se = "none"))
  expect_error(plausible_values(fit, n = 1e7),
               "`n = 10000000` plausible values for 120 persons would take 8.9. GB of memory .*draw at most [0-9]+ values per call")
  expect_equal(dim(plausible_values(fit, n = 3)), c(120L, 3L))
})

test_that("a stopped cluster is named, at kelvo_control() and at the fit", {
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  sim <- faults_sim()
  cl <- parallel::makePSOCKcluster(1)
  ctl <- kelvo_control(cluster = cl, progress = FALSE)
  parallel::stopCluster(cl)
  expect_error(kelvo_control(cluster = cl), "`cluster`: the cluster was stopped")
  expect_error(kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL, control = ctl),
               "`cluster`: the cluster was stopped")
})

test_that("a worker that dies mid-fit is named; the others are cleared (a user's cluster) or stopped", {
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
  sim <- faults_sim()
  fit <- function(cluster) kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,
                                     control = kelvo_control(cluster = cluster, progress = FALSE))
  lib <- .libPaths()

  # a user's cluster: the surviving worker holds nothing of the fit and
  # still answers in step; the cluster is left running
  cl <- parallel::makePSOCKcluster(2)
  on.exit(kelvo:::stop_workers(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), lib)
  parallel::clusterCall(cl[2], die_at_pass, 3)
  expect_error(fit(cl), "`cluster`: worker\\(s\\) 2 of 2 died during the fit")
  expect_identical(parallel::clusterCall(cl[1], function() ls(kelvo:::worker_store_env)),
                   list(character(0)))
  expect_identical(parallel::clusterCall(cl[1], function() 42), list(42))

  # workers the fit starts: every one of them is gone after the error, and
  # their connections are closed
  before <- nrow(showConnections(all = TRUE))
  rec <- new.env()
  suppressMessages(trace("workers_load_kelvo", where = asNamespace("kelvo"), print = FALSE,
                         exit = bquote({
                           assign("pids", unlist(parallel::clusterCall(cl, Sys.getpid)),
                                  envir = .(rec))
                           parallel::clusterCall(cl[2], .(die_at_pass), 3)
                         })))
  on.exit(suppressMessages(untrace("workers_load_kelvo", where = asNamespace("kelvo"))), add = TRUE)
  expect_error(fit(2), "`cluster`: worker\\(s\\) 2 of 2 died during the fit")
  expect_length(rec$pids, 2)
  for (p in rec$pids) expect_true(process_gone(p), info = p)
  expect_equal(nrow(showConnections(all = TRUE)), before)
})
