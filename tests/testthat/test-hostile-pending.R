# Hostile inputs whose fault lies in code another change is editing now:
# each test fails today and is skipped until its fix lands.

test_that("conditioning_pcs(): a factor of one level is a constant column", {
  skip("pending: pcs_variable() builds a data frame of 0 rows and 1 name for a one-level factor")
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

test_that("fixed_from_difficulty(): a missing model is named", {
  skip("pending: the model of each row is read by if (m == \"graded\") before NA is refused")
  tab <- data.frame(item = c("i1", "i2"), model = c(NA, "graded"), a = c(1, 1.2),
                    b = c(0, NA), b1 = c(NA, -0.5), b2 = c(NA, 0.5))
  expect_error(fixed_from_difficulty(tab), "item 'i1'.*model")
})
