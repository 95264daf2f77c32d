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

# Contiguous ranges of persons 1..N, `size` at a time.
chunk_ranges <- function(N, size) {
  if (N <= size) return(list(seq_len(N)))
  starts <- seq.int(1L, N, by = size)
  lapply(starts, function(s) s:min(N, s + size - 1L))
}

# The model restricted to persons `idx`.
chunk_model <- function(model, idx) {
  model$y <- model$y[idx, , drop = FALSE]
  model$X <- model$X[idx, , drop = FALSE]
  model$Z <- model$Z[idx, , drop = FALSE]
  model$W <- model$W[idx, , drop = FALSE]
  if (!is.null(model$person_weights)) model$person_weights <- model$person_weights[idx]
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
  fold_chunks(chunk_ranges(N, size), function(idx) {
    out <- fun(chunk_model(model, idx), ...)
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

# One chunk's E-step pass at `params`: marginal log-likelihood, expected
# category counts of the ordinary items (in item order), value, gradient
# and Hessian of the DIF items' expected complete-data log-likelihood, and
# each person's posterior mean and variance of theta; with `posterior`,
# the chunk's K x N_c posterior weights as well. One compiled pass over
# the persons (fused_estep_cpp, on the chunk's threads, the DIF items'
# sums included) where it applies, otherwise the E-step kernels in turn.
estep_sums <- function(model, params, posterior = FALSE) {
  alpha <- build_alpha(params$tau, model$n_cat)
  sh <- build_shifts(params, model)
  lm <- latent_moments(params, model)
  ord <- ordinary_items(model)
  settings <- persons_settings(model)
  dif <- NULL
  if (fused_applies(model, lm$sigma2)) {
    has_dif <- length(model$dif) > 0
    fp <- fused_estep_cpp(model$y, alpha, as.numeric(params$beta), as.numeric(model$nodes),
                          as.numeric(model$node_weights), lm$mu, lm$sigma2, sh$intercept, sh$slope,
                          sh$flags, as.integer(ord), as.integer(model$n_cat),
                          if (has_dif) model$W else matrix(0, 0, 0),
                          if (has_dif) params$delta else matrix(0, 0, 0),
                          if (has_dif) params$kappa else matrix(0, 0, 0),
                          as.integer(model$dif), isTRUE(model$dif_slope), settings$min_wt,
                          posterior, settings$threads)
    es <- list(loglik = fp$loglik, w = fp$w)
    tabs <- fp$tabs
    if (has_dif) dif <- fp$dif
    mom <- list(mean = fp$mean, var = fp$var)
  } else {
    ll <- loglik_nk_cpp(model$y, alpha, params$beta, model$nodes,
                        sh$intercept, sh$slope, sh$flags)
    es <- estep_cpp(ll, lm$mu, lm$sigma2, model$nodes, model$node_weights)
    ll <- NULL
    tabs <- pseudo_tab_cpp(model$y[, ord, drop = FALSE], es$w, model$n_cat[ord])
    mom <- NULL
  }
  sh <- NULL
  if (is.null(dif) && length(model$dif))
    dif <- dif_sums_cpp(model$y, es$w, as.numeric(model$nodes), model$W, alpha,
                        as.numeric(params$beta), params$delta, params$kappa,
                        as.integer(model$n_cat), as.integer(model$dif), model$dif_slope,
                        settings$min_wt)
  if (is.null(mom)) mom <- posterior_moments_cpp(es$w, as.numeric(model$nodes))
  persons <- list(eap = mom$mean, vpost = mom$var)
  if (posterior) persons$w <- es$w
  list(sums = list(loglik = es$loglik, tabs = tabs, dif = dif), persons = persons)
}

# Doubles of the node tables the fused pass holds for all items at once.
fused_table_budget <- 2^20

# Whether the fused pass serves this chunk: every prior variance finite and
# positive (the kernels' rules for the others are kept by the kernels), and
# the node tables of all items within the fused pass's budget.
fused_applies <- function(model, sigma2) {
  K <- length(model$nodes)
  # (every variance in (0, Inf): no NA, the smallest above 0, the largest
  # finite; without a logical vector of the persons)
  K > 0 && !anyNA(sigma2) && (!length(sigma2) || min(sigma2) > 0 && max(sigma2) < Inf) &&
    length(model$items) * (max(model$n_cat) + 1) * (4 * ceiling(K / 4)) <= fused_table_budget
}

# One chunk's information (model_information()): the information, summed
# scores, sum of their outer products and log-likelihood (each weighted by
# the chunk's person_weights, if any); with `scores`, also the per-person
# scores (unweighted). Without `outer`, the sum of outer products is left
# out (NULL).
information_sums <- function(model, params, type, scores, outer = TRUE, moments = FALSE) {
  mi <- chunk_information(params, model, type, scores || outer)
  cw <- mi$weights
  sums <- if (!is.null(mi$gradient))
    list(information = mi$information, gradient = mi$gradient, outer = NULL, loglik = mi$loglik)
  else if (is.null(cw))
    list(information = mi$information, gradient = rowSums(mi$scores),
         outer = if (outer) tcrossprod(mi$scores), loglik = mi$loglik)
  else
    list(information = mi$information, gradient = drop(mi$scores %*% cw),
         outer = if (outer) mi$scores %*% (cw * t(mi$scores)), loglik = mi$loglik)
  persons <- if (scores) list(scores = mi$scores) else list()
  if (moments) persons[c("eap", "vpost")] <- list(mi$eap, mi$vpost)
  list(sums = sums, persons = persons)
}
