#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ in the sanitizer build (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; BUILD_DIR with "-asan" appended, shared with the sanitizer tests:
# build_sanitizer in ctest-lib.sh) and runs each from its seed corpus
# for FUZZ_SECONDS (15 by default; `make fuzz` runs longer), FUZZ_PARALLEL targets at a time (half the
# cores). The targets run at a lower priority than the tests beside them.
# A target passes when it ran its time without a crash, a hang, a leak, a sanitizer report or a
# broken property; the input that failed is kept under <fuzz build>/artifacts/<target>/.
# Ends with "QV-RESULT <passed> <failed>".
set -uo pipefail
build=${1:-build}
fuzz="${build%/}-asan"
seconds=${FUZZ_SECONDS:-15}
parallel=${FUZZ_PARALLEL:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/ctest-lib.sh"
if ! build_sanitizer "$src" "$build" "$(nproc)" fuzz_all; then
  echo "test-fuzz: the fuzz build failed"
  echo "QV-RESULT 0 1"
  exit 1
fi

results=$(mktemp -d)
# run_one NAME: one target for its time; its outcome lands in $results/NAME (0 passed).
run_one() {
  local name=$1 bin="$fuzz/fuzz/$1_fuzz" work art log rc
  work=$(mktemp -d)  # the tree's seed corpus stays read-only; new inputs go here
  art="$fuzz/artifacts/$name"
  log="$fuzz/artifacts/$name.log"
  mkdir -p "$art"
  cp -r "$src/fuzz/corpus/$name/." "$work/" 2>/dev/null
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    nice -n 10 timeout $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
    -artifact_prefix="$art/" -print_final_stats=1 "$work" >"$log" 2>&1
  rc=$?
  rm -rf "$work"
  echo "$rc" >"$results/$name"
  if [ "$rc" -eq 0 ]; then
    echo "test-fuzz: $name passed ($(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$') runs in ${seconds}s)"
  else
    echo "test-fuzz: $name FAILED (exit $rc); log $log, inputs in $art/"
    grep -E 'ERROR|SUMMARY|property broken|runtime error|Test unit written' "$log" | head -20
  fi
}

names=()
for bin in "$fuzz"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  names+=("$(basename "$bin" _fuzz)")
done
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run_one "$name" &
done
wait

passed=0; failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$results/$name" 2>/dev/null)" = "0" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
# A target missing from the build is a failure too.
expected=$(ls "$src"/fuzz/*_fuzz.cpp | wc -l)
[ "${#names[@]}" -lt "$expected" ] && failed=$((failed + expected - ${#names[@]}))
rm -rf "$results"
echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
