# Frictions of a real analysis: one warning for a model the data cannot
# identify, character columns of numbers, a quadrature rule in any order.

test_that("a model the data cannot identify is warned about once, with what followed from it", {
  sim <- kelvo_simulate(n_persons = 1000, n_items = 5, n_cat = 2, seed = 2)
  one <- sim$responses[, 1, drop = FALSE]
  cases <- list(list(), list(mean = ~ x1 + x2), list(mean = ~ x1 + x2, variance = ~ x1))
  for (args in cases) {
    info <- paste(names(args), collapse = ", ")
    res <- collect_warnings(do.call(kelvo_fit, c(list(one, sim$data), args)))
    f <- res$value
    expect_length(res$warnings, 1)
    expect_match(res$warnings, "^only one item \\('item1'\\): its slope and the latent regression are not identified",
                 info = info)
    if (!f$converged) expect_match(res$warnings, "in this fit: the fit did not converge", info = info)
    if (!any(is.finite(diag(vcov(f)))))
      expect_match(res$warnings, "the standard errors are NA", info = info)
  }
  # two causes: one warning each
  res <- collect_warnings(kelvo_fit(data.frame(item1 = c(1L, 2L, 1L)),
                                    data.frame(x1 = c(-1, 0.5, 2), x2 = c(0, 1, 1)),
                                    mean = ~ x1 + x2))
  expect_length(res$warnings, 2)
  expect_match(res$warnings[1], "^only one item")
  expect_match(res$warnings[2], "^3 persons with responses for 4 coefficients: too few persons")
})

test_that("character columns of whole numbers are read as numbers, with a message; others are refused", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 4, mean = NULL, variance = NULL,
                        seed = 3)
  r <- sim$responses
  r$item1[c(2, 9)] <- NA
  chr <- as.data.frame(lapply(r, function(x) ifelse(is.na(x), "", sprintf(" %d", x))))
  chr$item2 <- as.character(r$item2)
  expect_message(f1 <- kelvo_fit(chr),
                 "`responses`: items 'item1', 'item2', 'item3', 'item4' are character columns of whole numbers, read as numbers \\(empty strings as missing\\)")
  f0 <- kelvo_fit(r)
  expect_identical(coef(f1), coef(f0))
  expect_identical(f1$model$labels, f0$model$labels)
  expect_identical(coef(suppressMessages(kelvo_fit(as.matrix(chr)))), coef(f0))
  # new persons' character responses are read the same way
  expect_identical(predict(f1, newresponses = chr[1:10, ]), predict(f0, newresponses = r[1:10, ]))
  bad <- chr
  bad$item3[5] <- "agree"
  bad$item3[6] <- "2.5"
  expect_error(kelvo_fit(bad), paste0("`responses`: item 'item3' is character with values that are ",
                                      "not whole numbers ('agree', '2.5'); give it as a factor"),
               fixed = TRUE)
  expect_error(predict(f1, newresponses = bad[5, ]), "`newresponses`: item 'item3' is character")
})

test_that("a quadrature rule given as a list may list its nodes in any order", {
  sim <- kelvo_simulate(n_persons = 300, n_items = 4, n_cat = 3, mean = NULL, variance = NULL,
                        seed = 4)
  g <- list(nodes = seq(-6, 6, length.out = 41), weights = rep(0.3, 41))
  set.seed(1)
  o <- sample(41)
  shuffled <- list(nodes = g$nodes[o], weights = g$weights[o])
  expect_identical(kelvo_control(nodes = shuffled)[c("nodes", "node_weights")],
                   kelvo_control(nodes = g)[c("nodes", "node_weights")])
  f1 <- kelvo_fit(sim$responses, control = kelvo_control(nodes = shuffled))
  f0 <- kelvo_fit(sim$responses, control = kelvo_control(nodes = g))
  expect_identical(coef(f1), coef(f0))
  expect_identical(kelvo_control(nodes = list(nodes = g$nodes, node_weights = g$weights))$nodes,
                   g$nodes)
  expect_error(kelvo_control(nodes = list(nodes = c(0, 1, 0), weights = c(1, 1, 1))),
               "`nodes`: the node 0 is given twice")
})
