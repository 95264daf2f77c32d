# Items held at given parameters: their log probabilities, expected
# scores, information and draws against the models' formulas written out
# in plain R here (and the graded kernel of the free items), the
# conversion from the difficulty form against hand-worked tables, and the
# checks of the `fixed` table.

# One checked item of each kind, as check_fixed_items() would return it
# (categories 1..H).
one_item <- function(model, a, d, g = 0, D = 1) {
  H <- if (model %in% c("2pl", "3pl")) 2L else length(d) + 1L
  list(item = "x", model = model, a = a, d = list(d), g = g, D = D,
       categories = list(as.character(seq_len(H))), columns = list(seq_len(H)))
}

# P(y = c | theta), K x H, from the models' definitions. Graded categories
# as differences of the cumulative probabilities, each taken between the
# two tails that are small (so that neither rounds to 1); the 3PL as
# written; the GPCM by exponentials normalised directly.
ref_probs <- function(model, a, d, g, D, theta) {
  if (model == "gpcm") {
    s <- sapply(0:length(d), function(c) D * (c * a * theta + sum(d[seq_len(c)])))
    e <- exp(matrix(s, length(theta)))
    return(e / rowSums(e))
  }
  if (model != "graded") {
    z <- D * (d[1] + a * theta)
    return(cbind((1 - g) * stats::plogis(-z), g + (1 - g) * stats::plogis(z)))
  }
  z <- cbind(Inf, sapply(d, function(dc) D * (dc + a * theta)), -Inf)
  sapply(seq_len(length(d) + 1), function(c) {
    up <- z[, c]
    lo <- z[, c + 1]
    ifelse(up + lo > 0, stats::plogis(-lo) - stats::plogis(-up),
           stats::plogis(up) - stats::plogis(lo))
  })
}

item_cases <- list(
  graded2 = list(model = "graded", a = 1.3, d = 0.4),
  graded4 = list(model = "graded", a = 0.8, d = c(2, 0.1, -1.7)),
  graded5_steep = list(model = "graded", a = 3.5, d = c(6, 2, -2, -9)),
  graded_negative = list(model = "graded", a = -1.1, d = c(1, -1)),
  twopl = list(model = "2pl", a = 1.7, d = -0.6),
  twopl_far = list(model = "2pl", a = 0.6, d = 9),
  threepl = list(model = "3pl", a = 1.4, d = -0.9, g = 0.22),
  threepl_g0 = list(model = "3pl", a = 2.5, d = 1.1, g = 0),
  threepl_g_high = list(model = "3pl", a = 0.9, d = -4, g = 0.97),
  gpcm2 = list(model = "gpcm", a = 1.2, d = -0.3),
  gpcm3 = list(model = "gpcm", a = 0.7, d = c(0.5, -0.5)),
  gpcm5_reversed = list(model = "gpcm", a = 2.2, d = c(-1, 1.5, 0.2, -3))
)
theta_wide <- c(-25, -12, -5.5, -1, -1e-3, 0, 0.37, 2, 6, 13, 25)

test_that("log probabilities of every type equal the model formulas, far into the tails", {
  for (nm in names(item_cases)) for (D in c(1, 1.7)) {
    ic <- item_cases[[nm]]
    g <- if (is.null(ic$g)) 0 else ic$g
    fx <- one_item(ic$model, ic$a, ic$d, g, D)
    lp <- kelvo:::fixed_node_tables(fx, theta_wide)$x
    ref <- log(ref_probs(ic$model, ic$a, ic$d, g, D, theta_wide))
    info <- sprintf("%s, D = %s", nm, D)
    expect_equal(dim(lp), dim(ref), info = info)
    expect_lt(max(abs(lp - ref)), 1e-12, label = info)
    expect_lt(max(abs(rowSums(exp(lp)) - 1)), 1e-12, label = info)
    # probabilities near 0 stay on the log scale instead of underflowing
    expect_true(all(is.finite(lp)), info = info)
  }
  # a probability below the smallest double is still finite on the log scale
  lp <- kelvo:::fixed_node_tables(one_item("graded", 4, c(3, -3)), c(-300, 300))$x
  expect_equal(lp[1, ], c(0, -1197 + log1p(-exp(-6)), -1203), tolerance = 1e-14)
  expect_equal(lp[2, ], c(-1203, -1197 + log1p(-exp(-6)), 0), tolerance = 1e-14)
  expect_true(all(is.finite(lp)))
})

test_that("a graded category between two close intercepts keeps its digits", {
  # P = L(A) - L(B) for A - B = 1e-6: the difference of the two rounded
  # values keeps about 10 digits; the midpoint rule L'((A + B) / 2) (A - B)
  # is off by a relative (A - B)^2 / 24 times the ratio of the third
  # derivative of L to the first, below 1e-13
  d <- c(0.5, 0.5 - 1e-6)
  theta <- c(-3, 0, 2, 9)
  lp <- kelvo:::fixed_node_tables(one_item("graded", 1, d), theta)$x
  width <- d[1] - d[2]   # exact: the stored difference, not 1e-6
  expect_equal(lp[, 2], log(stats::dlogis((d[1] + d[2]) / 2 + theta) * width), tolerance = 1e-13)
})

test_that("a fixed graded item has the likelihood of a free graded item at the same values", {
  # (where no category probability is small: the graded kernel forms the
  # lowest category as 1 - L(z), which keeps fewer digits as it nears 0)
  nodes <- seq(-2, 2, by = 0.25)
  for (D in c(1, 1.7)) {
    a <- 1.35
    d <- c(1.8, 0.2, -0.9, -2.4)
    tab <- kelvo:::fixed_node_tables(one_item("graded", a, d, D = D), nodes)$x
    y <- matrix(1:5, 5, 1)
    # the free item's thresholds and slope carry D
    kernel <- loglik_nk_cpp(y, matrix(c(Inf, D * d, -Inf), 1), D * a, nodes,
                            matrix(0, 0, 1), matrix(0, 0, 1), 0L)
    expect_lt(max(abs(t(tab) - kernel)), tol_exact)
  }
})

test_that("expected scores, score variances and information follow the textbook formulas", {
  theta <- seq(-6, 6, by = 0.25)
  for (nm in names(item_cases)) for (D in c(1, 1.7)) {
    ic <- item_cases[[nm]]
    g <- if (is.null(ic$g)) 0 else ic$g
    mom <- kelvo:::fixed_item_moments(one_item(ic$model, ic$a, ic$d, g, D), theta)
    p <- ref_probs(ic$model, ic$a, ic$d, g, D, theta)
    k <- seq_len(ncol(p))
    m <- drop(p %*% k)
    info <- if (ic$model == "graded") {
      # Samejima: sum_c (P*'_{c-1} - P*'_c)^2 / P_c, P*' = D a P* (1 - P*)
      ps <- cbind(1, sapply(ic$d, function(dc) stats::plogis(D * (dc + ic$a * theta))), 0)
      dps <- D * ic$a * ps * (1 - ps)
      rowSums((dps[, -ncol(dps), drop = FALSE] - dps[, -1, drop = FALSE])^2 / p)
    } else if (ic$model == "gpcm") {
      # Muraki: D^2 a^2 Var(y)
      (D * ic$a)^2 * (drop(p %*% k^2) - m^2)
    } else {
      # Birnbaum: D^2 a^2 (P - g)^2 (1 - P) / ((1 - g)^2 P)
      P <- p[, 2]
      (D * ic$a)^2 * (P - g)^2 * (1 - P) / ((1 - g)^2 * P)
    }
    lab <- sprintf("%s, D = %s", nm, D)
    expect_equal(mom$mean[, 1], m, tolerance = 1e-12, info = lab)
    expect_equal(mom$var[, 1], drop(p %*% k^2) - m^2, tolerance = 1e-9, info = lab)
    expect_equal(mom$information[, 1], info, tolerance = 1e-9, info = lab)
  }
  # far out the information is tiny but neither NaN nor negative
  for (ic in item_cases) {
    mom <- kelvo:::fixed_item_moments(one_item(ic$model, ic$a, ic$d,
                                              if (is.null(ic$g)) 0 else ic$g, 1.7),
                                     c(-60, -30, 30, 60))
    expect_true(all(is.finite(mom$information) & mom$information >= 0))
    expect_true(all(is.finite(mom$var) & mom$var >= 0))
  }
})

test_that("draws invert the upper tail probabilities and follow the probabilities", {
  set.seed(7)
  theta <- stats::rnorm(400)
  for (ic in item_cases[c("graded4", "threepl", "gpcm5_reversed")]) {
    g <- if (is.null(ic$g)) 0 else ic$g
    fx <- one_item(ic$model, ic$a, ic$d, g, 1.7)
    u <- matrix(stats::runif(length(theta)), ncol = 1)
    y <- kelvo:::fixed_item_draws(fx, theta, u)[, 1]
    p <- ref_probs(ic$model, ic$a, ic$d, g, 1.7, theta)
    upper <- t(apply(p, 1, function(r) rev(cumsum(rev(r)))))   # P(y >= c)
    expect_identical(y, as.integer(1 + rowSums(upper[, -1, drop = FALSE] > drop(u))))
  }
  # graded draws are those of the simulation of graded items (same uniforms)
  fx <- one_item("graded", 1.2, c(1, -0.5))
  u <- matrix(stats::runif(length(theta)), ncol = 1)
  sim <- 1L + (stats::plogis(1 + 1.2 * theta) > u) + (stats::plogis(-0.5 + 1.2 * theta) > u)
  expect_identical(kelvo:::fixed_item_draws(fx, theta, u)[, 1], as.integer(sim))
  # frequencies at one trait value, within 4 standard errors
  n <- 20000
  fx <- one_item("gpcm", 0.9, c(0.4, -0.2, -1))
  y <- kelvo:::fixed_item_draws(fx, rep(0.3, n))[, 1]
  p <- ref_probs("gpcm", 0.9, c(0.4, -0.2, -1), 0, 1, 0.3)[1, ]
  expect_true(all(abs(tabulate(y, 4) / n - p) < 4 * sqrt(p * (1 - p) / n)))
})

test_that("the difficulty form converts to slope-intercept parameters and back", {
  # a published-style table worked by hand: d = -a b
  published <- data.frame(
    item = c("g1", "g2", "m1", "m2", "p1", "p2"),
    model = c("graded", "graded", "3pl", "2pl", "gpcm", "gpcm"),
    a = c(1.2, 0.5, 0.9, 1.5, 0.7, 1),
    b = c(NA, NA, 0.4, -1, 0.1, NA),
    b1 = c(-1, 0.8, NA, NA, NA, -0.5), b2 = c(0.2, NA, NA, NA, NA, 0.5),
    b3 = c(1.5, NA, NA, NA, NA, NA),
    c = c(NA, NA, 0.2, NA, NA, NA),
    s1 = c(NA, NA, NA, NA, 0.8, NA), s2 = c(NA, NA, NA, NA, -0.8, NA))
  sub <- kelvo::fixed_from_difficulty(published, D = 1.7, steps = "subtract")
  add <- kelvo::fixed_from_difficulty(published, D = 1.7, steps = "add")
  expect_equal(sub$d1, c(1.2, -0.4, -0.36, 1.5, 0.49, 0.5))
  expect_equal(sub$d2, c(-0.24, NA, NA, NA, -0.63, -0.5))
  expect_equal(sub$d3, c(-1.8, NA, NA, NA, NA, NA))
  expect_equal(sub$g, c(0, 0, 0.2, 0, 0, 0))
  expect_equal(sub$D, rep(1.7, 6))
  # the steps' other sign: b_v = b + s_v
  expect_equal(add$d1[5], -0.7 * 0.9)
  expect_equal(add$d2[5], -0.7 * -0.7)

  # the probabilities of the difficulty form, written out, at some traits
  theta <- c(-3, -0.4, 0, 1.1, 4)
  L <- stats::plogis
  graded <- function(a, b) {
    ps <- cbind(1, sapply(b, function(bc) L(1.7 * a * (theta - bc))), 0)
    ps[, -ncol(ps)] - ps[, -1]
  }
  gpcm <- function(a, bv) {
    e <- exp(sapply(0:length(bv), function(c) 1.7 * a * (c * theta - sum(bv[seq_len(c)]))))
    e / rowSums(e)
  }
  p3 <- 0.2 + 0.8 * L(1.7 * 0.9 * (theta - 0.4))
  p2 <- L(1.7 * 1.5 * (theta + 1))
  want <- list(g1 = graded(1.2, c(-1, 0.2, 1.5)), g2 = graded(0.5, 0.8),
               m1 = cbind(1 - p3, p3), m2 = cbind(1 - p2, p2),
               p1 = gpcm(0.7, c(0.1 - 0.8, 0.1 + 0.8)), p2 = gpcm(1, c(-0.5, 0.5)))
  resp <- as.data.frame(lapply(want, function(w) rep(0:(ncol(w) - 1), length.out = 10)))
  fx <- kelvo:::check_fixed_items(sub, resp, kelvo:::prepare_responses(resp))
  got <- kelvo:::fixed_node_tables(fx, theta)
  for (it in names(want))
    expect_equal(exp(got[[it]]), unname(want[[it]]), tolerance = 1e-12, info = it)

  # back: thresholds, difficulties and guessing as published
  back <- kelvo:::difficulty_from_fixed(sub)
  expect_equal(back$b1[1:2], c(-1, 0.8))
  expect_equal(back$b3[1], 1.5)
  expect_equal(back$b[3:4], c(0.4, -1))
  expect_equal(back$c[3], 0.2)
  expect_equal(c(back$b1[5], back$b2[5]), c(-0.7, 0.9))
  expect_equal(kelvo::fixed_from_difficulty(back)[, c("d1", "d2", "d3", "g")],
               sub[, c("d1", "d2", "d3", "g")])

  # a D column per item overrides the argument; b1 stands for b of a 2pl
  t2 <- data.frame(item = c("u", "v"), model = c("2pl", "2PL"), a = 2, b1 = c(0.5, NA),
                   b = c(NA, 1), D = c(1.7, NA))
  out <- kelvo::fixed_from_difficulty(t2)
  expect_equal(out$D, c(1.7, 1))
  expect_equal(out$d1, c(-1, -2))
  expect_identical(out$model, c("2pl", "2pl"))
})

test_that("the converter refuses tables it would read wrongly", {
  base <- data.frame(item = "p", model = "gpcm", a = 1, b = 0, s1 = 0.5, s2 = -0.5)
  bad <- list(
    list(base, "steps = \"subtract\""),
    list(data.frame(item = "g", model = "graded", a = 1, b1 = 1, b2 = 0), "must increase"),
    list(data.frame(item = "g", model = "graded", a = 1, b1 = -1, b2 = 1, c = 0.2), "not a 3pl"),
    list(data.frame(item = "m", model = "3pl", a = 1, b = 0, c = 0.2, g = 0.2), "both 'c' and 'g'"),
    list(data.frame(item = "m", model = "2pl", a = 1, b = 0, slope = 1), "unknown column.*'slope'"),
    list(data.frame(item = "m", model = "2pl", a = 1, b = 0, b1 = 1), "takes one difficulty"),
    list(data.frame(item = "g", model = "graded", a = 1, b1 = -1, b3 = 1), "without a gap"),
    list(data.frame(item = "g", model = "graded", a = 1, b1 = -1, b2 = NA, b3 = 1),
         "without a missing value"),
    list(data.frame(item = "m", model = "rasch", a = 1, b = 0), "unknown model 'rasch'"),
    list(data.frame(item = "m", model = "2pl", a = 1, b = NA), "no difficulty"),
    list(data.frame(item = "m", model = "2pl", a = NA, b = 0), "slope a of item.*'m' is missing")
  )
  for (case in bad)
    expect_error(kelvo::fixed_from_difficulty(case[[1]]), case[[2]], info = case[[2]])
  expect_error(kelvo::fixed_from_difficulty(base, steps = "both"), "should be one of")
  expect_error(kelvo::fixed_from_difficulty(base, D = 0, steps = "add"), "`D` must be")
})

test_that("the categories of a fixed item: stated, a factor's levels, or the observed codes", {
  tab <- data.frame(item = c("a", "b", "c"), model = c("graded", "gpcm", "3pl"),
                    a = c(1, 1.2, 0.8), d1 = c(1, 0.3, -0.2), d2 = c(-0.2, -0.4, NA),
                    d3 = c(-1.5, NA, NA), g = c(NA, NA, 0.15))
  resp <- data.frame(a = c(0, 1, 2, 1, 0, 2),        # 0..3 of the calibration, 3 not seen
                     b = factor(c("lo", "mid", "lo", "mid", "lo", "mid"), c("lo", "mid", "hi"),
                                ordered = TRUE),
                     c = c(1, 0, 0, 1, 1, 0))
  prep <- suppressWarnings(kelvo:::prepare_responses(resp))   # 'hi' not observed
  tab$categories <- list(0:3, NULL, NULL)
  fx <- kelvo:::check_fixed_items(tab, resp, prep)
  expect_identical(fx$columns, list(1:3, 1:2, 1:2))
  expect_identical(fx$categories[[1]], c("0", "1", "2", "3"))
  expect_identical(fx$categories[[2]], c("lo", "mid", "hi"))
  # kelvo's codes read the matching columns of the full table
  nodes <- c(-1, 0.5)
  full <- kelvo:::fixed_node_tables(fx, nodes, full = TRUE)
  obs <- kelvo:::fixed_node_tables(fx, nodes)
  expect_identical(obs$a, full$a[, 1:3])
  expect_identical(dim(obs$b), c(2L, 2L))
  # categories with a gap among the observed codes, given as strings
  resp2 <- data.frame(a = c(1, 4, 2, 4, 2, 1), b = resp$b, c = resp$c)
  prep2 <- suppressWarnings(kelvo:::prepare_responses(resp2))
  for (cats in list("1:4", "1, 2, 3, 4", list(c(1, 2, 3, 4)))) {
    tab$categories <- I(c(if (is.list(cats)) cats else list(cats), list(NA, NA)))
    fx <- kelvo:::check_fixed_items(tab, resp2, prep2)
    expect_identical(fx$columns[[1]], c(1L, 2L, 4L))
  }
  # a reverse-scored item lists its codes from the top: code 1 is the
  # parameters' last category
  tab$categories <- I(list(4:1, NULL, NULL))
  expect_identical(kelvo:::check_fixed_items(tab, resp2, prep2)$columns[[1]], c(4L, 3L, 1L))
})

test_that("the fixed table's checks name the item and the fault", {
  ok <- data.frame(item = c("i1", "i2", "i3"), model = c("graded", "3pl", "gpcm"),
                   a = c(1, 1.3, 0.8), d1 = c(0.5, -0.2, 0.3), d2 = c(-0.5, NA, -0.1),
                   g = c(NA, 0.2, NA))
  resp <- data.frame(i1 = c(0, 1, 2, 2, 1), i2 = c(0, 1, 1, 0, 1), i3 = c(1, 2, 3, 3, 1),
                     i4 = c(1, 2, 1, 2, 1))
  prep <- kelvo:::prepare_responses(resp)
  expect_silent(kelvo:::check_fixed_items(ok, resp, prep))
  with <- function(...) {
    t <- ok
    ch <- list(...)
    for (v in names(ch)) t[[v]] <- ch[[v]]
    t
  }
  bad <- list(
    list(as.list(ok), "must be a data frame"),
    list(ok[, -3], "lacks the column.*'a'"),
    list(with(b = 1)[, -4], "fixed_from_difficulty"),
    list(with(slope = 1), "unknown column.*'slope'"),
    list(with(d2 = NULL, d3 = c(1, NA, 1)), "without a gap"),
    list(with(item = c("i1", "i1", "i3")), "item 'i1' is given twice"),
    list(with(item = c("i1", "zz", "i3")), "unknown item.*'zz'"),
    list(with(model = c("graded", "4pl", "gpcm")), "'i2' has the unknown model '4pl'"),
    list(with(a = c(1, NA, 1)), "slope a of item.*'i2'"),
    list(with(a = c(1, Inf, 1)), "slope a of item.*'i2'"),
    list(with(d1 = c(0.5, -0.2, Inf)), "intercepts of item.*'i3' are not finite"),
    list(with(d1 = c(NA, -0.2, 0.3)), "intercepts of item.*'i1'.*without a missing"),
    list(with(d2 = c(-0.5, 0.4, -0.1)), "'i2' \\(2pl or 3pl\\) have one intercept"),
    list(with(d2 = c(0.5, NA, -0.1)), "graded item 'i1' must decrease"),
    list(with(g = c(NA, 1, NA)), "3pl item.*'i2' must lie in \\[0, 1\\)"),
    list(with(g = c(NA, -0.1, NA)), "3pl item.*'i2' must lie in \\[0, 1\\)"),
    list(with(g = c(NA, NA, NA)), "3pl item.*'i2' must lie in \\[0, 1\\)"),
    list(with(g = c(0.1, 0.2, NA)), "'i1' have a lower asymptote g but are not 3pl"),
    list(with(D = c(1, 0, 1)), "scaling constant D of item.*'i2'"),
    list(with(categories = list(0:2, 0:2, NULL)), "'i2' lists 3 categories \\(0, 1, 2\\) but its parameters describe 2"),
    list(with(categories = list(c(0, 0, 1), NULL, NULL)), "'i1' lists category '0' twice"),
    # observed categories against the parameters
    list(with(d1 = c(0.5, -0.2, 0.3), d2 = c(-0.5, NA, NA)),
         "item 'i3' has 3 observed categories \\(1, 2, 3\\) but its parameters describe 2"),
    list(with(d3 = c(-1, NA, -0.5)),
         "item 'i1' has 3 observed categories \\(0, 1, 2\\) but its parameters describe 4.*categories"),
    list(with(categories = list(c(1, 2, 3), NULL, NULL)),
         "item 'i1' has observed categories '0' outside the categories of its parameters \\(1, 2, 3\\)")
  )
  for (case in bad)
    expect_error(kelvo:::check_fixed_items(case[[1]], resp, prep), case[[2]], info = case[[2]])
  expect_error(kelvo:::check_fixed_items(ok, resp, prep, dif = c(3L, 4L)),
               "'i3' are DIF items")
  # a factor item's levels are its categories
  fresp <- resp
  fresp$i1 <- factor(c("a", "b", "c", "c", "b"), c("a", "b", "c", "d"))
  expect_error(kelvo:::check_fixed_items(ok, fresp, suppressWarnings(kelvo:::prepare_responses(fresp))),
               "'i1' has 4 levels \\(a, b, c, d\\) but its parameters describe 3")
})

test_that("fixed_from_difficulty(): a missing model is named", {
  tab <- data.frame(item = c("i1", "i2"), model = c(NA, "graded"), a = c(1, 1.2),
                    b = c(0, NA), b1 = c(NA, -0.5), b2 = c(NA, 0.5))
  expect_error(fixed_from_difficulty(tab), "item 'i1' has no model")
})
