# Everyday targets. The package is installed into ./lib, next to the
# sources, so that the tests and the demo run what this checkout builds.
# CRAN packages that R cannot find are installed into ./deps (each target
# installs only what it needs, see tools/deps.R); no root access needed.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
DEPS := $(CURDIR)/deps
export R_LIBS := $(LIB):$(DEPS):$(R_LIBS)

.PHONY: all deps deps-run deps-test deps-check deps-docs docs vignettes install test demo check bench bench-cluster bench-dif bench-memory bench-dif-path clean fuzz gctorture sanitize fresh

all: install

# deps: what building and running kelvo needs (DESCRIPTION's Imports and
# LinkingTo); deps-test: plus the test-only packages (Suggests but for the
# vignette builders); deps-check: all of Suggests; deps-docs: roxygen2 and
# the vignette builders. See tools/deps.R.
deps: deps-run
deps-run:
	@mkdir -p $(LIB) $(DEPS)
	@$(RSCRIPT) tools/deps.R --lib $(DEPS) run
deps-test:
	@mkdir -p $(LIB) $(DEPS)
	@$(RSCRIPT) tools/deps.R --lib $(DEPS) test
deps-check:
	@mkdir -p $(LIB) $(DEPS)
	@$(RSCRIPT) tools/deps.R --lib $(DEPS) check
deps-docs:
	@mkdir -p $(LIB) $(DEPS)
	@$(RSCRIPT) tools/deps.R --lib $(DEPS) docs

# Regenerate RcppExports and the roxygen documentation (help pages and
# NAMESPACE), then render the vignettes into ./doc as R CMD build does.
docs: deps-docs
	$(RSCRIPT) -e 'Rcpp::compileAttributes("."); roxygen2::roxygenise(".", roclets = c("rd", "namespace"))'
	@$(MAKE) --no-print-directory vignettes VIGNETTES_FOR=docs

# The vignettes as HTML in ./doc, from the package as installed in ./lib.
# The vignettes need pandoc: tools/programs.sh installs it with apt-get when
# run as root on Debian or Ubuntu, and otherwise says how to install it.
vignettes: deps-docs install
	@sh tools/programs.sh $(or $(VIGNETTES_FOR),vignettes) pandoc
	@mkdir -p doc
	$(RSCRIPT) -e 'for (f in Sys.glob("vignettes/*.Rmd")) rmarkdown::render(f, output_dir = "doc", intermediates_dir = tempdir(), quiet = TRUE, envir = new.env())'

# The package is built into a temporary library and then moved into ./lib,
# so that ./lib holds a working kelvo during the build (a demo or a test run
# in another shell keeps running); a stamp in the installed package makes
# `make install` do nothing when no file it is built from changed since.
INSTALL_TMP := $(CURDIR)/.lib-tmp
STAMP := $(LIB)/kelvo/.installed
PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R man/*.Rd data/* src/*.cpp src/*.h src/Makevars*) \
  $(shell find inst -type f 2>/dev/null)

install: deps-run $(STAMP)

$(STAMP): $(PKG_SOURCES)
	@rm -rf $(INSTALL_TMP) && mkdir -p $(INSTALL_TMP) $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(INSTALL_TMP) .
	@rm -rf $(LIB)/kelvo.old
	@if [ -d $(LIB)/kelvo ]; then mv $(LIB)/kelvo $(LIB)/kelvo.old; fi
	@mv $(INSTALL_TMP)/kelvo $(LIB)/kelvo && rm -rf $(LIB)/kelvo.old $(INSTALL_TMP)
	@touch $@

test: deps-test install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) tools/demo.R

# The README's two commands in a clean clone of this checkout's last
# commit, against an empty package library (R sees only its base and
# recommended packages): proves that the set-up works on a bare R.
fresh:
	sh tools/fresh.sh

# R CMD build (the vignettes built) and R CMD check --as-cran of the
# tarball, as CRAN checks a submission, without the PDF manual (which needs
# LaTeX). It needs pandoc (the vignettes) and qpdf (the check's PDF size
# check), which tools/programs.sh installs or says how to. The compiled
# library is installed without its debug information (_R_SHLIB_STRIP_, R's
# switch behind R CMD INSTALL --strip, with strip --strip-debug, which keeps
# the symbols the check reads): built with R's default -g it is about 11 MB,
# without the debug information about 0.6 MB. The check of the system
# clock asks a time server on the internet, which a machine without
# internet access cannot reach.
check: deps-check
	@sh tools/programs.sh check pandoc qpdf
	rm -rf kelvo.Rcheck kelvo_*.tar.gz
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=true _R_CHECK_SYSTEM_CLOCK_=FALSE \
	  _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
	  $(R) CMD check --as-cran --no-manual kelvo_*.tar.gz

# Fuzz campaign over the .Call entries, in child processes (see README),
# then every argument of the other compiled passes replaced in turn by
# hostile values (a few seconds), then hostile calls of the user functions
# (weights, designs, the fit statistics on edge fits; about a minute).
FUZZ_SEED ?= 1
FUZZ_CASES ?= 20000
fuzz: install
	$(RSCRIPT) tools/fuzz.R --seed $(FUZZ_SEED) --cases $(FUZZ_CASES)
	$(RSCRIPT) tools/hostile_calls.R
	$(RSCRIPT) tools/hostile_api.R

# Every entry under gctorture(TRUE): results, warnings and errors.
gctorture: install
	$(RSCRIPT) tools/gctorture.R

# AddressSanitizer + UndefinedBehaviorSanitizer build in a temporary
# library: the test suite, the gctorture run and the fuzz campaign.
sanitize: deps-test
	FUZZ_SEED=$(FUZZ_SEED) FUZZ_CASES=$(FUZZ_CASES) R="$(R)" RSCRIPT="$(RSCRIPT)" sh tools/sanitize.sh

bench: deps-test install
	$(RSCRIPT) bench/run.R

# Persons in chunks and on 2 local workers (a few minutes; see bench/cluster.R).
bench-cluster: install
	$(RSCRIPT) bench/cluster.R

bench-dif: install
	$(RSCRIPT) bench/dif_scan.R

# Peak memory of a fit of 1,000,000 persons and of the methods on it
# (KELVO_BENCH_N=200000 for a quicker look; see bench/memory.R).
bench-memory: install
	$(RSCRIPT) bench/memory.R

# Penalised DIF paths: detection over replications and the cost of a path
# (KELVO_BENCH_REPS, KELVO_BENCH_N; see bench/dif_path.R).
bench-dif-path: install
	$(RSCRIPT) bench/dif_path.R

clean:
	rm -rf $(LIB) $(CURDIR)/.lib-tmp kelvo.Rcheck kelvo_*.tar.gz src/*.o src/*.so doc
