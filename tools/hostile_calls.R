# Hostile arguments, one at a time, for the compiled passes beside the
# E-step kernels of the installed kelvo (the pass over the persons with its
# accumulators, with fixed items' node tables and the DIF path's gradient
# among them, plausible-value
# draws, the DIF path's coordinate descent,
# the DIF items' sums, posterior moments, item codes, response flags, the
# ordinary items' M-steps and gradients, the array exponential). An
# argument that is a list (the pass's persons, point and wants) has each of
# its elements replaced in turn, down to the vectors inside.
#
#   Rscript tools/hostile_calls.R [--routines r1,r2,...] [--verbose]
#
# From one small well-formed problem per routine, every argument in turn is
# replaced by each value of a fixed list: NULL, character, list, factor,
# logical NA, length 0, one element short or twice as long, NA, NaN, Inf,
# -Inf, negative, huge and fractional scalars, one element of the vector
# made special, a matrix transposed, flattened, without rows or columns,
# with 2^31 - 1 columns or rows and no elements, with an extra row or
# column. Each call must end in a result or an R condition; after each, a
# fixed well-formed call must still give its first result. The table of
# outcomes per routine is printed (-v: one line per call, to look through
# the results of hostile calls that return values). Run it with the
# sanitizer build preloaded (tools/sanitize.sh does) to check memory
# accesses. The exit status is 1 when the library's state changed.

args <- commandArgs(trailingOnly = TRUE)
verbose <- "--verbose" %in% args || "-v" %in% args
at <- match("--routines", args)
invisible(suppressPackageStartupMessages(loadNamespace("kelvo")))
ns <- asNamespace("kelvo")
imax <- .Machine$integer.max

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(dirname(sub("^--file=", "", file_arg[1])), "hostile_problems.R"))

# The hostile values for an argument whose well-formed value is v. The
# extents of 2^31 - 1 are given only to matrices that hold no element.
hostile <- function(v) {
  out <- list(null = NULL, chr = "a", list = list(1), lgl_na = NA, factor = factor("a"),
              len0 = v[0], na = NA_real_, nan = NaN, inf = Inf, ninf = -Inf, neg = -1,
              zero = 0, huge = 1e300, int_max = imax, int_min = -imax, frac = 2.5)
  if (length(v) > 1) {
    out$short <- v[-1]
    out$long <- c(v, v)
  }
  if (is.numeric(v) && length(v)) {
    n <- length(v)
    for (sp in c("NA", "NaN", "Inf", "-Inf"))
      out[[paste0("el_", sp)]] <- replace(v, n, if (is.integer(v) && sp == "NA") NA_integer_
                                           else as.numeric(sp))
    out$el_neg <- replace(v, 1, -1)
    out$el_huge <- replace(v, 1, if (is.integer(v)) imax else 1e308)
  }
  if (is.matrix(v)) {
    empty <- if (is.integer(v)) integer(0) else numeric(0)
    out$t <- t(v)
    out$flat <- as.vector(v)
    out$rows0 <- v[0, , drop = FALSE]
    out$cols0 <- v[, 0, drop = FALSE]
    out$huge_cols <- matrix(empty, 0L, imax)
    out$huge_rows <- matrix(empty, imax, 0L)
    out$extra_row <- rbind(v, v[1, ])
    out$extra_col <- cbind(v, v[, 1])
    out$plus_half <- v + 0.5
  }
  out
}

# Cases whose well-formed result would itself be too large to hold are
# left out: a response matrix of 2^31 - 1 persons and no items asks for a
# flag per person, correctly (8 GB).
skip_case <- function(routine, arg, kind) {
  routine == "has_response_cpp" && kind == "huge_rows"
}

sentinel <- function() {
  list(ns$path_cd_cpp(diag(2), c(1, -1), c(0, 0), 10, 0.01, FALSE, 3, 1, 50L, 1e-10),
       ns$posterior_moments_cpp(matrix(c(0.25, 0.5, 0.25), 3, 1), c(-1, 0, 1)))
}

# The paths to the leaves of an argument list: its elements, and the
# elements of those that are non-empty lists, recursively.
leaves <- function(x, at = character(0)) {
  out <- list()
  for (nm in names(x)) {
    v <- x[[nm]]
    if (is.list(v) && length(v)) {
      inner <- if (is.null(names(v))) stats::setNames(v, paste0("[", seq_along(v), "]")) else v
      out <- c(out, leaves(inner, c(at, nm)))
    } else {
      out[[length(out) + 1L]] <- c(at, nm)
    }
  }
  out
}

# x with the leaf at `path` replaced by `value` (NULL kept as an element).
set_leaf <- function(x, path, value) {
  key <- path[1]
  pos <- if (grepl("^\\[[0-9]+\\]$", key)) as.integer(gsub("[^0-9]", "", key)) else key
  if (length(path) == 1L) {
    x[pos] <- list(value)
  } else {
    x[[pos]] <- set_leaf(x[[pos]], path[-1], value)
  }
  x
}

get_leaf <- function(x, path) {
  for (key in path)
    x <- x[[if (grepl("^\\[[0-9]+\\]$", key)) as.integer(gsub("[^0-9]", "", key)) else key]]
  x
}

base <- problem()
routines <- if (is.na(at)) names(base) else strsplit(args[[at + 1L]], ",")[[1]]
stopifnot(all(routines %in% names(base)))
expected <- sentinel()
rows <- list()
damaged <- 0L
for (rt in routines) {
  f <- get(sub("[+].*$", "", rt), ns)  # "routine+variant": another problem for it
  b <- base[[rt]]
  for (path in leaves(b)) {
    arg <- paste(path, collapse = "$")
    values <- suppressWarnings(hostile(get_leaf(b, path)))  # "NA" as a number
    for (kind in names(values)) {
      if (skip_case(rt, arg, kind)) next
      call_args <- set_leaf(b, path, values[[kind]])
      warn <- NULL
      out <- tryCatch(withCallingHandlers(do.call(f, call_args), warning = function(w) {
        warn <<- c(warn, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = function(e) e)
      if (inherits(out, "error")) {
        outcome <- "error"
        msg <- conditionMessage(out)
      } else {
        nums <- unlist(out)
        outcome <- if (length(warn)) "warning"
                   else if (is.numeric(nums) && any(!is.finite(nums))) "non-finite"
                   else "result"
        msg <- if (length(warn)) warn[1] else ""
      }
      if (!identical(sentinel(), expected)) {
        outcome <- "damaged"
        damaged <- damaged + 1L
      }
      rows[[length(rows) + 1L]] <- data.frame(routine = rt, argument = arg, value = kind,
                                              outcome = outcome, stringsAsFactors = FALSE)
      if (verbose)
        cat(sprintf("%-24s %-16s %-10s %-10s %s\n", rt, arg, kind, outcome,
                    substr(gsub("\n", " ", msg), 1L, 120L)))
    }
  }
}
res <- do.call(rbind, rows)
tab <- table(factor(res$routine, levels = routines),
             factor(res$outcome, levels = c("result", "non-finite", "warning", "error", "damaged")))
cat(sprintf("Hostile calls: %d\n\n", nrow(res)))
print(tab)
quit(status = if (damaged > 0) 1L else 0L)
