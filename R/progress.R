# Progress of the long steps (EM iterations, standard errors), on by
# default, in consoles and scripts alike, without flooding a log. On a
# console or a terminal one status line is rewritten in place; otherwise
# (Rscript writing to a file, a knitted document) a line is written every
# few seconds, and nothing at all for a step that ends sooner. The output
# is a message (stderr), so suppressMessages() silences it too.
#
# Off with options(kelvo.progress = FALSE), or for one fit with
# kelvo_control(progress = FALSE). options(kelvo.progress.interval = s)
# sets the seconds between two lines of a log (default 5).

progress_line_interval <- 5     # seconds between lines written to a log
progress_inplace_interval <- 0.2  # seconds between rewrites of a console line
progress_inplace_delay <- 0.5   # a console line appears after this long

progress_enabled <- function() {
  op <- getOption("kelvo.progress", TRUE)
  !(is.logical(op) && length(op) == 1 && !is.na(op) && !op)
}

# Can the output be rewritten in place (carriage return)? R's console and
# IDE consoles can; so can a terminal, but not a file or a pipe.
progress_inplace <- function() {
  interactive() || isTRUE(tryCatch(isatty(stderr()), error = function(e) FALSE))
}

#' A progress reporter
#'
#' @param label What is being done, e.g. "EM".
#' @param total Number of steps when known (shown as k/total), else NA.
#' @param show Report at all; by default unless options(kelvo.progress =
#'   FALSE).
#' @param inplace Rewrite one line (console, terminal) rather than write a
#'   line every few seconds; by default from the output.
#' @param clock A function giving the time in seconds (for tests).
#' @return A list of two functions: \code{tick(status = "")} counts one
#'   step and may report it with its status; \code{done(status = "")} ends
#'   the report (clears the console line; in a log, a last line when
#'   anything was written). Both return NULL invisibly.
#' @keywords internal
#' @noRd
progress_new <- function(label, total = NA, show = NULL, inplace = NULL,
                         clock = function() proc.time()[["elapsed"]]) {
  if (is.null(show)) show <- progress_enabled()
  if (!show)
    return(list(tick = function(status = "") invisible(NULL),
                done = function(status = "") invisible(NULL)))
  if (is.null(inplace)) inplace <- progress_inplace()
  interval <- if (inplace) progress_inplace_interval else
    getOption("kelvo.progress.interval", progress_line_interval)
  start <- clock()
  last <- start
  count <- 0L
  shown <- FALSE
  width <- 0L
  finished <- FALSE

  text <- function(status, final = FALSE) {
    now <- clock() - start
    steps <- if (!is.na(total)) sprintf("%d/%d", count, as.integer(total)) else
      if (!final) as.character(count) else ""
    parts <- c(label, steps, status, sprintf("%.0f s", now))
    paste(parts[nzchar(parts)], collapse = " | ")
  }
  write_line <- function(txt) {
    if (inplace) {
      txt <- substr(txt, 1, max(20L, getOption("width", 80L) - 1L))
      pad <- strrep(" ", max(0L, width - nchar(txt)))
      width <<- nchar(txt)
      message("\r", txt, pad, appendLF = FALSE)
    } else {
      message(txt)
    }
    shown <<- TRUE
  }
  tick <- function(status = "") {
    if (finished) return(invisible(NULL))
    count <<- count + 1L
    now <- clock()
    first_due <- if (inplace) progress_inplace_delay else interval
    if ((shown && now - last >= interval) || (!shown && now - start >= first_due)) {
      last <<- now
      write_line(text(status))
    }
    invisible(NULL)
  }
  done <- function(status = "") {
    if (finished) return(invisible(NULL))
    finished <<- TRUE
    if (!shown) return(invisible(NULL))
    if (inplace) message("\r", strrep(" ", width), "\r", appendLF = FALSE)
    else write_line(text(if (nzchar(status)) status else "done", final = TRUE))
    invisible(NULL)
  }
  list(tick = tick, done = done)
}
