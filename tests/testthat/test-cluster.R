# Talking to a user's cluster: answers left in the sockets by an interrupted
# call, a fit interrupted on the cluster, clusters whose nodes are not
# sockets.

skip_cluster <- function() {
  skip_if(identical(Sys.getenv("KELVO_TEST_CLUSTER"), "false"), "KELVO_TEST_CLUSTER=false")
}

user_cluster <- function(n) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), .libPaths())
  cl
}

test_that("answers left in the sockets by an earlier call are read past", {
  skip_cluster()
  cl <- user_cluster(2)
  on.exit(parallel::stopCluster(cl))
  # what an interrupted call leaves: answers of another tag, one worker
  # still computing
  for (i in 1:2) kelvo:::node_send(cl[[i]], function(x) { Sys.sleep(x); "stale" }, list(i / 4),
                                  "kelvo:interrupted")
  res <- kelvo:::cluster_call(cl, function(x) x * 10, 4)
  expect_identical(res$values, list(40, 40))
  expect_identical(res$failure, c("", ""))
  # nothing is left behind for the cluster's own calls
  expect_identical(parallel::clusterCall(cl, function() "next"), list("next", "next"))
  # an error on a worker comes back as that worker's answer
  res <- kelvo:::cluster_call(cl, function(i) if (i == 2) stop("no block here") else i, 2)
  expect_error(kelvo:::cluster_values(res), "`cluster`: worker 1: no block here")
})

test_that("an interrupt during a message is held until the message is complete", {
  # as R signals an interrupt: a condition of class "interrupt" with a
  # "resume" restart
  interrupt <- function() withRestarts(signalCondition(structure(list(), class = c("interrupt", "condition"))),
                                       resume = function() NULL)
  run <- function(expr) {
    done <- new.env()
    done$steps <- character(0)
    res <- tryCatch(kelvo:::whole_message(expr(done)), interrupt = function(e) "interrupted")
    list(res = res, steps = done$steps)
  }
  # one interrupt: the message goes on to its end, then the interrupt is raised
  one <- run(function(done) {
    interrupt()
    done$steps <- c(done$steps, "written")
    "value"
  })
  expect_identical(one, list(res = "interrupted", steps = "written"))
  # a second one is not held
  two <- run(function(done) {
    interrupt()
    done$steps <- c(done$steps, "first")
    interrupt()
    done$steps <- c(done$steps, "second")
  })
  expect_identical(two, list(res = "interrupted", steps = "first"))
  # no interrupt: the value of the message
  expect_identical(run(function(done) "value")$res, "value")
})

test_that("a user's cluster is as it was after a fit interrupted on it", {
  skip_cluster()
  # In a child R process (an interrupt would end the test run): worker 1
  # sends the main process SIGINT at its third pass, at once (the main
  # process is then still writing to worker 2) or after half a second
  # (the main process waits for the answers), and finishes the pass.
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  on.exit(unlink(c(script, out, log)))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(kelvo))",
    "options(kelvo.progress = FALSE)",
    "sim <- kelvo_simulate(n_persons = 400, n_items = 5, n_cat = 3, mean = ~ x1, variance = NULL, seed = 5)",
    "fit <- function(cluster) kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,",
    "                                   control = kelvo_control(cluster = cluster))",
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), .libPaths())",
    "interrupt_at_pass <- function(main, k, wait) {",
    "  assign('.passes', 0, envir = globalenv())",
    "  suppressMessages(trace('fold_chunks', where = asNamespace('kelvo'), print = FALSE,",
    "    tracer = bquote({",
    "      assign('.passes', get('.passes', envir = globalenv()) + 1, envir = globalenv())",
    "      if (get('.passes', envir = globalenv()) == .(k)) {",
    "        Sys.sleep(.(wait))",
    "        tools::pskill(.(main), tools::SIGINT)",
    "        Sys.sleep(1)",
    "      }",
    "    })))",
    "  invisible(TRUE)",
    "}",
    "environment(interrupt_at_pass) <- globalenv()",
    "ref <- fit(NULL)",
    "res <- list()",
    "for (wait in c(0, 0.5)) {",
    "  parallel::clusterCall(cl[1], interrupt_at_pass, Sys.getpid(), 3, wait)",
    "  first <- tryCatch({ fit(cl); 'finished' }, interrupt = function(e) 'interrupted')",
    "  parallel::clusterCall(cl[1], function() untrace('fold_chunks', where = asNamespace('kelvo')))",
    "  res[[length(res) + 1]] <- list(",
    "    first = first,",
    "    answers = parallel::clusterCall(cl, function() 42),",
    "    held = parallel::clusterCall(cl, function() ls(kelvo:::worker_store_env)),",
    "    again = tryCatch(coef(fit(cl)) - coef(ref), error = conditionMessage))",
    "}",
    "saveRDS(res, commandArgs(TRUE)[1])",
    "parallel::stopCluster(cl)"), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(out)),
                    stdout = log, stderr = log, timeout = 300)
  expect_equal(status, 0, info = paste(readLines(log), collapse = "\n"))
  if (status != 0) return()
  res <- readRDS(out)
  for (r in res) {
    expect_identical(r$first, "interrupted")
    expect_identical(r$answers, list(42, 42))
    expect_identical(r$held, list(character(0), character(0)))
    expect_type(r$again, "double")
    expect_lt(max(abs(r$again)), 1e-6)
  }
})

test_that("a cluster whose nodes are not sockets works through parallel::clusterCall()", {
  skip_cluster()
  cl <- user_cluster(2)
  on.exit(parallel::stopCluster(cl))
  # nodes of a class of their own that reach their workers through the
  # sockets of `cl` (as a cluster of another transport would)
  registerS3method("sendData", "kelvo_test_node", function(node, data) serialize(data, node$inner$con),
                   envir = asNamespace("parallel"))
  registerS3method("recvData", "kelvo_test_node", function(node) unserialize(node$inner$con),
                   envir = asNamespace("parallel"))
  other <- structure(lapply(cl, function(node) structure(list(inner = node), class = "kelvo_test_node")),
                     class = c("kelvo_test_cluster", "cluster"))
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = 3, mean = ~ x1, variance = NULL, seed = 8)
  fit <- function(cluster) kelvo_fit(sim$responses, sim$data, mean = ~ x1, variance = NULL,
                                     control = kelvo_control(cluster = cluster))
  expect_equal(coef(fit(other)), coef(fit(NULL)), tolerance = 1e-6)
  expect_identical(parallel::clusterCall(cl, function() ls(kelvo:::worker_store_env)),
                   list(character(0), character(0)))
  res <- kelvo:::cluster_call(other, function(i) if (i == 1) stop("no block here") else i, 1)
  expect_error(kelvo:::cluster_values(res), "`cluster`: worker 1: no block here")
})
