# The .Call boundary: registration, argument conversion, error conditions.

good_args <- function() {
  list(y = matrix(c(1L, 2L), 2, 1), alpha = matrix(c(Inf, 0, -Inf), 1),
       beta = 1, nodes = c(-1, 1), ishift = matrix(0, 0, 1),
       sshift = matrix(0, 0, 1), flags = 0L)
}
call_loglik <- function(a) do.call(loglik_nk_cpp, unname(a))

test_that("the routine table holds exactly the registered entries", {
  routines <- getDLLRegisteredRoutines("kelvo")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  calls <- routines$.Call
  nargs <- vapply(calls, function(r) r$numParameters, integer(1))
  expected <- c(`_kelvo_loglik_nk_cpp` = 7L, `_kelvo_estep_cpp` = 5L,
                `_kelvo_pseudo_tab_cpp` = 3L, `_kelvo_cumlogit_fit_cpp` = 8L,
                `_kelvo_scores_cpp` = 16L, `_kelvo_gamma_glm_cpp` = 4L,
                `_kelvo_wls_cpp` = 3L)
  expect_setequal(names(nargs), names(expected))
  expect_equal(nargs[names(expected)], expected)
  # dynamic lookup is off: neither the routine nor the init entry resolve
  expect_error(.Call("loglik_nk_cpp", PACKAGE = "kelvo"), "not available")
  expect_error(.Call("R_init_kelvo", PACKAGE = "kelvo"), "not available")
})

test_that("bad arguments give the conversion errors, first array argument first", {
  cases <- list(
    list("y", NULL, "Not compatible with requested type: [type=NULL; target=integer]."),
    list("y", matrix(letters[1:2], 2), "Not compatible with requested type: [type=character; target=integer]."),
    list("y", list(1L, 2L), "Not compatible with requested type: [type=list; target=integer]."),
    list("y", c(1L, 2L), "Not a matrix."),
    list("alpha", c(Inf, 0, -Inf), "Not a matrix."),
    list("alpha", NULL, "Not compatible with requested type: [type=NULL; target=double]."),
    list("beta", "1", "Not compatible with requested type: [type=character; target=double]."),
    list("nodes", function() 1, "Not compatible with requested type: [type=closure; target=double]."),
    list("ishift", numeric(0), "Not a matrix."),
    list("flags", list(0L), "Not compatible with requested type: [type=list; target=integer].")
  )
  for (cs in cases) {
    a <- good_args()
    a[cs[[1]]] <- list(cs[[2]])
    expect_error(call_loglik(a), cs[[3]], fixed = TRUE, info = cs[[1]])
  }
  # two bad arrays: the earlier parameter is reported
  a <- good_args()
  a["alpha"] <- list(NULL)
  a$y <- 1:2
  expect_error(call_loglik(a), "Not a matrix.", fixed = TRUE)
})

test_that("a conversion error is a classed, catchable R condition", {
  a <- good_args()
  a$y <- 1:2
  cond <- tryCatch(call_loglik(a), error = identity)
  expect_equal(class(cond), c("Rcpp::not_a_matrix", "C++Error", "error", "condition"))
  expect_equal(conditionMessage(cond), "Not a matrix.")
})

test_that("doubles are coerced to integers by truncation; 0 x 0 matrices are accepted", {
  a <- good_args()
  ai <- a
  a$y <- matrix(c(1.9, 2.7), 2, 1)
  ai$y <- matrix(c(1L, 2L), 2, 1)
  expect_identical(call_loglik(a), call_loglik(ai))
  a$y <- matrix(TRUE, 1, 1)
  a$ishift <- matrix(0, 0, 0)
  expect_equal(dim(call_loglik(a)), c(1L, 2L))
})

test_that("out-of-range warnings under options(warn = 2) become errors without damage", {
  a <- good_args()
  a$y <- matrix(c(1L, 9L), 2, 1)
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(call_loglik(a), "subscript out of bounds")
  options(old)
  # the library is still usable afterwards
  expect_equal(dim(suppressWarnings(call_loglik(a))), c(2L, 2L))
})
