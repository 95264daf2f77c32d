# Principal components of background variables, for the latent regression
# on many of them: factors to treatment contrasts, missing values to
# indicator columns, every column standardised, the components from the
# eigen-decomposition of the columns' cross-product accumulated over
# blocks of rows. The recipe (levels, means, scales, loadings) is kept so
# that new data get the same components.

# Rows per block are chosen so that a block of the standardised columns
# holds about this many doubles (32 MB).
pcs_block_doubles <- 2^22

#' Principal components of background variables
#'
#' Turns a data frame of background variables into principal components
#' that keep a given share of their variance, to be used as the covariates
#' of the latent regression (\code{mean = ~ .} in
#' \code{\link{kelvo_fit}}), the way conditioning models of large-scale
#' assessments reduce hundreds of background variables to their
#' components.
#'
#' The variables become columns as follows:
#' \itemize{
#'   \item a numeric (or logical) variable is one column; if it has
#'     missing values, they are set to the variable's mean and an
#'     indicator column \code{<name>_missing} (1 where it was missing) is
#'     added;
#'   \item a factor (or character) variable becomes treatment contrasts:
#'     one indicator per level but the first, named as
#'     \code{model.matrix} names them (\code{<name><level>}); missing values
#'     become a level of their own, \code{"(missing)"}, the last. Levels
#'     without any case are dropped, ordered factors are treated like
#'     others.
#' }
#' Every column is centred and scaled to standard deviation 1, and columns
#' that are constant are left out (with a message). The components are
#' those of \code{prcomp(X, scale. = TRUE)} for this matrix \code{X}, up to
#' their signs (here the largest loading of each is positive); the first
#' \eqn{m} are kept, \eqn{m} the smallest number whose share of the total
#' variance reaches \code{prop}.
#'
#' The matrix \code{X} is never formed whole: its cross-product is
#' accumulated over blocks of rows (of about 32 MB each) and decomposed by
#' \code{eigen()}, and the components are computed block by block. Memory
#' stays within the data, the components returned and a few matrices of
#' the size of the cross-product (columns by columns); the time is that of
#' the cross-product, \eqn{N q^2} multiplications for \eqn{q} columns, done
#' by BLAS, whose speed decides the time at size (an optimised BLAS is
#' many times faster than R's reference BLAS). A truncated or randomised
#' decomposition would not save work here, since keeping most of the
#' variance of many weakly correlated variables takes a large share of all
#' components. Decomposing the cross-product loses relative precision only
#' in the components of smallest variance, which a share below 1 leaves
#' out.
#'
#' The result serves as \code{data} of \code{\link{kelvo_fit}} with
#' \code{mean = ~ .}; combined with other covariates (\code{cbind(pcs,
#' group = ...)}) it is a plain data frame.
#'
#' @param data A data frame of background variables (numeric, logical,
#'   factor or character columns), one row per person.
#' @param prop Share of the total variance to keep, in (0, 1].
#' @param n_components Number of components to keep instead of
#'   \code{prop} (optional).
#' @param prefix Prefix of the components' names.
#' @return A data frame of class \code{"kelvo_pcs"} with the components
#'   (\code{PC1}, \code{PC2}, ...), one row per row of \code{data}, that
#'   carries the recipe: \code{predict()} gives the components of new data,
#'   \code{summary()} the variances, the loadings and the columns' centres
#'   and scales.
#' @seealso \code{\link{predict.kelvo_pcs}}.
#' @examples
#' set.seed(1)
#' bg <- data.frame(age = rnorm(300, 15, 1), books = rpois(300, 3),
#'                  lang = factor(sample(c("a", "b", "c"), 300, TRUE)))
#' bg$books[sample(300, 20)] <- NA
#' pcs <- conditioning_pcs(bg, prop = 0.8)
#' summary(pcs)
#' # the same components for new persons
#' predict(pcs, bg[1:5, ])
#' # the latent regression on the components
#' sim <- kelvo_simulate(n_items = 6, data = data.frame(x = pcs$PC1), mean = ~ x,
#'                       variance = NULL, seed = 2)
#' fit <- kelvo_fit(sim$responses, data = pcs, mean = ~ .)
#' @export
conditioning_pcs <- function(data, prop = 0.9, n_components = NULL, prefix = "PC") {
  if (is.matrix(data)) data <- as.data.frame(data)
  if (!is.data.frame(data))
    stop("`data` must be a data frame of background variables", call. = FALSE)
  if (!is.numeric(prop) || length(prop) != 1L || is.na(prop) || prop <= 0 || prop > 1)
    stop("`prop` must be one number in (0, 1]: the share of the variance to keep", call. = FALSE)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix))
    stop("`prefix` must be one string", call. = FALSE)
  N <- nrow(data)
  if (N < 2L)
    stop(sprintf("`data` has %d row(s); components need at least two", N), call. = FALSE)
  if (!ncol(data))
    stop("`data` has no variables", call. = FALSE)
  nm <- names(data)
  if (is.null(nm) || anyNA(nm) || any(nm == "") || anyDuplicated(nm))
    stop("`data`: the variables need names, each once", call. = FALSE)

  vars <- lapply(nm, function(v) pcs_variable(data[[v]], v, N))
  names(vars) <- nm
  cols <- do.call(rbind, lapply(vars, `[[`, "columns"))
  constant <- cols$scale == 0 | !is.finite(cols$scale)
  if (any(constant))
    message(sprintf("conditioning_pcs(): %d constant column(s) left out: %s%s",
                    sum(constant), paste(utils::head(cols$name[constant], 10), collapse = ", "),
                    if (sum(constant) > 10) ", ..." else ""))
  cols$keep <- !constant
  for (v in nm) vars[[v]]$keep <- cols$keep[cols$variable == v]
  q <- sum(cols$keep)
  if (!q) stop("`data`: every column is constant; there are no components", call. = FALSE)
  cols <- cols[cols$keep, c("variable", "name", "kind", "center", "scale")]
  rownames(cols) <- NULL

  if (!is.null(n_components)) {
    if (!is.numeric(n_components) || length(n_components) != 1L || is.na(n_components) ||
        n_components < 1 || n_components != round(n_components))
      stop("`n_components` must be one whole number of at least 1", call. = FALSE)
    if (n_components > min(q, N - 1L))
      stop(sprintf("`n_components` = %d, but there are %d columns and %d rows: at most %d components",
                   n_components, q, N, min(q, N - 1L)), call. = FALSE)
  }
  blocks <- pcs_blocks(N, q)
  C <- matrix(0, q, q)
  for (rows in blocks) C <- C + crossprod(pcs_matrix(vars, cols, data, rows))
  e <- eigen(C, symmetric = TRUE)
  # variances of the components: the eigenvalues over N - 1 (rounding can
  # leave the smallest slightly negative)
  variances <- pmax(e$values, 0) / (N - 1)
  share <- cumsum(variances) / sum(variances)
  m <- if (!is.null(n_components)) as.integer(n_components)
       else min(which(share >= prop * (1 - 1e-12)))
  m <- min(m, N - 1L)
  V <- e$vectors[, seq_len(m), drop = FALSE]
  # signs: the largest loading of each component positive
  big <- max.col(t(abs(V)), ties.method = "first")
  V <- V * rep(sign(V[cbind(big, seq_len(m))]), each = q)
  pc_names <- paste0(prefix, seq_len(m))
  dimnames(V) <- list(cols$name, pc_names)
  recipe <- list(vars = vars, columns = cols, rotation = V, sdev = sqrt(variances),
                 prop = prop, n = N, variables = nm)
  pcs_scores(recipe, data, blocks, pc_names)
}

# One variable's recipe: its kind ("numeric", "factor"), what its values
# become (the mean that fills its missing values; the levels), and its
# columns (name, centre, scale) before the constant ones are left out.
pcs_variable <- function(x, v, N) {
  if (!is.null(dim(x)))
    stop(sprintf("`data`: variable '%s' is a matrix or data frame; give one column per variable",
                 v), call. = FALSE)
  col_sd <- function(ss) sqrt(ss / (N - 1))
  if (is.logical(x)) x <- as.numeric(x)
  if (is.numeric(x)) {
    if (!is.null(attr(x, "class")))
      stop(sprintf("`data`: variable '%s' is of class %s; give numbers, logicals, factors or strings",
                   v, class(x)[1]), call. = FALSE)
    na <- is.na(x)
    if (any(is.infinite(x)))
      stop(sprintf("`data`: variable '%s' has infinite values", v), call. = FALSE)
    if (all(na))
      stop(sprintf("`data`: variable '%s' is missing (NA) for every row", v), call. = FALSE)
    xo <- as.numeric(x[!na])
    mu <- mean(xo)
    cols <- data.frame(variable = v, name = v, kind = "value", center = mu,
                       scale = col_sd(sum((xo - mu)^2)), stringsAsFactors = FALSE)
    n_na <- sum(na)
    if (n_na) {
      p <- n_na / N
      cols <- rbind(cols, data.frame(variable = v, name = paste0(v, "_missing"),
                                     kind = "indicator", center = p,
                                     scale = col_sd(n_na * (1 - p)^2 + (N - n_na) * p^2),
                                     stringsAsFactors = FALSE))
    }
    return(list(kind = "numeric", mean = mu, indicator = n_na > 0, columns = cols))
  }
  if (is.character(x)) x <- factor(x)
  if (!is.factor(x))
    stop(sprintf("`data`: variable '%s' is %s; give numbers, logicals, factors or strings",
                 v, class(x)[1]), call. = FALSE)
  lev <- levels(x)
  lev <- lev[!is.na(lev)]
  codes <- match(as.character(x), lev)
  counts <- tabulate(codes, length(lev))
  lev <- lev[counts > 0]
  counts <- counts[counts > 0]
  n_na <- sum(is.na(x))
  if (n_na) {
    lev <- c(lev, "(missing)")
    counts <- c(counts, n_na)
  }
  p <- counts / N
  ss <- counts * (1 - p)^2 + (N - counts) * p^2
  at <- seq_along(lev)[-1]
  cols <- data.frame(variable = rep(v, length(at)), name = paste0(v, lev[at], recycle0 = TRUE),
                     kind = rep("level", length(at)), center = p[at], scale = col_sd(ss[at]),
                     stringsAsFactors = FALSE)
  list(kind = "factor", levels = lev, na_level = n_na > 0, columns = cols)
}

# Blocks of rows of about pcs_block_doubles values of q columns each.
pcs_blocks <- function(N, q) {
  size <- max(1, floor(pcs_block_doubles / q))
  starts <- seq(1, N, by = size)
  lapply(starts, function(s) s:min(N, s + size - 1))
}

# The standardised columns of `rows` of `data` (length(rows) x q). Values
# the recipe cannot represent (a missing value of a variable that had none,
# a level it did not have) get the centre of their columns, 0 once
# standardised; `note(v, what, n)` is told of them.
pcs_matrix <- function(vars, cols, data, rows, note = NULL) {
  n <- length(rows)
  X <- matrix(0, n, nrow(cols))
  at <- 0L
  for (v in names(vars)) {
    s <- vars[[v]]
    k <- sum(s$keep)
    if (!k) next
    idx <- at + seq_len(k)
    at <- at + k
    cc <- cols[idx, , drop = FALSE]
    x <- data[[v]][rows]
    if (s$kind == "numeric") {
      if (is.logical(x)) x <- as.numeric(x)
      na <- is.na(x)
      if (any(na) && !s$indicator && !is.null(note)) note(v, "missing", sum(na))
      x[na] <- s$mean
      j <- 1L
      if (s$keep[1]) {
        X[, idx[1]] <- (x - cc$center[1]) / cc$scale[1]
        j <- 2L
      }
      if (s$indicator && s$keep[2]) X[, idx[j]] <- (na - cc$center[j]) / cc$scale[j]
    } else {
      code <- match(as.character(x), s$levels)
      if (s$na_level) code[is.na(x)] <- length(s$levels)
      unseen <- is.na(code)
      if (any(unseen) && !is.null(note)) {
        new_lev <- unique(as.character(x[unseen & !is.na(x)]))
        if (length(new_lev)) note(v, new_lev, sum(unseen & !is.na(x)))
        if (any(is.na(x[unseen]))) note(v, "missing", sum(is.na(x[unseen])))
      }
      lev_cols <- seq_along(s$levels)[-1][s$keep]
      for (j in seq_along(lev_cols)) {
        col <- ((code == lev_cols[j]) - cc$center[j]) / cc$scale[j]
        col[unseen] <- 0
        X[, idx[j]] <- col
      }
    }
  }
  X
}

# The components of `data` by blocks of rows, as the result object: each
# block's components written into the columns in place, so that the
# components exist once.
pcs_scores <- function(recipe, data, blocks, pc_names, note = NULL) {
  N <- nrow(data)
  m <- ncol(recipe$rotation)
  out <- rep(list(numeric(N)), m)
  for (rows in blocks) {
    S <- pcs_matrix(recipe$vars, recipe$columns, data, rows, note) %*% recipe$rotation
    for (j in seq_len(m)) out[[j]][rows] <- S[, j]
  }
  names(out) <- pc_names
  # explicit row names of the data are kept, automatic ones stay compact
  rn <- if (.row_names_info(data) > 0L) rownames(data) else .set_row_names(N)
  structure(out, row.names = rn, class = c("kelvo_pcs", "data.frame"), pcs = recipe)
}

pcs_recipe <- function(object) {
  r <- attr(object, "pcs")
  if (is.null(r))
    stop("this object has lost the components' recipe (a column subset?); use the object conditioning_pcs() returned",
         call. = FALSE)
  r
}

#' Components of new data
#'
#' The principal components of new rows, with the levels, means, scales
#' and loadings of the data the components were made from.
#'
#' Values the components cannot represent are set to the centre of their
#' columns (0 after standardising, the average person's contribution), with
#' a warning that names the variable: a missing value of a numeric
#' variable that had none (it has no missingness indicator), a level of a
#' factor that it did not have, and a missing value of a factor that had
#' none (no \code{"(missing)"} level).
#'
#' @param object The result of \code{\link{conditioning_pcs}}.
#' @param newdata A data frame with the variables of the components
#'   (other columns are ignored); \code{NULL} for the components
#'   themselves.
#' @param ... Not used.
#' @return A data frame of the components, one row per row of
#'   \code{newdata}.
#' @export
predict.kelvo_pcs <- function(object, newdata = NULL, ...) {
  r <- pcs_recipe(object)
  if (is.null(newdata)) return(as.data.frame(unclass_pcs(object)))
  if (is.matrix(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata))
    stop("`newdata` must be a data frame of the background variables", call. = FALSE)
  absent <- setdiff(r$variables, names(newdata))
  if (length(absent))
    stop(sprintf("`newdata` lacks the variable(s) %s", paste0("'", absent, "'", collapse = ", ")),
         call. = FALSE)
  for (v in r$variables) {
    x <- newdata[[v]]
    ok <- if (r$vars[[v]]$kind == "numeric") is.numeric(x) || is.logical(x)
          else is.factor(x) || is.character(x) || is.logical(x) && all(is.na(x))
    if (!ok || !is.null(dim(x)))
      stop(sprintf("`newdata`: variable '%s' must be %s, as in the data of the components", v,
                   if (r$vars[[v]]$kind == "numeric") "numeric" else "a factor or strings"),
           call. = FALSE)
    if (is.numeric(x) && any(is.infinite(x)))
      stop(sprintf("`newdata`: variable '%s' has infinite values", v), call. = FALSE)
  }
  notes <- list()
  note <- function(v, what, n) {
    key <- paste(v, paste(what, collapse = ","))
    prev <- notes[[key]]
    notes[[key]] <<- list(v = v, what = what, n = n + if (is.null(prev)) 0 else prev$n)
  }
  if (!nrow(newdata)) {
    out <- as.data.frame(matrix(0, 0, ncol(r$rotation), dimnames = list(NULL, colnames(r$rotation))))
    return(out)
  }
  out <- pcs_scores(r, newdata, pcs_blocks(nrow(newdata), nrow(r$columns)),
                    colnames(r$rotation), note)
  for (z in notes) {
    if (identical(z$what, "missing"))
      warning(sprintf("`newdata`: variable '%s' is missing for %d row(s) but had no missing values in the data of the components; they get its %s (a zero contribution)",
                      z$v, z$n, if (r$vars[[z$v]]$kind == "numeric") "mean" else "levels' shares"),
              call. = FALSE)
    else
      warning(sprintf("`newdata`: variable '%s' has level(s) %s (%d row(s)) that the data of the components did not have; they get the levels' shares (a zero contribution)",
                      z$v, paste0("'", z$what, "'", collapse = ", "), z$n), call. = FALSE)
  }
  as.data.frame(unclass_pcs(out))
}

unclass_pcs <- function(x) {
  attr(x, "pcs") <- NULL
  class(x) <- "data.frame"
  x
}

#' @export
print.kelvo_pcs <- function(x, n = 6L, ...) {
  r <- attr(x, "pcs")
  if (is.null(r)) return(NextMethod())
  m <- ncol(r$rotation)
  cat(sprintf("Principal components of %d variable(s) (%d columns after contrasts and missing-value indicators)\n",
              length(r$variables), nrow(r$columns)))
  cat(sprintf("%d component(s) keep %.1f%% of the variance; %d row(s)\n\n", m,
              100 * sum(r$sdev[seq_len(m)]^2) / sum(r$sdev^2), nrow(x)))
  print(utils::head(unclass_pcs(x), n), ...)
  if (nrow(x) > n) cat(sprintf("... %d more row(s)\n", nrow(x) - n))
  invisible(x)
}

#' @export
summary.kelvo_pcs <- function(object, ...) {
  r <- pcs_recipe(object)
  v <- r$sdev^2
  m <- ncol(r$rotation)
  imp <- rbind(`Standard deviation` = r$sdev[seq_len(m)],
               `Proportion of Variance` = v[seq_len(m)] / sum(v),
               `Cumulative Proportion` = cumsum(v)[seq_len(m)] / sum(v))
  colnames(imp) <- colnames(r$rotation)
  kinds <- vapply(r$vars, `[[`, character(1), "kind")
  structure(list(importance = imp, n = r$n, variables = length(r$variables),
                 numeric = sum(kinds == "numeric"), factors = sum(kinds == "factor"),
                 columns = nrow(r$columns),
                 indicators = sum(r$columns$kind == "indicator"),
                 prop = r$prop, loadings = r$rotation,
                 center = stats::setNames(r$columns$center, r$columns$name),
                 scale = stats::setNames(r$columns$scale, r$columns$name)),
            class = "summary.kelvo_pcs")
}

#' @export
print.summary.kelvo_pcs <- function(x, digits = 3L, ...) {
  cat(sprintf("Principal components of %d row(s) and %d variable(s): %d numeric, %d factor(s)\n",
              x$n, x$variables, x$numeric, x$factors))
  cat(sprintf("%d standardised columns, %d of them missing-value indicators of numeric variables\n",
              x$columns, x$indicators))
  m <- ncol(x$importance)
  cat(sprintf("%d component(s) keep %.1f%% of the variance\n\n", m,
              100 * x$importance["Cumulative Proportion", m]))
  print(x$importance, digits = digits, ...)
  invisible(x)
}
