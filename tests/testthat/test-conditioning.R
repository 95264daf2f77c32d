# conditioning_pcs(): principal components of background variables,
# against prcomp(scale. = TRUE) on the matrix of contrasts and missing-value
# indicators written out here, and predict() on new rows.

# Components equal up to the sign of each column.
expect_equal_up_to_sign <- function(x, y, tolerance) {
  x <- as.matrix(x)
  y <- as.matrix(y)
  s <- sign(colSums(x * y))
  expect_equal(unname(sweep(x, 2, s, `*`)), unname(y), tolerance = tolerance)
}

# Run `code` with blocks of about `doubles` values, so that the
# cross-product and the components are formed over several blocks.
with_small_blocks <- function(doubles, code) {
  old <- utils::getFromNamespace("pcs_block_doubles", "kelvo")
  utils::assignInNamespace("pcs_block_doubles", doubles, "kelvo")
  on.exit(utils::assignInNamespace("pcs_block_doubles", old, "kelvo"))
  code
}

correlated <- function(N, p, seed) {
  set.seed(seed)
  Z <- matrix(stats::rnorm(N * 3), N, 3)
  X <- Z %*% matrix(stats::runif(3 * p, -1, 1), 3, p) + matrix(stats::rnorm(N * p, 0, 0.6), N, p)
  X <- sweep(X, 2, stats::runif(p, 0.1, 20), `*`) + rep(stats::rnorm(p, 0, 50), each = N)
  colnames(X) <- paste0("v", seq_len(p))
  as.data.frame(X)
}

test_that("complete numeric data: the components and variances of prcomp(scale. = TRUE)", {
  d <- correlated(400, 12, 1)
  ref <- stats::prcomp(d, scale. = TRUE)
  share <- cumsum(ref$sdev^2) / sum(ref$sdev^2)
  for (prop in c(0.3, 0.6, 0.9, 0.99, 1)) {
    pcs <- with_small_blocks(12 * 37, kelvo::conditioning_pcs(d, prop = prop))
    m <- min(which(share >= prop - 1e-12))
    expect_identical(ncol(pcs), m, info = prop)
    expect_identical(names(pcs), paste0("PC", seq_len(m)))
    expect_equal_up_to_sign(pcs, ref$x[, seq_len(m)], tolerance = 1e-10)
    s <- summary(pcs)
    expect_equal(unname(s$importance["Standard deviation", ]), ref$sdev[seq_len(m)],
                 tolerance = 1e-12)
    expect_equal_up_to_sign(s$loadings, ref$rotation[, seq_len(m)], tolerance = 1e-10)
    expect_equal(unname(s$center), unname(ref$center), tolerance = 1e-14)
    expect_equal(unname(s$scale), unname(ref$scale), tolerance = 1e-14)
  }
  # a number of components instead of a share; the sign rule: the largest
  # loading of each component is positive
  pcs <- kelvo::conditioning_pcs(d, n_components = 4, prefix = "bg")
  expect_identical(names(pcs), paste0("bg", 1:4))
  L <- summary(pcs)$loadings
  expect_true(all(L[cbind(apply(abs(L), 2, which.max), 1:4)] > 0))
  # the same rows again give the same components, over blocks or in one
  expect_equal(with_small_blocks(50, stats::predict(pcs, d)), as.data.frame(pcs),
               tolerance = 1e-13, ignore_attr = TRUE)
  expect_equal(stats::predict(pcs), stats::predict(pcs, d), tolerance = 1e-13, ignore_attr = TRUE)
})

test_that("factors become treatment contrasts and missing values indicators", {
  set.seed(2)
  N <- 300
  d <- data.frame(
    x = stats::rnorm(N),
    y = stats::rpois(N, 4),
    f = factor(sample(c("lo", "mid", "hi", "never"), N, TRUE, c(3, 2, 1, 0)),
               levels = c("lo", "mid", "hi", "never")),
    s = sample(c("p", "q"), N, TRUE),
    ok = sample(c(TRUE, FALSE), N, TRUE))
  d$x[sample(N, 25)] <- NA
  d$f[sample(N, 20)] <- NA
  d$x <- d$x + 0.5 * (d$f %in% "mid")
  # the columns written out: x with its NAs at the mean and an indicator,
  # the contrasts of f with NA a level of its own ("never" has no case)
  f <- addNA(droplevels(d$f))
  X <- cbind(x = ifelse(is.na(d$x), mean(d$x, na.rm = TRUE), d$x),
             x_missing = as.numeric(is.na(d$x)),
             y = d$y,
             stats::model.matrix(~ f, data.frame(f = f))[, -1],
             sq = as.numeric(d$s == "q"),
             ok = as.numeric(d$ok))
  ref <- stats::prcomp(X, scale. = TRUE)
  pcs <- kelvo::conditioning_pcs(d, prop = 1)
  s <- summary(pcs)
  expect_identical(rownames(s$loadings),
                   c("x", "x_missing", "y", "fmid", "fhi", "f(missing)", "sq", "ok"))
  expect_equal_up_to_sign(pcs, ref$x, tolerance = 1e-10)
  expect_identical(c(s$numeric, s$factors, s$indicators, s$columns), c(3L, 2L, 1L, 8L))
  expect_output(print(s), "8 standardised columns, 1 of them missing-value indicators")
  expect_output(print(pcs), "8 component\\(s\\) keep 100.0% of the variance; 300 row\\(s\\)")
  # rows with the patterns of the data get their components again
  na_rows <- which(is.na(d$x) | is.na(d$f))
  expect_equal(stats::predict(pcs, d[na_rows, ]), stats::predict(pcs)[na_rows, ],
               tolerance = 1e-13, ignore_attr = TRUE)
  # a constant column is left out, with a message
  d$k <- 3
  expect_message(kelvo::conditioning_pcs(d), "1 constant column\\(s\\) left out: k")
})

test_that("new rows: unseen missing values and levels contribute their columns' centres", {
  set.seed(4)
  N <- 200
  d <- data.frame(a = stats::rnorm(N), b = stats::rnorm(N),
                  g = factor(sample(c("u", "v", "w"), N, TRUE)))
  d$b <- d$b + d$a
  pcs <- kelvo::conditioning_pcs(d, prop = 1)
  s <- summary(pcs)
  by_hand <- function(z) {
    # standardised columns, with 0 for what the recipe cannot represent
    cols <- cbind(a = (z$a - s$center["a"]) / s$scale["a"],
                  b = (z$b - s$center["b"]) / s$scale["b"],
                  gv = ((z$g == "v") - s$center["gv"]) / s$scale["gv"],
                  gw = ((z$g == "w") - s$center["gw"]) / s$scale["gw"])
    cols[!z$g %in% levels(d$g), c("gv", "gw")] <- 0
    cols[is.na(cols)] <- 0
    cols %*% s$loadings
  }
  new <- data.frame(a = c(NA, 0.3, 1), b = c(0.2, -1, 0.5),
                    g = c("u", "zz", NA), stringsAsFactors = FALSE)
  expect_warning(
    expect_warning(
      expect_warning(got <- stats::predict(pcs, new),
                     "'a' is missing for 1 row\\(s\\) but had no missing values.*mean"),
      "'g' has level\\(s\\) 'zz' \\(1 row\\(s\\)\\) that the data of the components did not have"),
    "'g' is missing for 1 row\\(s\\)")
  expect_equal(as.matrix(got), by_hand(new), tolerance = 1e-13, ignore_attr = TRUE)
  # rows the recipe represents raise no warning; other columns are ignored
  expect_silent(stats::predict(pcs, cbind(d[1:3, ], extra = "z")))
  expect_identical(nrow(stats::predict(pcs, d[0, ])), 0L)
})

test_that("conditioning_pcs() and predict() refuse what they cannot use", {
  d <- data.frame(a = c(1, 2, 3, 5), b = c(2, 1, 4, 4), g = factor(c("x", "y", "x", "y")))
  bad <- list(
    list(list(1:3), "`data` must be a data frame"),
    list(d[1, ], "at least two"),
    list(d[, 0], "no variables"),
    list(transform(d, a = c(1, NA, NA, NA) + NA), "'a' is missing \\(NA\\) for every row"),
    list(transform(d, a = c(1, Inf, 2, 3)), "'a' has infinite values"),
    list(transform(d, a = as.Date("2020-01-01") + 0:3), "'a' is Date"),
    list(data.frame(k = c(1, 1, 1)), "every column is constant")
  )
  for (case in bad)
    expect_error(suppressMessages(kelvo::conditioning_pcs(case[[1]])), case[[2]], info = case[[2]])
  expect_error(kelvo::conditioning_pcs(d, prop = 0), "`prop` must be one number in \\(0, 1\\]")
  expect_error(kelvo::conditioning_pcs(d, n_components = 5), "at most 3 components")
  expect_error(kelvo::conditioning_pcs(d, n_components = 1.5), "one whole number")
  pcs <- kelvo::conditioning_pcs(d)
  expect_error(stats::predict(pcs, d[, c("a", "g")]), "lacks the variable\\(s\\) 'b'")
  expect_error(stats::predict(pcs, transform(d, g = 1:4)), "'g' must be a factor or strings")
  expect_error(stats::predict(pcs, transform(d, a = letters[1:4])), "'a' must be numeric")
  expect_error(stats::predict(pcs[, 1, drop = FALSE], d), "lost the components' recipe")
})

test_that("conditioning_pcs(): a factor of one level is a constant column", {
  set.seed(3)
  d <- data.frame(a = rnorm(30), b = rnorm(30), f1 = factor(rep("u", 30)))
  # left out as a constant column is, or refused naming it: never
  # "arguments imply differing number of rows"
  res <- tryCatch(suppressMessages(conditioning_pcs(d)), error = function(e) e)
  if (inherits(res, "error")) {
    expect_match(conditionMessage(res), "f1")
  } else {
    expect_equal(suppressMessages(conditioning_pcs(d[c("a", "b")])), res, ignore_attr = TRUE)
  }
})
