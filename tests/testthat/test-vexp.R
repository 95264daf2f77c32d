# The array exponential of the compiled passes against R's exp() (the C
# library's), for every variant this build and processor have.

vexp_variants <- c("auto", "base", "avx2", "avx512")

# Distance of `got` from `ref` in units in the last place of `ref` (the
# spacing of doubles at ref: 2^(e - 52) for a normal ref in [2^e, 2^(e+1)),
# 2^-1074 for a subnormal ref or 0); 0 where both are the same value, the
# same infinity or both NaN (or NA), Inf where only one is.
ulp_error <- function(got, ref) {
  out <- rep(Inf, length(ref))
  same <- (is.na(got) & is.na(ref)) | (!is.na(got) & !is.na(ref) & got == ref)
  out[same] <- 0
  fin <- !same & is.finite(ref) & is.finite(got)
  e <- pmax(floor(log2(pmax(ref[fin], 2^-1074))), -1022)
  out[fin] <- abs(got[fin] - ref[fin]) / 2^(e - 52)
  out
}

test_that("vexp is within 2 ulps of exp() over the whole range of doubles", {
  set.seed(42)
  lo <- log(2^-1074)      # smallest subnormal result: -744.44
  hi <- log(.Machine$double.xmax)
  x <- c(
    stats::runif(2e5, -760, 720),                    # the whole range and beyond
    stats::runif(5e4, -1, 1), stats::runif(5e4, -1e-12, 1e-12), 0, -0,
    stats::runif(5e4, -50, 0),                       # the posterior weights' range
    stats::runif(5e4, lo - 1, log(2^-1022)),         # subnormal results, underflow to 0
    -745.13321910194122, -745.1332191019411, -744.44007192138122, -708.39641853226408,
    stats::runif(5e4, hi - 2, hi), hi, hi + 1e-13, 709.7827128933841, 710, 745,
    (-1100:1100) * log(2) / 2,                       # ties of the reduction
    .Machine$double.xmin, 2^-1074, 1e300, -1e300, .Machine$double.xmax,
    -.Machine$double.xmax, Inf, -Inf, NaN, NA)
  ref <- exp(x)
  for (v in vexp_variants) {
    got <- vexp_cpp(x, v)
    if (is.null(got)) next                           # not on this processor
    err <- ulp_error(got, ref)
    expect_lte(max(err), 2, label = v)
    # the special values exactly
    expect_identical(vexp_cpp(c(0, -0, Inf, -Inf, 710, 1e300, -746, -1e300), v),
                     c(1, 1, Inf, 0, Inf, Inf, 0, 0), label = v)
    expect_true(all(is.na(vexp_cpp(c(NaN, NA, NaN), v))), label = v)
  }
  # the baseline vector code is always built with GCC's and clang's vector
  # extensions; without them "base" falls back to exp() itself
  expect_false(is.null(vexp_cpp(1, "base")) && is.null(vexp_cpp(1, "libm")))
  expect_identical(vexp_cpp(x, "libm"), ref)
})

test_that("an element's exponential does not depend on where it lies in the array", {
  # whole vectors and the zero-padded last few alike: every length up to 17,
  # each element against the element alone
  set.seed(3)
  x <- c(stats::runif(15, -700, 700), -745, NaN)
  for (v in vexp_variants) {
    if (is.null(vexp_cpp(1, v))) next
    alone <- vapply(x, function(e) vexp_cpp(e, v), numeric(1))
    for (n in seq_along(x))
      expect_identical(vexp_cpp(x[seq_len(n)], v), alone[seq_len(n)], label = paste(v, n))
  }
  expect_identical(vexp_cpp(numeric(0), "auto"), numeric(0))
  expect_error(vexp_cpp(1, "sse9"), "unknown variant")
})
