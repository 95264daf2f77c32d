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
                `_kelvo_wls_cpp` = 3L, `_kelvo_person_pass_cpp` = 4L,
                `_kelvo_dif_sums_cpp` = 12L, `_kelvo_posterior_moments_cpp` = 2L,
                `_kelvo_pv_draws_cpp` = 13L,
                `_kelvo_path_cd_cpp` = 10L,
                `_kelvo_numeric_item_codes_cpp` = 2L, `_kelvo_has_response_cpp` = 1L,
                `_kelvo_item_mstep_cpp` = 7L, `_kelvo_item_gradients_cpp` = 4L,
                `_kelvo_m2_pairs_cpp` = 6L, `_kelvo_item_node_probs_cpp` = 5L,
                `_kelvo_vexp_cpp` = 2L, `_kelvo_gram_cpp` = 7L, `_kelvo_column_stats_cpp` = 2L,
                `_kelvo_design_times_cpp` = 5L, `_kelvo_design_t_times_cpp` = 5L,
                `_kelvo_affine_design_cpp` = 3L)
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

test_that("matrices whose dimensions do not fit their length are refused", {
  # R never makes such a matrix, but unserialize() restores a "dim" as it
  # was written (fz_lying_dim, helper-fuzz.R); the kernels would index past
  # the data through it
  long <- fz_lying_dim(1:6, c(40L, 30L))
  short <- fz_lying_dim(as.double(1:6), c(2L, 2L))
  negative <- fz_lying_dim(as.double(1:6), c(-1L, 6L))
  cases <- list(
    list("integer matrix", function(m) call_loglik(modifyList(good_args(), list(y = m))),
         long, "dims [product 1200] do not match the length of object [6]"),
    list("numeric matrix", function(m) estep_cpp(m, 0, 1, 0, 1),
         short, "dims [product 4] do not match the length of object [6]"),
    list("coerced matrix", function(m) estep_cpp(m, 0, 1, 0, 1),
         long, "dims [product 1200] do not match the length of object [6]"),
    list("Armadillo matrix", function(m) wls_cpp(m, 1:6, rep(1, 6)),
         short, "dims [product 4] do not match the length of object [6]"),
    list("negative extent", function(m) gamma_glm_cpp(m, 1:6, 1e-8, 5L),
         negative, "the dims contain missing or negative values")
  )
  for (cs in cases) {
    cond <- tryCatch(cs[[2]](cs[[3]]), error = identity)
    expect_s3_class(cond, "error")
    expect_equal(conditionMessage(cond), cs[[4]], info = cs[[1]])
    expect_equal(class(cond), c("std::invalid_argument", "C++Error", "error", "condition"))
  }
})

test_that("a long vector for a scalar parameter is the single-value error", {
  # a compact sequence: 2^31 elements that are never expanded
  expect_error(cumlogit_fit_cpp(1L, matrix(0, 1, 0), 1, seq_len(2^31), 0, 0, 1L, 0),
               "Expecting a single value: [extent=2147483648].", fixed = TRUE)
  expect_error(gamma_glm_cpp(matrix(1, 2, 1), c(1, 2), 1e-8, integer(0)),
               "Expecting a single value: [extent=0].", fixed = TRUE)
})

test_that("leaving a call at a coercion warning releases what was converted", {
  # R warns while coercing an argument (a double out of the integer range,
  # a complex with an imaginary part); options(warn = 2) or a tryCatch()
  # on warnings then leaves the call from inside the conversion. Each call
  # below has already converted a 16 MB copy of an earlier argument.
  big <- seq_len(2e6)  # integer, coerced to double for beta and wts
  a <- good_args()
  exits <- list(
    loglik = function() loglik_nk_cpp(a$y, a$alpha, big, a$nodes, a$ishift, a$sshift, 1e10),
    wls = function() wls_cpp(matrix(1, 2e6, 1), big, complex(real = 1, imaginary = 1)),
    cumlogit = function() cumlogit_fit_cpp(1L, matrix(0, 1, 0), big, 2L, 0, 0, 1e10, 0)
  )
  used_mb <- function() sum(gc()[, 2])
  for (nm in names(exits)) {
    before <- used_mb()
    for (i in 1:15) {
      expect_null(tryCatch(exits[[nm]](), warning = function(w) NULL))
      old <- options(warn = 2)
      expect_error(exits[[nm]](), "(converted from warning)", fixed = TRUE)
      options(old)
    }
    # 30 leaked copies would be 480 MB
    expect_lt(used_mb() - before, 50, label = nm)
  }
  expect_equal(dim(call_loglik(good_args())), c(2L, 2L))
})
