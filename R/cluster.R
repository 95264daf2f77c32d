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
  combine_chunks(lapply(chunks, function(ch) {
    ch$nodes <- grid$nodes
    ch$weights <- grid$weights
    fun(ch, ...)
  }))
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
  got <- unlist(parallel::clusterCall(cl, f, paths))
  want <- as.character(utils::packageVersion("kelvo"))
  bad <- which(is.na(got) | got != want)
  if (length(bad))
    stop(sprintf("`cluster`: worker(s) %s cannot load kelvo %s (%s); install it where the workers run",
                 paste(bad, collapse = ", "), want,
                 paste(ifelse(is.na(got[bad]), "not found", paste("found", got[bad])), collapse = ", ")),
         call. = FALSE)
  invisible(TRUE)
}

# Set up the persons of `model` for the fit: the chunk size and, with
# control$cluster, the workers holding their blocks. Returns the model with
# `persons` filled in; persons_stop() undoes it.
persons_start <- function(model, control) {
  size <- if (is.null(control$chunk_size)) default_chunk_size(model) else control$chunk_size
  model$persons <- list(size = size, min_wt = control$min_wt,
                        threads = if (is.null(control$threads)) default_threads() else control$threads)
  cl <- control$cluster
  if (is.null(cl)) return(model)
  own <- is.numeric(cl)
  if (own) {
    cl <- parallel::makePSOCKcluster(cl)
    ok <- FALSE
    on.exit(if (!ok) parallel::stopCluster(cl))
    workers_load_kelvo(cl, .libPaths())
  } else {
    workers_load_kelvo(cl)
  }
  n <- nrow(model$y)
  fit_counter$n <- if (is.null(fit_counter$n)) 1L else fit_counter$n + 1L
  key <- sprintf("kelvo_fit_%d_%d", Sys.getpid(), fit_counter$n)
  # contiguous blocks of persons, as equal as the count allows
  ends <- round(seq_len(length(cl)) * n / length(cl))
  starts <- c(0, ends[-length(ends)]) + 1
  for (i in seq_along(cl)) {
    idx <- if (ends[i] >= starts[i]) seq.int(starts[i], ends[i]) else integer(0)
    parallel::clusterCall(cl[i], worker_store, key, chunk_model(model, idx), size)
  }
  model$persons$cluster <- cl
  model$persons$key <- key
  model$persons$own <- own
  ok <- TRUE
  model
}

# Release what persons_start() set up: the workers' blocks, and the cluster
# itself when it was started for this fit. Returns the model's local
# settings (kept with the fit).
persons_stop <- function(persons) {
  cl <- persons$cluster
  if (!is.null(cl)) {
    if (isTRUE(persons$own)) {
      parallel::stopCluster(cl)
    } else {
      try(parallel::clusterCall(cl, worker_drop, persons$key), silent = TRUE)
    }
  }
  list(size = persons$size, min_wt = persons$min_wt, threads = persons$threads)
}

# Chunk function `fun` over the persons held by the workers.
cluster_map <- function(persons, grid, fun, ...) {
  combine_chunks(parallel::clusterCall(persons$cluster, worker_run, persons$key, grid, fun, ...))
}
