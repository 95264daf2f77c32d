# DIF terms per item: which covariate columns shift the intercept and the
# slope of each DIF item.
#
# Representation in the model (the fit's `model`):
#   W             N x r union design: the columns of every DIF formula, built
#                 once through one model frame of the union of their terms
#                 (terms, xlevels and contrasts kept as attributes, so that
#                 predict() and plot() rebuild the same columns).
#   dif_mask      list(intercept, slope): J x r logical matrices (rows the
#                 items, columns those of W), TRUE where the item's shift on
#                 that column is a coefficient of the model.
#   dif           sorted indices of the DIF items (a TRUE in either mask).
#   dif_slope     TRUE when some item has a slope shift.
#   dif_formulas  list(intercept, slope): named lists (by item) of the
#                 one-sided formulas of the shifts, for refits' calls and
#                 the printout.
# In the parameters, delta and kappa stay J x r matrices with zeros outside
# the masks; coef() holds the masked-in entries only, per item its
# intercept shifts ("item7:dif:age") then its slope shifts
# ("item7:difslope:age") in the column order of W.
#
# The compiled sums (dif_sums_cpp, information_cpp, scores_cpp) work on the
# full union: every DIF item with every column of W, and slope-shift
# columns for all of them when dif_slope. The free coefficients are a
# subset of their rows: at zeros of the other shifts, the value of the
# sub-model is that of the full one, and its gradient and Hessian are the
# sub-vector and sub-block, exactly.
#
# One formula with dif_items (and dif_slope TRUE/FALSE) is the special case
# of full masks over that formula's design, and builds exactly the design
# and coefficients it always did.

# The masks of a model; a model built without them (one formula for all
# DIF items) has full masks over W for its DIF items.
dif_mask <- function(model) {
  if (!is.null(model$dif_mask)) return(model$dif_mask)
  J <- length(model$items)
  r <- ncol(model$W)
  m <- matrix(FALSE, J, r, dimnames = list(model$items, colnames(model$W)))
  m[model$dif, ] <- TRUE
  list(intercept = m, slope = if (isTRUE(model$dif_slope)) m else m & FALSE)
}

# Full masks for the DIF items `dif` over r columns (slope shifts too with
# `slope`).
full_dif_mask <- function(items, W, dif, slope) {
  m <- matrix(FALSE, length(items), ncol(W), dimnames = list(items, colnames(W)))
  m[dif, ] <- TRUE
  list(intercept = m, slope = if (slope) m else m & FALSE)
}

# Positions of item j's free coefficients within the compiled item block
# laid out as (first, then r intercept shifts, then r slope shifts when
# dif_slope): `first` positions kept as they are, then the masked-in shifts.
dif_block_index <- function(model, j, first) {
  mask <- dif_mask(model)
  r <- ncol(model$W)
  c(seq_len(first), first + which(mask$intercept[j, ]),
    if (isTRUE(model$dif_slope)) first + r + which(mask$slope[j, ]))
}

# Number of shift coefficients of item j.
dif_n_shifts <- function(model, j) {
  mask <- dif_mask(model)
  sum(mask$intercept[j, ]) + sum(mask$slope[j, ])
}

# A formula argument given per item: a named list of one-sided formulas ->
# that list with the names checked against the items. `what` names the
# argument in messages.
check_formula_list <- function(x, items, what) {
  nm <- names(x)
  if (!length(x))
    stop(sprintf("`%s` is an empty list: give one one-sided formula per DIF item, e.g. list(%s = ~ x1)",
                 what, items[1]), call. = FALSE)
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    stop(sprintf("`%s`: every element of the list must be named by its item, e.g. list(%s = ~ x1)",
                 what, items[1]), call. = FALSE)
  unknown <- setdiff(nm, items)
  if (length(unknown))
    stop(sprintf("`%s`: unknown item(s) %s", what, paste0("'", unknown, "'", collapse = ", ")),
         call. = FALSE)
  if (anyDuplicated(nm))
    stop(sprintf("`%s`: item '%s' is given twice", what, nm[anyDuplicated(nm)]), call. = FALSE)
  for (it in nm) {
    f <- x[[it]]
    if (!inherits(f, "formula") || length(f) != 2L)
      stop(sprintf("`%s`: the entry of item '%s' must be a one-sided formula such as ~ x1",
                   what, it), call. = FALSE)
  }
  x
}

# `dif`, `dif_items` and `dif_slope` as kelvo_fit() takes them -> the DIF
# formulas per item: list(intercept, slope), named lists of one-sided
# formulas by item (in item order), and `common`, the one formula of all DIF
# items when they were given that way (then dif_items chose the items).
dif_spec <- function(dif, dif_items, dif_slope, items) {
  slope_list <- is.list(dif_slope) && !inherits(dif_slope, "formula")
  if (!slope_list && (!is.logical(dif_slope) || length(dif_slope) != 1 || is.na(dif_slope)))
    stop("`dif_slope` must be TRUE, FALSE or a named list of one-sided formulas, one per item with slope shifts",
         call. = FALSE)
  in_order <- function(x) x[order(match(names(x), items))]
  if (is.list(dif) && !inherits(dif, "formula")) {
    dif <- in_order(check_formula_list(dif, items, "dif"))
    if (!is.null(dif_items) && length(dif_items)) {
      idx <- resolve_dif_items(dif_items, items, dif)
      if (!setequal(items[idx], names(dif)))
        stop(sprintf("`dif_items` (%s) differs from the items named in `dif` (%s); with `dif` as a list, leave `dif_items` NULL",
                     paste(items[idx], collapse = ", "), paste(names(dif), collapse = ", ")),
             call. = FALSE)
    }
    intercept <- dif
    common <- NULL
  } else {
    idx <- if (slope_list && is.null(dif) && (is.null(dif_items) || !length(dif_items)))
      integer(0) else resolve_dif_items(dif_items, items, dif)
    intercept <- stats::setNames(rep(list(dif), length(idx)), items[idx])
    common <- if (!slope_list) dif
  }
  slope <- if (slope_list) in_order(check_formula_list(dif_slope, items, "dif_slope"))
           else if (isTRUE(dif_slope)) intercept else list()
  list(intercept = intercept, slope = slope, common = common)
}

# One formula with every variable of the DIF formulas in `dif` and
# `dif_slope` as given (unchecked: anything else is passed over), for the
# persons' missing covariates.
dif_vars_formula <- function(dif, dif_slope) {
  listed <- function(x) if (is.list(x) && !inherits(x, "formula")) x else list(x)
  fs <- Filter(function(f) inherits(f, "formula") && length(f) == 2L,
               c(listed(dif), listed(dif_slope)))
  if (!length(fs)) return(NULL)
  if (length(fs) == 1L) return(fs[[1]])
  vars <- unique(unlist(lapply(fs, all.vars)))
  if (!length(vars)) return(~1)
  stats::reformulate(vars, env = environment(fs[[1]]))
}

# The DIF side of the model from the formulas of `spec` over `data`: the
# union design W, the masks, the DIF items and the formulas (see the top of
# this file). Each item's columns are those its own formula gives; they
# must be columns of the union design (a term coded differently beside the
# other formulas' terms is refused).
dif_terms <- function(spec, data, N, items) {
  J <- length(items)
  if (!is.null(spec$common) || !length(spec$intercept) && !length(spec$slope)) {
    f <- spec$common
    W <- build_design(f, data, N, "dif")
    dif <- match(names(spec$intercept), items)
    if (length(dif) && !ncol(W))
      stop("`dif` has no covariate columns", call. = FALSE)
    mask <- full_dif_mask(items, W, dif, length(spec$slope) > 0)
    return(list(W = W, dif_mask = mask, dif = sort(dif), dif_slope = any(mask$slope),
                dif_formulas = spec[c("intercept", "slope")]))
  }
  # each item's own design first (its errors name the item), then the union
  own <- list()   # designs by formula
  cols <- list(intercept = list(), slope = list())
  labels <- character(0)
  for (kind in c("intercept", "slope")) {
    what <- if (kind == "intercept") "dif" else "dif_slope"
    for (it in names(spec[[kind]])) {
      f <- spec[[kind]][[it]]
      key <- paste(deparse(f), collapse = " ")
      if (is.null(own[[key]])) {
        own[[key]] <- build_design(f, data, N, sprintf("%s$%s", what, it))
        tt <- attr(own[[key]], "terms")
        if (!is.null(tt)) labels <- union(labels, attr(tt, "term.labels"))
      }
      cols[[kind]][[it]] <- colnames(own[[key]])
      if (!length(cols[[kind]][[it]]))
        stop(sprintf("`%s`: the formula of item '%s' has no covariate columns", what, it),
             call. = FALSE)
    }
  }
  fs <- c(spec$intercept, spec$slope)
  union <- stats::reformulate(labels, env = environment(fs[[1]]))
  W <- build_design(union, data, N, "dif")
  mask <- list(intercept = matrix(FALSE, J, ncol(W), dimnames = list(items, colnames(W))))
  mask$slope <- mask$intercept
  for (kind in c("intercept", "slope")) {
    what <- if (kind == "intercept") "dif" else "dif_slope"
    for (it in names(cols[[kind]])) {
      lost <- setdiff(cols[[kind]][[it]], colnames(W))
      if (length(lost))
        stop(sprintf("`%s`: the formula of item '%s' gives the column(s) %s, which the terms of all DIF formulas together code as %s; write the formulas with the same coding of each term (e.g. main effects beside interactions)",
                     what, it, paste0("'", lost, "'", collapse = ", "),
                     paste0("'", colnames(W), "'", collapse = ", ")), call. = FALSE)
      mask[[kind]][it, cols[[kind]][[it]]] <- TRUE
    }
  }
  dif <- which(rowSums(mask$intercept) + rowSums(mask$slope) > 0)
  list(W = W, dif_mask = mask, dif = dif, dif_slope = any(mask$slope),
       dif_formulas = spec[c("intercept", "slope")])
}

# Rank checks of the DIF designs: one formula for all items checks its
# design once; formulas per item check each item's own columns (intercept
# and slope shifts apart), naming the item.
check_dif_ranks <- function(model) {
  if (!length(model$dif)) return(invisible(NULL))
  mask <- dif_mask(model)
  if (all(mask$intercept[model$dif, ]) &&
      (!model$dif_slope || all(mask$slope[model$dif, ]))) {
    check_design_rank(model$W, "dif")
    return(invisible(NULL))
  }
  done <- list()
  for (kind in c("intercept", "slope")) {
    what <- if (kind == "intercept") "dif" else "dif_slope"
    for (j in which(rowSums(mask[[kind]]) > 0)) {
      cols <- which(mask[[kind]][j, ])
      key <- paste(cols, collapse = ",")
      if (!is.null(done[[key]])) next
      done[[key]] <- TRUE
      check_design_rank(model$W[, cols, drop = FALSE],
                        sprintf("%s$%s", what, model$items[j]))
    }
  }
  invisible(NULL)
}

# A short account of the DIF items for print() and summary().
dif_description <- function(model) {
  if (!length(model$dif)) return(NULL)
  mask <- dif_mask(model)
  full <- all(mask$intercept[model$dif, ]) && (!model$dif_slope || all(mask$slope[model$dif, ]))
  if (full)
    return(sprintf("%s (%s)", paste(model$items[model$dif], collapse = ", "),
                   if (model$dif_slope) "intercept and slope shifts" else "intercept shifts"))
  wn <- colnames(model$W)
  per_item <- vapply(model$dif, function(j) {
    parts <- c(if (any(mask$intercept[j, ]))
                 sprintf("intercept on %s", paste(wn[mask$intercept[j, ]], collapse = ", ")),
               if (any(mask$slope[j, ]))
                 sprintf("slope on %s", paste(wn[mask$slope[j, ]], collapse = ", ")))
    sprintf("%s (%s)", model$items[j], paste(parts, collapse = "; "))
  }, character(1))
  paste(per_item, collapse = ", ")
}
