#!/usr/bin/env bash
# Builds the test programs labelled "asan" (and the backend program they start) in the sanitizer build
# (clang, AddressSanitizer and UndefinedBehaviorSanitizer; BUILD_DIR with "-asan" appended, shared with
# the fuzz targets: build_sanitizer in ctest-lib.sh) and
# runs their tests there with ctest, all but the stress and forwarding tests (those run under
# ThreadSanitizer, test-tsan.sh). Every report of a sanitizer counts as a failure, whether the test
# binary or a backend program it started wrote it; leaks are reported, except the libraries' own leaks
# listed by name in scripts/asan/lsan.supp.
# Run by `make test` beside the other stages, or by hand (`bash scripts/test-asan.sh BUILD`).
# A test that fails is run again up to twice, as in the plain run. ASAN_JOBS (default: every core)
# builds and runs that many at a time; QV_BUILD_LOCK, when set, is a file whose lock the build holds
# (so that the sanitizer builds take turns). Ends with "QV-RESULT <passed> <failed>".
set -uo pipefail
build=${1:-build}
asan="${build%/}-asan"
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/ctest-lib.sh"
jobs=${ASAN_JOBS:-$(nproc)}
start=$(date +%s)
if ! build_sanitizer "$src" "$build" "$jobs" qv_asan_tests; then
  echo "test-asan: the sanitizer build failed"
  echo "QV-RESULT 0 1"
  exit 1
fi
built=$(date +%s)

reports=$(mktemp -d)
log=$(mktemp)
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:detect_stack_use_after_return=1:check_initialization_order=1"
# Allocation stacks come from the frame-pointer walk: the slow unwinder (fast_unwind_on_malloc=0) made
# every allocation several times dearer (a test program 4.7 times slower) only to lengthen the stacks of
# a leak report through libraries built without frame pointers; set it by hand to chase such a report.
export LSAN_OPTIONS="suppressions=$src/scripts/asan/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$reports/ubsan"
(cd "$asan" && ctest -j "$jobs" -L asan -E '^(Stress|Forward)\.|_NOT_BUILT' \
   --output-on-failure --repeat until-pass:3) 2>&1 | tee "$log"
read -r _ passed failed < <(ctest_result "$log")
# Reports written by any process the tests ran (backends killed on purpose write none).
out=$(sanitizer_reports test-asan "$reports" 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:')
found=$(tail -1 <<<"$out")
if [ "$found" -gt 0 ]; then
  sed '$d' <<<"$out"
  keep="$asan/sanitizer-reports"
  rm -rf "$keep" && cp -r "$reports" "$keep"
  echo "test-asan: $found sanitizer report(s), kept in $keep"
  failed=$((failed + found))
fi
rm -rf "$reports" "$log"
echo "test-asan: build $((built - start)) s, tests $(( $(date +%s) - built )) s"
echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
