# The gradient pass of dif_path() (the pass's path accumulator through
# path_eval):
# log-likelihood and gradient of every coefficient, at a point where some
# items shift and others do not, against the plain-R marginal
# log-likelihood (setup.R) and numDeriv; the same with persons in chunks
# and on one or two threads.

test_that("the path's gradient pass matches numDeriv of the plain-R likelihood, shifted or not", {
  s <- small_path_setup()
  ns <- s$ns
  st <- s$st
  # items 1 and 3 shift (intercept on g, slope on a), items 2 and 4 do not;
  # one item's thresholds moved towards an extreme category
  v <- st$v
  v["item1:dif:g"] <- 0.4
  v["item3:difslope:a"] <- -0.3
  v["item3:dif:a"] <- 0.2
  v["item4:threshold1"] <- v["item4:threshold1"] + 3
  # and a point where the shifted items' top category is all but
  # impossible and the items steep: along the nodes its probability falls
  # from e^-46 to e^-174, so that the pass meets factors beyond the range
  # it multiplies together next to ordinary ones among neighbouring nodes
  steep <- v
  steep[c("item1:threshold2", "item3:threshold2")] <- -110
  steep[c("item1:slope", "item3:slope")] <- 8
  points <- list(ordinary = v, steep = steep)
  # the setup's even grid, and one evenly spaced only in stretches (the
  # pass steps a slope-shifted item's exponentials from node to node by
  # one ratio per gap), its nodes as a grid builder rounds them
  uneven <- c(seq(-8, -3.5, by = 0.5), seq(-3.2, 3.2, by = 0.2), seq(3.5, 8, by = 0.5))
  uneven <- uneven + rep_len(c(0, 1e-15, -1e-15), length(uneven))
  grids <- list(list(nodes = st$model$nodes, node_weights = st$model$node_weights),
                list(nodes = uneven, node_weights = dnorm(uneven) / sum(dnorm(uneven))))
  for (grid in grids) for (point in names(points)) {
    x <- points[[point]]
    st$model$nodes <- grid$nodes
    st$model$node_weights <- grid$node_weights
    ref <- function(x) ref_marginal_loglik(x, st$model)
    num <- numDeriv::grad(ref, x)
    for (threads in 1:2) {
      st$model$persons <- list(threads = threads, size = if (threads == 2) 40L else NULL)
      ev <- ns$path_eval(x, st)
      expect_equal(ev$loglik, ref(x), tolerance = 1e-10, label = point)
      expect_equal(unname(ev$gradient), num, tolerance = 1e-6, label = point)
      expect_identical(names(ev$gradient), st$names)
    }
  }
})
