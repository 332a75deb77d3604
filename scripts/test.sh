#!/usr/bin/env bash
# Runs every test suite of the build in folder $1 and ends with the names of the tests that failed and
# of those that passed only when run again, if any, then one line "N passed, N failed" (the end of the
# output is what a CI log shows first). A ctest test that fails is run again up to twice (the sanitizer
# run does the same, and the page tests run a failed browser test file once more); one that never
# passes is a failure.
set -uo pipefail
build=${1:-build}
passed=0; failed=0
names=$(mktemp); again=$(mktemp)
# failures STAGE LOG: the failed tests named in a suite's output, one line each, kept for the end, and
# apart from them the tests that failed once and then passed.
failures() {
  if grep -qE 'tests passed, [0-9]+ tests failed out of' "$2"; then
    local final
    final=$(sed -n '/^The following tests FAILED:/,$p' "$2" | sed -nE 's/^\s+[0-9]+ - ([^ ]+) \(.*/\1/p' | sort -u)
    [ -n "$final" ] && sed "s/^/  $1: /" <<<"$final" >>"$names"
    grep -E 'Test +#[0-9]+: [^ ]+ .*\*\*\*' "$2" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u \
      | grep -vxF -f <(printf '%s\n' "$final") | sed "s/^/  $1: /" >>"$again"
  else
    grep -E '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+( |$)' "$2" | sed -E 's/ \([0-9]+ ms\)$//; s/^\[  FAILED  \] //' \
      | sort -u | sed "s/^/  $1: /" >>"$names"
  fi
  # The suites' own lines: "test-<suite>: ..."
  grep -E '^test-[a-z]+: .*(FAILED|failed|report|missing)' "$2" | sed -E "s/^test-[a-z]+: //; s/^/  $1: /" >>"$names"
  grep -E '^test-[a-z]+: .* passed only when run again' "$2" | sed -E "s/^test-[a-z]+: //; s/^/  $1: /" >>"$again"
}
log=$(mktemp)
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900 --repeat until-pass:3) 2>&1 | tee "$log"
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
if [ -s "$again" ]; then
  echo "Passed only when run again:"
  cat "$again"
fi
if [ -s "$names" ]; then
  echo "Failed:"
  cat "$names"
fi
rm -f "$names" "$again"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
