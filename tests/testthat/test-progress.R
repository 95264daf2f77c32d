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

test_that("fits report each E-step and the standard errors, unless silenced", {
  sim <- kelvo_simulate(n_persons = 120, n_items = 3, n_cat = 3, mean = ~ x1,
                        variance = NULL, seed = 4)
  old <- options(kelvo.progress = TRUE, kelvo.progress.interval = 0)
  on.exit(options(old))
  fit_msgs <- function(...) {
    fit <- NULL
    out <- messages_of(fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1, ...))
    list(fit = fit, out = out)
  }
  res <- fit_msgs(control = kelvo_control(nodes = 21, quad_tol = 10))
  em <- grep("^EM \\| [0-9]+ \\|", res$out, value = TRUE)
  # every E-step of EM and of the Newton finish (and the one at the start)
  expect_gt(length(em), res$fit$iterations)
  expect_match(em[1], "^EM \\| 1 \\| E-step 1, log-likelihood -[0-9.]+ \\| [0-9]+ s\n$")
  lls <- sub("^.*log-likelihood (-[0-9.]+) .*$", "\\1", em)
  expect_true(sprintf("%.4f", res$fit$loglik) %in% lls)
  se <- grep("^standard errors \\|", res$out, value = TRUE)
  expect_match(se[1], "^standard errors \\| 1 \\| information matrix \\| [0-9]+ s\n$")
  expect_match(se[2], "^standard errors \\| done \\| [0-9]+ s\n$")
  expect_true(any(grepl("^EM \\| done", res$out)))

  silent <- list(
    list(control = kelvo_control(nodes = 21, quad_tol = 10, progress = FALSE)),
    list(control = kelvo_control(nodes = 21, quad_tol = 10, se = "none", verbose = TRUE))
  )
  for (args in silent) {
    out <- do.call(fit_msgs, args)$out
    expect_false(any(grepl("^(EM|standard errors) \\|", out)))
  }
  # verbose keeps its one line per iteration
  expect_true(any(grepl("^iter +1 +loglik", do.call(fit_msgs, silent[[2]])$out)))
  options(kelvo.progress = FALSE)
  expect_length(fit_msgs(control = kelvo_control(nodes = 21, quad_tol = 10))$out, 0)
  # the option is restored after a fit that turned progress off
  options(kelvo.progress = TRUE)
  fit_msgs(control = kelvo_control(nodes = 21, quad_tol = 10, progress = FALSE, se = "none"))
  expect_true(getOption("kelvo.progress"))
})
