# Input checking and design building for kelvo_fit(): responses recoded to
# categories 1..H_j, person designs from one-sided formulas, the DIF items.
# Every check names the argument (and the item or covariate) at fault.

# Recode one item to categories 1..H. Returns the integer codes and the
# labels of the categories kept, in order.
recode_item <- function(x, name) {
  if (is.factor(x)) {
    lev <- levels(x)
    codes <- as.integer(x)
  } else if (is.numeric(x) && !is.complex(x)) {
    x <- as.vector(x)
    bad <- !is.na(x) & (!is.finite(x) | x != round(x))
    if (any(bad))
      stop(sprintf("`responses`: item '%s' has values that are not whole numbers (first: %s)",
                   name, format(x[which(bad)[1]])), call. = FALSE)
    obs <- sort(unique(x[!is.na(x)]))
    lev <- if (length(obs)) as.character(seq(obs[1], obs[length(obs)])) else character(0)
    codes <- if (length(obs)) as.integer(x - obs[1] + 1) else rep(NA_integer_, length(x))
  } else {
    stop(sprintf("`responses`: item '%s' is %s; responses must be integers, factors or ordered factors",
                 name, class(x)[1]), call. = FALSE)
  }
  seen <- tabulate(codes[!is.na(codes)], nbins = length(lev)) > 0
  if (sum(seen) < 2)
    stop(sprintf("`responses`: item '%s' has %s; an item needs at least two observed categories",
                 name, if (any(seen)) sprintf("the single category '%s'", lev[seen])
                       else "no observed response"), call. = FALSE)
  if (!all(seen)) {
    first <- min(which(seen)); last <- max(which(seen))
    for (k in which(!seen)) {
      where <- if (k > first && k < last) "collapsed" else "dropped"
      warning(sprintf("item '%s': category '%s' was not observed and is %s",
                      name, lev[k], where), call. = FALSE)
    }
    codes <- cumsum(seen)[codes]
    lev <- lev[seen]
  }
  list(codes = as.integer(codes), labels = lev)
}

# responses -> list(y = N x J integer matrix, n_cat, labels, items)
prepare_responses <- function(responses) {
  if (is.null(responses) || !(is.matrix(responses) || is.data.frame(responses)))
    stop("`responses` must be a matrix or a data frame with one column per item", call. = FALSE)
  if (is.matrix(responses) && !(is.numeric(responses) || is.logical(responses) && all(is.na(responses))))
    stop(sprintf("`responses` is a %s matrix; responses must be integers or factors",
                 typeof(responses)), call. = FALSE)
  N <- nrow(responses)
  J <- ncol(responses)
  if (N == 0 || J == 0)
    stop(sprintf("`responses` is empty (%d persons, %d items)", N, J), call. = FALSE)
  items <- colnames(responses)
  if (is.null(items)) items <- paste0("item", seq_len(J))
  items[is.na(items) | items == ""] <- paste0("item", which(is.na(items) | items == ""))
  if (anyDuplicated(items))
    stop(sprintf("`responses`: duplicated item name '%s'", items[anyDuplicated(items)]),
         call. = FALSE)
  y <- matrix(NA_integer_, N, J, dimnames = list(NULL, items))
  labels <- vector("list", J)
  for (j in seq_len(J)) {
    col <- if (is.data.frame(responses)) responses[[j]] else responses[, j]
    r <- recode_item(col, items[j])
    y[, j] <- r$codes
    labels[[j]] <- r$labels
  }
  names(labels) <- items
  list(y = y, n_cat = lengths(labels), labels = labels, items = items)
}

# A one-sided formula over `data` -> design without the intercept column
# (the intercepts of the latent regression are fixed at 0). Keeps terms
# and factor levels for predict().
build_design <- function(formula, data, N, what) {
  empty <- structure(matrix(0, N, 0), terms = NULL, xlevels = NULL)
  if (is.null(formula)) return(empty)
  if (!inherits(formula, "formula") || length(formula) != 2L)
    stop(sprintf("`%s` must be a one-sided formula such as ~ x1 + x2", what), call. = FALSE)
  tt <- stats::terms(formula, data = data)
  attr(tt, "intercept") <- 1L
  vars <- all.vars(tt)
  if (!length(vars)) return(empty)
  if (is.null(data))
    stop(sprintf("`%s` uses %s but no `data` was given", what,
                 paste0("'", vars, "'", collapse = ", ")), call. = FALSE)
  missing_vars <- setdiff(vars, names(data))
  if (length(missing_vars))
    stop(sprintf("`%s`: %s not found in `data`", what,
                 paste0("'", missing_vars, "'", collapse = ", ")), call. = FALSE)
  mf <- stats::model.frame(tt, data, na.action = stats::na.pass)
  for (v in names(mf)) {
    nas <- which(is.na(mf[[v]]))
    if (length(nas))
      stop(sprintf("`%s`: covariate '%s' is NA for %d person(s) (first: row %d); nothing is dropped silently",
                   what, v, length(nas), nas[1]), call. = FALSE)
  }
  X <- stats::model.matrix(tt, mf)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (!all(is.finite(X)))
    stop(sprintf("`%s`: the design has non-finite values", what), call. = FALSE)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  structure(X, terms = stats::delete.response(tt), xlevels = stats::.getXlevels(tt, mf))
}

prepare_data <- function(data, N) {
  if (is.null(data)) return(NULL)
  if (!is.data.frame(data))
    stop("`data` must be a data frame of person covariates", call. = FALSE)
  if (nrow(data) != N)
    stop(sprintf("`data` has %d rows but `responses` has %d; they must describe the same persons",
                 nrow(data), N), call. = FALSE)
  data
}

# dif_items (names or indices) -> sorted integer indices
resolve_dif_items <- function(dif_items, items, dif) {
  if (is.null(dif_items) || !length(dif_items)) {
    if (!is.null(dif))
      stop("`dif` is given but `dif_items` is empty: name the items whose intercept and slope may shift",
           call. = FALSE)
    return(integer(0))
  }
  if (is.null(dif))
    stop("`dif_items` is given but `dif` is NULL: give the covariates of the shifts, e.g. dif = ~ group",
         call. = FALSE)
  if (is.character(dif_items)) {
    idx <- match(dif_items, items)
    if (anyNA(idx))
      stop(sprintf("`dif_items`: unknown item(s) %s",
                   paste0("'", dif_items[is.na(idx)], "'", collapse = ", ")), call. = FALSE)
  } else if (is.numeric(dif_items)) {
    if (any(is.na(dif_items) | dif_items != round(dif_items) | dif_items < 1 | dif_items > length(items)))
      stop(sprintf("`dif_items`: indices must lie in 1..%d", length(items)), call. = FALSE)
    idx <- as.integer(dif_items)
  } else {
    stop("`dif_items` must be item names or column indices", call. = FALSE)
  }
  if (anyDuplicated(idx))
    stop(sprintf("`dif_items`: item '%s' is given twice", items[idx[anyDuplicated(idx)]]),
         call. = FALSE)
  sort(idx)
}

#' Control settings for kelvo_fit
#'
#' @param nodes Quadrature grid: a single number K for K equally spaced nodes
#'   on \eqn{[-6, 6]} (default 61), a numeric vector of equally spaced or
#'   arbitrary nodes (weights are then the rectangle-rule widths), or a list
#'   with elements \code{nodes} and \code{weights}.
#' @param maxit Largest number of EM iterations.
#' @param tol Convergence tolerance on the relative change of the marginal
#'   log-likelihood between iterations.
#' @param tol_par Convergence tolerance on the largest absolute change of a
#'   parameter between iterations. EM stops when both tolerances are met.
#' @param min_wt Rows of the item M-steps whose expected count or posterior
#'   weight is not above \code{min_wt} are left out.
#' @param item_maxit,item_tol Newton iterations and tolerance of each item
#'   M-step.
#' @param accelerate Speed up EM by squared extrapolation (SQUAREM) after
#'   every two EM steps; an extrapolated point is kept only when it does not
#'   lower the log-likelihood.
#' @param verbose Print one line per EM iteration.
#' @param se Standard errors computed at the end of the fit: "hessian" (the
#'   inverse observed information, from central differences of the analytic
#'   score), "opg" (the inverse outer product of the per-person scores),
#'   "sandwich" (the robust combination of the two) or "none". See
#'   \code{\link{vcov.kelvo_fit}}.
#' @return A list of class "kelvo_control".
#' @export
kelvo_control <- function(nodes = 61, maxit = 500, tol = 1e-10, tol_par = 1e-5,
                          min_wt = 1e-8, item_maxit = 25, item_tol = 1e-8,
                          accelerate = TRUE, verbose = interactive(),
                          se = "hessian") {
  grid <- make_grid(nodes)
  se_types <- c("hessian", "opg", "sandwich", "none")
  if (!is.character(se) || length(se) != 1 || is.na(se) || !se %in% se_types)
    stop(sprintf("`se` must be one of %s", paste0('"', se_types, '"', collapse = ", ")),
         call. = FALSE)
  count <- function(x, what) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 1 || x != round(x))
      stop(sprintf("`%s` must be a positive whole number", what), call. = FALSE)
    as.integer(x)
  }
  positive <- function(x, what, zero_ok = FALSE) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || (!zero_ok && x == 0) || !is.finite(x))
      stop(sprintf("`%s` must be a single %s number", what,
                   if (zero_ok) "non-negative" else "positive"), call. = FALSE)
    as.numeric(x)
  }
  flag <- function(x, what) {
    if (!is.logical(x) || length(x) != 1 || is.na(x))
      stop(sprintf("`%s` must be TRUE or FALSE", what), call. = FALSE)
    x
  }
  structure(list(
    nodes = grid$nodes, weights = grid$weights,
    maxit = count(maxit, "maxit"), tol = positive(tol, "tol", TRUE),
    tol_par = positive(tol_par, "tol_par", TRUE), min_wt = positive(min_wt, "min_wt", TRUE),
    item_maxit = count(item_maxit, "item_maxit"), item_tol = positive(item_tol, "item_tol", TRUE),
    accelerate = flag(accelerate, "accelerate"), verbose = flag(verbose, "verbose"),
    se = se
  ), class = "kelvo_control")
}

make_grid <- function(nodes) {
  if (is.list(nodes)) {
    if (!all(c("nodes", "weights") %in% names(nodes)))
      stop("`nodes` as a list needs elements 'nodes' and 'weights'", call. = FALSE)
    th <- nodes$nodes
    wt <- nodes$weights
    if (!is.numeric(th) || !is.numeric(wt) || length(th) != length(wt) || length(th) < 2 ||
        !all(is.finite(th)) || !all(is.finite(wt)) || any(wt <= 0))
      stop("`nodes`: 'nodes' and 'weights' must be finite numeric vectors of the same length (at least 2), with positive weights",
           call. = FALSE)
    return(list(nodes = as.numeric(th), weights = as.numeric(wt)))
  }
  if (!is.numeric(nodes) || !length(nodes) || anyNA(nodes) || !all(is.finite(nodes)))
    stop("`nodes` must be a number of nodes, a numeric vector of nodes, or a list(nodes, weights)",
         call. = FALSE)
  if (length(nodes) == 1) {
    if (nodes < 3 || nodes != round(nodes))
      stop("`nodes`: a number of nodes must be a whole number of at least 3", call. = FALSE)
    th <- seq(-6, 6, length.out = nodes)
  } else {
    th <- as.numeric(nodes)
    if (is.unsorted(th, strictly = TRUE))
      stop("`nodes` must be strictly increasing", call. = FALSE)
  }
  # rectangle-rule widths: half the distance to each neighbour
  n <- length(th)
  wt <- (c(th[-1], th[n] + (th[n] - th[n - 1])) - c(th[1] - (th[2] - th[1]), th[-n])) / 2
  list(nodes = th, weights = wt)
}
