# The persons of a fit on the workers of a cluster (R's parallel package).
# Each worker receives one contiguous block of persons once per fit and
# keeps it, split into chunks, in its own environment; per data pass only
# the parameters go out and each worker's sums (and per-person vectors)
# come back. Blocks are in person order, so joining the workers' results in
# worker order gives the persons in their order.

# Worker-side store: blocks of persons by fit key.
worker_store_env <- new.env(parent = emptyenv())
fit_counter <- new.env(parent = emptyenv())

# On a worker: keep `block` (a model restricted to some persons) as chunks
# of `size` persons under `key`.
worker_store <- function(key, block, size) {
  N <- nrow(block$y)
  chunks <- if (N) lapply(chunk_ranges(N, size), function(idx) chunk_model(block, idx)) else list()
  assign(key, chunks, envir = worker_store_env)
  invisible(N)
}

# On a worker: chunk function `fun` over the stored chunks, combined, on
# the quadrature grid of the pass (the fit may choose a new grid between
# runs of EM; only the nodes and weights travel, not the persons).
worker_run <- function(key, grid, fun, ...) {
  chunks <- get0(key, envir = worker_store_env, inherits = FALSE)
  if (is.null(chunks))
    stop(sprintf("this worker holds no persons of fit '%s' (was the cluster restarted?)", key),
         call. = FALSE)
  fold_chunks(chunks, function(ch) {
    ch$nodes <- grid$nodes
    ch$node_weights <- grid$node_weights
    fun(ch, ...)
  }, sum(vapply(chunks, function(ch) nrow(ch$y), integer(1))))
}

worker_drop <- function(key) {
  if (exists(key, envir = worker_store_env, inherits = FALSE))
    rm(list = key, envir = worker_store_env)
  invisible(NULL)
}

# Check that the workers run this version of kelvo; with `paths`, first put
# those library paths in front of theirs (for workers started here). The
# function is sent with the global environment, so the worker can run it
# before kelvo is loaded there.
workers_load_kelvo <- function(cl, paths = NULL) {
  f <- function(paths) {
    if (length(paths)) .libPaths(c(paths, .libPaths()))
    if (!requireNamespace("kelvo", quietly = TRUE)) return(NA_character_)
    as.character(utils::packageVersion("kelvo"))
  }
  environment(f) <- globalenv()
  got <- unlist(cluster_values(cluster_call(cl, f, paths), "the start of the fit"))
  want <- as.character(utils::packageVersion("kelvo"))
  bad <- which(is.na(got) | got != want)
  if (length(bad))
    stop(sprintf("`cluster`: worker(s) %s cannot load kelvo %s (%s); install it where the workers run",
                 paste(bad, collapse = ", "), want,
                 paste(ifelse(is.na(got[bad]), "not found", paste("found", got[bad])), collapse = ", ")),
         call. = FALSE)
  invisible(TRUE)
}

# R keeps at most this many connections open at once, stdin, stdout and
# stderr among them (a fixed limit of R); each worker of a socket cluster
# holds one for as long as it runs.
r_max_connections <- 128L

# Connections left free beyond the workers, for the session's own use.
connections_spare <- 2L

# Refuse a number of local workers that R cannot connect to, before any is
# started: parallel would start them one by one and fail part-way, with the
# workers started so far left running.
check_worker_count <- function(n) {
  in_use <- nrow(showConnections(all = TRUE))
  free <- r_max_connections - in_use - connections_spare
  if (n > free)
    stop(sprintf(paste0("`cluster = %d`: each worker needs a connection, and R can open only %d more ",
                        "(at most %d in all, %d in use, %d kept free); ask for at most %d workers"),
                 n, max(free + connections_spare, 0L), r_max_connections, in_use,
                 connections_spare, max(free, 0L)), call. = FALSE)
  invisible(n)
}

# Whether the connection of each node is open: FALSE for a node whose
# connection was closed (a cluster stopped by parallel::stopCluster()), NA
# for a node without a connection of its own (not a socket node).
nodes_open <- function(cl) {
  vapply(seq_along(cl), function(i) {
    con <- cl[[i]]$con
    if (!inherits(con, "connection")) return(NA)
    tryCatch(isOpen(con), error = function(e) FALSE)
  }, logical(1))
}

# Refuse a user's cluster that cannot be used: no workers, or connections
# that were closed (stopped, or lost with a worker).
check_user_cluster <- function(cl) {
  if (!length(cl)) stop("`cluster` has no workers", call. = FALSE)
  open <- nodes_open(cl)
  if (all(open %in% FALSE))
    stop("`cluster`: the cluster was stopped (parallel::stopCluster() closed its connections); start a new one",
         call. = FALSE)
  if (any(open %in% FALSE))
    stop(sprintf(paste0("`cluster`: the connections to worker(s) %s of %d are closed (stopped, or lost ",
                        "with the worker); start a new cluster"),
                 paste(which(open %in% FALSE), collapse = ", "), length(cl)), call. = FALSE)
  invisible(cl)
}

# `fun` on every worker of `cl`, as parallel::clusterCall() but node by
# node: the call goes out to every worker, then every worker it reached is
# read from even when another one failed, so that no answer is left unread
# in a socket (later calls would read it in place of their own). Returns the
# answers (NULL for a failed worker) and, per worker, the failure of its
# connection ("" where there was none). Errors on a worker come back as
# answers of class "try-error".
#
# Socket nodes (parallel's PSOCK and fork clusters) are spoken to in their
# own protocol: a call is list(type = "EXEC", data = list(fun, args,
# return, tag)) serialized to the node's connection, and the worker answers
# list(type = "VALUE", value, success, time, tag) with the call's tag. Every
# call has a tag of its own, and answers with another tag are read and
# dropped: a call that was interrupted leaves its answers in the sockets,
# and the next call (the fit's release of the workers, on its way out)
# reads them first. Messages are written and read whole (whole_message());
# the wait for an answer can be interrupted. Clusters of other nodes go
# through parallel::clusterCall().
cluster_call <- function(cl, fun, ...) {
  args <- list(...)
  if (!all(vapply(cl, function(node) inherits(node$con, "sockconn"), logical(1))))
    return(cluster_call_other(cl, fun, args))
  n <- length(cl)
  values <- vector("list", n)
  failure <- character(n)
  talk <- function(expr) {
    broken <- NULL
    out <- withCallingHandlers(
      tryCatch(expr, error = function(e) e),
      warning = function(w) {
        # writing to the socket of a worker that has gone
        if (grepl("SIGPIPE", conditionMessage(w))) {
          broken <<- w
          invokeRestart("muffleWarning")
        }
      })
    if (!is.null(broken) && !inherits(out, "error")) broken else out
  }
  tag <- next_call_tag()
  sent <- logical(n)
  for (i in seq_len(n)) {
    r <- talk(node_send(cl[[i]], fun, args, tag))
    if (inherits(r, "condition")) failure[i] <- conditionMessage(r) else sent[i] <- TRUE
  }
  for (i in which(sent)) {
    r <- talk(node_receive(cl[[i]], tag))
    if (inherits(r, "condition")) failure[i] <- conditionMessage(r) else values[i] <- list(r)
  }
  list(values = values, failure = failure)
}

call_counter <- new.env(parent = emptyenv())

# A tag no other call of this process has.
next_call_tag <- function() {
  call_counter$n <- if (is.null(call_counter$n)) 1 else call_counter$n + 1
  sprintf("kelvo:%d:%.0f", Sys.getpid(), call_counter$n)
}

# Evaluate `expr`, the writing or reading of one message, to its end: an
# interrupt that arrives meanwhile is held and raised once the message is
# complete (R's socket waits take interrupts even where they are
# suspended, and a message cut in the middle leaves the worker reading the
# rest of it from the next one). A second interrupt is not held, so that a
# worker that never reads cannot keep the session waiting.
whole_message <- function(expr) {
  held <- NULL
  value <- withCallingHandlers(expr, interrupt = function(e) {
    if (is.null(held) && !is.null(findRestart("resume"))) {
      held <<- e
      invokeRestart("resume")
    }
  })
  if (!is.null(held)) {
    signalCondition(held)
    invokeRestart("abort")
  }
  value
}

# Write the call `fun(args)` with `tag` to a socket node, in one write:
# serialize() to a connection writes a message in pieces of a few
# kilobytes, and with TCP's delayed acknowledgements each piece after the
# first can wait some 40 ms for the worker to acknowledge the one before
# (a fit of 20,000 persons on two local workers spent 40% of its time so).
node_send <- function(node, fun, args, tag) {
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag),
              tag = NULL)
  # SOCK0 nodes (fork clusters among them) take R's native format
  bytes <- serialize(msg, NULL, xdr = !inherits(node, "SOCK0node"))
  msg <- NULL
  whole_message(writeBin(bytes, node$con))
  invisible(NULL)
}

# The answer to the call with `tag` from a socket node; answers to earlier
# calls still in the socket are read and dropped.
node_receive <- function(node, tag) {
  repeat {
    socketSelect(list(node$con))   # waits; an interrupt ends the wait
    msg <- whole_message(unserialize(node$con))
    if (identical(msg$tag, tag)) return(msg$value)
  }
}

# On a worker: `fun(args)`, an error returned as a value of its own class
# (parallel::clusterCall() stops at the first "try-error" answer). Sent
# with the global environment, so that a worker without kelvo can read it.
worker_try <- function(fun, args)
  tryCatch(do.call(fun, args, quote = TRUE),
           error = function(e) structure(conditionMessage(e), class = "kelvo_worker_error"))
environment(worker_try) <- globalenv()

# cluster_call() on a cluster whose nodes are not sockets: one
# parallel::clusterCall(), each worker's error returned as its answer (of
# class "try-error", as from a socket node); a lost connection fails the
# call on every worker.
cluster_call_other <- function(cl, fun, args) {
  n <- length(cl)
  values <- tryCatch(parallel::clusterCall(cl, worker_try, fun, args), error = function(e) e)
  if (inherits(values, "error"))
    return(list(values = vector("list", n), failure = rep(conditionMessage(values), n)))
  values <- lapply(values, function(v)
    if (inherits(v, "kelvo_worker_error")) structure(unclass(v), class = "try-error") else v)
  list(values = values, failure = character(n))
}

# The answers of cluster_call(), or an error naming the worker that died
# or the error a worker gave.
cluster_values <- function(res, what = "the fit") {
  dead <- which(nzchar(res$failure))
  if (length(dead))
    stop(sprintf(paste0("`cluster`: worker(s) %s of %d died during %s (the connection to the worker ",
                        "was lost: %s); the fit is abandoned, and the workers that still answer are ",
                        "cleared of its persons"),
                 paste(dead, collapse = ", "), length(res$failure), what,
                 res$failure[dead[1]]), call. = FALSE)
  bad <- which(vapply(res$values, inherits, logical(1), "try-error"))
  if (length(bad))
    stop(sprintf("`cluster`: worker %d: %s", bad[1],
                 sub("\\s+$", "", sub("^Error[^:]*: ", "", as.character(res$values[[bad[1]]])))),
         call. = FALSE)
  res$values
}

# Stop workers started by the fit, node by node: a node whose worker died
# does not keep the others running, and its connection is closed too.
stop_workers <- function(cl) {
  for (i in seq_along(cl)) {
    try(suppressWarnings(parallel::stopCluster(cl[i])), silent = TRUE)
    con <- cl[[i]]$con
    if (inherits(con, "connection") && isTRUE(tryCatch(isOpen(con), error = function(e) FALSE)))
      try(close(con), silent = TRUE)
  }
  invisible(NULL)
}

# Set up the persons of `model` for the fit: the chunk size and, with
# control$cluster, the workers holding their blocks. Returns the model with
# `persons` filled in; persons_stop() undoes it. Whatever fails on the way,
# workers started here are stopped and the blocks already sent to a user's
# workers are cleared.
persons_start <- function(model, control) {
  size <- if (is.null(control$chunk_size)) default_chunk_size(model) else control$chunk_size
  model$persons <- list(size = size, min_wt = control$min_wt,
                        threads = if (is.null(control$threads)) default_threads() else control$threads)
  cl <- control$cluster
  if (is.null(cl)) return(model)
  own <- is.numeric(cl)
  if (!own) check_user_cluster(cl)
  fit_counter$n <- if (is.null(fit_counter$n)) 1L else fit_counter$n + 1L
  key <- sprintf("kelvo_fit_%d_%d", Sys.getpid(), fit_counter$n)
  started <- NULL
  ok <- FALSE
  on.exit(if (!ok) release_workers(started, key, own))
  if (own) {
    check_worker_count(cl)
    cl <- started <- parallel::makePSOCKcluster(cl)
    workers_load_kelvo(cl, .libPaths())
  } else {
    started <- cl
    workers_load_kelvo(cl)
  }
  n <- nrow(model$y)
  # contiguous blocks of persons, as equal as the count allows
  ends <- round(seq_len(length(cl)) * n / length(cl))
  starts <- c(0, ends[-length(ends)]) + 1
  for (i in seq_along(cl)) {
    idx <- if (ends[i] >= starts[i]) seq.int(starts[i], ends[i]) else integer(0)
    cluster_values(cluster_call(cl[i], worker_store, key, chunk_model(model, idx), size),
                   "the sending of the persons")
  }
  model$persons$cluster <- cl
  model$persons$key <- key
  model$persons$own <- own
  ok <- TRUE
  model
}

# Stop the workers the fit started; on a user's cluster, clear the fit's
# blocks from every worker that answers and leave the cluster running.
release_workers <- function(cl, key, own) {
  if (is.null(cl)) return(invisible(NULL))
  if (isTRUE(own)) stop_workers(cl)
  else cluster_call(cl[!(nodes_open(cl) %in% FALSE)], worker_drop, key)
  invisible(NULL)
}

# Release what persons_start() set up: the workers' blocks, and the cluster
# itself when it was started for this fit. Returns the model's local
# settings (kept with the fit).
persons_stop <- function(persons) {
  release_workers(persons$cluster, persons$key, persons$own)
  list(size = persons$size, min_wt = persons$min_wt, threads = persons$threads)
}

# Chunk function `fun` over the persons held by the workers.
cluster_map <- function(persons, grid, fun, ...) {
  combine_chunks(cluster_values(cluster_call(persons$cluster, worker_run, persons$key, grid,
                                             fun, ...)))
}
