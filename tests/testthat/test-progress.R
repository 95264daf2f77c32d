# The progress reporter: when it writes, what, and where it is silenced.
# A fake clock makes the timing deterministic.

fake_clock <- function() {
  now <- 0
  list(read = function() now, set = function(t) now <<- t)
}
messages_of <- function(expr) {
  out <- character(0)
  withCallingHandlers(expr, message = function(m) {
    out <<- c(out, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  out
}

test_that("in a log: a line every few seconds, none for a short step, a last line", {
  withr_opts <- options(kelvo.progress = TRUE, kelvo.progress.interval = 5)
  on.exit(options(withr_opts))
  clk <- fake_clock()
  # (time of each tick) -> lines written
  run <- function(times, total = NA) messages_of({
    p <- kelvo:::progress_new("EM", total = total, inplace = FALSE, clock = clk$read)
    for (t in times) { clk$set(t); p$tick(sprintf("step at %g", t)) }
    p$done()
  })
  clk$set(0)
  expect_length(run(c(0.5, 1, 4.9)), 0)
  clk$set(0)
  out <- run(c(1, 5, 6, 9.9, 10, 16, 17))
  expect_equal(out, c("EM | 2 | step at 5 | 5 s\n", "EM | 5 | step at 10 | 10 s\n",
                      "EM | 6 | step at 16 | 16 s\n", "EM | done | 17 s\n"))
  clk$set(0)
  out <- run(c(2, 6, 7), total = 3)
  expect_equal(out, c("EM | 2/3 | step at 6 | 6 s\n", "EM | 3/3 | done | 7 s\n"))
})

test_that("on a console: one line rewritten in place, cleared at the end", {
  old <- options(kelvo.progress = TRUE)
  on.exit(options(old))
  clk <- fake_clock()
  out <- messages_of({
    p <- kelvo:::progress_new("standard errors", total = 5, inplace = TRUE, clock = clk$read)
    for (t in c(0.1, 0.6, 0.7, 1.0)) { clk$set(t); p$tick("a long status text") }
    clk$set(1.3)
    p$tick("short")
    p$done()
    p$done()
  })
  expect_true(all(startsWith(out, "\r")))
  expect_false(any(grepl("\n", out)))
  expect_equal(trimws(out[1]), "standard errors | 2/5 | a long status text | 1 s")
  expect_equal(trimws(out[3]), "standard errors | 5/5 | short | 1 s")
  # a shorter line blanks what is left of the longer one; done() clears it once
  expect_equal(nchar(out[3]), nchar(out[2]))
  expect_length(out, 4)
  expect_match(out[4], "^\r +\r$")
})

test_that("a fit reports all its steps on one counter and one clock, unless silenced", {
  # a variance regression: the fit changes grid twice and finishes by Newton
  sim <- kelvo_simulate(n_persons = 800, n_items = 6, n_cat = c(2, 3, 4, 5, 3, 2),
                        mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                        dif_items = c(2, 5), dif_slope = TRUE, missing = 0.1, seed = 7)
  old <- options(kelvo.progress = TRUE, kelvo.progress.interval = 0)
  on.exit(options(old))
  fit_msgs <- function(...) {
    fit <- NULL
    out <- messages_of(fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2,
                                        variance = ~ x1, dif = ~ x1 + x2,
                                        dif_items = c("item2", "item5"), dif_slope = TRUE, ...))
    list(fit = fit, out = out)
  }
  # persons in chunks of 300: the passes report how far they are
  res <- fit_msgs(control = kelvo_control(chunk_size = 300))
  out <- res$out
  fit <- res$fit
  expect_gt(length(unique(fit$trace_grid)), 1)
  parts <- strsplit(sub("\n$", "", out), " | ", fixed = TRUE)
  phase <- vapply(parts, `[`, "", 1)
  # every step named, in the order of a fit, and one last line
  expect_true(all(c("start values", "EM", "grid", "Newton", "quadrature check",
                    "standard errors", "units") %in% phase))
  expect_identical(match(c("start values", "EM", "Newton", "standard errors", "units"), phase),
                   sort(match(c("start values", "EM", "Newton", "standard errors", "units"), phase)))
  expect_match(out[length(out)], "^fit \\| done \\| [0-9]+ s\n$")
  expect_false(any(grepl("\\| done \\|", out[-length(out)])))
  # one counter: the accepted points of all runs, never restarting; one clock
  body <- parts[-length(parts)]
  count <- as.integer(vapply(body, `[`, "", 2))
  expect_false(is.unsorted(count))
  expect_equal(max(count), length(fit$trace))
  secs <- as.numeric(sub(" s$", "", vapply(parts, function(p) p[length(p)], "")))
  expect_false(is.unsorted(secs))
  # one counted step per accepted point, E-steps counted across the runs
  steps <- grep("^(EM|Newton) \\| [0-9]+ \\| E-step [0-9]+, log-likelihood -[0-9.]+ \\| [0-9]+ s\n$",
                out, value = TRUE)
  visits <- as.integer(sub("^.*E-step ([0-9]+),.*$", "\\1", steps))
  expect_false(is.unsorted(visits))
  # the log-likelihood shown is that of the accepted points, ending at the fit's
  shown <- as.numeric(sub("^.*log-likelihood (-[0-9.]+).*$", "\\1",
                          grep("log-likelihood -", out, value = TRUE)))
  expect_equal(shown[length(shown)], round(fit$loglik, 4))
  expect_setequal(round(fit$trace, 4), unique(shown))
  # the passes' chunks under the step that runs them
  expect_true(any(grepl("^Newton \\| [0-9]+ \\| information at log-likelihood -[0-9.]+, persons 300/800 \\|", out)))
  expect_true(any(grepl("^EM \\| [0-9]+ \\| E-step [0-9]+, log-likelihood -[0-9.]+, persons 600/800 \\|", out)))
  expect_true(any(grepl("^standard errors \\| [0-9]+ \\| information matrix", out)))

  silent <- list(
    list(control = kelvo_control(progress = FALSE)),
    list(control = kelvo_control(se = "none", verbose = TRUE))
  )
  for (args in silent) {
    out <- do.call(fit_msgs, args)$out
    expect_false(any(grepl("^(EM|Newton|standard errors|fit) \\|", out)))
  }
  # verbose keeps its one line per iteration
  expect_true(any(grepl("^iter +1 +loglik", do.call(fit_msgs, silent[[2]])$out)))
  options(kelvo.progress = FALSE)
  expect_length(fit_msgs(control = kelvo_control())$out, 0)
  # the option is restored after a fit that turned progress off
  options(kelvo.progress = TRUE)
  fit_msgs(control = kelvo_control(progress = FALSE, se = "none"))
  expect_true(getOption("kelvo.progress"))
})

test_that("a hosting reporter carries the reporters made inside it", {
  old <- options(kelvo.progress = TRUE, kelvo.progress.interval = 0)
  on.exit(options(old))
  clk <- fake_clock()
  out <- messages_of({
    host <- kelvo:::progress_new("EM", inplace = FALSE, clock = clk$read, host = TRUE)
    clk$set(1)
    host$tick("step one")
    inner <- kelvo:::progress_new("standard errors")
    clk$set(2)
    inner$tick("information matrix")
    inner$done()
    clk$set(3)
    host$tick("step two")
    host$done()
  })
  expect_equal(out, c("EM | 1 | step one | 1 s\n", "standard errors | 1 | information matrix | 2 s\n",
                      "EM | 2 | step two | 3 s\n", "EM | done | 3 s\n"))
  # with the host done, a new reporter is on its own again
  out <- messages_of({
    p <- kelvo:::progress_new("plausible values", inplace = FALSE, clock = clk$read)
    p$tick("set 1")
    p$done()
  })
  expect_match(out[1], "^plausible values \\| 1 \\| set 1")
})

test_that("refits of a DIF scan and plausible values with parameter draws are labelled", {
  truth <- kelvo_simulate(n_persons = 400, n_items = 4, n_cat = 3, mean = NULL,
                          variance = NULL, dif = ~ x2, dif_items = 2, seed = 5)$coef
  truth[["item2:dif:x2"]] <- 2
  sim <- kelvo_simulate(n_persons = 400, n_items = 4, n_cat = 3, mean = NULL, variance = NULL,
                        dif = ~ x2, dif_items = 2, coef = truth, seed = 5)
  fit <- kelvo_fit(sim$responses, sim$data)
  old <- options(kelvo.progress = TRUE, kelvo.progress.interval = 0)
  on.exit(options(old))
  out <- messages_of(sc <- dif_scan(fit, dif = ~ x2, confirm = TRUE))
  expect_true(any(sc$flagged))
  expect_true(any(grepl("^DIF scan \\| 1 \\| score tests of 4 items \\|", out)))
  for (it in sc$item[sc$flagged])
    expect_true(any(grepl(sprintf("^confirm refit %s: (EM|Newton) \\| [0-9]+ \\| E-step", it), out)))
  set.seed(1)
  out <- messages_of(plausible_values(fit, n = 3, parameter_draws = TRUE))
  drawn <- grep("^plausible values \\| [0-9]/3 \\| set [0-9] drawn", out, value = TRUE)
  expect_equal(sub(" \\| [0-9]+ s\n$", "", drawn),
               sprintf("plausible values | %d/3 | set %d drawn", 1:3, 1:3))
})
