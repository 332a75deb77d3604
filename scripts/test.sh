#!/usr/bin/env bash
# Runs every test suite of the build in folder $1 and ends with the names of the tests that failed, if
# any, then one line "N passed, N failed" (the end of the output is what a CI log shows first).
set -uo pipefail
build=${1:-build}
passed=0; failed=0
names=$(mktemp)
# failures STAGE LOG: the failed tests named in a suite's output, one line each, kept for the end.
failures() {
  grep -E '^ *[0-9]+ - .* \((Failed|Timeout|Subprocess|SEGFAULT|Not Run|Exception|OTHER_FAULT)|^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+( |$)|^test-[a-z]+: .*(FAILED|failed|report)|^not ok |^ +not ok ' "$2" \
    | sed -E "s/^ +//; s/^/  $1: /" | sort -u >>"$names"
}
log=$(mktemp)
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900) 2>&1 | tee "$log"
failures ctest "$log"
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
if [ -n "$line" ]; then
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - f)); failed=$((failed + f))
else
  failed=$((failed + 1))
fi
rm -f "$log"
for extra in scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  out=$(mktemp)
  bash "$extra" "$build" 2>&1 | tee "$out"
  stage=$(basename "$extra" .sh)
  failures "$stage" "$out"
  res=$(grep -E '^QV-RESULT [0-9]+ [0-9]+$' "$out" | tail -1)
  if [ -n "$res" ]; then
    read -r _ p f <<<"$res"; passed=$((passed + p)); failed=$((failed + f))
  else
    echo "  $stage: no result line" >>"$names"
    failed=$((failed + 1))
  fi
  rm -f "$out"
done
if [ -s "$names" ]; then
  echo "Failed:"
  cat "$names"
fi
rm -f "$names"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
