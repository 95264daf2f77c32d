# Persons in chunks. Every data pass of a fit (the E-step with the sums the
# M-steps need, the scores, the information) is a sum over persons: it is
# formed chunk by chunk and the chunks' results are added, in this process
# or on the workers of a cluster (R/cluster.R). A chunk is the model
# restricted to a range of persons; its node log-likelihood and posterior
# (N_c x K) live only during its own pass.
#
# A chunk function takes a chunk model first and returns
# list(sums = <numbers or lists of arrays, added over chunks>,
#      persons = <per-person vectors, joined in person order>).

# Bytes that one chunk's pass may hold: the node log-likelihood and the
# posterior (K doubles per person each) with a few K x N_c temporaries of
# the sums, the person x item shifts, and in the information pass the
# per-person scores (P doubles per person) with the kernel's own columns.
# A pass leaves its chunks' temporaries to R's garbage collector, which lets
# its heap grow by a share of what is live before it collects: larger
# chunks raise the peak of a fit by several times their size without
# making a pass faster.
chunk_budget <- 2^25

# Persons per chunk when kelvo_control(chunk_size = NULL).
default_chunk_size <- function(model) {
  P <- length(coef_names(model))
  per_person <- 8 * (4 * length(model$nodes) + 2 * length(model$items) + 4 * P + 8)
  max(1000L, as.integer(chunk_budget %/% per_person))
}

# The chunking of a model: model$persons (set up by persons_start()) or, for
# a model built elsewhere (predict's new persons), the defaults.
persons_settings <- function(model) {
  p <- model$persons
  list(size = if (is.null(p$size)) default_chunk_size(model) else p$size,
       min_wt = if (is.null(p$min_wt)) 1e-8 else p$min_wt,
       threads = if (is.null(p$threads)) default_threads() else p$threads)
}

# The threads of a model's compiled passes (persons_settings()'s, without
# needing the rest of the model).
model_threads <- function(model) {
  t <- model$persons$threads
  if (is.null(t)) default_threads() else t
}

# Contiguous ranges of persons 1..N, `size` at a time.
chunk_ranges <- function(N, size) {
  if (N <= size) return(list(seq_len(N)))
  starts <- seq.int(1L, N, by = size)
  lapply(starts, function(s) s:min(N, s + size - 1L))
}

# The model restricted to persons `idx`. With `in_place`, for the compiled
# pass (pass()) of contiguous persons idx: the designs X and Z are the
# model's own, whose rows from model$rows + 1 are the chunk's (no copy of
# the persons' rows of the N x p design per chunk).
chunk_model <- function(model, idx, in_place = FALSE) {
  model$y <- model$y[idx, , drop = FALSE]
  if (in_place) {
    model$rows <- idx[1] - 1L
  } else {
    model$X <- model$X[idx, , drop = FALSE]
    model$Z <- model$Z[idx, , drop = FALSE]
  }
  model$W <- model$W[idx, , drop = FALSE]
  if (!is.null(model$weights)) model$weights <- model$weights[idx]
  # per-person inputs of the statistics on a fit (R/fit_stats.R)
  if (!is.null(model$person_extra))
    model$person_extra <- lapply(model$person_extra, function(v)
      if (is.matrix(v)) v[idx, , drop = FALSE] else v[idx])
  model$persons <- persons_settings(model)
  model
}

add_sums <- function(a, b) {
  if (is.null(a)) return(NULL)
  if (is.list(a)) {
    out <- Map(add_sums, a, b)
    names(out) <- names(a)
    out
  } else {
    a + b
  }
}

# Results of a chunk function over consecutive chunks -> one result: sums
# added in chunk order, per-person vectors joined (per-person matrices,
# one column per person, joined by columns). NULL entries (no persons) are
# passed over.
combine_chunks <- function(parts) {
  parts <- parts[!vapply(parts, is.null, logical(1))]
  if (!length(parts)) return(NULL)
  sums <- parts[[1]]$sums
  for (p in parts[-1]) sums <- add_sums(sums, p$sums)
  persons <- lapply(stats::setNames(nm = names(parts[[1]]$persons)), function(nm) {
    pieces <- lapply(parts, function(p) p$persons[[nm]])
    if (is.matrix(pieces[[1]])) do.call(cbind, pieces) else unlist(pieces, use.names = FALSE)
  })
  list(sums = sums, persons = persons)
}

# combine_chunks() of run(x) over the elements x of `each`, formed as the
# chunks come: sums added in chunk order, per-person vectors written into
# vectors of the `N` persons made at the first chunk (per-person matrices
# joined at the end). A chunk's pieces are garbage as soon as they are
# copied, so a pass never holds its per-person results twice.
fold_chunks <- function(each, run, N) {
  sums <- NULL
  vecs <- list()
  mats <- list()
  filled <- integer(0)
  first <- TRUE
  for (x in each) {
    part <- run(x)
    if (is.null(part)) next
    if (first) {
      sums <- part$sums
      keys <- names(part$persons)
      first <- FALSE
    } else {
      sums <- add_sums(sums, part$sums)
    }
    for (nm in names(part$persons)) {
      v <- part$persons[[nm]]
      if (is.null(v)) next
      if (is.matrix(v)) {
        mats[[nm]] <- c(mats[[nm]], list(v))
        next
      }
      if (is.null(vecs[[nm]])) {
        vecs[[nm]] <- vector(typeof(v), N)
        filled[[nm]] <- 0L
      }
      vecs[[nm]][filled[[nm]] + seq_along(v)] <- v
      filled[[nm]] <- filled[[nm]] + length(v)
    }
    part <- NULL
  }
  if (first) return(NULL)
  for (nm in names(vecs))
    if (filled[[nm]] != length(vecs[[nm]])) vecs[[nm]] <- vecs[[nm]][seq_len(filled[[nm]])]
  persons <- lapply(stats::setNames(nm = keys), function(nm)
    if (!is.null(mats[[nm]])) do.call(cbind, mats[[nm]]) else vecs[[nm]])
  list(sums = sums, persons = persons)
}

# Run chunk function `fun` over the persons of `model` in chunks of `size`.
map_chunks <- function(model, size, fun, ...) {
  N <- nrow(model$y)
  if (N <= size) return(fun(model, ...))
  in_place <- identical(fun, pass)
  fold_chunks(chunk_ranges(N, size), function(idx) {
    out <- fun(chunk_model(model, idx, in_place), ...)
    progress_pulse(sprintf("persons %d/%d", idx[length(idx)], N))
    out
  }, N)
}

# Chunk function `fun` over the persons `idx` of `model` (in this process),
# in chunks of the model's chunk size taken from the persons themselves:
# the same chunks as map_chunks() of the model restricted to `idx`, without
# forming that model (a copy of their responses and designs).
map_person_subset <- function(model, idx, fun, ...) {
  size <- persons_settings(model)$size
  fold_chunks(chunk_ranges(length(idx), size), function(r) fun(chunk_model(model, idx[r]), ...),
              length(idx))
}

# `fun` over all persons of `model`, in this process or on the cluster set up
# by persons_start(); the result flattened to one list of sums and
# per-person vectors.
persons_map <- function(model, fun, ...) {
  res <- if (!is.null(model$persons$cluster))
           cluster_map(model$persons, list(nodes = model$nodes, node_weights = model$node_weights), fun, ...)
         else map_chunks(model, persons_settings(model)$size, fun, ...)
  c(res$sums, res$persons)
}

# The persons of a chunk model as the compiled pass reads them (see
# src/person_pass.h): responses, category counts, the designs of the latent
# mean, log-variance and item shifts, which items shift (the DIF items),
# the persons' weights (NULL: every weight 1) and the fixed items (the
# columns of model$fixed, check_fixed_items()'s result; NULL: none).
pass_persons <- function(model) {
  list(y = model$y, n_cat = as.integer(model$n_cat), X = model$X, Z = model$Z, W = model$W,
       dif = as.integer(seq_along(model$n_cat) %in% model$dif),
       dif_slope = isTRUE(model$dif_slope), weights = model$weights,
       fixed = if (!is.null(model$fixed)) as.integer(model$fixed$index),
       rows = if (!is.null(model$rows)) as.double(model$rows))
}

# The point of a pass at `params` for the persons of `model`: item bounds,
# slopes and shift coefficients, each person's prior mean and variance of
# theta, the grid (the model's, or `grid`: list(nodes, node_weights)) and
# the fixed items' node tables on it. A fixed item's bounds and slope in
# `params` are not read.
pass_point <- function(params, model, grid = NULL) {
  lm <- latent_moments(params, model)
  if (is.null(grid)) grid <- model
  nodes <- as.numeric(grid$nodes)
  list(alpha = build_alpha(params$tau, model$n_cat), beta = as.numeric(params$beta),
       delta = params$delta, kappa = params$kappa, mu = as.numeric(lm$mu),
       sigma2 = as.numeric(lm$sigma2), nodes = nodes,
       node_weights = as.numeric(grid$node_weights),
       fixed_tables = if (!is.null(model$fixed)) unname(fixed_node_tables(model$fixed, nodes)))
}

# Outputs of the accumulators that hold one entry (or column) per person;
# everything else they return is a sum over the persons.
pass_person_outputs <- c("mean", "var", "w", "scores", "item_mean", "item_var")

# The chunk function of every pass over the persons: one compiled pass
# (person_pass_cpp, on the chunk's threads) at `params` on the model's grid
# or `grid`, with the accumulators `wants` (a named list of their
# settings). Each accumulator's sums come back under its name, its
# per-person outputs under "<name>.<output>" (joined over chunks).
pass <- function(model, params, wants, grid = NULL) {
  out <- person_pass_cpp(pass_persons(model), pass_point(params, model, grid), wants,
                         persons_settings(model)$threads)
  sums <- persons <- list()
  for (a in names(out)) {
    r <- out[[a]]
    per <- names(r) %in% pass_person_outputs
    sums[[a]] <- r[!per]
    persons[paste0(a, ".", names(r)[per])] <- r[per]
  }
  list(sums = sums, persons = persons)
}

# The E-step at `params` over all persons (e_step()): the marginal
# log-likelihood, the expected category counts of the ordinary items (in
# item order), the value, gradient and Hessian of the DIF items' expected
# complete-data log-likelihood, each person's posterior mean and variance
# of theta and, with `posterior`, the K x N posterior weights.
pass_estep <- function(params, model, posterior = FALSE) {
  want <- list(estep = list(tab_items = as.integer(ordinary_items(model)),
                            dif_items = as.integer(model$dif),
                            min_wt = persons_settings(model)$min_wt, posterior = posterior))
  r <- persons_map(model, pass, params, want)
  out <- list(loglik = r$estep$loglik, tabs = r$estep$tabs,
              dif = if (length(model$dif)) r$estep$dif, eap = r$estep.mean, vpost = r$estep.var)
  if (posterior) out$w <- r$estep.w
  out
}
