# Everyday targets. The package is installed into ./lib, next to the
# sources, so that the tests and the demo run what this checkout builds.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
export R_LIBS := $(LIB):$(R_LIBS)

.PHONY: all deps docs install test demo check bench bench-cluster clean fuzz gctorture sanitize

all: install

deps:
	$(RSCRIPT) tools/deps.R

# Regenerate RcppExports and the roxygen documentation (needs roxygen2).
docs: deps
	$(RSCRIPT) tools/deps.R roxygen2
	$(RSCRIPT) -e 'Rcpp::compileAttributes("."); roxygen2::roxygenise(".", roclets = c("rd", "namespace"))'

install: deps
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) tools/demo.R

check: deps
	rm -rf kelvo.Rcheck kelvo_*.tar.gz
	$(R) CMD build --no-build-vignettes .
	_R_CHECK_FORCE_SUGGESTS_=true $(R) CMD check --no-manual kelvo_*.tar.gz

# Fuzz campaign over the .Call entries, in child processes (see README).
FUZZ_SEED ?= 1
FUZZ_CASES ?= 20000
fuzz: install
	$(RSCRIPT) tools/fuzz.R --seed $(FUZZ_SEED) --cases $(FUZZ_CASES)

# Every entry under gctorture(TRUE): results, warnings and errors.
gctorture: install
	$(RSCRIPT) tools/gctorture.R

# AddressSanitizer + UndefinedBehaviorSanitizer build in a temporary
# library: the test suite, the gctorture run and the fuzz campaign.
sanitize: deps
	FUZZ_SEED=$(FUZZ_SEED) FUZZ_CASES=$(FUZZ_CASES) R="$(R)" RSCRIPT="$(RSCRIPT)" sh tools/sanitize.sh

bench: install
	$(RSCRIPT) bench/run.R

# Persons in chunks and on 2 local workers (a few minutes; see bench/cluster.R).
bench-cluster: install
	$(RSCRIPT) bench/cluster.R

bench-dif: install
	$(RSCRIPT) bench/dif_scan.R

clean:
	rm -rf $(LIB) kelvo.Rcheck kelvo_*.tar.gz src/*.o src/*.so
