# Hostile calls of the user functions of the installed kelvo: weights and
# designs of every wrong kind, with_plausible() with analyses that fail,
# the fit statistics on edge fits, conditioning_pcs() and
# fixed_from_difficulty() on malformed inputs.
#
#   Rscript tools/hostile_api.R [--verbose]
#
# Each call must end in a result or an R error whose message names the
# cause. Printed per call: "result", "warning" (the first one), "message"
# (the first one), "error" (its message), or one of the faults, which make the exit status 1:
#   obscure   an error from deep inside that names no cause ("subscript
#             out of bounds", "non-conformable", "missing value where
#             TRUE/FALSE needed", ...);
#   silent    a result with NaN among its numbers and no warning or
#             message (NA is how a method says "not defined here", and an
#             infinity can be the value: an ML estimate of an extreme
#             pattern, the SE where the information is 0).
# A crash or a hang ends the process: the last case printed is the culprit.

args <- commandArgs(trailingOnly = TRUE)
verbose <- "--verbose" %in% args || "-v" %in% args
suppressPackageStartupMessages(library(kelvo))
has_survey <- requireNamespace("survey", quietly = TRUE)
op <- options(kelvo.progress = FALSE, warn = 1)

obscure <- paste(c("subscript out of bounds", "non-conformable", "missing value where",
                   "argument is of length zero", "argument of length 0", "\\$ operator is invalid",
                   "object of type .* is not subsettable", "undefined columns",
                   "replacement has", "arguments imply differing", "incorrect number of",
                   "invalid 'type'", "non-numeric argument", "cannot coerce",
                   "NAs introduced", "dims \\[product", "length of 'dimnames'",
                   "requires numeric/complex", "must be an array of at least two",
                   "NAs are not allowed in subscripted"),
                 collapse = "|")

# The numbers of a result: numeric vectors, matrices and data-frame columns,
# recursively (fits and their methods' objects are lists).
numbers <- function(x, depth = 0L) {
  if (depth > 6L || is.environment(x) || is.function(x) || inherits(x, "formula")) return(numeric(0))
  if (is.numeric(x)) return(as.numeric(x))
  if (is.list(x)) return(unlist(lapply(x, numbers, depth = depth + 1L), use.names = FALSE))
  numeric(0)
}

# Cases whose fault is known and not yet mended (each with a skipped test
# naming it): shown as "pending", not counted as faults. Take a case out
# once its fix lands.
pending <- character(0)

faults <- 0L
outcomes <- character(0)
try_case <- function(name, expr) {
  cat(sprintf("%-58s ", name))
  flush(stdout())
  warn <- note <- NULL
  res <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warn <<- c(warn, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, message = function(m) {
    note <<- c(note, conditionMessage(m))
    invokeRestart("muffleMessage")
  }), error = function(e) e)
  if (inherits(res, "error")) {
    msg <- conditionMessage(res)
    kind <- if (grepl(obscure, msg)) "OBSCURE" else "error"
  } else {
    msg <- c(warn, note, "")[1]
    v <- numbers(res)
    kind <- if (length(warn)) "warning"
            else if (length(note)) "message"
            else if (any(is.nan(v))) "SILENT"
            else "result"
  }
  if (kind %in% c("OBSCURE", "SILENT")) {
    if (name %in% pending) kind <- paste0(kind, "(pending)")
    else faults <<- faults + 1L
  }
  outcomes[[name]] <<- kind
  cat(sprintf("%-8s %s\n", kind, substr(gsub("\\s+", " ", msg), 1L, if (verbose) 400L else 110L)))
  invisible(res)
}

# --- the data: a latent regression, a DIF item, 200 persons ---------------
sim <- kelvo_simulate(n_persons = 200, n_items = 5, n_cat = c(3, 2, 4, 3, 2), mean = ~ x1 + x2,
                      dif = ~ x2, dif_items = 3, seed = 11)
Y <- sim$responses
D <- sim$data
N <- nrow(Y)
ctl <- kelvo_control(se = "hessian")
fit_w <- function(w, ...) kelvo_fit(Y, D, mean = ~ x1, weights = w, control = ctl, ...)

# --- weights --------------------------------------------------------------
D$w <- rep(c(1, 2), length.out = N)
D$wchr <- as.character(D$w)
D$wfac <- factor(D$w)
weight_cases <- list(
  "all zero" = rep(0, N), "one positive" = replace(rep(0, N), 7, 1),
  "NaN" = replace(rep(1, N), 3, NaN), "NA" = replace(rep(1, N), 3, NA),
  "Inf" = replace(rep(1, N), 3, Inf), "negative" = replace(rep(1, N), 3, -1),
  "character" = D$wchr, "factor" = D$wfac, "logical" = rep(TRUE, N),
  "wrong length" = rep(1, N - 1), "length 0" = numeric(0), "a matrix" = cbind(1, rep(1, N)),
  "a list" = as.list(rep(1, N)), "missing column" = "nope", "two names" = c("w", "w"),
  "column (string)" = "w", "character column" = "wchr", "factor column" = "wfac",
  "formula ~ w" = ~ w, "formula two variables" = ~ w + x1, "formula ~ nope" = ~ nope,
  "formula two-sided" = y ~ w, "formula ~ 1" = ~ 1,
  "huge 1e300" = rep(1e300, N), "tiny 1e-300" = rep(1e-300, N),
  "mixed 1e300 and 1" = rep(c(1e300, 1), length.out = N),
  "mixed 1e-300 and 1" = rep(c(1e-300, 1), length.out = N),
  "integer weights" = rep(2L, N)
)
for (nm in names(weight_cases))
  try_case(paste("kelvo_fit weights:", nm), fit_w(weight_cases[[nm]]))
try_case("kelvo_fit weights: string without data",
         kelvo_fit(Y, weights = "w", control = ctl))
try_case("kelvo_fit weights and design both", fit_w(D$w, design = list()))
try_case("kelvo_fit design: not a design", kelvo_fit(Y, design = D, control = ctl))

# --- designs --------------------------------------------------------------
if (has_survey) {
  D$psu <- rep(seq_len(20), each = N / 20)
  D$str <- rep(1:2, each = N / 2)
  des <- survey::svydesign(ids = ~ psu, strata = ~ str, weights = ~ w, data = D, nest = TRUE)
  fit_d <- function(design, ...) kelvo_fit(Y, mean = ~ x1, design = design, ...)
  try_case("design: ordinary", fit_d(des))
  D2 <- D[sample(N), ]
  rownames(D2) <- paste0("p", seq_len(N))
  Y2 <- Y
  rownames(Y2) <- paste0("q", seq_len(N))
  try_case("design: of other persons (names differ)",
           kelvo_fit(Y2, mean = ~ x1, control = ctl,
                     design = survey::svydesign(ids = ~ 1, weights = ~ w, data = D2)))
  try_case("design: of fewer persons",
           fit_d(survey::svydesign(ids = ~ 1, weights = ~ w, data = D[1:100, ])))
  Dm <- D
  Dm$x1[c(2, 5)] <- NA
  try_case("design: covariate missing (na.omit)",
           fit_d(survey::svydesign(ids = ~ psu, strata = ~ str, weights = ~ w, data = Dm,
                                   nest = TRUE)))
  try_case("design: covariate missing (na.fail)",
           fit_d(survey::svydesign(ids = ~ 1, weights = ~ w, data = Dm), na.action = na.fail))
  try_case("design: covariate not in the design",
           kelvo_fit(Y, mean = ~ nope, control = ctl,
                     design = survey::svydesign(ids = ~ 1, weights = ~ w, data = D)))
  rep1 <- survey::svrepdesign(data = D, repweights = matrix(D$w, N, 1), weights = ~ w,
                              type = "bootstrap")
  try_case("svrepdesign: one replicate", fit_d(rep1))
  rw <- matrix(rep(D$w, 4), N, 4)
  rw[, 2] <- 0
  try_case("svrepdesign: a replicate all zero",
           fit_d(survey::svrepdesign(data = D, repweights = rw, weights = ~ w, type = "bootstrap")))
  rw2 <- matrix(rep(D$w, 4), N, 4)
  rw2[1, 3] <- NA
  try_case("svrepdesign: NA replicate weight",
           fit_d(survey::svrepdesign(data = D, repweights = rw2, weights = ~ w, type = "bootstrap")))
  try_case("svrepdesign: JK1 of the clusters",
           fit_d(survey::as.svrepdesign(des, type = "JKn")))
  Dz <- D
  Dz$w[] <- 0
  try_case("design: all weights zero",
           fit_d(survey::svydesign(ids = ~ 1, weights = ~ w, data = Dz)))
  Dn <- D
  Dn$w[4] <- NA
  try_case("design: NA weight", suppressWarnings(fit_d(survey::svydesign(ids = ~ 1, weights = ~ w,
                                                                         data = Dn))))
}

# --- edge fits ------------------------------------------------------------
fits <- list()
fit_or_null <- function(name, expr) {
  res <- try_case(paste("fit:", name), expr)
  if (inherits(res, "kelvo_fit")) fits[[name]] <<- res
}
fit_or_null("ordinary", kelvo_fit(Y, D, mean = ~ x1, dif = ~ x2, dif_items = 3, control = ctl))
fit_or_null("weighted", fit_w(D$w))
fit_or_null("zero-weight persons", fit_w(replace(D$w, 1:20, 0)))
fit_or_null("one item", kelvo_fit(Y[, 1, drop = FALSE], D, control = ctl))
fit_or_null("two-category items", kelvo_fit(Y[, c(2, 5)], D, mean = ~ x1, control = ctl))
Yx <- Y
Yx[1:10, ] <- 1
Yx[11:20, ] <- matrix(apply(Y, 2, max, na.rm = TRUE), 10, ncol(Y), byrow = TRUE)
fit_or_null("some persons extreme", kelvo_fit(Yx, D, control = ctl))
Ye <- rbind(matrix(1L, 30, 3), matrix(2L, 30, 3))
fit_or_null("all persons extreme", kelvo_fit(Ye, control = ctl))
Yu <- Y
Yu[, 3] <- ifelse(Y[, 3] == 2, 1L, Y[, 3])
fit_or_null("an item with an unobserved category", kelvo_fit(Yu, D, control = ctl))
Yna <- Y
Yna[1:5, ] <- NA
fit_or_null("persons with all responses missing", kelvo_fit(Yna, D, mean = ~ x1, control = ctl))
fit_or_null("se none", kelvo_fit(Y, D, mean = ~ x1, control = kelvo_control(se = "none")))
fit_or_null("DIF, se none", kelvo_fit(Y, D, mean = ~ x1, dif = ~ x2, dif_items = 3,
                                      control = kelvo_control(se = "none")))
fit_or_null("DIF, zero-weight persons", kelvo_fit(Y, D, mean = ~ x1, dif = ~ x2, dif_items = 3,
                                                  weights = replace(D$w, 1:20, 0)))
fit_or_null("DIF, not converged", suppressWarnings(kelvo_fit(Y, D, dif = ~ x2, dif_items = 3,
                                                             control = kelvo_control(maxit = 1))))
fit_or_null("not converged", suppressWarnings(kelvo_fit(Y, D, mean = ~ x1 + x2,
                                                        control = kelvo_control(maxit = 1))))
if (has_survey) fit_or_null("design", fit_d(des))

methods <- list(
  scores = function(f) scores(f),
  "scores ml" = function(f) scores(f, method = "ml"),
  "scores wle" = function(f) scores(f, method = "wle"),
  "scores map" = function(f) scores(f, method = "map"),
  personfit = function(f) personfit(f),
  reliability = function(f) reliability(f),
  information = function(f) information(f),
  "information theta NA" = function(f) information(f, theta = c(0, NA)),
  "information theta chr" = function(f) information(f, theta = "a"),
  "information items 99" = function(f) information(f, items = 99),
  modelfit = function(f) modelfit(f),
  "modelfit C2" = function(f) modelfit(f, type = "C2"),
  itemfit = function(f) itemfit(f),
  "itemfit groups 1" = function(f) itemfit(f, groups = 1),
  "itemfit groups 0" = function(f) itemfit(f, groups = 0),
  dif_effects = function(f) dif_effects(f),
  "with_plausible n = 1" = function(f) with_plausible(f, function(d) stats::lm(pv ~ 1, d), n = 1)
)
for (fn in names(fits)) for (mn in names(methods))
  try_case(sprintf("%s on %s", mn, fn), methods[[mn]](fits[[fn]]))

# --- with_plausible ------------------------------------------------------
f0 <- fits$ordinary
wp_cases <- list(
  "fun errors" = function(d) stop("my analysis failed"),
  "fun returns a number" = function(d) 3,
  "fun returns NULL" = function(d) NULL,
  "fun returns a list without coef" = function(d) list(a = 1),
  "fun returns coef without vcov" = function(d) structure(list(), class = "nocov"),
  "NA estimate" = function(d) stats::lm(pv ~ x1 + I(x1 * NA), d),
  "aliased coefficient" = function(d) stats::lm(pv ~ x1 + I(2 * x1), d),
  "named vector" = function(d) c(a = mean(d$pv))
)
coef.nocov <- function(object, ...) c(a = 1)
for (nm in names(wp_cases))
  try_case(paste("with_plausible:", nm), with_plausible(f0, wp_cases[[nm]], n = 3))
for (n in list(0, -1, NA, 2.5, "a", 1e9))
  try_case(paste("with_plausible: n =", format(n)),
           with_plausible(f0, function(d) stats::lm(pv ~ x1, d), n = n))
try_case("with_plausible: fun not a function", with_plausible(f0, 1, n = 2))

# --- dif_anchors -----------------------------------------------------------
try_case("dif_anchors: ordinary", dif_anchors(f0))
try_case("dif_anchors: anchors not items", dif_anchors(f0, anchors = 99))
try_case("dif_anchors: anchors NA", dif_anchors(f0, anchors = NA))
try_case("dif_anchors: anchors all items", dif_anchors(f0, anchors = seq_len(ncol(Y))))
try_case("dif_anchors: dif not a formula", dif_anchors(f0, dif = "x2"))
try_case("dif_anchors: dif unknown variable", dif_anchors(f0, dif = ~ nope))
try_case("dif_effects: items 99", dif_effects(f0, items = 99))
try_case("dif_effects: at unknown", dif_effects(f0, at = list(nope = 1)))
try_case("dif_effects: conf.level 2", dif_effects(f0, conf.level = 2))

# --- conditioning_pcs ------------------------------------------------------
set.seed(3)
P <- data.frame(a = rnorm(30), b = rnorm(30), k = 1, f1 = factor(rep("u", 30)),
                g = factor(sample(letters[1:3], 30, TRUE)))
wide <- as.data.frame(matrix(rnorm(10 * 40), 10, 40))
pcs_cases <- list(
  "ordinary" = list(P[, c("a", "b", "g")]),
  "constant column" = list(P[, c("a", "k")]),
  "only constant columns" = list(P[, "k", drop = FALSE]),
  "one-level factor" = list(P[, c("a", "f1")]),
  "NA in a column" = list(transform(P[, c("a", "b")], a = replace(a, 2, NA))),
  "all NA column" = list(transform(P[, c("a", "b")], a = NA_real_)),
  "Inf in a column" = list(transform(P[, c("a", "b")], a = replace(a, 2, Inf))),
  "more variables than persons" = list(wide),
  "zero rows" = list(P[0, c("a", "b")]),
  "one row" = list(P[1, c("a", "b")]),
  "zero columns" = list(P[, 0]),
  "character column" = list(transform(P[, c("a", "b")], s = letters[1:30])),
  "prop 0" = list(P[, c("a", "b")], prop = 0),
  "prop 2" = list(P[, c("a", "b")], prop = 2),
  "prop NA" = list(P[, c("a", "b")], prop = NA),
  "n_components 0" = list(P[, c("a", "b")], n_components = 0),
  "n_components 99" = list(P[, c("a", "b")], n_components = 99),
  "n_components NA" = list(P[, c("a", "b")], n_components = NA),
  "a matrix" = list(as.matrix(P[, c("a", "b")])),
  "not data" = list("a")
)
for (nm in names(pcs_cases))
  try_case(paste("conditioning_pcs:", nm), do.call(conditioning_pcs, pcs_cases[[nm]]))

# --- fixed_from_difficulty ---------------------------------------------------
good <- data.frame(item = c("i1", "i2", "i3"), model = c("2pl", "graded", "gpcm"),
                   a = c(1, 1.2, 0.8), b = c(0, NA, 0.2), b1 = c(NA, -0.5, NA),
                   b2 = c(NA, 0.5, NA), s1 = c(NA, NA, 0.4), s2 = c(NA, NA, -0.4))
ffd_cases <- list(
  "ordinary" = list(good, steps = "add"),
  "no rows" = list(good[0, ], steps = "add"),
  "no item column" = list(good[, -1], steps = "add"),
  "no steps argument" = list(good),
  "steps unknown" = list(good, steps = "both"),
  "steps NA" = list(good, steps = NA),
  "slope NA" = list(transform(good, a = c(NA, 1, 1)), steps = "add"),
  "slope Inf" = list(transform(good, a = c(Inf, 1, 1)), steps = "add"),
  "slope negative" = list(transform(good, a = c(-1, 1, 1)), steps = "add"),
  "slope zero" = list(transform(good, a = c(0, 1, 1)), steps = "add"),
  "slope character" = list(transform(good, a = c("1", "1", "1")), steps = "add"),
  "difficulty NaN" = list(transform(good, b = c(NaN, NA, 0)), steps = "add"),
  "difficulty character" = list(transform(good, b = c("x", NA, "y")), steps = "add"),
  "difficulty huge" = list(transform(good, b = c(1e300, NA, 0)), steps = "add"),
  "thresholds decreasing" = list(transform(good, b1 = c(NA, 0.5, NA), b2 = c(NA, -0.5, NA)),
                                 steps = "add"),
  "graded without thresholds" = list(transform(good, b1 = NA, b2 = NA), steps = "add"),
  "step NA" = list(transform(good, s2 = NA), steps = "add"),
  "guessing 2" = list(transform(good, model = c("3pl", "graded", "gpcm"), c = c(2, NA, NA)),
                      steps = "add"),
  "guessing NA for 3pl" = list(transform(good, model = c("3pl", "graded", "gpcm"), c = NA),
                               steps = "add"),
  "unknown model" = list(transform(good, model = c("4pl", "graded", "gpcm")), steps = "add"),
  "model NA" = list(transform(good, model = c(NA, "graded", "gpcm")), steps = "add"),
  "model a factor" = list(transform(good, model = factor(model)), steps = "add"),
  "duplicated items" = list(transform(good, item = c("i1", "i1", "i3")), steps = "add"),
  "NA item" = list(transform(good, item = c(NA, "i2", "i3")), steps = "add"),
  "D column NA" = list(transform(good, D = c(NA, 1, 1)), steps = "add"),
  "D column 0" = list(transform(good, D = c(0, 1, 1)), steps = "add"),
  "D = 0" = list(good, D = 0, steps = "add"),
  "D = NA" = list(good, D = NA, steps = "add"),
  "D = a vector" = list(good, D = c(1, 2, 3), steps = "add"),
  "categories too few" = list(transform(good, categories = c("0:1", "0:1", "0:1")),
                              steps = "add"),
  "categories malformed" = list(transform(good, categories = c("0:1", "a-b", "0,1,2")),
                                steps = "add"),
  "a matrix" = list(as.matrix(good), steps = "add"),
  "a list" = list(as.list(good), steps = "add"),
  "NULL" = list(NULL)
)
for (nm in names(ffd_cases))
  try_case(paste("fixed_from_difficulty:", nm), do.call(fixed_from_difficulty, ffd_cases[[nm]]))

options(op)
tab <- table(factor(sub("[(]pending[)]", "", outcomes),
                    levels = c("result", "message", "warning", "error", "OBSCURE", "SILENT")))
cat(sprintf("\nhostile API calls: %d\n", length(outcomes)))
print(tab)
quit(status = if (faults > 0) 1L else 0L)
