# Per-person outputs formed chunk by chunk of persons (fitted, residuals,
# plausible values) against the same outputs in one piece, and the
# row-wise helpers that replace per-person keys and N x J temporaries
# against the base R idioms they stand for.

chunk_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(41)
      d <- data.frame(x1 = rnorm(2300), g = factor(sample(c("a", "b"), 2300, TRUE)))
      sim <- kelvo_simulate(n_items = 4, n_cat = 3, data = d, mean = ~ x1, variance = ~ g,
                            dif = ~ g, dif_items = 2, dif_slope = TRUE, missing = 0.1, seed = 42)
      fit <- kelvo_fit(sim$responses, d, mean = ~ x1, variance = ~ g, dif = ~ g,
                       dif_items = "item2", dif_slope = TRUE,
                       control = kelvo_control(verbose = FALSE, progress = FALSE))
      cache <<- fit
    }
    cache
  }
})

with_chunk_size <- function(fit, size) {
  fit$model$persons$size <- size
  fit
}

test_that("fitted() and residuals() in chunks of persons equal them in one chunk", {
  fit <- chunk_fixture()
  whole <- with_chunk_size(fit, 1e6L)
  # 333 does not divide the 2300 persons: the last chunk is short; 2299
  # leaves one person to the last chunk (rounding differs in the last bits)
  for (size in c(333L, nrow(fit$model$y) - 1L)) {
    parts <- with_chunk_size(fit, size)
    expect_equal(fitted(parts), fitted(whole), tolerance = 1e-12, info = size)
    for (type in c("response", "pearson"))
      expect_equal(residuals(parts, type = type), residuals(whole, type = type),
                   tolerance = 1e-12, info = paste(size, type))
  }
  expect_identical(is.na(fitted(with_chunk_size(fit, 333L))), is.na(fit$model$y))
})

test_that("plausible values drawn chunk by chunk are the draws of one pass", {
  fit <- chunk_fixture()
  draw <- function(size, ...) {
    set.seed(7)
    plausible_values(with_chunk_size(fit, size), ...)
  }
  one <- draw(1e6L, n = 2)
  # 1000 persons per chunk (two full chunks and a short one), and a size
  # that is rounded down to whole blocks of draws
  expect_identical(draw(1000L, n = 2), one)
  expect_identical(draw(1999L, n = 2), one)
  expect_identical(draw(1L, n = 2), one)
  # the fitted persons as new ones: their designs rebuilt from the data
  # differ from the fit's (centred and back) in the last bit, which moves
  # the exact draws by as much
  expect_equal(draw(1000L, n = 2, newresponses = fit$model$y, newdata = fit$data), one,
               tolerance = 1e-12)
})

test_that("the row-wise helpers agree with the base R idioms they replace", {
  set.seed(3)
  # grid windows: first occurrences of distinct triples, as unique() of a data frame
  a <- sample(c(-1, 0.5, 2), 400, TRUE)
  b <- sample(c(1, 3), 400, TRUE)
  s <- sample(c(0.25, 0.5), 400, TRUE)
  ref <- as.integer(rownames(unique(data.frame(a, b, s))))
  expect_identical(kelvo:::first_distinct(a, b, s), ref)
  expect_identical(kelvo:::first_distinct(1, 2, 3), 1L)
  # groups of persons by equal rows of a design, in order of their first person
  W <- cbind(u = sample(c(0, 1), 300, TRUE), v = sample(c(-2.5, 0, 7), 300, TRUE))
  key <- paste(W[, 1], W[, 2])
  ref <- unname(split(seq_len(300), factor(key, levels = unique(key))))
  expect_identical(unname(kelvo:::row_groups(W, 30)), ref)
  expect_null(kelvo:::row_groups(W, 5))
  expect_identical(unname(kelvo:::row_groups(W[1, , drop = FALSE], 1)), list(1L))
  # persons with at least one response
  y <- matrix(sample(c(1L, 2L, NA), 600, TRUE, prob = c(0.2, 0.2, 0.6)), 200)
  expect_identical(kelvo:::has_response(y), rowSums(!is.na(y)) > 0)
})
