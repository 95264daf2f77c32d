# Fixed items in the pass over the persons: an item given by its K x H table
# of log probabilities enters the posterior as any item does, and has no
# sums of its own (no rows in the information or the scores, no counts,
# nothing in the path's gradient).

# The graded log probabilities of item j of problem p at its nodes, in the
# node log-likelihood's own arithmetic: loglik_nk_cpp() of one person per
# category answering item j alone.
graded_table <- function(p, j) {
  H <- p$n_cat[j]
  t(loglik_nk_cpp(matrix(seq_len(H), H, 1L), p$alpha[j, , drop = FALSE], p$beta[j], p$nodes,
                  matrix(0, 0, 1), matrix(0, 0, 1), 0L))
}

# The lists of lists_of(p) with the items `fixed` given as tables; their
# graded parameters replaced by noise, which must not be read.
with_fixed <- function(lists, p, fixed, tables = lapply(fixed, graded_table, p = p)) {
  lists$persons$fixed <- as.integer(fixed)
  lists$point$fixed_tables <- tables
  lists$point$beta[fixed] <- NaN
  lists$point$alpha[fixed, 2] <- NaN
  lists
}

# The information accumulator's rows of the items of problem p (thresholds,
# shifts, slope per item; dif items (2, 5) shift on 2 columns with slopes).
item_rows <- function(p, j, shifting = c(2L, 5L), r = 2L) {
  size <- p$n_cat + ifelse(seq_along(p$n_cat) %in% shifting, 2L * r, 0L)
  sum(size[seq_len(j - 1)]) + seq_len(size[j])
}

test_that("a graded item given as its own table gives the graded pass's bits", {
  p <- weighted_problem()
  K <- length(p$nodes)
  wants <- c(every_want(K), list(item_moments = list()))
  wants$estep$tab_items <- c(1L, 4L)  # item 3 fixed: no counts
  plain <- run_pass(lists_of(p), wants)
  for (threads in c(1L, 3L)) {
    got <- run_pass(with_fixed(lists_of(p), p, 3L), wants, threads)
    expect_identical(got$estep, plain$estep)
    expect_identical(got$quadrature, plain$quadrature)
    keep <- -item_rows(p, 3L)
    expect_identical(got$information$information,
                     plain$information$information[keep, keep])
    expect_identical(got$information$scores, plain$information$scores[keep, ])
    expect_identical(got$information$outer, plain$information$outer[keep, keep])
    expect_identical(got$information$gradient, plain$information$gradient[keep])
    expect_identical(got$information$loglik, plain$information$loglik)
    expect_identical(got$item_moments$item_mean[-3, ], plain$item_moments$item_mean[-3, ])
    # the fixed item's moments from its probabilities: the same to rounding
    expect_equal(got$item_moments$item_mean[3, ], plain$item_moments$item_mean[3, ],
                 tolerance = 1e-12)
    expect_equal(got$item_moments$item_var[3, ], plain$item_moments$item_var[3, ],
                 tolerance = 1e-10)
  }
  # the path's gradient: the same log-likelihood and gradient of the other
  # items (its tables keep the digits the kernel's may lose: to rounding),
  # nothing for the fixed item
  path <- list(path = list())
  pp <- run_pass(lists_of(p), path)$path
  pf <- run_pass(with_fixed(lists_of(p), p, 3L), path)$path
  expect_equal(pf$loglik, pp$loglik, tolerance = 1e-13)
  for (nm in c("alpha", "beta", "delta", "kappa")) {
    a <- as.matrix(pf[[nm]])
    expect_equal(a[-3, ], as.matrix(pp[[nm]])[-3, ], tolerance = 1e-12, label = nm)
    expect_true(all(a[3, ] == 0), label = nm)
  }
  expect_equal(pf$gamma, pp$gamma, tolerance = 1e-12)
  expect_equal(pf$lambda, pp$lambda, tolerance = 1e-12)
})

test_that("a fixed item of another model enters the likelihood by its table alone", {
  p <- weighted_problem(N = 120)
  K <- length(p$nodes)
  # a three-parameter logistic item in place of item 4 (two categories)
  p$n_cat[4] <- 2L
  p$y[, 4] <- ifelse(is.na(p$y[, 4]), NA_integer_, 1L + (p$y[, 4] > 2))
  P2 <- 0.2 + 0.8 * stats::plogis(1.3 * p$nodes - 0.4)
  tab <- cbind(log1p(-P2), log(P2))
  lists <- with_fixed(lists_of(p), p, 4L, list(tab))
  got <- run_pass(lists, c(estep_want(1L, posterior = FALSE), info_want()))
  # plain R: the marginal likelihood of the node terms of the other items
  # (the kernel's) and the table's, integrated on the grid
  y_other <- p$y
  y_other[, 4] <- NA_integer_
  ll <- loglik_nk_cpp(y_other, p$alpha, p$beta, p$nodes, p$ishift, p$sshift, p$flags)
  ll <- ll + t(vapply(seq_len(nrow(p$y)), function(i)
    if (is.na(p$y[i, 4])) numeric(K) else tab[, p$y[i, 4]], numeric(K)))
  prior <- vapply(seq_len(nrow(p$y)), function(i)
    stats::dnorm(p$nodes, p$mu[i], sqrt(p$s2[i])), numeric(K))
  marg <- log(colSums(lists$point$node_weights * prior * t(exp(ll))))
  expect_equal(got$estep$loglik, sum(marg), tolerance = 1e-12)
  expect_equal(got$information$loglik, sum(marg), tolerance = 1e-12)
  # no rows for the fixed item: items 1, 3 and the two shifting items with
  # their 2 x 2 shifts, then the latent regression
  expect_identical(length(got$information$gradient),
                   sum(p$n_cat[-4]) + 2L * 4L + ncol(p$X) + ncol(p$Z))
  expect_identical(dim(got$information$information), rep(length(got$information$gradient), 2))
  expect_true(all(is.finite(got$information$information)))
})

test_that("fixed items are refused where they cannot be", {
  p <- weighted_problem(N = 40)
  lists <- lists_of(p)
  bad <- list(
    list(fixed = 2L, tables = list(graded_table(p, 2L)), msg = "fixed item 2 may not shift"),
    list(fixed = c(3L, 3L), tables = list(graded_table(p, 3L), graded_table(p, 3L)),
         msg = "distinct item indices"),
    list(fixed = 9L, tables = list(graded_table(p, 3L)), msg = "distinct item indices"),
    list(fixed = 3L, tables = list(graded_table(p, 3L)[, -1]), msg = "must be 21 x 4"),
    list(fixed = 3L, tables = list(graded_table(p, 3L)[-1, ]), msg = "must be 21 x 4"),
    list(fixed = 3L, tables = list(), msg = "1 fixed items but 0 node tables"),
    list(fixed = 3L, tables = list("a"), msg = "must be a numeric matrix"))
  for (b in bad) {
    l <- lists
    l$persons$fixed <- b$fixed
    l$point$fixed_tables <- b$tables
    expect_error(run_pass(l, info_want()), b$msg, fixed = TRUE)
  }
  l <- with_fixed(lists, p, 3L)
  expect_error(run_pass(l, estep_want(1L, 3L)), "DIF item 3 is a fixed item")
})

test_that("a model's fixed items reach the pass through its chunks, on every grid", {
  sim <- kelvo_simulate(n_persons = 200, n_items = 4, n_cat = c(3, 4, 2, 3), mean = ~ x1,
                        variance = ~ x1, missing = 0.1, seed = 12)
  model <- kelvo:::build_model(sim$responses, sim$data, ~ x1, ~ x1, NULL, integer(0), FALSE,
                               kelvo_control())
  params <- kelvo:::start_params(model)
  params$beta <- c(0.8, 1.4, 1.1, 0.6)
  params$gamma[] <- 0.3
  params$lambda[] <- -0.2
  # item 2 held at its own graded parameters: slope a and intercepts d_c,
  # P(y >= c + 1) = L(d_c + a theta)
  tau <- params$tau[[2]]
  tab <- data.frame(item = "item2", model = "graded", a = params$beta[2])
  for (c in seq_along(tau)) tab[[paste0("d", c)]] <- tau[c]
  fixed <- model
  fixed$fixed <- kelvo:::check_fixed_items(tab, sim$responses,
                                           kelvo:::prepare_responses(sim$responses))
  fixed$persons$size <- 37L  # several chunks
  held <- params
  held$beta[2] <- NaN  # not read for a fixed item
  es <- kelvo:::e_step(held, fixed)
  ref <- kelvo:::e_step(params, model)
  expect_equal(es$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(es$eap, ref$eap, tolerance = 1e-12)
  # the quadrature check evaluates the tables on its refined grid
  q <- kelvo:::quad_check(held, fixed)
  q_ref <- kelvo:::quad_check(params, model)
  expect_equal(q$fine_loglik, q_ref$fine_loglik, tolerance = 1e-12)
  expect_equal(q$error, q_ref$error, tolerance = 1e-6)
})
