# Input checking, grid choice and passes over many persons, in memory bounded
# by a few vectors of the persons plus one block: the same answers as the
# direct computations on all persons at once.

test_that("a numeric item's values, counts and codes come from one pass, as unique(), table() and match() give them", {
  cases <- list(
    integer = c(3L, 1L, NA, 2L, 3L, 3L, -1L),
    double = c(2, 0, NaN, 5, NA, 2, 0),
    large = c(1e9, -1e9, 0, 1e9),
    single = c(NA, 4L, NA),
    none = c(NA_integer_, NA_integer_)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    got <- kelvo:::numeric_item_codes_cpp(x, 1024)
    obs <- sort(unique(x[!is.na(x)]))
    expect_identical(got$values, as.numeric(obs), info = nm)
    expect_identical(got$counts, as.numeric(tabulate(match(x, obs), length(obs))), info = nm)
    expect_identical(got$codes, match(x, obs), info = nm)
    expect_identical(got$bad, 0, info = nm)
  }
  # the first value that is not a whole number (NaN is missing, as is.na() has it)
  expect_identical(kelvo:::numeric_item_codes_cpp(c(1, NaN, 2.5, Inf), 10)$bad, 3)
  expect_identical(kelvo:::numeric_item_codes_cpp(c(1, NA, -Inf), 10)$bad, 3)
  # more distinct values than the cap: left to R
  expect_null(kelvo:::numeric_item_codes_cpp(1:5, 4))
  expect_error(kelvo:::numeric_item_codes_cpp(letters, 4), "integer or double")
})

test_that("items with more values than the compiled pass collects are recoded in R, with the same checks", {
  set.seed(1)
  x <- c(sample(2000L), NA)
  r <- kelvo:::recode_item(x, "id", Inf)
  expect_identical(r$codes, match(x, sort(unique(x))))
  expect_identical(r$labels, as.character(1:2000))
  expect_error(kelvo:::recode_item(x, "id", 30),
               "item 'id' has 2000 distinct values (1 to 2000)", fixed = TRUE)
  expect_error(kelvo:::recode_item(c(x, 0.5), "id", Inf), "not whole numbers (first: 0.5)", fixed = TRUE)
  expect_error(kelvo:::recode_item(c(1, 2, 2.5), "q", 30), "not whole numbers (first: 2.5)", fixed = TRUE)
  # the compiled pass keeps the missing-code warnings' table
  y <- c(rep(1:5, 40), 9)
  expect_identical(kelvo:::recode_item(y, "q", 30)$suspect, kelvo:::missing_codes(y))
})

test_that("rank checks of a design with many rows use its stacked QR factor, with the same messages", {
  n <- kelvo:::design_block + 1000L   # two blocks of rows
  set.seed(3)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.3)
  full <- cbind(x1 = x1, x2 = x2, x3 = x1 - 2 * x2, c = 5, d1 = x2, d0 = 1 - x2,
                big = 1e6 * rnorm(n))
  # the centred columns over their root mean squares (1 for a constant)
  cen <- sweep(full, 2, colMeans(full))
  rms <- sqrt(colMeans(cen^2))
  rms[rms == 0] <- 1
  A <- sweep(cen, 2, rms, "/")
  expect_equal(kelvo:::design_rms(full), sqrt(colMeans(full^2)), tolerance = 1e-14)
  expect_equal(crossprod(kelvo:::design_qr_factor(full)), crossprod(A),
               ignore_attr = TRUE, tolerance = 1e-12)
  cases <- list(c("x1", "x2"), c("x1", "x2", "x3"), c("x1", "c"), c("d1", "d0"),
                c("x2", "big", "d0"))
  for (cols in cases) {
    X <- full[, cols, drop = FALSE]
    # a short design with the same dependency gives the message to expect
    msg <- tryCatch(kelvo:::check_design_rank(X[1:500, , drop = FALSE], "mean"),
                    error = conditionMessage)
    if (is.null(msg)) expect_silent(kelvo:::check_design_rank(X, "mean"))
    else expect_error(kelvo:::check_design_rank(X, "mean"), msg, fixed = TRUE)
  }
  near <- cbind(x1 = x1, near = 1e10 + 1e-3 * x1^2)
  expect_warning(kelvo:::check_design_rank(near, "mean"), "'near' vary only in their last digits")
})

test_that("the rank check of a design with many rows forms no copy of it", {
  skip_if_not(capabilities("profmem"))
  n <- kelvo:::design_block + 5000L
  X <- cbind(a = rnorm(n), b = rnorm(n), c = rnorm(n))
  f <- tempfile()
  on.exit(unlink(f))
  # logged: every allocation of at least the n x 4 matrix [1, X]
  utils::Rprofmem(f, threshold = n * 4 * 8)
  kelvo:::check_design_rank(X, "mean")
  kelvo:::design_rms(X)
  utils::Rprofmem(NULL)
  big <- grep("new page", readLines(f), value = TRUE, invert = TRUE)
  expect_identical(big, character(0))
})

test_that("a grid chosen for many persons is the one their windows give at once", {
  set.seed(5)
  n <- 2L * kelvo:::grid_block + 17L
  mu <- rnorm(n, sd = 1.5)
  sd <- exp(rnorm(n, sd = 0.3))
  post <- list(mu = mu + rnorm(n, sd = 0.3), sd = sd / 2)
  # the windows of all persons as one data frame, merged
  direct <- function(mu, sd, post, level) {
    half <- if (is.null(level)) 1 else 2^level
    sd_min <- min(sd, post$sd)
    w <- kelvo:::grid_windows(mu, pmax(sd, sd_min),
                              (if (is.null(level)) kelvo:::grid_gap_choose else kelvo:::grid_gap_post) / half)
    if (!is.null(post))
      w <- rbind(w, kelvo:::grid_windows(post$mu, pmax(post$sd, sd_min), kelvo:::grid_gap_post / half))
    win <- kelvo:::merge_windows(rbind(data.frame(lo = -6, hi = 6, step = 0.2 / half), w))
    if (is.null(level)) kelvo:::walk_grid(win$lo, win$hi, win$step)
    else kelvo:::uniform_grid(min(win$lo), max(win$hi), min(win$step))
  }
  for (level in list(NULL, 0L)) {
    for (p in list(NULL, post)) {
      ref <- direct(mu, sd, p, level)
      expect_lte(length(ref), kelvo:::grid_max_nodes)
      expect_identical(kelvo:::choose_grid(mu, sd, p, level)$nodes, ref)
    }
  }
})

test_that("chunks' results are folded as they come into the result of joining them", {
  part <- function(i, n) list(sums = list(a = i, b = list(m = diag(2) * i)),
                              persons = list(v = seq_len(n) + 10 * i, k = as.integer(rep(i, n)),
                                             w = matrix(i, 3, n)))
  sizes <- c(4L, 1L, 3L)
  parts <- Map(part, seq_along(sizes), sizes)
  ref <- kelvo:::combine_chunks(parts)
  got <- kelvo:::fold_chunks(seq_along(sizes), function(i) parts[[i]], sum(sizes))
  expect_identical(got, ref)
  # chunks without persons (NULL), and results without per-person parts
  with_null <- c(list(NULL), parts[1:2], list(NULL))
  expect_identical(kelvo:::fold_chunks(with_null, identity, sum(sizes[1:2])),
                   kelvo:::combine_chunks(with_null))
  sums_only <- lapply(parts, function(p) list(sums = p$sums, persons = list()))
  expect_identical(kelvo:::fold_chunks(sums_only, identity, 8L),
                   kelvo:::combine_chunks(sums_only))
  expect_null(kelvo:::fold_chunks(list(NULL), identity, 0L))
})

test_that("simulated responses are the draws of a matrix filled by columns", {
  n <- 300
  J <- 4
  n_cat <- c(2L, 3L, 5L, 4L)
  set.seed(11)
  sim <- kelvo_simulate(n_persons = n, n_items = J, n_cat = n_cat, missing = 0.2)
  # the same stream of draws: covariates, thresholds and slopes, traits,
  # then one uniform per person and item, then the missing responses
  set.seed(11)
  invisible(rnorm(n)); invisible(rbinom(n, 1, 0.5))
  for (h in n_cat) { invisible(runif(h - 1)); invisible(runif(1)) }
  invisible(rnorm(n))
  y <- matrix(NA_integer_, n, J, dimnames = list(NULL, paste0("item", 1:J)))
  for (j in 1:J) {
    tau <- sim$coef[sprintf("item%d:threshold%d", j, seq_len(n_cat[j] - 1))]
    ge <- plogis(outer(sim$coef[[sprintf("item%d:slope", j)]] * sim$theta, tau, "+"))
    y[, j] <- 1L + as.integer(rowSums(ge > runif(n)))
  }
  y[matrix(runif(n * J) < 0.2, n, J)] <- NA
  expect_identical(sim$responses, as.data.frame(y))
})

test_that("a subset of persons runs in the chunks of its own model, without forming it", {
  sim <- kelvo_simulate(n_persons = 120, n_items = 3, seed = 2)
  fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1,
                   control = kelvo_control(se = "none", chunk_size = 7, progress = FALSE))
  set.seed(4)
  idx <- sort(sample(120, 50))
  want <- list(estep = list(tab_items = 1:3, dif_items = integer(0), min_wt = 1e-8,
                            posterior = FALSE))
  ref <- kelvo:::map_chunks(kelvo:::chunk_model(fit$model, idx), 7, kelvo:::pass, fit$params, want)
  expect_identical(kelvo:::map_person_subset(fit$model, idx, kelvo:::pass, fit$params, want), ref)
  expect_length(ref$persons$estep.mean, 50)
})
