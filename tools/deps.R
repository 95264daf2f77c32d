# Install from CRAN, through the repository R is configured with, the
# packages a make target needs and R cannot find (or finds in a version
# too old for what needs it), into the checkout's own package library
# (./deps, or --lib DIR), so that no root access and no site library are
# needed.
#
# Usage: Rscript tools/deps.R [--lib DIR] [run | test | docs | check | bench | PKG ...]
#   run    what building and running kelvo needs: DESCRIPTION's Imports
#          and LinkingTo (so a dependency added there is picked up)
#   test   run, plus DESCRIPTION's Suggests but for the packages that only
#          build the vignettes (VignetteBuilder's and rmarkdown)
#   docs   run, plus roxygen2 and the vignette builders
#   check  run, plus all of Suggests (R CMD check builds the vignettes)
#   bench  test
# A version given in DESCRIPTION ("Rcpp (>= 1.0.8)") is checked against the
# version found, and so is every version the packages to install ask of
# their own dependencies. The packages are installed one at a time in
# dependency order, quietly, with one line per package; the build logs are
# kept in DIR/logs. When a package fails to install, the lines of its log
# that say why are printed and the script stops with an error.
args <- commandArgs(trailingOnly = TRUE)
lib <- "deps"
at <- match("--lib", args)
if (!is.na(at)) {
  if (at == length(args)) stop("--lib needs a directory", call. = FALSE)
  lib <- args[at + 1]
  args <- args[-c(at, at + 1)]
}
if (!length(args)) args <- "test"

base_pkgs <- c("R", "base", "compiler", "datasets", "graphics", "grDevices", "grid",
               "methods", "parallel", "splines", "stats", "stats4", "tcltk", "tools", "utils")

# "Rcpp (>= 1.0.8), stats" -> data frame of package, operator, version
parse_deps <- function(field) {
  if (is.null(field) || is.na(field) || !nzchar(trimws(field)))
    return(data.frame(pkg = character(0), op = character(0), version = character(0)))
  parts <- trimws(strsplit(gsub("\\s+", " ", field), ",")[[1]])
  parts <- parts[nzchar(parts)]
  pkg <- sub("^([A-Za-z0-9.]+).*$", "\\1", parts)
  has_v <- grepl("\\(", parts)
  op <- ifelse(has_v, sub("^.*\\(\\s*([<>=!]+).*$", "\\1", parts), "")
  version <- ifelse(has_v, sub("^.*\\(\\s*[<>=!]+\\s*([^) ]+)\\s*\\).*$", "\\1", parts), "")
  data.frame(pkg = pkg, op = op, version = version)
}

description_deps <- function(fields) {
  d <- read.dcf("DESCRIPTION", fields = fields)
  out <- do.call(rbind, lapply(d[1, ], parse_deps))
  out <- out[!out$pkg %in% base_pkgs, , drop = FALSE]
  out[!duplicated(out$pkg), , drop = FALSE]
}

# The packages that only build the vignettes.
vignette_deps <- function() {
  builders <- parse_deps(read.dcf("DESCRIPTION", fields = "VignetteBuilder")[1, 1])
  rbind(builders, parse_deps("rmarkdown"))
}

runtime <- function() description_deps(c("Imports", "LinkingTo", "Depends"))
all_deps <- function() description_deps(c("Imports", "LinkingTo", "Depends", "Suggests"))
test_deps <- function() {
  d <- all_deps()
  d[!d$pkg %in% vignette_deps()$pkg, , drop = FALSE]
}
wanted <- list(
  run = runtime,
  test = test_deps,
  docs = function() rbind(runtime(), parse_deps("roxygen2"), vignette_deps()),
  check = all_deps,
  bench = test_deps
)
req <- do.call(rbind, lapply(args, function(a)
  if (a %in% names(wanted)) wanted[[a]]() else parse_deps(a)))
req <- req[!duplicated(req$pkg), , drop = FALSE]

dir.create(lib, showWarnings = FALSE, recursive = TRUE)
lib <- normalizePath(lib)
.libPaths(c(lib, .libPaths()))

satisfied <- function(pkg, op = "", version = "") {
  v <- tryCatch(utils::packageVersion(pkg, lib.loc = .libPaths()), error = function(e) NULL)
  if (is.null(v)) return(FALSE)
  if (!nzchar(op)) return(TRUE)
  do.call(op, list(v, package_version(version)))
}
missing <- req$pkg[!mapply(satisfied, req$pkg, req$op, req$version)]
if (!length(missing)) quit(save = "no", status = 0)

repos <- getOption("repos")
if (is.null(repos) || !length(repos) || any(repos == "@CRAN@"))
  stop("no CRAN repository is configured: set options(repos = ...) in your .Rprofile",
       call. = FALSE)

# Build environment of every install: fs (under testthat) compiles its own
# copy of libuv instead of needing the system library (set
# USE_BUNDLED_LIBUV to an empty value to use the system's).
if (is.na(Sys.getenv("USE_BUNDLED_LIBUV", NA))) Sys.setenv(USE_BUNDLED_LIBUV = "1")

db <- utils::available.packages()
not_on_cran <- setdiff(missing, rownames(db))
if (length(not_on_cran))
  stop(sprintf("not available from the configured repository (%s): %s",
               paste(repos, collapse = ", "), paste(not_on_cran, collapse = ", ")),
       call. = FALSE)

# Everything to install: the missing packages and those of their
# dependencies (recursively) that are missing or older than a package to
# install asks, dependencies first.
fields <- c("Depends", "Imports", "LinkingTo")
requirements <- function(p) {
  d <- do.call(rbind, lapply(db[p, fields], parse_deps))
  d[!d$pkg %in% base_pkgs, , drop = FALSE]
}
closure <- character(0)
queue <- missing
while (length(queue)) {
  p <- queue[1]
  queue <- queue[-1]
  if (p %in% closure) next
  if (!p %in% rownames(db))
    stop(sprintf("'%s' (needed to install %s) is not available from the configured repository",
                 p, paste(missing, collapse = ", ")), call. = FALSE)
  closure <- c(closure, p)
  d <- requirements(p)
  queue <- c(queue, d$pkg[!mapply(satisfied, d$pkg, d$op, d$version)])
}
deps_of <- lapply(stats::setNames(nm = closure), function(p) requirements(p)$pkg)
todo <- character(0)
while (length(todo) < length(closure)) {
  ready <- setdiff(closure, todo)
  ready <- ready[vapply(ready, function(p) all(intersect(deps_of[[p]], closure) %in% todo),
                        logical(1))]
  if (!length(ready)) { todo <- c(todo, setdiff(closure, todo)); break }
  todo <- c(todo, ready)
}

# The lines of an install log that say why it failed: from the first line
# of the most telling kind (a failed configuration, a compiler error, any
# error), a few lines on, then the ERROR lines.
explain_failure <- function(log_file, n_context = 10) {
  if (!file.exists(log_file)) return(character(0))
  lines <- readLines(log_file, warn = FALSE)
  kinds <- c("Configuration failed|configure: error", "error:|fatal",
             "Error[: ]|cannot find|not found|No such file|ERROR")
  cause <- integer(0)
  for (k in kinds) if (!length(cause)) cause <- grep(k, lines)
  if (!length(cause)) return(utils::tail(lines, n_context))
  first <- lines[cause[1] + 0:n_context]
  first <- first[!is.na(first)]
  errors <- setdiff(grep("^ERROR", lines, value = TRUE), first)
  c(first, if (length(errors)) c("...", utils::head(errors, 3)))
}

logs <- file.path(lib, "logs")
dir.create(logs, showWarnings = FALSE)
message(sprintf("installing %d package(s) from %s into %s (build logs in %s):",
                length(todo), paste(repos, collapse = ", "), lib, logs))
message("  ", paste(strwrap(paste(todo, collapse = " "), width = 76), collapse = "\n  "))
for (k in seq_along(todo)) {
  p <- todo[k]
  t0 <- proc.time()[["elapsed"]]
  message(sprintf("[%d/%d] %s ...", k, length(todo), p), appendLF = FALSE)
  warns <- character(0)
  withCallingHandlers(
    utils::install.packages(p, lib = lib, dependencies = FALSE, quiet = TRUE,
                            keep_outputs = logs, Ncpus = 1L),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  ok <- p %in% rownames(utils::installed.packages(lib.loc = lib))
  message(sprintf(" %s (%.0f s)", if (ok) "done" else "FAILED", proc.time()[["elapsed"]] - t0))
  if (!ok) {
    log_file <- file.path(logs, paste0(p, ".out"))
    why <- explain_failure(log_file)
    message(sprintf("\ncould not install '%s'%s.", p,
                    if (p %in% missing) "" else sprintf(" (needed by %s)",
                      paste(missing[vapply(missing, function(m)
                        p %in% tools::package_dependencies(m, db = db, which = fields,
                                                           recursive = TRUE)[[1]], logical(1))],
                        collapse = ", "))))
    if (length(why)) message("From its build log:\n  ", paste(why, collapse = "\n  "))
    if (length(warns)) message("install.packages() said: ", paste(unique(warns), collapse = "; "))
    if (file.exists(log_file)) message("Full log: ", log_file)
    quit(save = "no", status = 1)
  }
}
invisible(TRUE)
