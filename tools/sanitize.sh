#!/bin/sh
# make sanitize: build kelvo with AddressSanitizer and UndefinedBehaviorSanitizer
# into a temporary library and run the test suite, the garbage-collector
# torture, a fuzz campaign and the hostile calls of tools/hostile_calls.R
# and tools/hostile_api.R against it. Any sanitizer report, crash or failure fails the run.
#   FUZZ_SEED, FUZZ_CASES: the fuzz campaign (default seed 1, 20000 cases).
#   SANITIZE_DIR: where to build (default: a new temporary directory, removed
#   at the end).
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
seed=${FUZZ_SEED:-1}
cases=${FUZZ_CASES:-20000}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}

work=${SANITIZE_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-sanitize.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/pkg" "$work/lib" "$work/logs"

# Build from a copy of the sources, so that no instrumented object lands in
# the checkout; the flags come from tools/sanitize.mk, not from the user's
# Makevars. R is not instrumented: the load test of R CMD INSTALL would
# fail without the preloaded runtime, so it is skipped here and the
# library is loaded below with the runtime in place.
cp -R DESCRIPTION NAMESPACE R src "$work/pkg/" &&
  rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so || exit 1
echo "== building the sanitizer build in $work/lib"
R_MAKEVARS_USER="$root/tools/sanitize.mk" "$R" CMD INSTALL --no-test-load \
  --preclean --no-multiarch --library="$work/lib" "$work/pkg" \
  > "$work/logs/install.log" 2>&1 || { cat "$work/logs/install.log"; exit 1; }

asan=$(gcc -print-file-name=libasan.so)
[ -f "$asan" ] || { echo "libasan not found (gcc -print-file-name=libasan.so)"; exit 1; }
export LD_PRELOAD="$asan"
# Leak detection has a step of its own (below). R expects malloc to return
# NULL when memory runs out, as it does without the sanitizer.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

# The library R loads must be the instrumented one.
so=$("$RSCRIPT" -e 'invisible(loadNamespace("kelvo")); cat(getLoadedDLLs()[["kelvo"]][["path"]])') || exit 1
case "$so" in "$work/lib/"*) ;; *) echo "kelvo loaded from $so, not from $work/lib"; exit 1 ;; esac
ldd "$so" | grep -q libasan || { echo "$so is not instrumented"; exit 1; }

status=0
run() {  # name, command...: runs, logs stdout and stderr, records failure
  name=$1; shift
  echo "== $name"
  ( "$@"; echo $? > "$work/logs/$name.rc" ) 2>&1 | tee "$work/logs/$name.log"
  rc=$(cat "$work/logs/$name.rc")
  if [ "$rc" -ne 0 ]; then echo "== $name FAILED (status $rc)"; status=1; fi
}
run tests "$RSCRIPT" tools/run-tests.R
run gctorture "$RSCRIPT" tools/gctorture.R
run fuzz "$RSCRIPT" tools/fuzz.R --seed "$seed" --cases "$cases"
run hostile "$RSCRIPT" tools/hostile_calls.R
run hostile_api "$RSCRIPT" tools/hostile_api.R
# Leak check: R's heap stays reachable to the end, so LeakSanitizer's
# reports (at each process exit) point at memory of the library's own
# that an error path lost. The test suite and a slice of the campaign.
run leaks env ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:allocator_may_return_null=1" \
  LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
  sh -c "'$RSCRIPT' tools/run-tests.R && '$RSCRIPT' tools/fuzz.R --seed $((seed + 1)) --cases 2100"

reports=$(grep -h -E "runtime error:|ERROR: AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer" "$work/logs/"*.log | wc -l)
echo
echo "sanitizer build: tests, gctorture, $cases fuzz cases (seed $seed), leak check; $reports sanitizer report lines"
if [ "$reports" -ne 0 ]; then
  grep -h -B2 -A30 -E "runtime error:|ERROR: (Address|Leak)Sanitizer" "$work/logs/"*.log | head -200
  status=1
fi
[ "$status" -eq 0 ] && echo "make sanitize: OK" || echo "make sanitize: FAILED"
exit $status
