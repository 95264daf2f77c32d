# Input checking and design building for kelvo_fit(): responses recoded to
# categories 1..H_j, person designs from one-sided formulas, the DIF items.
# Every check names the argument (and the item or covariate) at fault.

# Missing-value codes left among the answers of a numeric item (a 9 or -9
# among answers 1 to 5) would become categories of their own, with a
# threshold fitted to the few persons who carry them. Two kinds are
# suspect:
# - codes cut off from the item's scale by a gap: the codes split into
#   runs of the scale's usual step (the most frequent difference between
#   neighbouring codes); the run with most answers (of at least two codes)
#   is the scale, codes in other runs are suspect, however many answers
#   they have;
# - usual missing-value codes at the edge of the scale, contiguous with it
#   but rare (below missing_code_share of the item's answers): negative
#   codes below a scale that otherwise starts at 0 or above, 0 below a
#   scale that otherwise starts at 1, and 9, 99 or 999 at the top.
# Scales in even steps (0..4, 1..7, 0..10, 0, 25, ..., 100, -2..2) are not
# suspect.
missing_code_share <- 0.02

# Suspect codes of one item: a data frame with the code, its number of
# answers and why (gap_below, gap_above, negative, zero, nine), in code
# order. `values`: the item's observed values.
missing_codes <- function(values, codes = NULL) {
  if (length(values) && isTRUE(max(abs(values)) < exact_code_bound)) {
    # whole numbers this small print exactly: the distinct values and
    # their counts are those of table(), without its factor
    d <- distinct_counts(values, codes)
    return(missing_codes_of(as.numeric(d$values), d$counts))
  }
  tab <- table(values)
  missing_codes_of(as.numeric(names(tab)), as.integer(tab))
}

# missing_codes() from the item's distinct values `codes` (increasing) and
# their numbers of answers `counts`.
missing_codes_of <- function(codes, counts) {
  none <- missing_codes_none
  if (length(codes) < 3) return(none)
  gaps <- diff(codes)
  # the usual scale: equal steps from above 0, not ending at a 9, 99 or
  # 999 (no code below or outside it, none of the rare edge codes)
  if (all(gaps == gaps[1L]) && codes[1L] > 0 && !(codes[length(codes)] %in% c(9, 99, 999)))
    return(none)
  if (all(gaps == gaps[1L])) {
    # equal steps (the usual scale): one run, the whole scale, no gap
    scale <- rep.int(TRUE, length(codes))
    reason <- rep.int(NA_character_, length(codes))
  } else {
    scored <- scale_runs(codes, counts, gaps)
    if (is.null(scored)) return(none)
    scale <- scored$scale
    reason <- scored$reason
  }
  share <- counts / sum(counts)
  rest <- function(drop) codes[scale & !drop]
  # usual codes contiguous with the scale, rare
  neg <- scale & codes < 0
  if (any(neg) && sum(share[neg]) < missing_code_share && length(rest(neg)) >= 2 &&
      min(rest(neg)) >= 0)
    reason[neg] <- "negative"
  lo <- which(scale)[1]
  if (codes[lo] == 0 && share[lo] < missing_code_share && length(rest(seq_along(codes) == lo)) >= 2 &&
      min(rest(seq_along(codes) == lo)) == 1)
    reason[lo] <- "zero"
  hi <- max(which(scale))
  if (codes[hi] %in% c(9, 99, 999) && share[hi] < missing_code_share &&
      length(rest(seq_along(codes) == hi)) >= 2)
    reason[hi] <- "nine"
  out <- !is.na(reason)
  if (!any(out)) return(none)
  data.frame(code = codes[out], count = counts[out], reason = reason[out],
             stringsAsFactors = FALSE)
}

# The scale among codes of unequal steps: the run of codes at the most
# frequent step (the smallest of them) holding the most answers, and why
# the codes outside it are suspect (gap_below, gap_above; NA inside), or
# NULL when no run has two codes.
scale_runs <- function(codes, counts, gaps) {
  if (isTRUE(max(gaps) < exact_code_bound)) {
    steps <- distinct_counts(gaps)
    step <- steps$values[which.max(steps$counts)]
  } else {
    steps <- table(gaps)
    step <- as.numeric(names(steps)[which.max(steps)])
  }
  # step: the smallest of the most frequent gaps
  run <- cumsum(c(TRUE, gaps > step * (1 + 1e-8)))
  size <- tabulate(run)
  mass <- vapply(seq_along(size), function(r) sum(counts[run == r]), numeric(1))
  mass[size < 2] <- -1
  if (max(mass) < 0) return(NULL)
  scale <- run == which.max(mass)
  list(scale = scale,
       reason = ifelse(scale, NA_character_,
                       ifelse(codes < min(codes[scale]), "gap_below", "gap_above")))
}

missing_codes_none <- data.frame(code = numeric(0), count = integer(0), reason = character(0),
                                 stringsAsFactors = FALSE)

# Whole numbers below this in size are written by as.character() with all
# their digits (15 significant), so table()'s names give them back exactly.
exact_code_bound <- 1e14

# Most values between the smallest and the largest code for which
# distinct_counts() counts by a table over the whole range.
code_range_max <- 1e5

# The distinct values of the whole numbers x in increasing order (of x's
# type) and how often each occurs: by one table over the range of x when it
# is short, else through sort(). `values`, when given, are those distinct
# values already.
distinct_counts <- function(x, values = NULL) {
  if (is.null(values)) {
    lo <- as.numeric(min(x))
    span <- max(x) - lo
    if (span < code_range_max) {
      cnt <- tabulate(x - (lo - 1), span + 1)
      at <- which(cnt > 0L)
      v <- at + (lo - 1)
      return(list(values = if (is.integer(x)) as.integer(v) else as.numeric(v),
                  counts = cnt[at]))
    }
    values <- sort(unique(x))
  }
  list(values = values, counts = tabulate(match(x, values), length(values)))
}

# One warning for the suspect codes of all items (`suspects`: a list of
# missing_codes() tables named by item), grouped by code and reason, with
# the assignments that declare them missing. `holders(code)`: the items
# that have the code at all; `is_frame`, `named`: how the responses were
# given (the assignments use item names or column numbers).
warn_missing_codes <- function(suspects, items, holders, is_frame, named) {
  tabs <- suspects[vapply(suspects, nrow, integer(1)) > 0]
  if (!length(tabs)) return(invisible(NULL))
  all <- do.call(rbind, Map(function(t, it) cbind(item = it, t, stringsAsFactors = FALSE),
                            tabs, names(tabs)))
  why <- c(gap_below = "below the item's other codes, beyond a gap",
           gap_above = "above the item's other codes, beyond a gap",
           negative = "negative and rare, where the item's other codes start at 0 or above",
           zero = "rare, where the item's other codes start at 1",
           nine = "rare at the top of the item's scale, a usual missing-value code")
  fmt <- function(x) format(x, scientific = FALSE, trim = TRUE)
  key <- paste(all$code, all$reason)
  lines <- vapply(split(seq_len(nrow(all)), factor(key, unique(key))), function(r) {
    shown <- utils::head(r, 6)
    sprintf("%s in %s%s: %s", fmt(all$code[r[1]]),
            paste0("'", all$item[shown], "' (", all$count[shown], ")", collapse = ", "),
            if (length(r) > 6) sprintf(" and %d more items", length(r) - 6) else "",
            why[[all$reason[r[1]]]])
  }, character(1))
  col <- function(it) if (named) sprintf('"%s"', it) else as.character(match(it, items))
  codes <- unique(all$code)
  calls <- vapply(codes, function(code) {
    its <- unique(all$item[all$code == code])
    cc <- fmt(code)
    if (length(its) == 1)
      sprintf("responses[, %s][responses[, %s] %%in%% %s] <- NA", col(its), col(its), cc)
    else if (setequal(its, holders(code)))
      # every item that has the code has it as a suspect: all at once
      if (is_frame) sprintf("responses[] <- lapply(responses, function(x) replace(x, x %%in%% %s, NA))", cc)
      else sprintf("responses[responses %%in%% %s] <- NA", cc)
    else
      sprintf("for (v in c(%s)) responses[, v][responses[, v] %%in%% %s] <- NA",
              paste(vapply(its, col, character(1)), collapse = ", "), cc)
  }, character(1))
  warning(sprintf(paste0("numeric responses hold codes that look like missing-value codes; each is ",
                         "taken as a category of its item (its lowest or highest, with a threshold ",
                         "fitted to these answers alone). Code in items (answers):\n  %s\n",
                         "If they mark missing answers, declare them missing in your responses (here `responses`) before the fit:\n  %s"),
                  paste(lines, collapse = "\n  "), paste(calls, collapse = "\n  ")),
          call. = FALSE)
}

# Most distinct values of a numeric item that the compiled recoding collects
# (an item with more is recoded in R, and refused unless max_categories
# allows it).
item_codes_cap <- 1024

# Recode one item to categories 1..H. Numeric items: the distinct observed
# values in increasing order; factors: the levels in their order (a level
# that stands for NA, as addNA() makes, is a missing response). Categories
# never observed are left out. Returns the integer codes, the labels of the
# categories kept, in order, and whether the item is an unordered factor
# whose level order was taken as the category order.
recode_item <- function(x, name, max_categories = Inf, quiet = FALSE) {
  if (is.matrix(x) && ncol(x) != 1L || is.list(x))
    stop(sprintf("`responses`: column '%s' is a %s with %d columns inside the data frame; give one column per item (e.g. cbind() its columns into the data frame)",
                 name, if (is.data.frame(x)) "data frame" else if (is.list(x)) "list" else "matrix",
                 if (is.list(x) && !is.data.frame(x)) length(x) else NCOL(x)), call. = FALSE)
  missing_all <- if (anyNA(x)) all(is.na(x)) else !length(x)
  if (missing_all && (is.logical(x) || is.numeric(x) || is.factor(x)))
    stop(sprintf("`responses`: item '%s' has no responses (every value is NA); an item needs at least two observed categories",
                 name), call. = FALSE)
  level_order <- FALSE
  suspect <- NULL
  if (is.factor(x)) {
    lev <- levels(x)
    codes <- as.integer(x)
    na_level <- is.na(lev)
    if (any(na_level)) {
      # addNA(): the NA level is a missing response, not a category
      codes[codes %in% which(na_level)] <- NA_integer_
      codes <- cumsum(!na_level)[codes]
      lev <- lev[!na_level]
    }
    if (!is.ordered(x)) {
      num <- suppressWarnings(as.numeric(lev))
      level_order <- anyNA(num) || is.unsorted(num, strictly = TRUE)
    }
  } else if (is.numeric(x) && !is.complex(x)) {
    x <- as.vector(x)
    # one compiled pass for the usual item with few values; otherwise (and
    # for the messages about an item with too many) the values in R
    tab <- if (is.integer(x) || is.double(x))
      numeric_item_codes_cpp(x, min(max_categories, item_codes_cap))
    bad <- if (is.null(tab)) which(!is.na(x) & (!is.finite(x) | x != round(x)))[1] else
      if (tab$bad > 0) tab$bad else NA
    if (!is.na(bad))
      stop(sprintf("`responses`: item '%s' has values that are not whole numbers (first: %s)",
                   name, format(x[bad])), call. = FALSE)
    xo <- if (is.null(tab)) x[!is.na(x)]
    obs <- if (!is.null(tab)) tab$values else
      if (length(xo)) distinct_counts(xo)$values else sort(unique(xo))
    if (length(obs) > max_categories)
      stop(sprintf("`responses`: item '%s' has %d distinct values (%s to %s); more than %d categories is implausible for an item (an identifier or a score column?). To fit it anyway, raise kelvo_control(max_categories = )",
                   name, length(obs), format(obs[1]), format(obs[length(obs)]), max_categories),
           call. = FALSE)
    suspect <- if (is.null(tab)) missing_codes(xo, obs) else
      missing_codes_of(obs, as.integer(tab$counts))
    # (whole numbers of fewer than 10 digits: as format() writes them)
    lev <- if (all(abs(obs) < 1e9)) as.character(as.integer(obs))
           else format(obs, scientific = FALSE, trim = TRUE)
    codes <- if (is.null(tab)) match(x, obs) else tab$codes
  } else {
    stop(sprintf("`responses`: item '%s' is %s; responses must be integers, factors or ordered factors",
                 name, class(x)[1]), call. = FALSE)
  }
  seen <- tabulate(codes, nbins = length(lev)) > 0   # NA codes are not counted
  if (sum(seen) < 2)
    stop(sprintf("`responses`: item '%s' has %s; an item needs at least two observed categories",
                 name, if (any(seen)) sprintf("the single category '%s'", lev[seen])
                       else "no observed response"), call. = FALSE)
  if (sum(seen) > max_categories)
    stop(sprintf("`responses`: item '%s' has %d observed categories; more than %d is implausible for an item (an identifier or a score column?). To fit it anyway, raise kelvo_control(max_categories = )",
                 name, sum(seen), max_categories), call. = FALSE)
  if (!all(seen)) {
    first <- min(which(seen)); last <- max(which(seen))
    for (k in which(!seen & !quiet)) {
      where <- if (k > first && k < last) "collapsed" else "dropped"
      warning(sprintf("item '%s': category '%s' was not observed and is %s",
                      name, lev[k], where), call. = FALSE)
    }
    codes <- cumsum(seen)[codes]
    lev <- lev[seen]
  }
  list(codes = as.integer(codes), labels = lev, level_order = level_order, suspect = suspect)
}

# responses -> list(y = N x J integer matrix, n_cat, labels, items). The
# items named in `quiet` (fixed items, whose categories their parameters
# state) are recoded without the warnings about unobserved categories,
# likely missing-value codes and level order.
prepare_responses <- function(responses, max_categories = Inf, quiet = character(0)) {
  if (is.null(responses) || !(is.matrix(responses) || is.data.frame(responses)))
    stop("`responses` must be a matrix or a data frame with one column per item", call. = FALSE)
  if (is.matrix(responses) && !(is.numeric(responses) || is.character(responses) ||
                                 is.logical(responses) && all(is.na(responses))))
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
  level_order <- logical(J)
  suspects <- vector("list", J)
  raw <- function(j) if (is.data.frame(responses)) responses[[j]] else responses[, j]
  text <- which(vapply(seq_len(J), function(j) is.character(raw(j)), logical(1)))
  numbers <- character_items(lapply(text, raw), items[text])
  column <- function(j) {
    k <- match(j, text)
    if (is.na(k)) raw(j) else numbers[[k]]
  }
  for (j in seq_len(J)) {
    hush <- items[j] %in% quiet
    r <- recode_item(column(j), items[j], max_categories, hush)
    y[, j] <- r$codes
    labels[[j]] <- r$labels
    level_order[j] <- r$level_order && !hush
    if (!is.null(r$suspect) && !hush) suspects[[j]] <- r$suspect
  }
  names(labels) <- items
  names(suspects) <- items
  holders <- function(code) items[vapply(seq_len(J), function(j) {
    x <- column(j)
    is.numeric(x) && code %in% x
  }, logical(1))]
  warn_missing_codes(suspects[!vapply(suspects, is.null, logical(1))], items, holders,
                     is.data.frame(responses), !is.null(colnames(responses)))
  if (any(level_order)) {
    first <- which(level_order)[1]
    warning(sprintf("%s %s %s: the order of the levels is taken as the category order (%s: %s). Give the order with factor(x, levels = ..., ordered = TRUE)",
                    if (sum(level_order) == 1) "item" else "items",
                    paste0("'", items[level_order], "'", collapse = ", "),
                    if (sum(level_order) == 1) "is an unordered factor" else "are unordered factors",
                    items[first], paste0("'", labels[[first]], "'", collapse = " < ")),
            call. = FALSE)
  }
  list(y = y, n_cat = lengths(labels), labels = labels, items = items)
}

# Character items (as read.csv() gives columns of numbers it did not take
# as numbers) -> numeric, when every value that is not missing or blank is
# a whole number (blanks are missing), with one message naming them. A
# character item of other values is refused: its categories have no order
# to take, which a factor with its levels in order gives.
character_items <- function(cols, names) {
  out <- Map(character_numbers, cols, names)
  if (length(out)) {
    blanks <- any(vapply(cols, function(x) any(!is.na(x) & !nzchar(trimws(x))), logical(1)))
    shown <- paste0("'", utils::head(names, 10), "'", collapse = ", ")
    if (length(names) > 10) shown <- sprintf("%s and %d more", shown, length(names) - 10)
    message(sprintf("`responses`: %s %s %s of whole numbers, read as numbers%s",
                    if (length(out) == 1) "item" else "items", shown,
                    if (length(out) == 1) "is a character column" else "are character columns",
                    if (blanks) " (empty strings as missing)" else ""))
  }
  out
}

# One character item -> its values as numbers (blank strings missing), or
# an error naming the argument `what` and the item when a value is not a
# whole number.
character_numbers <- function(x, name, what = "responses") {
  v <- trimws(x)
  blank <- is.na(v) | !nzchar(v)
  num <- rep(NA_real_, length(v))
  num[!blank] <- suppressWarnings(as.numeric(v[!blank]))
  bad <- which(!blank & !(is.finite(num) & num == round(num)))
  if (length(bad))
    stop(sprintf(paste0("`%s`: item '%s' is character with values that are not whole numbers ",
                        "(%s); give it as a factor with its categories in order, e.g. ",
                        "factor(x, levels = c(%s), ordered = TRUE)"),
                 what, name, paste0("'", utils::head(unique(x[bad]), 3), "'", collapse = ", "),
                 paste0('"', utils::head(sort(unique(x[!blank])), 3), '"', collapse = ", ")),
         call. = FALSE)
  num
}

# The persons whose covariates are complete for every formula, by
# na.action as R's modelling functions apply it: na.omit and na.exclude
# leave the others out (recorded as the "omit" or "exclude" object they
# return), na.fail refuses missing values with a message naming the
# covariate. Returns the na.action record (NULL when nobody is left out).
person_na_action <- function(formulas, data, N, na.action) {
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action))
    stop("`na.action` must be a function such as na.omit, na.exclude or na.fail, or its name",
         call. = FALSE)
  # the variables of the formulas, as the data hold them (so that poly()
  # and the like are computed on the persons kept, as lm does after na.omit)
  frames <- list()
  for (what in names(formulas)) {
    f <- formulas[[what]]
    if (is.null(f) || !inherits(f, "formula") || length(f) != 2L || is.null(data)) next
    vars <- intersect(all.vars(f), names(data))
    if (length(vars)) frames[sprintf("%s: %s", what, vars)] <- as.list(data[vars])
  }
  if (!length(frames)) return(NULL)
  # the usual case first, without a logical matrix of the persons
  if (!any(vapply(frames, anyNA, logical(1)))) return(NULL)
  nas <- vapply(frames, function(v) if (length(dim(v)) == 2L) rowSums(is.na(v)) > 0 else is.na(v),
                logical(N))
  nas <- matrix(nas, N)
  colnames(nas) <- names(frames)
  if (!any(nas)) return(NULL)
  if (identical(na.action, stats::na.fail)) {
    v <- which(colSums(nas) > 0)[1]
    rows <- which(nas[, v])
    stop(sprintf("`%s`: covariate '%s' is NA for %d person(s) (first: row %d); with na.action = na.omit (or na.exclude) they are left out",
                 sub(": .*$", "", names(v)), sub("^[^:]*: ", "", names(v)), length(rows), rows[1]),
         call. = FALSE)
  }
  probe <- data.frame(row = seq_len(N), any_na = ifelse(rowSums(nas) > 0, NA, 0))
  rownames(probe) <- if (!is.null(rownames(data))) rownames(data) else seq_len(N)
  kept <- na.action(probe)
  omitted <- attr(kept, "na.action")
  if (anyNA(kept$any_na))
    stop("`na.action` kept persons with missing covariates; use na.omit, na.exclude or na.fail",
         call. = FALSE)
  if (is.null(omitted)) {
    omitted <- structure(setdiff(seq_len(N), kept$row), class = "omit")
    names(omitted) <- rownames(probe)[omitted]
  }
  if (!length(omitted)) return(NULL)
  if (length(omitted) == N)
    stop("every person has a missing covariate: nothing is left to fit", call. = FALSE)
  omitted
}

# A one-sided formula over `data` -> design without the intercept column
# (the intercepts of the latent regression are fixed at 0). Keeps the model
# frame's terms (with "predvars": the bases of poly(), scale() and the like
# as computed on these persons), factor levels and contrasts, so that
# predict() rebuilds the same columns for new persons, as predict.lm does.
build_design <- function(formula, data, N, what) {
  empty <- structure(matrix(0, N, 0), terms = NULL, xlevels = NULL)
  if (is.null(formula)) return(empty)
  if (!inherits(formula, "formula") || length(formula) != 2L)
    stop(sprintf("`%s` must be a one-sided formula such as ~ x1 + x2", what), call. = FALSE)
  tt <- stats::terms(formula, data = data)
  if (!is.null(attr(tt, "offset")))
    stop(sprintf("`%s`: offset() is not supported; the latent regression estimates a coefficient for every term",
                 what), call. = FALSE)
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
  plain <- plain_design(tt, vars, data, N)
  if (!is.null(plain)) {
    if (!all(is.finite(plain$X)))
      stop(sprintf("`%s`: the design has non-finite values", what), call. = FALSE)
    return(structure(plain$X, terms = plain$terms, xlevels = plain$xlevels))
  }
  mf <- stats::model.frame(tt, data, na.action = stats::na.pass)
  for (v in names(mf)) {
    nas <- which(if (is.matrix(mf[[v]])) rowSums(is.na(mf[[v]])) > 0 else is.na(mf[[v]]))
    if (length(nas))
      stop(sprintf("`%s`: covariate '%s' is NA for %d person(s) (first: row %d); nothing is dropped silently",
                   what, v, length(nas), nas[1]), call. = FALSE)
  }
  tt <- attr(mf, "terms")
  X <- stats::model.matrix(tt, mf)
  contrasts <- attr(X, "contrasts")
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (!all(is.finite(X)))
    stop(sprintf("`%s`: the design has non-finite values", what), call. = FALSE)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  structure(X, terms = stats::delete.response(tt), xlevels = stats::.getXlevels(tt, mf),
            contrasts = contrasts)
}

# A design with the column of ones of a free intercept in front
# ("(Intercept)", attribute "intercept" TRUE), its other attributes kept;
# `n` the persons (for a design without columns).
with_intercept <- function(X, n = nrow(X)) {
  keep <- attributes(X)[setdiff(names(attributes(X)), c("dim", "dimnames"))]
  out <- cbind(matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")), X)
  attributes(out) <- c(attributes(out), keep)
  attr(out, "intercept") <- TRUE
  out
}

# A design of with_intercept() without its column of ones.
design_without_intercept <- function(X) {
  keep <- attributes(X)[setdiff(names(attributes(X)), c("dim", "dimnames", "intercept"))]
  out <- X[, -1L, drop = FALSE]
  attributes(out) <- c(attributes(out), keep)
  out
}

# The design of a formula whose terms are numeric covariates as they are
# (~ x1 + x2: plain double or integer columns of `data`, no NA, no
# functions, interactions or factors), as build_design() gets it through
# model.frame() and model.matrix(): the columns, the terms with the
# frame's predvars and dataClasses, the (empty) levels. NULL for any other
# formula, which takes that way.
plain_design <- function(tt, vars, data, N) {
  if (!identical(attr(tt, "term.labels"), vars) || any(attr(tt, "order") != 1L)) return(NULL)
  cols <- data[vars]
  for (x in cols)
    if (!(is.double(x) || is.integer(x)) || !is.null(attributes(x)) || length(x) != N ||
        anyNA(x))
      return(NULL)
  attr(tt, "predvars") <- attr(tt, "variables")
  attr(tt, "dataClasses") <- structure(rep("numeric", length(vars)), names = vars)
  # (one matrix made from the columns, without an intermediate vector of
  # them all; integer columns alone make an integer matrix, then a double
  # one)
  X <- if (length(vars)) do.call(cbind, unname(cols)) else matrix(0, N, 0)
  if (!is.double(X)) storage.mode(X) <- "double"
  dimnames(X) <- list(NULL, vars)
  list(X = X,
       terms = tt, xlevels = structure(list(), names = character(0)))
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
#' @param nodes Quadrature grid. \code{NULL} (the default) for the automatic
#'   grid: 61 equally spaced nodes on \eqn{[-6, 6]}, widened and refined
#'   between runs of EM until it serves every person's prior of the latent
#'   trait (see Details). Otherwise the grid is used as given: a single
#'   number K for K equally spaced nodes on \eqn{[-6, 6]}, a numeric vector of
#'   equally spaced or arbitrary nodes (weights are then the rectangle-rule
#'   widths), or a list with elements \code{nodes} and \code{weights} (or
#'   \code{node_weights}), in any order of the nodes (the pairs are sorted
#'   by node; a node given twice is refused); the fit
#'   warns when some person's prior falls outside or between its nodes.
#' @param maxit Largest number of EM iterations (E-steps of the EM phase);
#'   reaching it ends the fit, unconverged.
#' @param tol,tol_par EM's own criterion: the relative change of the
#'   marginal log-likelihood between iterations below \code{tol} and the
#'   largest absolute change of a parameter below \code{tol_par}. With
#'   \code{newton = FALSE} it ends the fit; otherwise it is a last resort
#'   where Newton steps cannot be taken (information not positive definite).
#' @param newton Finish EM with Newton steps on the marginal log-likelihood
#'   (analytic gradient and observed information; steps halved when they
#'   lose log-likelihood, EM resumed when that does not help). The fit has
#'   converged when one more Newton step would move no coefficient by more
#'   than \code{tol_newton} of its standard error.
#' @param tol_newton Largest Newton step at the returned estimate, in
#'   standard errors of each coefficient.
#' @param min_wt Rows of the item M-steps whose expected count or posterior
#'   weight is not above \code{min_wt} are left out; in \eqn{[0, 1)}, since
#'   posterior weights are at most 1.
#' @param item_maxit,item_tol Newton iterations and tolerance of each
#'   ordinary item's M-step. A DIF item takes one Newton step per EM
#'   iteration, from sums formed in the E-step's pass over the persons.
#' @param accelerate Speed up EM by squared extrapolation (SQUAREM) after
#'   every two EM steps; an extrapolated point is kept only when it does not
#'   lower the log-likelihood.
#' @param verbose Print one line per EM iteration (instead of the progress
#'   line).
#' @param progress Show the progress of the EM iterations and of the
#'   standard errors: on a console a status line rewritten in place, in a
#'   script writing to a file a line every few seconds (none for a fit that
#'   takes less). \code{options(kelvo.progress = FALSE)} turns it off for
#'   the session.
#' @param max_categories Largest number of categories an item may have;
#'   an item with more (an identifier or a score column given as an item)
#'   is refused (\code{Inf} for no limit).
#' @param quad_tol Largest quadrature error of the marginal log-likelihood
#'   (absolute, summed over persons) that the automatic grid accepts; see
#'   Details. Comparisons of fits (\code{anova()}, \code{dif_scan(confirm =
#'   TRUE)}) read log-likelihood differences within the fits' summed error
#'   estimates as no difference.
#' @param se Standard errors computed at the end of the fit: "hessian" (the
#'   inverse observed information, the analytic negative Hessian of the
#'   marginal log-likelihood by Louis' identity), "opg" (the inverse outer
#'   product of the per-person scores),
#'   "sandwich" (the robust combination of the two) or "none". \code{NULL}
#'   (the default) is "hessian", and "sandwich" for a fit with
#'   \code{weights} or a \code{design}, where it is the design-based
#'   covariance (see \code{\link{kelvo_fit}}); "hessian" there is the
#'   covariance of frequency weights. See \code{\link{vcov.kelvo_fit}}.
#' @param chunk_size Persons per chunk of every pass over the data (E-step,
#'   scores, information): each chunk's node log-likelihood and posterior
#'   exist only during its pass. \code{NULL} chooses it from the numbers of
#'   nodes, items and coefficients so that a chunk's pass holds about 32 MB
#'   (at least 1,000 persons). The results do not depend on it beyond the
#'   order of summation.
#' @param cluster Where the passes run: \code{NULL} (this process), a
#'   number of local worker processes (started for the fit and stopped at its
#'   end), or a cluster from \code{parallel::makeCluster()} (left running),
#'   whose workers must have kelvo installed. Each worker receives its block
#'   of persons once per fit; per pass only the parameters go out and sums
#'   come back. Each local worker holds one of the connections R can open
#'   (128 in all, some in use): a number beyond those left is refused before
#'   any worker starts, and so is a cluster that was stopped. When a worker
#'   dies during the fit, the error names it; the workers the fit started
#'   are all stopped, and the workers of a user's cluster that still answer
#'   are cleared of the fit's persons. An interrupted fit leaves a user's
#'   cluster as it was: what its workers still send is read and dropped, and
#'   the fit's persons are cleared from them. The workers of socket clusters
#'   (parallel's PSOCK and fork clusters) are read one by one, so that one
#'   that dies does not stop the others; other clusters go through
#'   \code{parallel::clusterCall()}.
#' @param threads Threads of the compiled passes over the persons (the
#'   E-steps, the information, the quadrature checks). \code{NULL} takes
#'   \code{getOption("kelvo.threads")}, else the cores R may use
#'   (\code{parallel::detectCores()}, at most \code{OMP_THREAD_LIMIT} or
#'   \code{OMP_NUM_THREADS} when set, and 2 under \code{R CMD check}'s
#'   \code{_R_CHECK_LIMIT_CORES_}). The persons are split into segments fixed
#'   by their number, whose sums are added in order: a fit gives the same
#'   result to the last bit with any number of threads. With
#'   \code{cluster}, each worker uses this many threads.
#' @details The automatic grid. Person i's latent trait has the prior
#'   \eqn{N(\mu_i, \sigma_i^2)}{N(mu[i], sigma[i]^2)} of the latent regression.
#'   A grid serves it when its nodes reach 4 SDs either side of the mean
#'   with gaps of at most half an SD there. EM runs on a fixed grid; when its
#'   estimates give priors the grid does not serve, a grid is chosen that
#'   reaches 6 SDs around every prior mean (and at least \eqn{[-6, 6]}) with
#'   gaps of at most 0.2 SD within each prior's range, and EM resumes there,
#'   until the grid serves every prior. Where the default grid already
#'   serves them (no variance regression, means within about 2 of 0) the fit
#'   is that of 61 nodes on \eqn{[-6, 6]}. Latent SDs below 1e-3 or above
#'   1e4 are the boundary: the fit warns and names the log-variance
#'   coefficient that goes there. \code{maxit} applies to each run of EM.
#'
#'   The quadrature error. At the estimates, the marginal log-likelihood on
#'   the fit's grid is compared with its value on a refined grid (every gap
#'   halved, the range widened on each side by a quarter of its width, at
#'   least 2); 4/3 of the sum over persons of the absolute differences (a
#'   bound for rules whose error falls at least as the square of the gap) is
#'   the error estimate, kept as \code{fit$quad_error} and shown by
#'   \code{print()} and \code{glance()}. With the automatic grid, an
#'   estimate above \code{quad_tol} makes the fit move to a uniform grid
#'   (the trapezoidal rule) over the priors and every person's posterior (6
#'   SDs around each mean: steep items make posteriors much narrower than
#'   priors): the coarsest one predicted to stay below a fiftieth of
#'   \code{quad_tol}, from the errors of coarser grids measured in one pass
#'   over the persons. EM resumes there, and while the estimate still
#'   exceeds \code{quad_tol} every gap is halved and EM resumed again; a
#'   fit that cannot reach it warns and is not converged. Where the grid
#'   already meets the tolerance (most models) this costs one pass over the
#'   data and changes nothing. A grid given by the user is kept; the fit
#'   warns when its error estimate is above \code{quad_tol}.
#' @return A list of class "kelvo_control".
#' @export
kelvo_control <- function(nodes = NULL, maxit = 500, tol = 1e-10, tol_par = 1e-5,
                          min_wt = 1e-8, item_maxit = 25, item_tol = 1e-8,
                          accelerate = TRUE, verbose = FALSE,
                          se = NULL, newton = TRUE, tol_newton = 1e-4,
                          chunk_size = NULL, cluster = NULL, progress = TRUE,
                          max_categories = 30, quad_tol = 1e-3, threads = NULL) {
  auto_grid <- is.null(nodes)
  grid <- if (auto_grid) default_grid() else make_grid(nodes)
  se_types <- c("hessian", "opg", "sandwich", "none")
  se_default <- is.null(se)
  if (se_default) se <- "hessian"
  if (!is.character(se) || length(se) != 1 || is.na(se) || !se %in% se_types)
    stop(sprintf("`se` must be one of %s", paste0('"', se_types, '"', collapse = ", ")),
         call. = FALSE)
  count <- function(x, what) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 1 || x != round(x))
      stop(sprintf("`%s` must be a positive whole number", what), call. = FALSE)
    if (x > .Machine$integer.max)
      stop(sprintf("`%s` must be a positive whole number of at most %d (got %s)", what,
                   .Machine$integer.max, format(x)), call. = FALSE)
    as.integer(x)
  }
  positive <- function(x, what, zero_ok = FALSE, below_one = FALSE) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || (!zero_ok && x == 0) || !is.finite(x))
      stop(sprintf("`%s` must be a single %s number", what,
                   if (zero_ok) "non-negative" else "positive"), call. = FALSE)
    if (below_one && x >= 1)
      stop(sprintf("`%s` must be below 1 (got %s)", what, format(x)), call. = FALSE)
    as.numeric(x)
  }
  flag <- function(x, what) {
    if (!is.logical(x) || length(x) != 1 || is.na(x))
      stop(sprintf("`%s` must be TRUE or FALSE", what), call. = FALSE)
    x
  }
  structure(list(
    nodes = grid$nodes, node_weights = grid$node_weights, auto_grid = auto_grid,
    maxit = count(maxit, "maxit"), tol = positive(tol, "tol", TRUE, below_one = TRUE),
    tol_par = positive(tol_par, "tol_par", TRUE),
    min_wt = positive(min_wt, "min_wt", TRUE, below_one = TRUE),
    item_maxit = count(item_maxit, "item_maxit"), item_tol = positive(item_tol, "item_tol", TRUE),
    accelerate = flag(accelerate, "accelerate"), verbose = flag(verbose, "verbose"),
    se = se, se_default = se_default, newton = flag(newton, "newton"),
    tol_newton = positive(tol_newton, "tol_newton"),
    chunk_size = if (!is.null(chunk_size))
      count(if (identical(chunk_size, Inf)) .Machine$integer.max else chunk_size, "chunk_size"),
    cluster = check_cluster(cluster),
    progress = flag(progress, "progress"),
    max_categories = if (identical(max_categories, Inf)) Inf else
      count(max_categories, "max_categories"),
    quad_tol = positive(quad_tol, "quad_tol"),
    threads = if (is.null(threads)) default_threads() else check_threads(threads)
  ), class = "kelvo_control")
}

# NULL, a number of local workers (as many as R can connect to), or a
# cluster object that was not stopped.
check_cluster <- function(cluster) {
  if (is.null(cluster)) return(cluster)
  if (inherits(cluster, "cluster")) return(check_user_cluster(cluster))
  if (!is.numeric(cluster) || length(cluster) != 1 || is.na(cluster) || cluster < 1 ||
      cluster != round(cluster) || !is.finite(cluster))
    stop("`cluster` must be NULL, a number of worker processes, or a cluster from parallel::makeCluster()",
         call. = FALSE)
  check_worker_count(cluster)
  as.integer(cluster)
}

make_grid <- function(nodes) {
  if (is.list(nodes)) {
    wname <- intersect(c("weights", "node_weights"), names(nodes))
    if (!"nodes" %in% names(nodes) || length(wname) != 1L)
      stop("`nodes` as a list needs elements 'nodes' and 'weights'", call. = FALSE)
    th <- nodes[["nodes"]]
    wt <- nodes[[wname]]
    if (!is.numeric(th) || !is.numeric(wt) || length(th) != length(wt) || length(th) < 2 ||
        !all(is.finite(th)) || !all(is.finite(wt)) || any(wt <= 0))
      stop("`nodes`: 'nodes' and 'weights' must be finite numeric vectors of the same length (at least 2), with positive weights",
           call. = FALSE)
    # a rule is its set of (node, weight) pairs: in the nodes' order
    o <- order(th)
    th <- as.numeric(th)[o]
    if (anyDuplicated(th))
      stop(sprintf("`nodes`: the node %s is given twice; give each node once, with its weight",
                   format(th[anyDuplicated(th)])), call. = FALSE)
    return(list(nodes = th, node_weights = as.numeric(wt)[o]))
  }
  if (!is.numeric(nodes) || !length(nodes) || anyNA(nodes) || !all(is.finite(nodes)))
    stop("`nodes` must be a number of nodes, a numeric vector of nodes, or a list(nodes, weights)",
         call. = FALSE)
  if (length(nodes) == 1) {
    if (nodes < 3 || nodes != round(nodes) || nodes > grid_max_nodes_user)
      stop(sprintf("`nodes`: a number of nodes must be a whole number from 3 to %d",
                   grid_max_nodes_user), call. = FALSE)
    th <- seq(-6, 6, length.out = nodes)
  } else {
    th <- as.numeric(nodes)
    if (is.unsorted(th, strictly = TRUE))
      stop("`nodes` must be strictly increasing", call. = FALSE)
  }
  # rectangle-rule widths: half the distance to each neighbour
  n <- length(th)
  wt <- (c(th[-1], th[n] + (th[n] - th[n - 1])) - c(th[1] - (th[2] - th[1]), th[-n])) / 2
  list(nodes = th, node_weights = wt)
}

# Which persons answered at least one item: one compiled pass down the
# columns, so that no N x J logical matrix (nor a logical vector per item)
# is formed beside the responses.
has_response <- function(y) {
  if (!is.integer(y)) storage.mode(y) <- "integer"
  has_response_cpp(y)
}
