# The layout of the coefficient vector: where each parameter of the list
# form (see R/em.R) sits in coef() order, and the coefficients' names.
#
# A fit packs and unpacks its parameters many times (every EM iteration,
# every Newton step, each column of the centring Jacobian), while the
# layout depends only on the items' categories, the DIF masks and the
# designs' columns. It is computed once per model shape and remembered:
# param_layout() compares everything the layout is built from with the
# model at hand, so a model whose items, masks or designs changed gets a
# layout of its own.

# Most layouts remembered at once (a DIF scan alternates between a model
# and its augmented copies).
layout_slots <- 4L

layout_memo <- new.env(parent = emptyenv())
layout_memo$entries <- list()

# What the layout of `model` is built from.
layout_key <- function(model) {
  list(model$items, model$n_cat, model$fixed$index, model$dif, model$dif_slope, model$dif_mask,
       dimnames(model$W)[[2L]], dim(model$W)[2L], dimnames(model$X)[[2L]], dim(model$X)[2L],
       dimnames(model$Z)[[2L]], dim(model$Z)[2L])
}

# The layout of `model`'s coefficients (remembered, see above).
param_layout <- function(model) {
  key <- layout_key(model)
  for (e in layout_memo$entries) if (identical(e$key, key)) return(e$layout)
  lay <- make_layout(model)
  layout_memo$entries <- c(list(list(key = key, layout = lay)),
                           utils::head(layout_memo$entries, layout_slots - 1L))
  lay
}

# Per item j, in coef() order: its H_j - 1 thresholds, its slope, its
# intercept shifts (the DIF mask's columns of W, for a DIF item) and its
# slope shifts (likewise, with dif_slope); then the mean's and the
# log-variance's coefficients. A fixed item (model$fixed) has none: its
# block is empty, its `pos_beta` NA, `free` FALSE; `start` and `size` are
# the first position and the length of each item's block. Positions
# `pos_*` in the packed vector;
# `idx_delta`, `idx_kappa` the linear indices of the shifts in the J x r
# matrices delta and kappa; `tau_at` the positions of each item's
# thresholds; `item_of` the item of each coefficient (NA for the latent
# regression) and `col_of` the column of W of each shift (NA for the
# others), so that no one parses them out of the names.
make_layout <- function(model) {
  J <- length(model$items)
  r <- ncol(model$W)
  mask <- dif_mask(model)
  is_dif <- seq_len(J) %in% model$dif
  mi <- mask$intercept & is_dif
  ms <- if (isTRUE(model$dif_slope)) mask$slope & is_dif else mask$intercept & FALSE
  free <- !seq_len(J) %in% model$fixed$index
  n_tau <- (as.integer(model$n_cat) - 1L) * free
  n_mi <- as.integer(rowSums(mi))
  n_ms <- as.integer(rowSums(ms))
  size <- (n_tau + 1L + n_mi + n_ms) * free
  start <- c(0L, cumsum(size))[seq_len(J)]
  beta <- ifelse(free, start + n_tau + 1L, NA_integer_)
  # shifts in the order of the columns within each item (row-major over
  # the J x r masks); which() of the transposed mask lists them so
  tmi <- which(t(mi))
  tms <- which(t(ms))
  item_of <- function(k) (k - 1L) %/% r + 1L
  col_of <- function(k) (k - 1L) %% r + 1L
  tau_at <- lapply(seq_len(J), function(j) start[j] + seq_len(n_tau[j]))
  P_items <- sum(size)
  p <- ncol(model$X)
  q <- ncol(model$Z)
  pos_delta <- beta[item_of(tmi)] + sequence(n_mi[n_mi > 0])
  pos_kappa <- beta[item_of(tms)] + n_mi[item_of(tms)] + sequence(n_ms[n_ms > 0])
  col <- rep(NA_integer_, P_items + p + q)
  col[pos_delta] <- col_of(tmi)
  col[pos_kappa] <- col_of(tms)
  list(J = J, r = r, P = P_items + p + q, free = free, start = start + 1L, size = size,
       pos_tau = unlist(tau_at), tau_at = tau_at, pos_beta = beta,
       pos_delta = pos_delta, idx_delta = item_of(tmi) + (col_of(tmi) - 1L) * J,
       pos_kappa = pos_kappa, idx_kappa = item_of(tms) + (col_of(tms) - 1L) * J,
       pos_gamma = P_items + seq_len(p), pos_lambda = P_items + p + seq_len(q),
       item_of = c(rep(seq_len(J), size), rep(NA_integer_, p + q)), col_of = col,
       names = layout_names(model, mi, ms))
}

# Names of the coefficients in coef() order (see make_layout()).
layout_names <- function(model, mi, ms) {
  wn <- colnames(model$W)
  per_item <- lapply(seq_along(model$items), function(j) {
    if (j %in% model$fixed$index) return(character(0))
    it <- model$items[j]
    c(sprintf("%s:threshold%d", it, seq_len(model$n_cat[j] - 1)), sprintf("%s:slope", it),
      if (any(mi[j, ])) sprintf("%s:dif:%s", it, wn[mi[j, ]]),
      if (any(ms[j, ])) sprintf("%s:difslope:%s", it, wn[ms[j, ]]))
  })
  c(unlist(per_item), sprintf("mean:%s", colnames(model$X)),
    sprintf("logvar:%s", colnames(model$Z)))
}
