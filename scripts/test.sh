#!/usr/bin/env bash
# Runs every test suite of the build in folder $1 and ends with one line "N passed, N failed".
set -uo pipefail
build=${1:-build}
passed=0; failed=0
log=$(mktemp)
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900) 2>&1 | tee "$log"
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
  res=$(grep -E '^QV-RESULT [0-9]+ [0-9]+$' "$out" | tail -1)
  if [ -n "$res" ]; then
    read -r _ p f <<<"$res"; passed=$((passed + p)); failed=$((failed + f))
  else
    failed=$((failed + 1))
  fi
  rm -f "$out"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
