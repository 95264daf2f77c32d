# Fuzzing of the seven .Call entries with hostile R values.
#
# A case is reproducible from (seed, index): fuzz_case() takes its entry
# round robin over the entries and draws its arguments from a grammar of
# hostile values: every R type; lengths 0, 1, 2, mismatched and past 16
# elements (where R allocates a vector on its own rather than from its
# small-vector pages, so that AddressSanitizer sees the end of it);
# matrices of wrong, zero, lying or overflowing dimensions; NA, NaN and
# infinities; responses and category counts outside their range; designs
# with too few rows; scalars of every type and length. Most cases start
# from a well-formed problem and break one or two of its arguments, so that
# the kernels run deep; some run under options(warn = 2) or inside a
# tryCatch() that leaves at the first warning, so that R's non-local exits
# cross the C++ frames.
#
# fuzz_run() runs the cases in batches in child R processes: a crash ends
# one child, is counted with the case that caused it, and the campaign goes
# on in a new child. Memory is capped in the children (ulimit -v, or
# AddressSanitizer's allocation limit when it is preloaded), so that no
# case allocates more than about 1 GB: a larger request ends as an R error.
#
# tools/fuzz.R runs a campaign from the command line, test-fuzz.R a short
# fixed slice, tools/gctorture.R replays cases under gctorture(). The
# children source this file too.

fuzz_entries <- c("loglik_nk_cpp", "estep_cpp", "pseudo_tab_cpp",
                  "scores_cpp", "cumlogit_fit_cpp", "wls_cpp",
                  "gamma_glm_cpp")

fz_imax <- .Machine$integer.max

# ---- drawing ----------------------------------------------------------------

fz_pick <- function(x) x[[sample.int(length(x), 1L)]]
fz_coin <- function(p) stats::runif(1L) < p

fz_len <- function() fz_pick(list(0L, 1L, 2L, 3L, sample(17:40, 1L)))

fz_special_dbl <- c(NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 4.9e-324,
                    2.7, -2.7, 1e10, -1e10)
fz_special_int <- c(NA, 0L, -1L, 1L, 2L, 3L, fz_imax, -fz_imax)

# Doubles, about one in five of them special.
fz_dbl <- function(n) {
  x <- stats::rnorm(n, 0, 2)
  hit <- stats::runif(n) < 0.2
  x[hit] <- sample(fz_special_dbl, sum(hit), TRUE)
  x
}

fz_int <- function(n) sample(c(fz_special_int, -3:6), n, TRUE)

fz_fill <- function(type, n) {
  if (type == "int") sample(c(NA, 1:3), n, TRUE) else stats::rnorm(n)
}

# A value of any R type.
fz_any <- function(n = fz_len()) {
  switch(sample.int(20L, 1L),
    NULL,
    sample(c(TRUE, FALSE, NA), n, TRUE),
    fz_int(n),
    fz_dbl(n),
    complex(real = fz_dbl(n), imaginary = sample(c(0, 0, 1, NA), n, TRUE)),
    sample(c("a", "1", "2.5", NA, ""), n, TRUE),
    as.list(fz_dbl(n)),
    function(x) x,
    new.env(),
    as.raw(sample.int(256L, n, TRUE) - 1L),
    as.name("fuzz_no_such_object"),
    quote(stop("a call passed as an argument was evaluated")),
    expression(1, 2),
    sum,
    seq_len(n),                                 # ALTREP compact sequence
    structure(list(1, "a"), dim = c(1L, 2L)),   # a list matrix
    factor(sample(c("a", "b"), n, TRUE)),
    pairlist(1, 2),
    methods::getClass("numeric"),                # an S4 object
    tryCatch(getNativeSymbolInfo("_kelvo_wls_cpp", "kelvo")$address,
             error = function(e) NULL)           # an external pointer
  )
}

# x with the "dim" attribute `dims`, whatever its length. R's `dim<-`,
# `attr<-` and structure() refuse dimensions that do not fit the length;
# unserialize() restores attributes as they were written, so the vector is
# serialized with a "dim" that fits and the two integers are rewritten in
# the byte stream.
fz_lying_dim <- function(x, dims) {
  y <- x
  attr(y, "dim") <- c(length(x), 1L)
  s <- serialize(y, NULL, xdr = TRUE)
  # the symbol "dim", then an integer vector (type 13) of length 2
  pat <- c(as.raw(c(0, 0, 0, 3)), charToRaw("dim"),
           as.raw(c(0, 0, 0, 13, 0, 0, 0, 2)))
  at <- grepRaw(pat, s, fixed = TRUE, all = TRUE)
  at <- at[length(at)] + length(pat)
  s[at + 0:7] <- writeBin(as.integer(dims), raw(), endian = "big")
  unserialize(s)
}

# Zero-extent matrices with a dimension of 2^31 - 1: cheap to make, and
# their extents overflow 32-bit products. (A long compact sequence with a
# "dim" would be cheaper still, but `dim<-` may expand it: 16 GB.)
fz_huge <- function(type, form) {
  v <- if (type == "int") integer(0) else numeric(0)
  if (form == "cols") matrix(v, 0L, fz_imax) else matrix(v, fz_imax, 0L)
}

# ---- mutations --------------------------------------------------------------

# Special values in place of some elements.
fz_specials <- function(v, type, bad = NULL) {
  n <- length(v)
  if (!n) return(v)
  idx <- sample.int(n, sample.int(n, 1L))
  pool <- if (!is.null(bad)) bad else if (type == "int") fz_special_int else fz_special_dbl
  v[idx] <- sample(pool, length(idx), TRUE)
  v
}

# The same values (and dims) in another storage type: doubles with
# fractions (truncated) or out of the integer range (NA with a coercion
# warning), logical, complex with imaginary parts (a coercion warning),
# raw.
fz_restore <- function(v) {
  d <- dim(v)
  out <- switch(sample.int(5L, 1L),
    as.double(v) + sample(c(0, 0.7, -0.7), length(v), TRUE),
    replace(as.double(v), sample.int(max(length(v), 1L), 1L), 1e10)[seq_along(v)],
    as.logical(v),
    complex(real = as.double(v), imaginary = sample(c(0, 1), length(v), TRUE)),
    as.raw(pmin(pmax(replace(as.integer(v), is.na(v), 0L), 0L), 255L))
  )
  if (!is.null(d) && length(out) == prod(d)) dim(out) <- d
  out
}

# A hostile variant of a matrix argument v. `huge` lists the overflowing
# forms ("rows", "cols") that this slot may receive; `bad` the special
# values (for responses: categories out of range).
fz_mutate_matrix <- function(v, type, huge = character(), bad = NULL) {
  nr <- nrow(v)
  nc <- ncol(v)
  switch(sample.int(10L, 1L),
    fz_any(),
    {
      d <- fz_pick(list(c(nr + 1L, nc), c(max(nr - 1L, 0L), nc),
                        c(nr, nc + 1L), c(nr, max(nc - 1L, 0L)), c(nc, nr),
                        c(0L, nc), c(nr, 0L), c(0L, 0L), c(1L, 1L),
                        c(sample(17:40, 1L), nc)))
      matrix(fz_fill(type, prod(d)), d[1], d[2])
    },
    as.vector(v),
    if (length(huge)) fz_huge(type, fz_pick(huge)) else fz_any(),
    {
      x <- if (length(v) >= 1L && fz_coin(0.5)) as.vector(v) else fz_fill(type, sample(17:40, 1L))
      len <- length(x)
      d <- fz_pick(list(c(len + 1L, 1L), c(len, 2L), c(1L, len + 3L),
                        c(max(len - 1L, 0L), 1L), c(40L, 50L), c(-1L, len),
                        c(NA_integer_, 1L), c(65536L, 65536L)))
      fz_lying_dim(x, d)
    },
    fz_specials(v, type, bad),
    fz_specials(v, type, bad),
    fz_restore(v),
    {
      dimnames(v) <- list(NULL, if (nc) paste0("c", seq_len(nc)))
      class(v) <- "fuzz_class"
      v
    },
    {
      x <- fz_any()
      if (length(x) >= 1L && is.atomic(x) || is.list(x)) dim(x) <- c(length(x), 1L)
      x
    }
  )
}

# A hostile variant of a vector argument v.
fz_mutate_vector <- function(v, type, bad = NULL) {
  n <- length(v)
  switch(sample.int(8L, 1L),
    fz_any(),
    {
      m <- fz_pick(list(0L, 1L, max(n - 1L, 0L), n + 1L, sample(17:40, 1L)))
      c(v, fz_fill(type, m))[seq_len(m)]
    },
    fz_specials(v, type, bad),
    fz_specials(v, type, bad),
    fz_restore(v),
    if (n) matrix(v, 1L, n) else matrix(v, 0L, 3L),
    if (fz_coin(0.2)) seq_len(2^31) else seq_len(n),  # ALTREP, cheap when long
    if (type == "int") rep(NA_integer_, n) else rep(NA_real_, n)
  )
}

fz_scalar_pool <- list(
  int = list(NULL, integer(0), c(1L, 2L), NA_integer_, NA, NaN, Inf, -1L,
             0L, 2.7, 1e10, -1e10, "3", list(3L), TRUE, 3 + 1i, 2 + 0i,
             as.raw(3), function() 3, new.env(), matrix(3L, 1, 1),
             seq_len(1), factor("b")),
  dbl = list(NULL, numeric(0), c(0.5, 1), NA_real_, NA, NaN, Inf, -Inf,
             -1, 0, 1e-300, 1e300, "0.1", list(0.1), TRUE, 1 + 1i,
             as.raw(1), sum, new.env(), matrix(0.1, 1, 1), 3L),
  bool = list(NULL, logical(0), c(TRUE, FALSE), NA, NA_integer_, 0L, 2L,
              NaN, 0.5, "TRUE", list(TRUE), 1i, as.raw(0), as.raw(1),
              quote(x), matrix(TRUE, 1, 1))
)

# ---- well-formed problems ---------------------------------------------------

# A small graded-response problem, well-formed, in the shapes of the E-step
# kernels. Sizes include 0, 1 and sizes past 16 elements.
fz_problem <- function() {
  N <- fz_pick(list(0L, 1L, 2L, sample(3:8, 1L), sample(17:30, 1L)))
  J <- fz_pick(list(0L, 1L, 2L, sample(3:5, 1L)))
  K <- fz_pick(list(0L, 1L, 2L, sample(3:9, 1L), sample(17:25, 1L)))
  H <- sample(1:5, J, TRUE)
  C <- max(c(H, 0L)) + sample(1:2, 1L)
  alpha <- matrix(stats::runif(J * C, -5, 5), J, C)
  for (j in seq_len(J)) {
    alpha[j, 1] <- Inf
    alpha[j, H[j] + 1] <- -Inf
    if (H[j] > 1)
      alpha[j, 2:H[j]] <- sort(stats::rnorm(H[j] - 1), decreasing = TRUE)
  }
  y <- matrix(vapply(H, function(h) sample.int(h, N, TRUE), integer(N)), N, J)
  y[stats::runif(N * J) < 0.15] <- NA_integer_
  shifts <- fz_coin(0.5)
  nodes <- seq(-4, 4, length.out = K)
  w <- matrix(stats::runif(K * N), K, N)
  if (K) w <- sweep(w, 2, colSums(w), "/")
  p <- sample(0:3, 1L)
  q <- sample(0:2, 1L)
  r <- sample(0:2, 1L)
  list(
    N = N, J = J, K = K, C = C, H = H,
    y = y, alpha = alpha, beta = stats::runif(J, 0.3, 2), nodes = nodes,
    node_weights = stats::runif(K, 0.1, 1), mu = stats::rnorm(N),
    sigma2 = stats::runif(N, 0.5, 2),
    node_loglik = matrix(-stats::runif(N * K, 0, 20), N, K), w = w,
    ishift = if (shifts) matrix(stats::rnorm(N * J), N, J) else matrix(0, 0L, J),
    sshift = if (shifts) matrix(stats::rnorm(N * J), N, J) else matrix(0, 0L, J),
    flags = sample(0:1, J, TRUE), n_cat = as.integer(H),
    mean_design = matrix(stats::rnorm(N * p), N, p),
    var_design = matrix(stats::rnorm(N * q), N, q),
    shift_design = matrix(stats::rnorm(N * r), N, r),
    bad_y = c(NA, 0L, -1L, -fz_imax, max(c(H, 0L)) + 1L, C - 1L, C, C + 1L, fz_imax),
    bad_ncat = c(NA, 0L, -1L, -fz_imax, 1L, C, C + 5L, 1000L, fz_imax)
  )
}

# A well-formed fitting problem: n rows, p columns.
fz_rows <- function() {
  n <- fz_pick(list(0L, 1L, 2L, sample(3:10, 1L), sample(17:40, 1L)))
  p <- fz_pick(list(0L, 1L, 2L, 3L))
  list(n = n, p = p, X = matrix(stats::rnorm(n * p), n, p))
}

# Arguments of each entry, as (value, kind, overflowing forms, bad values).
fz_slot <- function(value, kind, huge = character(), bad = NULL) {
  list(value = value, kind = kind, huge = huge, bad = bad)
}

fz_base <- function(entry) {
  switch(entry,
    loglik_nk_cpp = , scores_cpp = {
      pr <- fz_problem()
      s <- list(
        y = fz_slot(pr$y, "imat", if (entry == "loglik_nk_cpp") "rows", pr$bad_y),
        alpha = fz_slot(pr$alpha, "dmat", c("rows", "cols")),
        beta = fz_slot(pr$beta, "dvec"),
        nodes = fz_slot(pr$nodes, "dvec"),
        node_weights = fz_slot(pr$node_weights, "dvec"),
        mu = fz_slot(pr$mu, "dvec"),
        sigma2 = fz_slot(pr$sigma2, "dvec"),
        mean_design = fz_slot(pr$mean_design, "dmat", c("rows", "cols")),
        var_design = fz_slot(pr$var_design, "dmat", c("rows", "cols")),
        ishift = fz_slot(pr$ishift, "dmat", c("rows", "cols")),
        sshift = fz_slot(pr$sshift, "dmat", c("rows", "cols")),
        shift_design = fz_slot(pr$shift_design, "dmat", c("rows", "cols")),
        flags = fz_slot(pr$flags, "ivec"),
        with_slope_shift = fz_slot(fz_coin(0.5), "bool"),
        n_cat = fz_slot(pr$n_cat, "ivec", bad = pr$bad_ncat),
        with_item_scores = fz_slot(fz_coin(0.7), "bool")
      )
      if (entry == "loglik_nk_cpp")
        s <- s[c("y", "alpha", "beta", "nodes", "ishift", "sshift", "flags")]
      s
    },
    estep_cpp = {
      pr <- fz_problem()
      list(node_loglik = fz_slot(pr$node_loglik, "dmat"),
           mu = fz_slot(pr$mu, "dvec"), sigma2 = fz_slot(pr$sigma2, "dvec"),
           nodes = fz_slot(pr$nodes, "dvec"),
           node_weights = fz_slot(pr$node_weights, "dvec"))
    },
    pseudo_tab_cpp = {
      pr <- fz_problem()
      list(y = fz_slot(pr$y, "imat", "cols", pr$bad_y),
           w = fz_slot(pr$w, "dmat", c("rows", "cols")),
           n_cat = fz_slot(pr$n_cat, "ivec", bad = pr$bad_ncat))
    },
    cumlogit_fit_cpp = {
      d <- fz_rows()
      H <- sample(1:5, 1L)
      resp <- sample.int(H, d$n, TRUE)
      resp[stats::runif(d$n) < 0.1] <- NA_integer_
      m <- H - 1L + d$p
      list(resp = fz_slot(resp, "ivec", bad = c(NA, 0L, -1L, -fz_imax, H + 1L, fz_imax)),
           X = fz_slot(d$X, "dmat", c("rows", "cols")),
           wts = fz_slot(stats::runif(d$n, 0.1, 2), "dvec"),
           n_cat = fz_slot(H, "ncat"),
           start = fz_slot(c(if (H > 1) sort(stats::rnorm(H - 1), TRUE), numeric(d$p)), "dvec"),
           min_wt = fz_slot(0, "dbl"),
           maxit = fz_slot(sample(0:30, 1L), "maxit"),
           tol = fz_slot(1e-8, "dbl"))
    },
    wls_cpp = {
      d <- fz_rows()
      list(X = fz_slot(d$X, "amat", c("rows", "cols")),
           resp = fz_slot(stats::rnorm(d$n), "dvec"),
           wts = fz_slot(stats::runif(d$n, 0.1, 2), "dvec"))
    },
    gamma_glm_cpp = {
      d <- fz_rows()
      list(X = fz_slot(d$X, "amat", c("rows", "cols")),
           resp = fz_slot(stats::rgamma(d$n, 2, 1), "dvec"),
           tol = fz_slot(1e-8, "dbl"),
           maxit = fz_slot(sample(0:25, 1L), "maxit"))
    }
  )
}

fz_mutate <- function(slot) {
  v <- slot$value
  switch(slot$kind,
    imat = fz_mutate_matrix(v, "int", slot$huge, slot$bad),
    dmat = , amat = fz_mutate_matrix(v, "dbl", slot$huge, slot$bad),
    ivec = fz_mutate_vector(v, "int", slot$bad),
    dvec = fz_mutate_vector(v, "dbl", slot$bad),
    int = fz_pick(fz_scalar_pool$int),
    dbl = fz_pick(fz_scalar_pool$dbl),
    bool = fz_pick(fz_scalar_pool$bool),
    # iteration limits stay small: a long loop is no fault
    maxit = fz_pick(c(fz_scalar_pool$int, list(200L, 1L))),
    # category counts: the invalid ones, and counts whose parameter
    # matrix overflows Armadillo's 32-bit size
    ncat = fz_pick(c(fz_scalar_pool$int, list(1L, 2L, 7L, 100000L, fz_imax)))
  )
}

# Length that R gives a vector argument after conversion, NA when it would
# not convert.
fz_numeric_length <- function(x) {
  if (is.null(x) || !(is.atomic(x) && !is.character(x))) return(NA_real_)
  length(x)
}

# Keeps a case within the memory and time budget. Some kernels size their
# scratch by a dimension that costs nothing to declare: a threshold matrix
# of 0 x (2^31 - 1) with one node asks for a 16 GB node table. That is a
# correct request for a legal (if absurd) input: with the memory there it
# runs, without it it is an R error ("std::bad_alloc"), except that
# AddressSanitizer aborts on a failed C++ allocation instead of throwing.
# Such pairs are steered to their refused forms. For the same reason the
# grammar gives the overflowing forms only to slots where the kernel
# refuses them or allocates through R (which the cap turns into an R
# error): not to the node log-likelihood of estep_cpp (2^31 - 1 nodes or
# persons mean scratch, or a loop, of that size), nor to the rows of y in
# pseudo_tab_cpp, nor to y in scores_cpp.
fz_budget <- function(entry, args) {
  if (entry %in% c("loglik_nk_cpp", "scores_cpp")) {
    a <- args$alpha
    if (is.matrix(a) && ncol(a) == fz_imax &&
        isTRUE(fz_numeric_length(args$nodes) == 1))
      args$nodes <- c(-1, 1)   # 2 x (2^31 - 1) table: refused
  }
  args
}

# ---- one case ---------------------------------------------------------------

fz_case_seed <- function(seed, index) {
  as.integer((as.double(seed) * 100003 + as.double(index)) %% 2147483647)
}

# The case `index` of the campaign `seed`: its entry, its arguments and the
# way it is called: "plain"; "warn2", under options(warn = 2); "exit",
# inside a tryCatch() that leaves at the first warning; "reenter", with a
# warning handler that collects garbage and calls the library again before
# the call has returned; "badseed", with a corrupt .Random.seed, which
# Rcpp's random-number scope reads on entry.
fuzz_case <- function(seed, index, entries = fuzz_entries) {
  entry <- entries[[(index - 1L) %% length(entries) + 1L]]
  old <- RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  on.exit(RNGkind(old[1], old[2], old[3]))
  set.seed(fz_case_seed(seed, index))
  suppressWarnings({
    slots <- fz_base(entry)
    args <- lapply(slots, `[[`, "value")
    if (fz_coin(0.08)) {
      # everything hostile
      for (nm in names(slots)) args[nm] <- list(fz_mutate(slots[[nm]]))
    } else {
      n_mut <- fz_pick(list(0L, 1L, 1L, 1L, 2L, 2L, 3L))
      for (nm in sample(names(slots), min(n_mut, length(slots))))
        args[nm] <- list(fz_mutate(slots[[nm]]))
    }
  })
  mode <- sample(c("plain", "warn2", "exit", "reenter", "badseed"), 1L,
                 prob = c(0.70, 0.10, 0.10, 0.07, 0.03))
  list(seed = seed, index = index, entry = entry, mode = mode,
       args = fz_budget(entry, args))
}

# Shape of a returned value, checked per entry.
fz_well_formed <- function(entry, value) {
  switch(entry,
    loglik_nk_cpp = is.double(value) && is.matrix(value),
    estep_cpp = is.list(value) && identical(names(value), c("w", "loglik")),
    pseudo_tab_cpp = is.list(value) && is.null(names(value)),
    scores_cpp = is.list(value) &&
      all(c("s_gamma", "s_lambda", "loglik", "Li") %in% names(value)),
    cumlogit_fit_cpp = is.double(value) && is.null(attributes(value)),
    wls_cpp = is.double(value) && is.matrix(value) && ncol(value) == 1L,
    gamma_glm_cpp = is.list(value) &&
      identical(names(value), c("coefficients", "fitted.values"))
  )
}

# Runs a case in this process, with the garbage collector running at every
# allocation of the call when `torture` is set. The outcome is "result"
# (returned, no warning), "warning" (returned with R warnings, or in mode
# "exit" left at the first warning), "error" (an R error condition), or
# "malformed" (a returned value of the wrong shape); with the message of
# the first warning or of the error, and the value returned.
fuzz_call <- function(case, torture = FALSE) {
  call <- function() {
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    do.call(.Call, c(list(paste0("_kelvo_", case$entry)), unname(case$args),
                     list(PACKAGE = "kelvo")), quote = TRUE)
  }
  warnings <- character(0)
  if (case$mode == "badseed") {
    assign(".Random.seed", "corrupt", envir = globalenv())
    on.exit(rm(".Random.seed", envir = globalenv()), add = TRUE)
  }
  outcome <- tryCatch({
    if (case$mode == "exit") {
      tryCatch(list(value = call()), warning = function(w) {
        warnings <<- conditionMessage(w)
        list(left = TRUE)
      })
    } else {
      old <- options(warn = if (case$mode == "warn2") 2L else 0L)
      on.exit(options(old))
      withCallingHandlers(list(value = call()), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        if (case$mode == "reenter") {
          gc()
          fz_sentinel()
        }
        invokeRestart("muffleWarning")
      })
    }
  }, error = function(e) list(error = conditionMessage(e)))
  if (!is.null(outcome$error))
    return(list(outcome = "error", message = outcome$error))
  if (length(warnings))
    return(list(outcome = "warning", message = warnings[[1]], value = outcome$value))
  if (!fz_well_formed(case$entry, outcome$value))
    return(list(outcome = "malformed", message = class(outcome$value)[1]))
  list(outcome = "result", message = "", value = outcome$value)
}

# A fixed well-formed call, compared after every case: the library must
# still work, with the same result, whatever the case before it did.
fz_sentinel <- function() {
  loglik_args <- list(matrix(c(1L, 2L, NA), 3, 1), matrix(c(Inf, 0.3, -Inf), 1),
                      1.2, c(-1, 0, 1), matrix(0, 0, 1), matrix(0, 0, 1), 0L)
  list(.Call("_kelvo_loglik_nk_cpp", loglik_args[[1]], loglik_args[[2]],
             loglik_args[[3]], loglik_args[[4]], loglik_args[[5]],
             loglik_args[[6]], loglik_args[[7]], PACKAGE = "kelvo"),
       .Call("_kelvo_wls_cpp", cbind(1, 1:5), c(2, 1, 4, 3, 5), rep(1, 5),
             PACKAGE = "kelvo"))
}

fz_clean <- function(x) gsub("[\t\r\n]+", " ", substr(x, 1L, 300L))

# ---- the child --------------------------------------------------------------

# Runs the cases of one batch, writing "S <index>" before each call and a
# tab-separated line index, entry, mode, outcome, seconds, message after
# it, and "DONE" at the end: a crash leaves a case started and not ended.
fuzz_child <- function(batch_file, out_file) {
  batch <- readRDS(batch_file)
  .libPaths(c(batch$lib, .libPaths()))
  suppressPackageStartupMessages(loadNamespace("kelvo"))
  con <- file(out_file, open = "a")
  on.exit(close(con))
  expected <- fz_sentinel()
  for (index in batch$indices) {
    cat("S\t", index, "\n", sep = "", file = con)
    flush(con)
    t0 <- proc.time()[["elapsed"]]
    case <- tryCatch(fuzz_case(batch$seed, index, batch$entries), error = identity)
    if (inherits(case, "error")) {
      # a fault of the grammar, not of the library: reported all the same
      res <- list(outcome = "grammar", message = conditionMessage(case))
      case <- list(entry = batch$entries[[(index - 1L) %% length(batch$entries) + 1L]],
                   mode = "")
    } else {
      res <- fuzz_call(case)
    }
    dt <- proc.time()[["elapsed"]] - t0
    if (!identical(fz_sentinel(), expected)) {
      res$outcome <- "damaged"
      res$message <- "a well-formed call after this case gave a different result"
    }
    cat("E\t", index, "\t", case$entry, "\t", case$mode, "\t", res$outcome,
        "\t", format(dt, nsmall = 3), "\t", fz_clean(res$message), "\n",
        sep = "", file = con)
    flush(con)
  }
  cat("DONE\n", file = con)
  flush(con)
  invisible(NULL)
}

# ---- the campaign -----------------------------------------------------------

fz_sanitized <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Command, arguments and environment that run Rscript with `r_args` under
# a memory cap of about `mem_cap_mb`: AddressSanitizer's allocation limit
# when it is preloaded (it reserves terabytes of address space, so no
# ulimit -v), otherwise ulimit -v on Unix. A larger request fails as it
# would on a smaller machine: an R error.
fz_capped_command <- function(r_args, mem_cap_mb = 1024L) {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c("R_TESTS=", "KELVO_MEM_CAPPED=1")
  if (fz_sanitized()) {
    asan <- Sys.getenv("ASAN_OPTIONS")
    env <- c(env, paste0("ASAN_OPTIONS=", shQuote(paste(c(if (nzchar(asan)) asan,
      "allocator_may_return_null=1", paste0("max_allocation_size_mb=", mem_cap_mb)),
      collapse = ":"))))
    list(cmd = rscript, args = r_args, env = env)
  } else if (.Platform$OS.type == "unix") {
    # the R process itself takes a few hundred MB of address space
    wrapper <- sprintf('ulimit -v %d 2>/dev/null; exec "$0" "$@"',
                       as.integer(mem_cap_mb + 512L) * 1024L)
    list(cmd = "sh", args = c("-c", shQuote(wrapper), shQuote(rscript), r_args),
         env = env)
  } else {
    list(cmd = rscript, args = r_args, env = env)
  }
}

# Runs this script again under the memory cap, unless it already runs
# under it, and quits with its status. For the tools that run cases in
# their own process.
fuzz_reexec_capped <- function(mem_cap_mb = 1024L) {
  if (nzchar(Sys.getenv("KELVO_MEM_CAPPED"))) return(invisible(FALSE))
  all <- commandArgs(FALSE)
  script <- sub("^--file=", "", grep("^--file=", all, value = TRUE)[1])
  cc <- fz_capped_command(c("--no-save", "--no-restore", shQuote(script),
                            shQuote(commandArgs(TRUE))), mem_cap_mb)
  status <- system2(cc$cmd, cc$args, env = cc$env)
  quit(status = status)
}

# Runs one child on `indices`; returns its exit status and output lines.
fz_run_child <- function(seed, indices, entries, helper, lib, dir, timeout,
                         mem_cap_mb) {
  tag <- sprintf("b%d_%d", indices[1], length(indices))
  batch_file <- file.path(dir, paste0(tag, ".rds"))
  out_file <- file.path(dir, paste0(tag, ".out"))
  err_file <- file.path(dir, paste0(tag, ".err"))
  saveRDS(list(seed = seed, indices = indices, entries = entries, lib = lib),
          batch_file)
  script <- file.path(dir, "child.R")
  if (!file.exists(script))
    writeLines(c("a <- commandArgs(TRUE)", "source(a[1])", "fuzz_child(a[2], a[3])"),
               script)
  cc <- fz_capped_command(c("--no-save", "--no-restore", shQuote(script),
                            shQuote(helper), shQuote(batch_file),
                            shQuote(out_file)), mem_cap_mb)
  cmd <- cc$cmd
  args <- cc$args
  env <- cc$env
  status <- suppressWarnings(system2(cmd, args, stdout = FALSE,
                                     stderr = err_file, env = env,
                                     timeout = timeout))
  lines <- if (file.exists(out_file)) readLines(out_file, warn = FALSE) else character(0)
  err <- if (file.exists(err_file)) readLines(err_file, warn = FALSE) else character(0)
  list(status = status, lines = lines, stderr = err)
}

# Runs `cases` cases of the campaign `seed` (indices first .. first +
# cases - 1) in batches of `batch_size` per child. Returns a list:
# `cases`, a data frame of the cases that ended (index, entry, mode,
# outcome, seconds, message); `crashes`, one row per case during which a
# child died ("crash") or ran past `timeout` seconds ("hang"), or, after
# its last case, exited with an error ("exit", charged to the first case
# of the batch), with the exit status and the end of the child's error
# output (index, entry, kind, status, report); `sanitizer`, the sanitizer
# reports found in the children's error output.
fuzz_run <- function(seed = 1L, cases = 1000L, helper, entries = fuzz_entries,
                     batch_size = 500L, first = 1L, lib = .libPaths(),
                     timeout = 900, mem_cap_mb = 1024L, verbose = TRUE) {
  dir <- tempfile("kelvo-fuzz-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  helper <- normalizePath(helper)
  lib <- normalizePath(lib)
  todo <- seq.int(first, length.out = cases)
  done <- list()
  crashes <- list()
  sanitizer <- character(0)
  while (length(todo)) {
    batch <- todo[seq_len(min(batch_size, length(todo)))]
    run <- fz_run_child(seed, batch, entries, helper, lib, dir, timeout, mem_cap_mb)
    ends <- grep("^E\t", run$lines, value = TRUE)
    starts <- as.integer(sub("^S\t", "", grep("^S\t", run$lines, value = TRUE)))
    done[[length(done) + 1L]] <- ends
    reports <- grep("runtime error|ERROR: AddressSanitizer|UndefinedBehaviorSanitizer|ERROR: LeakSanitizer",
                    run$stderr, value = TRUE)
    if (length(reports)) sanitizer <- c(sanitizer, reports)
    done_all <- identical(run$lines[length(run$lines)], "DONE")
    if (done_all && run$status != 0) {
      # every case ended, then the child failed on its way out (a leak
      # report of LeakSanitizer, say): charged to the batch
      crashes[[length(crashes) + 1L]] <- data.frame(
        index = batch[1], entry = "(batch)", kind = "exit", status = run$status,
        report = paste(utils::tail(run$stderr, 40), collapse = "\n"),
        stringsAsFactors = FALSE)
    }
    if (done_all) {
      todo <- todo[-seq_along(batch)]
    } else {
      ended <- as.integer(vapply(strsplit(ends, "\t"), `[`, "", 2L))
      open <- setdiff(starts, ended)
      if (!length(open))
        stop("a fuzzing child failed outside any case (status ", run$status,
             "):\n", paste(utils::tail(run$stderr, 30), collapse = "\n"))
      bad <- open[1]
      crashes[[length(crashes) + 1L]] <- data.frame(
        index = bad, entry = entries[[(bad - 1L) %% length(entries) + 1L]],
        kind = if (identical(as.integer(run$status), 124L)) "hang" else "crash",
        status = run$status,
        report = paste(utils::tail(run$stderr, 40), collapse = "\n"),
        stringsAsFactors = FALSE)
      if (verbose)
        message(crashes[[length(crashes)]]$kind, " in case ", bad, " (status ",
                run$status, "): replay with Rscript tools/fuzz.R --seed ", seed,
                " --replay ", bad)
      todo <- todo[todo > bad]
    }
    if (verbose)
      message(sprintf("fuzz: %d of %d cases run, %d crashes",
                      cases - length(todo), cases, length(crashes)))
  }
  lines <- unlist(done)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  field <- function(k) vapply(parts, function(p) if (length(p) >= k) p[[k]] else "", "")
  res <- data.frame(index = as.integer(field(2)), entry = field(3),
                    mode = field(4), outcome = field(5),
                    seconds = as.numeric(field(6)), message = field(7),
                    stringsAsFactors = FALSE)
  list(seed = seed, cases = res,
       crashes = if (length(crashes)) do.call(rbind, crashes) else
         data.frame(index = integer(0), entry = character(0), kind = character(0),
                    status = integer(0), report = character(0)),
       sanitizer = sanitizer)
}

# Cases that ended badly: crashes, hangs, damaged state, malformed
# results, sanitizer reports, and cases the grammar failed to draw.
fuzz_failures <- function(res) {
  nrow(res$crashes) + length(res$sanitizer) +
    sum(res$cases$outcome %in% c("damaged", "malformed", "grammar"))
}

fuzz_report <- function(res, top = 4L) {
  cs <- res$cases
  outcomes <- c("result", "warning", "error", "malformed", "damaged", "grammar")
  tab <- table(factor(cs$entry, levels = fuzz_entries),
               factor(cs$outcome, levels = outcomes))
  crashes <- table(factor(res$crashes$entry, levels = fuzz_entries))
  out <- cbind(cases = rowSums(tab) + as.vector(crashes), tab,
               crash = as.vector(crashes))
  out <- rbind(out, total = colSums(out))
  cat(sprintf("Fuzz campaign, seed %s: %d cases\n\n", res$seed, sum(out["total", "cases"])))
  print(out)
  cat("\nBy mode:\n")
  print(table(cs$mode, factor(cs$outcome, levels = outcomes)))
  cat(sprintf("\nCrashes and hangs: %d; sanitizer reports: %d\n", nrow(res$crashes),
              length(res$sanitizer)))
  for (i in seq_len(nrow(res$crashes))) {
    cr <- res$crashes[i, ]
    cat(sprintf("\n-- %s in case %d (%s), exit status %s; replay: Rscript tools/fuzz.R --seed %s --replay %d\n%s\n",
                cr$kind, cr$index, cr$entry, cr$status, res$seed, cr$index, cr$report))
  }
  if (length(res$sanitizer)) cat(unique(res$sanitizer), sep = "\n")
  bad <- cs[cs$outcome %in% c("damaged", "malformed", "grammar"), ]
  for (i in seq_len(nrow(bad)))
    cat(sprintf("%s in case %d (%s): %s\n", bad$outcome[i], bad$index[i],
                bad$entry[i], bad$message[i]))
  cat("\nSlowest cases:\n")
  slow <- utils::head(cs[order(-cs$seconds), c("index", "entry", "seconds")], 5L)
  print(slow, row.names = FALSE)
  cat("\nMost frequent messages per entry (numbers as #):\n")
  msg <- gsub("[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "#", cs$message)
  for (e in fuzz_entries) {
    m <- msg[cs$entry == e & cs$outcome %in% c("warning", "error")]
    if (!length(m)) next
    t <- utils::head(sort(table(m), decreasing = TRUE), top)
    cat(" ", e, "\n")
    cat(sprintf("    %5d  %s\n", as.vector(t), substr(names(t), 1L, 100L)), sep = "")
  }
  invisible(out)
}
