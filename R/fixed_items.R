# Items held at given parameters: the `fixed` table (graded, 2PL, 3PL and
# generalized partial credit items in slope-intercept form), its checks
# against the responses, the items' log probabilities, expected scores,
# information and draws at any set of trait values, and the conversion
# from the difficulty form in which item tables are usually published.
#
# With z = D (d + a theta), L the logistic function:
#   graded  P(y >= c + 1) = L(D (d_c + a theta)), c = 1..H-1, d decreasing
#   2pl     P(y = 2) = L(D (d_1 + a theta))
#   3pl     P(y = 2) = g + (1 - g) L(D (d_1 + a theta))
#   gpcm    P(y = c) proportional to exp(sum_{v < c} D (a theta + d_v))
# Categories are numbered 1..H over the item's full category set, the one
# its parameters describe; kelvo's codes of the observed categories point
# into it (the `columns` of a checked table).

fixed_models <- c("graded", "2pl", "3pl", "gpcm")

# log L(x) elementwise, without overflow or cancellation (log_logistic()
# of the compiled code).
log_plogis <- function(x) stats::plogis(x, log.p = TRUE)

# log(exp(x) + exp(y)) elementwise, for x, y < Inf (either may be -Inf).
log_add_exp <- function(x, y) {
  m <- pmax(x, y)
  m + log1p(exp(-abs(x - y)))
}

# ---------------------------------------------------------------------------
# The table and its checks

# The intercept columns d1, d2, ... of a table, in order; NULL when they
# are not d1..dM without a gap.
intercept_columns <- function(nm) {
  dn <- grep("^d[0-9]+$", nm, value = TRUE)
  if (!length(dn)) return(character(0))
  k <- as.integer(substring(dn, 2))
  dn <- dn[order(k)]
  if (!identical(sort(k), seq_along(k)))
    return(NULL)
  dn
}

# The categories of an item as kelvo labels its observed ones (the
# recoding of the responses writes whole numbers as integers): a numeric
# vector, a character vector, a factor, or one string such as "0,1,2,3"
# or "0:3". NULL for NA (the categories are then the item's own).
category_labels <- function(x, item) {
  if (is.null(x) || length(x) == 1L && is.na(x)) return(NULL)
  if (is.factor(x)) x <- as.character(x)
  if (is.character(x) && length(x) == 1L) {
    s <- trimws(x)
    if (grepl("^-?[0-9]+[[:space:]]*:[[:space:]]*-?[0-9]+$", s)) {
      ends <- as.numeric(strsplit(s, ":", fixed = TRUE)[[1]])
      x <- seq(ends[1], ends[2])
    } else {
      x <- trimws(strsplit(s, ",", fixed = TRUE)[[1]])
      num <- suppressWarnings(as.numeric(x))
      if (!anyNA(num)) x <- num
    }
  }
  if (is.numeric(x)) {
    if (anyNA(x) || any(!is.finite(x) | x != round(x)))
      stop(sprintf("`fixed`: the categories of item '%s' must be whole numbers (the item's response codes) or labels",
                   item), call. = FALSE)
    x <- if (all(abs(x) < 1e9)) as.character(as.integer(x))
         else format(x, scientific = FALSE, trim = TRUE)
  }
  if (!is.character(x) || anyNA(x) || any(x == ""))
    stop(sprintf("`fixed`: the categories of item '%s' must be response codes (e.g. 0:4, or \"0,1,2,3,4\") or labels",
                 item), call. = FALSE)
  if (anyDuplicated(x))
    stop(sprintf("`fixed`: item '%s' lists category '%s' twice", item, x[anyDuplicated(x)]),
         call. = FALSE)
  x
}

# The checks of a `fixed` table that need no responses. Returns the table
# as a plain data frame with columns item, model (lower case), a, d1..dM,
# g (0 where the model has none), D (1 where not given), and categories
# (a list of labels, NULL where the item's own are meant) when the table
# had them.
check_fixed_table <- function(fixed) {
  if (!is.data.frame(fixed))
    stop("`fixed` must be a data frame with one row per fixed item (columns item, model, a, d1, ...; g for 3pl items)",
         call. = FALSE)
  fixed <- as.data.frame(fixed, stringsAsFactors = FALSE)
  nm <- names(fixed)
  if (any(c("b", "b1", "c") %in% nm) && !"d1" %in% nm)
    stop("`fixed` has difficulty parameters (b, c); the table takes slope-intercept parameters d1, d2, ...: convert it with fixed_from_difficulty()",
         call. = FALSE)
  need <- setdiff(c("item", "model", "a", "d1"), nm)
  if (length(need))
    stop(sprintf("`fixed` lacks the column(s) %s", paste0("'", need, "'", collapse = ", ")),
         call. = FALSE)
  dn <- intercept_columns(nm)
  if (is.null(dn))
    stop(sprintf("`fixed`: the intercept columns must be d1, d2, ... without a gap (found %s)",
                 paste(grep("^d[0-9]+$", nm, value = TRUE), collapse = ", ")), call. = FALSE)
  other <- setdiff(nm, c("item", "model", "a", dn, "g", "D", "categories"))
  if (length(other))
    stop(sprintf("`fixed`: unknown column(s) %s; the columns are item, model, a, d1, d2, ..., g, D and categories",
                 paste0("'", other, "'", collapse = ", ")), call. = FALSE)
  if (!nrow(fixed))
    stop("`fixed` has no rows; give NULL for a fit without fixed items", call. = FALSE)

  item <- fixed$item
  if (is.factor(item)) item <- as.character(item)
  if (!is.character(item) || anyNA(item) || any(item == ""))
    stop("`fixed`: column 'item' must hold the items' names (column names of `responses`)",
         call. = FALSE)
  if (anyDuplicated(item))
    stop(sprintf("`fixed`: item '%s' is given twice", item[anyDuplicated(item)]), call. = FALSE)
  items_msg <- function(bad) paste0("'", item[bad], "'", collapse = ", ")

  model <- fixed$model
  if (is.factor(model)) model <- as.character(model)
  if (!is.character(model))
    stop("`fixed`: column 'model' must hold the items' models (\"graded\", \"2pl\", \"3pl\", \"gpcm\")",
         call. = FALSE)
  model <- tolower(model)
  bad <- is.na(model) | !model %in% fixed_models
  if (any(bad))
    stop(sprintf("`fixed`: item %s has the unknown model '%s'; the models are \"graded\", \"2pl\", \"3pl\" and \"gpcm\"",
                 items_msg(which(bad)[1]), fixed$model[which(bad)[1]]), call. = FALSE)

  numeric_column <- function(v, what) {
    x <- fixed[[v]]
    if (is.logical(x) && all(is.na(x))) x <- as.numeric(x)
    if (!is.numeric(x))
      stop(sprintf("`fixed`: column '%s' (%s) must be numeric", v, what), call. = FALSE)
    as.numeric(x)
  }
  a <- numeric_column("a", "the slopes")
  bad <- !is.finite(a)
  if (any(bad))
    stop(sprintf("`fixed`: the slope a of item(s) %s is missing or not finite", items_msg(bad)),
         call. = FALSE)

  d <- matrix(vapply(dn, numeric_column, numeric(nrow(fixed)), what = "an intercept"),
              nrow(fixed), length(dn))
  n_d <- rowSums(!is.na(d))
  gap <- vapply(seq_len(nrow(d)), function(i) any(is.na(d[i, seq_len(n_d[i])])), logical(1))
  bad <- gap | is.na(d[, 1])
  if (any(bad))
    stop(sprintf("`fixed`: the intercepts of item(s) %s must be d1, d2, ... without a missing value between them",
                 items_msg(bad)), call. = FALSE)
  bad <- rowSums(is.nan(d) | is.infinite(d)) > 0
  if (any(bad))
    stop(sprintf("`fixed`: the intercepts of item(s) %s are not finite", items_msg(bad)),
         call. = FALSE)
  bad <- model %in% c("2pl", "3pl") & n_d > 1
  if (any(bad))
    stop(sprintf("`fixed`: item(s) %s (2pl or 3pl) have one intercept, d1; found %d",
                 items_msg(bad), n_d[bad][1]), call. = FALSE)
  for (i in which(model == "graded" & n_d > 1)) {
    di <- d[i, seq_len(n_d[i])]
    if (any(diff(di) >= 0))
      stop(sprintf("`fixed`: the intercepts of graded item '%s' must decrease (P(y >= c + 1) falls with c); found %s",
                   item[i], paste(format(di), collapse = ", ")), call. = FALSE)
  }

  g <- if ("g" %in% nm) numeric_column("g", "the lower asymptotes") else rep(NA_real_, nrow(fixed))
  bad <- model == "3pl" & (is.na(g) | !(g >= 0 & g < 1))
  if (any(bad))
    stop(sprintf("`fixed`: the lower asymptote g of 3pl item(s) %s must lie in [0, 1) (found %s)",
                 items_msg(bad), format(g[bad][1])), call. = FALSE)
  bad <- model != "3pl" & !is.na(g) & g != 0
  if (any(bad))
    stop(sprintf("`fixed`: item(s) %s have a lower asymptote g but are not 3pl items; give model \"3pl\" or g = NA",
                 items_msg(bad)), call. = FALSE)
  g[model != "3pl"] <- 0

  D <- if ("D" %in% nm) numeric_column("D", "the scaling constants") else rep(1, nrow(fixed))
  bad <- !(is.finite(D) & D > 0)
  if (any(bad))
    stop(sprintf("`fixed`: the scaling constant D of item(s) %s must be a positive number (1 where there is none, 1.7 for the normal metric)",
                 items_msg(bad)), call. = FALSE)

  n_cat <- ifelse(model %in% c("2pl", "3pl"), 2L, n_d + 1L)
  out <- data.frame(item = item, model = model, a = a, stringsAsFactors = FALSE)
  for (k in seq_along(dn)) out[[dn[k]]] <- d[, k]
  out$g <- g
  out$D <- D
  if ("categories" %in% nm) {
    cats <- fixed$categories
    if (!is.list(cats)) cats <- as.list(cats)
    cats <- Map(category_labels, cats, item)
    for (i in which(!vapply(cats, is.null, logical(1)))) {
      if (length(cats[[i]]) != n_cat[i])
        stop(sprintf("`fixed`: item '%s' lists %d categories (%s) but its parameters describe %d",
                     item[i], length(cats[[i]]), paste(cats[[i]], collapse = ", "), n_cat[i]),
             call. = FALSE)
    }
    out$categories <- I(unname(cats))
  }
  out
}

#' Check a table of fixed items against the responses
#'
#' The items' parameters refer to their full category sets. The categories
#' of an item are those of the table's `categories` (codes or labels, in
#' order), else the levels of a factor item, else the item's observed
#' codes, whose number must then match its parameters. Observed categories
#' outside the stated set are refused; stated categories that nobody chose
#' stay in the item's table (its probabilities need them), they only get no
#' kelvo code. The stated order is the parameters' order, whatever the
#' codes' (a reverse-scored item lists its codes from the top).
#'
#' @param fixed the user's table.
#' @param responses the responses as given (for the levels of factor items).
#' @param prep prepare_responses(responses): `items` and `labels` (the
#'   observed categories of each item, in the order of kelvo's codes).
#' @param dif indices of the DIF items (refused when fixed).
#' @return NULL for `fixed = NULL`, else a list: `table` (the checked
#'   table), `item`, `index` (columns of the responses), `model`, `a`, `d`
#'   (list of intercept vectors), `g`, `D`, `categories` (list of labels of
#'   the full category sets), `columns` (list: for kelvo's codes 1..H of the
#'   item, the categories of the full set they are).
#' @noRd
check_fixed_items <- function(fixed, responses, prep, dif = integer(0)) {
  if (is.null(fixed)) return(NULL)
  tab <- check_fixed_table(fixed)
  index <- match(tab$item, prep$items)
  if (anyNA(index))
    stop(sprintf("`fixed`: unknown item(s) %s (not a column of `responses`)",
                 paste0("'", tab$item[is.na(index)], "'", collapse = ", ")), call. = FALSE)
  if (any(index %in% dif))
    stop(sprintf("`fixed`: item(s) %s are DIF items; an item held at given parameters cannot shift with covariates",
                 paste0("'", tab$item[index %in% dif], "'", collapse = ", ")), call. = FALSE)
  dn <- intercept_columns(names(tab))
  d <- lapply(seq_len(nrow(tab)), function(i) {
    di <- unlist(tab[i, dn], use.names = FALSE)
    di[!is.na(di)]
  })
  n_cat <- ifelse(tab$model %in% c("2pl", "3pl"), 2L, lengths(d) + 1L)
  categories <- columns <- vector("list", nrow(tab))
  for (i in seq_len(nrow(tab))) {
    it <- tab$item[i]
    seen <- prep$labels[[index[i]]]
    cats <- if (!is.null(tab$categories)) tab$categories[[i]]
    x <- if (is.data.frame(responses)) responses[[index[i]]] else NULL
    if (is.null(cats) && is.factor(x)) {
      cats <- levels(x)
      cats <- cats[!is.na(cats)]
      if (length(cats) != n_cat[i])
        stop(sprintf("`fixed`: item '%s' has %d levels (%s) but its parameters describe %d categories; give its categories in column 'categories' of `fixed`",
                     it, length(cats), paste(cats, collapse = ", "), n_cat[i]), call. = FALSE)
    }
    if (is.null(cats)) {
      if (length(seen) != n_cat[i])
        stop(sprintf("`fixed`: item '%s' has %d observed categories (%s) but its parameters describe %d; give the item's categories in column 'categories' of `fixed` (e.g. \"0:%d\" for codes 0 to %d)",
                     it, length(seen), paste(seen, collapse = ", "), n_cat[i], n_cat[i] - 1L,
                     n_cat[i] - 1L), call. = FALSE)
      cats <- seen
    }
    at <- match(seen, cats)
    if (anyNA(at))
      stop(sprintf("`fixed`: item '%s' has observed categories %s outside the categories of its parameters (%s)",
                   it, paste0("'", seen[is.na(at)], "'", collapse = ", "),
                   paste(cats, collapse = ", ")), call. = FALSE)
    categories[[i]] <- cats
    columns[[i]] <- at
  }
  list(table = tab, item = tab$item, index = index, model = tab$model, a = tab$a, d = d,
       g = tab$g, D = tab$D, categories = categories, columns = columns)
}

# Refuse fixed items among the items `idx` that a DIF method would test or
# shift (`what` names the argument): their parameters are given.
refuse_fixed_tested <- function(idx, model, what) {
  fixed <- intersect(idx, model$fixed$index)
  if (length(fixed))
    stop(sprintf("%s: %s %s fixed item(s) of the fit, held at given parameters: they cannot shift with covariates",
                 what, paste0("'", model$items[fixed], "'", collapse = ", "),
                 if (length(fixed) > 1) "are" else "is"), call. = FALSE)
  invisible(NULL)
}

# Which fixed items have categories nobody chose (kelvo's codes are not
# their full category set).
fixed_unseen <- function(fx)
  vapply(seq_along(fx$item), function(i)
    !identical(as.integer(fx$columns[[i]]), seq_along(fx$categories[[i]])), logical(1))

# ---------------------------------------------------------------------------
# Probabilities at trait values

check_theta <- function(theta) {
  if (!is.numeric(theta) || anyNA(theta) || any(!is.finite(theta)))
    stop("the trait values must be finite numbers", call. = FALSE)
  as.numeric(theta)
}

# log P(y = c | theta) of one item (`model`, slope a, intercepts d, lower
# asymptote g, constant D) at the trait values theta: a length(theta) x H
# matrix over the item's full category set, and with `deriv` the
# derivatives in theta of the log probabilities beside it.
#   graded: the middle categories as L(z_{c-1}) L(-z_c) (1 - exp(z_c -
#     z_{c-1})), all on the log scale, so that no difference of two
#     logistic values is taken (exact where both round to 1 or to 0); the
#     last factor is a constant of the item.
#   3pl: log(g + (1 - g) L(z)) as the log of a sum of two positive terms,
#     P(y = 1) = (1 - g) L(-z) directly.
#   gpcm: the cumulated terms normalised by their log-sum-exp.
item_log_probs <- function(model, a, d, g, D, theta, deriv = FALSE) {
  K <- length(theta)
  Da <- D * a
  if (model == "gpcm") {
    H <- length(d) + 1L
    s <- matrix(0, K, H)
    for (c in seq_len(H - 1L)) s[, c + 1L] <- s[, c] + D * (a * theta + d[c])
    m <- s[cbind(seq_len(K), max.col(s, ties.method = "first"))]
    lp <- s - (m + log(rowSums(exp(s - m))))
    if (!deriv) return(lp)
    # d log P_c / d theta = D a ((c - 1) - E(y - 1))
    k <- seq_len(H) - 1
    ek <- drop(exp(lp) %*% k)
    return(list(logp = lp, dlogp = Da * outer(-ek, k, "+")))
  }
  if (model != "graded") {
    z <- D * (d[1] + a * theta)
    l_up <- log_plogis(z)
    l_dn <- log_plogis(-z)
    if (model == "2pl") {
      lp <- cbind(l_dn, l_up, deparse.level = 0)
      if (!deriv) return(lp)
      return(list(logp = lp, dlogp = Da * cbind(-exp(l_up), exp(l_dn), deparse.level = 0)))
    }
    l1g <- log1p(-g)
    lp2 <- if (g > 0) log_add_exp(log(g), l1g + l_up) else l_up
    lp <- cbind(l1g + l_dn, lp2, deparse.level = 0)
    if (!deriv) return(lp)
    # P'(y = 2) = (1 - g) D a L(z) L(-z)
    return(list(logp = lp, dlogp = Da * cbind(-exp(l_up), exp(l1g + l_up + l_dn - lp2),
                                              deparse.level = 0)))
  }
  H <- length(d) + 1L
  z <- outer(theta, d, function(t, dc) D * (dc + a * t))   # K x (H - 1)
  l_up <- log_plogis(z)       # log P(y >= c + 1)
  l_dn <- log_plogis(-z)      # log P(y <= c)
  lp <- matrix(0, K, H)
  lp[, 1] <- l_dn[, 1]
  lp[, H] <- l_up[, H - 1L]
  if (H > 2) {
    mid <- 2:(H - 1L)
    # log(1 - exp(z_c - z_{c-1})), z_c - z_{c-1} = D (d_c - d_{c-1}) < 0
    le <- log(-expm1(D * diff(d)))
    lp[, mid] <- l_up[, mid - 1L, drop = FALSE] + l_dn[, mid, drop = FALSE] +
      rep(le, each = K)
  }
  if (!deriv) return(lp)
  # d log P_c / d theta = D a (L'(z_{c-1}) - L'(z_c)) / P_c, each ratio on
  # the log scale: L'(z_{c-1}) / P_c = L(-z_{c-1}) / (L(-z_c) (1 - e^{z_c - z_{c-1}}))
  # and L'(z_c) / P_c = L(z_c) / (L(z_{c-1}) (1 - e^{z_c - z_{c-1}}))
  dl <- matrix(0, K, H)
  dl[, 1] <- -exp(l_up[, 1])
  dl[, H] <- exp(l_dn[, H - 1L])
  if (H > 2) {
    lem <- rep(le, each = K)
    dl[, mid] <- exp(l_dn[, mid - 1L, drop = FALSE] - l_dn[, mid, drop = FALSE] - lem) -
      exp(l_up[, mid, drop = FALSE] - l_up[, mid - 1L, drop = FALSE] - lem)
  }
  list(logp = lp, dlogp = Da * dl)
}

# item_log_probs() of the i-th item of a checked table.
fixed_item_log_probs <- function(fx, i, theta, deriv = FALSE) {
  item_log_probs(fx$model[i], fx$a[i], fx$d[[i]], fx$g[i], fx$D[i], theta, deriv)
}

# Category probabilities of the i-th fixed item at the trait values theta
# over its full category set (length(theta) x H); with `deriv` also the
# first and second derivatives in theta of their logarithms, each formed
# without a ratio of two small numbers: list(p, dlogp, d2logp). With z_c =
# D (d_c + a theta) and L the logistic:
#   graded, 2pl: P_c = L(z_{c-1}) L(-z_c) (1 - exp(z_c - z_{c-1})), so
#     d log P_c = D a (L(-z_{c-1}) - L(z_c)) and d2 log P_c = -(D a)^2
#     (v_{c-1} + v_c), v = L(z) L(-z) (0 at the infinite ends); the
#     probabilities are a free graded item's curves with thresholds D d and
#     slope D a
#   3pl: P_1 = (1 - g) L(-z), d log P_1 = -D a L(z); P_2 = g + (1 - g) L(z),
#     d log P_2 = D a r L(-z) with r = (1 - g) L(z) / P_2, whose derivative
#     is D a r (1 - r) L(-z)
#   gpcm: d log P_c = D a (c - E c), d2 log P_c = -(D a)^2 Var(c).
fixed_item_curves <- function(fx, i, theta, deriv = FALSE) {
  model <- fx$model[i]
  Da <- fx$D[i] * fx$a[i]
  if (model %in% c("graded", "2pl")) {
    p <- cat_probs(fx$D[i] * fx$d[[i]], Da * theta)
    if (!deriv) return(list(p = p))
    z <- outer(theta, fx$d[[i]], function(t, dc) fx$D[i] * (dc + fx$a[i] * t))
    L <- stats::plogis(z)
    Lm <- stats::plogis(z, lower.tail = FALSE)
    v <- L * Lm
    return(list(p = p, dlogp = Da * (cbind(0, Lm, deparse.level = 0) - cbind(L, 0, deparse.level = 0)),
                d2logp = -Da^2 * (cbind(0, v, deparse.level = 0) + cbind(v, 0, deparse.level = 0))))
  }
  lp <- fixed_item_log_probs(fx, i, theta)
  p <- exp(lp)
  if (!deriv) return(list(p = p))
  if (model == "3pl") {
    z <- fx$D[i] * (fx$d[[i]][1] + fx$a[i] * theta)
    L <- stats::plogis(z)
    Lm <- stats::plogis(z, lower.tail = FALSE)
    r <- exp(log1p(-fx$g[i]) + log_plogis(z) - lp[, 2])
    return(list(p = p, dlogp = Da * cbind(-L, r * Lm, deparse.level = 0),
                d2logp = Da^2 * cbind(-L * Lm, r * Lm * ((1 - r) * Lm - L), deparse.level = 0)))
  }
  k <- seq_len(ncol(p))
  m <- drop(p %*% k)
  v <- rowSums(p * outer(m, k, function(m, k) (k - m)^2))
  list(p = p, dlogp = Da * outer(-m, k, "+"), d2logp = matrix(-Da^2 * v, length(theta), ncol(p)))
}

#' Node tables of the fixed items
#'
#' For each fixed item, the K x H matrix of log P(y = c | nodes[k]) over
#' kelvo's codes c = 1..H of the item (its observed categories): the table
#' the node log-likelihood reads for a fixed item in place of the graded
#' model. `full = TRUE` gives the item's full category set instead.
#' @return a list, one matrix per fixed item (in the order of `fx$index`),
#'   named by item.
#' @noRd
fixed_node_tables <- function(fx, nodes, full = FALSE) {
  nodes <- check_theta(nodes)
  out <- lapply(seq_along(fx$item), function(i) {
    lp <- fixed_item_log_probs(fx, i, nodes)
    if (full) lp else lp[, fx$columns[[i]], drop = FALSE]
  })
  names(out) <- fx$item
  out
}

#' Expected scores, score variances and information of the fixed items
#'
#' At the trait values theta, for each fixed item: the mean and variance of
#' the score 1..H over the item's full category set (kelvo's codes of an
#' item whose categories were all observed; `fx$columns` maps the codes of
#' the others), and the item's Fisher information
#' sum_c P_c (d log P_c / d theta)^2.
#' @return a list of length(theta) x n_fixed matrices `mean`, `var`,
#'   `information`, with the items as column names.
#' @noRd
fixed_item_moments <- function(fx, theta) {
  theta <- check_theta(theta)
  n <- length(fx$item)
  mean <- var <- info <- matrix(NA_real_, length(theta), n, dimnames = list(NULL, fx$item))
  for (i in seq_len(n)) {
    t <- fixed_item_log_probs(fx, i, theta, deriv = TRUE)
    p <- exp(t$logp)
    k <- seq_len(ncol(p))
    m <- drop(p %*% k)
    mean[, i] <- m
    var[, i] <- rowSums(p * outer(m, k, function(m, k) (k - m)^2))
    info[, i] <- rowSums(p * t$dlogp^2)
  }
  list(mean = mean, var = var, information = info)
}

#' Draw responses of the fixed items
#'
#' One uniform draw per person and item: y = 1 + #{c >= 2 : P(y >= c) > u},
#' the rule the simulation of graded items uses (the same draws for a
#' graded item given the same uniforms).
#' @param u optional length(theta) x n_fixed matrix of uniforms.
#' @return a length(theta) x n_fixed integer matrix of categories 1..H of
#'   each item's full set (`fx$categories[[i]][y]` gives its labels).
#' @noRd
fixed_item_draws <- function(fx, theta, u = NULL) {
  theta <- check_theta(theta)
  n <- length(fx$item)
  N <- length(theta)
  y <- matrix(1L, N, n, dimnames = list(NULL, fx$item))
  for (i in seq_len(n)) {
    ui <- if (is.null(u)) stats::runif(N) else u[, i]
    if (fx$model[i] == "graded") {
      for (dc in fx$d[[i]])
        y[, i] <- y[, i] + (stats::plogis(fx$D[i] * (dc + fx$a[i] * theta)) > ui)
    } else {
      p <- exp(fixed_item_log_probs(fx, i, theta))
      # P(y >= c) for c = H, H-1, ..., 2, summed from the top
      tail <- 0
      for (c in ncol(p):2) {
        tail <- tail + p[, c]
        y[, i] <- y[, i] + (tail > ui)
      }
    }
  }
  y
}

# ---------------------------------------------------------------------------
# The difficulty form

#' Item parameters from the difficulty form
#'
#' Converts an item table in the difficulty form in which item parameters
#' are usually published (slopes, difficulties or thresholds, guessing
#' parameters, steps) to the slope-intercept table that
#' \code{kelvo_fit(fixed = )} takes.
#'
#' The slope-intercept form of the items, with \eqn{L} the logistic
#' function and \eqn{D} a scaling constant:
#' \itemize{
#'   \item graded: \eqn{P(y \ge c + 1) = L(D(d_c + a\theta))}{P(y >= c + 1) = L(D(d_c + a theta))},
#'     \eqn{c = 1, \dots, H - 1};
#'   \item 2PL and 3PL: \eqn{P(y = 2) = g + (1 - g) L(D(d_1 + a\theta))}{P(y = 2) = g + (1 - g) L(D(d_1 + a theta))}
#'     (\eqn{g = 0} for the 2PL);
#'   \item generalized partial credit: \eqn{P(y = c) \propto
#'     \exp\sum_{v < c} D(a\theta + d_v)}{P(y = c) proportional to exp(sum_{v < c} D(a theta + d_v))}.
#' }
#' The difficulty form the function reads, and what it becomes:
#' \itemize{
#'   \item graded, thresholds \code{b1}, \code{b2}, ... (increasing):
#'     \eqn{P(y \ge c + 1) = L(Da(\theta - b_c))}{P(y >= c + 1) = L(D a (theta - b_c))}, so \eqn{d_c = -a b_c};
#'   \item 2PL and 3PL, difficulty \code{b} and guessing \code{c}:
#'     \eqn{P = c + (1 - c) L(Da(\theta - b))}{P = c + (1 - c) L(D a (theta - b))}, so \eqn{d_1 = -ab},
#'     \eqn{g = c};
#'   \item generalized partial credit with item-category (step
#'     difficulty) parameters \code{b1}, \code{b2}, ...:
#'     \eqn{P(y = c) \propto \exp\sum_{v < c} Da(\theta - b_v)}{P(y = c) proportional to exp(sum_{v < c} D a (theta - b_v))}, so
#'     \eqn{d_v = -a b_v};
#'   \item generalized partial credit with a location \code{b} and step
#'     parameters \code{s1}, \code{s2}, ...: published tables differ in
#'     the sign with which the steps enter, and \code{steps} says which:
#'     \code{"subtract"} for \eqn{Da(\theta - b + s_v)}{D a (theta - b + s_v)} (the category
#'     boundaries are \eqn{b_v = b - s_v}), \code{"add"} for
#'     \eqn{Da(\theta - b - s_v)}{D a (theta - b - s_v)} (\eqn{b_v = b + s_v}). There is no
#'     default: the two read the same table as different items.
#' }
#' Steps are given for the \eqn{H - 1} boundaries between neighbouring
#' categories; where a table lists a first step of 0 for the lowest
#' category, leave it out. The scaling constant is kept as the column
#' \code{D} (so \eqn{d = -ab} whatever its value): 1 for parameters on the
#' logistic metric, 1.7 for parameters on the normal-ogive metric.
#'
#' @param table A data frame with one row per item: \code{item},
#'   \code{model} (\code{"graded"}, \code{"2pl"}, \code{"3pl"},
#'   \code{"gpcm"}), \code{a}, and as the model needs \code{b},
#'   \code{b1}, \code{b2}, ..., \code{s1}, \code{s2}, ..., \code{c} (or
#'   \code{g}); optionally \code{D} (per item) and \code{categories}, the
#'   item's response codes in order (a list column, or strings such as
#'   \code{"0:4"} or \code{"0,1,2"}), needed where some category was never
#'   observed. Missing entries (\code{NA}) of the columns an item does not
#'   use are ignored.
#' @param D Scaling constant for the items without a \code{D} column entry
#'   (1, or 1.7 for the normal metric).
#' @param steps How step parameters \code{s1}, ... enter: \code{"subtract"}
#'   or \code{"add"} (see Details); needed only when the table has them.
#' @return A data frame with columns \code{item}, \code{model}, \code{a},
#'   \code{d1}, \code{d2}, ..., \code{g}, \code{D} (and \code{categories}
#'   when given), checked as \code{kelvo_fit(fixed = )} checks it.
#' @examples
#' published <- data.frame(
#'   item = c("q1", "q2", "q3"),
#'   model = c("graded", "3pl", "gpcm"),
#'   a = c(1.2, 0.9, 0.7),
#'   b = c(NA, 0.4, 0.1),
#'   b1 = c(-1.0, NA, NA), b2 = c(0.2, NA, NA), b3 = c(1.5, NA, NA),
#'   c = c(NA, 0.2, NA),
#'   s1 = c(NA, NA, 0.8), s2 = c(NA, NA, -0.8))
#' fixed_from_difficulty(published, D = 1.7, steps = "subtract")
#' @export
fixed_from_difficulty <- function(table, D = 1, steps = NULL) {
  if (!is.data.frame(table))
    stop("`table` must be a data frame with one row per item (columns item, model, a, b or b1, b2, ...)",
         call. = FALSE)
  table <- as.data.frame(table, stringsAsFactors = FALSE)
  if (!is.numeric(D) || length(D) != 1L || !is.finite(D) || D <= 0)
    stop("`D` must be one positive number (1, or 1.7 for the normal metric)", call. = FALSE)
  nm <- names(table)
  need <- setdiff(c("item", "model", "a"), nm)
  if (length(need))
    stop(sprintf("`table` lacks the column(s) %s", paste0("'", need, "'", collapse = ", ")),
         call. = FALSE)
  numbered <- function(prefix) {
    v <- grep(sprintf("^%s[0-9]+$", prefix), nm, value = TRUE)
    k <- as.integer(substring(v, nchar(prefix) + 1L))
    if (length(v) && !identical(sort(k), seq_along(k)))
      stop(sprintf("`table`: the columns %s1, %s2, ... must be numbered without a gap (found %s)",
                   prefix, prefix, paste(v, collapse = ", ")), call. = FALSE)
    v[order(k)]
  }
  bn <- numbered("b")
  sn <- numbered("s")
  other <- setdiff(nm, c("item", "model", "a", "b", bn, sn, "c", "g", "D", "categories"))
  if (length(other))
    stop(sprintf("`table`: unknown column(s) %s; the columns are item, model, a, b, b1, b2, ..., s1, s2, ..., c (or g), D and categories",
                 paste0("'", other, "'", collapse = ", ")), call. = FALSE)
  if (all(c("c", "g") %in% nm))
    stop("`table` has both 'c' and 'g'; give the guessing parameter in one of them", call. = FALSE)
  if (length(sn)) {
    if (is.null(steps))
      stop("`table` has step parameters (s1, ...): say how they enter with steps = \"subtract\" (a(theta - b + s)) or steps = \"add\" (a(theta - b - s))",
           call. = FALSE)
    steps <- match.arg(steps, c("subtract", "add"))
  }
  col <- function(v) {
    x <- if (v %in% nm) table[[v]] else rep(NA_real_, nrow(table))
    if (is.logical(x) && all(is.na(x))) x <- as.numeric(x)
    if (!is.numeric(x)) stop(sprintf("`table`: column '%s' must be numeric", v), call. = FALSE)
    as.numeric(x)
  }
  model <- tolower(as.character(table$model))
  item <- as.character(table$item)
  bad <- is.na(model) | !model %in% fixed_models
  if (any(bad))
    stop(sprintf("`table`: item '%s' has %s; the models are %s", item[bad][1],
                 if (is.na(model[bad][1])) "no model" else sprintf("the unknown model '%s'", model[bad][1]),
                 paste0("\"", fixed_models, "\"", collapse = ", ")), call. = FALSE)
  a <- col("a")
  b <- col("b")
  B <- vapply(bn, col, numeric(nrow(table)))
  S <- vapply(sn, col, numeric(nrow(table)))
  B <- matrix(B, nrow(table), length(bn))
  S <- matrix(S, nrow(table), length(sn))
  guess <- col(if ("g" %in% nm) "g" else "c")
  Di <- col("D")
  Di[is.na(Di)] <- D
  bad <- !is.finite(a)
  if (any(bad))
    stop(sprintf("`table`: the slope a of item(s) %s is missing or not finite",
                 paste0("'", item[bad], "'", collapse = ", ")), call. = FALSE)
  run <- function(x, what, i) {
    k <- sum(!is.na(x))
    if (k && anyNA(x[seq_len(k)]))
      stop(sprintf("`table`: the %s of item '%s' must be given without a missing value between them",
                   what, item[i]), call. = FALSE)
    x[seq_len(k)]
  }
  d <- vector("list", nrow(table))
  for (i in seq_len(nrow(table))) {
    bi <- run(B[i, ], "thresholds b1, b2, ...", i)
    si <- run(S[i, ], "steps s1, s2, ...", i)
    m <- model[i]
    loc <- b[i]
    if (m %in% c("2pl", "3pl")) {
      if (is.na(loc) && length(bi) == 1L) loc <- bi
      else if (length(bi) || length(si))
        stop(sprintf("`table`: item '%s' (%s) takes one difficulty b", item[i], m), call. = FALSE)
      bv <- loc
    } else if (m == "graded") {
      if (length(si) || !is.na(loc) && length(bi))
        stop(sprintf("`table`: graded item '%s' takes thresholds b1, b2, ... (or one b for two categories)",
                     item[i]), call. = FALSE)
      bv <- if (length(bi)) bi else loc
      if (is.unsorted(bv, strictly = TRUE))
        stop(sprintf("`table`: the thresholds of graded item '%s' must increase; found %s",
                     item[i], paste(format(bv), collapse = ", ")), call. = FALSE)
    } else if (m == "gpcm") {
      if (length(si)) {
        if (is.na(loc) || length(bi))
          stop(sprintf("`table`: gpcm item '%s' takes either a location b with steps s1, ... or item-category parameters b1, b2, ...",
                       item[i]), call. = FALSE)
        bv <- if (steps == "subtract") loc - si else loc + si
      } else {
        bv <- if (length(bi)) bi else loc
      }
    } else {
      stop(sprintf("`table`: item '%s' has the unknown model '%s'; the models are \"graded\", \"2pl\", \"3pl\" and \"gpcm\"",
                   item[i], table$model[i]), call. = FALSE)
    }
    if (!length(bv) || anyNA(bv))
      stop(sprintf("`table`: item '%s' has no difficulty (b, or b1, b2, ...)", item[i]),
           call. = FALSE)
    if (m != "3pl" && !is.na(guess[i]) && guess[i] != 0)
      stop(sprintf("`table`: item '%s' has a guessing parameter but is not a 3pl item", item[i]),
           call. = FALSE)
    d[[i]] <- -a[i] * bv
  }
  M <- max(lengths(d))
  out <- data.frame(item = item, model = model, a = a, stringsAsFactors = FALSE)
  for (k in seq_len(M))
    out[[paste0("d", k)]] <- vapply(d, function(x) if (k <= length(x)) x[k] else NA_real_,
                                    numeric(1))
  out$g <- ifelse(model == "3pl", guess, NA_real_)
  out$D <- Di
  if ("categories" %in% nm) out$categories <- table$categories
  check_fixed_table(out)
}

# The difficulty form of a checked table (what fixed_from_difficulty()
# reads): thresholds or item-category parameters b1, b2, ... (b_c = -d_c /
# a), the guessing parameter c of 3pl items, and D.
difficulty_from_fixed <- function(tab) {
  dn <- intercept_columns(names(tab))
  if (any(tab$a == 0))
    stop("items with slope 0 have no difficulty form", call. = FALSE)
  out <- data.frame(item = tab$item, model = tab$model, a = tab$a, stringsAsFactors = FALSE)
  two <- tab$model %in% c("2pl", "3pl")
  out$b <- ifelse(two, -tab$d1 / tab$a, NA_real_)
  for (k in seq_along(dn)) out[[paste0("b", k)]] <- ifelse(two, NA_real_, -tab[[dn[k]]] / tab$a)
  out$c <- ifelse(tab$model == "3pl", tab$g, NA_real_)
  out$D <- tab$D
  out
}
