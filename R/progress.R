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
#' @param host Whether the reporters made while this one runs report on its
#'   line, with its clock and counter (a fit's one report of all its
#'   steps): such a reporter relabels the host's lines with its own label
#'   while it runs (its ticks do not count), and its \code{done()} gives the
#'   host its label back.
#' @return A list of functions, each returning NULL invisibly:
#'   \code{tick(status = "", ...)} counts one step and may report it with its
#'   status; \code{note(status, ...)} says what is being done now without
#'   counting a step (the status of the lines until the next tick or note);
#'   with arguments in \code{...}, the status is a \code{sprintf()} format,
#'   formatted only when a line is written (most steps write none);
#'   \code{pulse(detail)} may report the current status with a detail of
#'   how far it is (called through \code{progress_pulse()} from inside a
#'   long step); \code{phase(label)} relabels the lines that follow (EM,
#'   Newton, ...); \code{done(status = "")} ends the report (clears the
#'   console line; in a log, a last line when anything was written).
#'   While it runs, the reporter is the one \code{progress_pulse()} reaches.
#' @keywords internal
#' @noRd
progress_new <- function(label, total = NA, show = NULL, inplace = NULL,
                         clock = progress_clock, host = FALSE) {
  if (is.null(show)) {
    adopt <- progress_host()
    if (!is.null(adopt)) return(adopt(label))
    show <- progress_enabled()
  }
  if (!show) {
    quiet <- function(...) invisible(NULL)
    return(list(tick = quiet, note = quiet, pulse = quiet, phase = quiet, done = quiet))
  }
  # The kind of output (console or log) is asked for only once a line may
  # be due: most steps end long before, and the question costs more than
  # the step's other reporting.
  interval <- NULL
  settle <- function() {
    if (is.null(inplace)) inplace <<- progress_inplace()
    interval <<- if (inplace) progress_inplace_interval else
      getOption("kelvo.progress.interval", progress_line_interval)
  }
  if (!is.null(inplace)) settle()
  start <- clock()
  last <- start
  count <- 0L
  shown <- FALSE
  width <- 0L
  finished <- FALSE
  # status of the step under way (tick or note): a string, or a format and
  # its arguments
  current <- ""
  current_args <- NULL
  status_text <- function(detail = NULL) {
    st <- if (length(current_args)) do.call(sprintf, c(list(current), current_args)) else current
    paste(c(if (nzchar(st)) st, detail), collapse = ", ")
  }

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
  report <- function(detail = NULL) {
    now <- clock()
    if (is.null(interval)) {
      if (now - start < min(progress_inplace_delay,
                            getOption("kelvo.progress.interval", progress_line_interval)))
        return(invisible(NULL))
      settle()
    }
    first_due <- if (inplace) progress_inplace_delay else interval
    if ((shown && now - last >= interval) || (!shown && now - start >= first_due)) {
      last <<- now
      write_line(text(status_text(detail)))
    }
    invisible(NULL)
  }
  tick <- function(status = "", ...) {
    if (finished) return(invisible(NULL))
    count <<- count + 1L
    current <<- status
    current_args <<- if (...length()) list(...)
    report()
  }
  note <- function(status, ...) {
    if (finished) return(invisible(NULL))
    current <<- status
    current_args <<- if (...length()) list(...)
    report()
  }
  pulse <- function(detail) {
    if (finished) return(invisible(NULL))
    report(detail)
  }
  phase <- function(new_label) {
    label <<- new_label
    invisible(NULL)
  }
  # a reporter made while this one hosts: this one's line under its label
  adopt <- function(child_label) {
    outer <- label
    label <<- child_label
    closed <- FALSE
    say <- function(status = "", ...) {
      if (!closed) {
        label <<- child_label
        note(status, ...)
      }
      invisible(NULL)
    }
    list(tick = say, note = say, pulse = pulse,
         phase = function(new_label) if (!closed) phase(new_label) else invisible(NULL),
         done = function(status = "") {
           if (!closed) {
             closed <<- TRUE
             label <<- outer
           }
           invisible(NULL)
         })
  }
  id <- progress_push(pulse, if (host) adopt)
  done <- function(status = "") {
    if (finished) return(invisible(NULL))
    finished <<- TRUE
    progress_pop(id)
    if (!shown) return(invisible(NULL))
    if (inplace) message("\r", strrep(" ", width), "\r", appendLF = FALSE)
    else write_line(text(if (nzchar(status)) status else "done", final = TRUE))
    invisible(NULL)
  }
  list(tick = tick, note = note, pulse = pulse, phase = phase, done = done)
}

# Seconds on the clock of the reporters.
progress_clock <- function() unclass(Sys.time())

# The running reporters, innermost last. progress_pulse() reaches the
# innermost from deep inside a long step (each chunk of a pass over the
# persons) without the step knowing who reports it: the E-steps and the
# information of a large fit show how far they are.
progress_running <- new.env(parent = emptyenv())
progress_running$pulses <- list()
progress_running$hosts <- list()
progress_running$next_id <- 0L

progress_push <- function(pulse, adopt = NULL) {
  id <- progress_running$next_id + 1L
  progress_running$next_id <- id
  progress_running$pulses[[as.character(id)]] <- pulse
  if (!is.null(adopt)) progress_running$hosts[[as.character(id)]] <- adopt
  id
}

progress_pop <- function(id) {
  progress_running$pulses[[as.character(id)]] <- NULL
  progress_running$hosts[[as.character(id)]] <- NULL
  invisible(NULL)
}

# The `adopt` function of the innermost running reporter when it hosts
# the reporters made inside it (progress_new(host = TRUE)), else NULL.
progress_host <- function() {
  p <- progress_running$pulses
  if (!length(p)) return(NULL)
  progress_running$hosts[[names(p)[length(p)]]]
}

# Report how far the current step is (e.g. "persons 20000/100000") to the
# innermost running reporter, if any.
progress_pulse <- function(detail) {
  p <- progress_running$pulses
  if (length(p)) p[[length(p)]](detail)
  invisible(NULL)
}
