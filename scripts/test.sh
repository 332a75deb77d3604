#!/usr/bin/env bash
# Runs every test suite of the build in folder $1 and ends with the names of the tests that failed and
# of those that passed only when run again, if any, then one line "N passed, N failed" (the end of the
# output is what a CI log shows first).
#
# Every stage runs inside a private network namespace with only loopback up (scripts/netns.sh): no test
# can reach an address outside this machine. The build and the page's package install come before, in
# `make test`, outside it.
#
# Each test runs once, in the strongest build that can host it: the unit and integration tests that run
# under AddressSanitizer only there (test-asan.sh), the SSH stress and forwarding tests only under
# ThreadSanitizer (test-tsan.sh), every other C++ test in the plain build (ctest label "plain"). The
# stages run side by side, each writing its own log, printed whole when the stage ends; the sanitizer
# builds take turns (one build at a time, tests of the finished builds meanwhile). A ctest test that
# fails is run again up to twice (the page tests run a failed browser test file once more); one that
# never passes is a failure.
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QV_NETNS:-}" ]; then
  exec bash "$root/scripts/netns.sh" bash "$0" "$@"
fi
build=$(cd "$build" && pwd)
cd "$root"
. scripts/ctest-lib.sh
export QV_BUILD_LOCK="$build/.sanitizer-builds.lock"

passed=0; failed=0
names=$(mktemp); again=$(mktemp); logs=$(mktemp -d)
trap 'rm -rf "$names" "$again" "$logs"' EXIT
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

# The plain build's tests: what no sanitizer build hosts.
plain_stage() {
  (cd "$build" && ctest -L plain --output-on-failure -j "$(nproc)" --repeat until-pass:3)
  ctest_result "$logs/ctest.log"
}

# ctest starts the longest tests first when it knows their times: a fresh build folder gets the times
# kept in the tree (each run then keeps its own).
for d in "$build" "${build%/}-asan" "${build%/}-tsan"; do
  mkdir -p "$d/Testing/Temporary"
  [ -s "$d/Testing/Temporary/CTestCostData.txt" ] || cp tests/ctest-costs.txt "$d/Testing/Temporary/CTestCostData.txt"
done

# timed NAME COMMAND...: runs the command, then prints its wall time and the processor time it and
# what it waited for used (the figure that decides the run's length on a machine with few cores).
timed() {
  local name=$1 t0=$SECONDS rc user sys
  shift
  "$@"
  rc=$?
  # `times` runs in this shell (in a pipe or a substitution it would count a fresh subshell's children).
  times >"$logs/times.$name"
  read -r user sys < <(tail -1 "$logs/times.$name" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' | awk '{printf "%.0f %.0f\n", $1*60+$2, $3*60+$4}')
  echo "test: stage $name took $((SECONDS - t0)) s; processor time $((user + sys)) s"
  return "$rc"
}

declare -A pid
timed ctest plain_stage >"$logs/ctest.log" 2>&1 &
pid[ctest]=$!
stages=(ctest)
for extra in scripts/test-*.sh; do
  stage=$(basename "$extra" .sh)
  timed "$stage" bash "$extra" "$build" >"$logs/$stage.log" 2>&1 &
  pid[$stage]=$!
  stages+=("$stage")
done
t_start=$SECONDS
echo "test: ${#stages[@]} stages side by side (${stages[*]}); each stage's output follows when it ends"
# Each stage's output whole as it ends, then its counts.
left=("${stages[@]}")
while [ "${#left[@]}" -gt 0 ]; do
  wait -n 2>/dev/null
  still=()
  for stage in "${left[@]}"; do
    if kill -0 "${pid[$stage]}" 2>/dev/null; then still+=("$stage"); continue; fi
    echo "=============== $stage"
    cat "$logs/$stage.log"
    failures "$stage" "$logs/$stage.log"
    res=$(grep -E '^QV-RESULT [0-9]+ [0-9]+$' "$logs/$stage.log" | tail -1)
    if [ -n "$res" ]; then
      read -r _ p f <<<"$res"; passed=$((passed + p)); failed=$((failed + f))
    else
      echo "  $stage: no result line" >>"$names"
      failed=$((failed + 1))
    fi
  done
  left=("${still[@]}")
done
if [ -s "$again" ]; then
  echo "Passed only when run again:"
  cat "$again"
fi
if [ -s "$names" ]; then
  echo "Failed:"
  cat "$names"
fi
grep -h '^test: stage ' "$logs"/*.log
echo "test: the stages took $((SECONDS - t_start)) s side by side"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
