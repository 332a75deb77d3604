#!/usr/bin/env bash
# Builds the SSH integration tests with ThreadSanitizer in a build folder of their own (BUILD_DIR
# with "-tsan" appended) and runs the SSH stress tests there. Ends with "QV-RESULT <passed> <failed>";
# every ThreadSanitizer report counts as a failure.
set -uo pipefail
build=${1:-build}
tsan="${build%/}-tsan"
src=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}
if ! cmake -S "$src" -B "$tsan" -G Ninja -DQV_TSAN=ON >/dev/null \
   || ! cmake --build "$tsan" --target it_ssh; then
  echo "test-tsan: the ThreadSanitizer build failed"
  echo "QV-RESULT 0 1"
  exit 1
fi
log=$(mktemp)
expected=$("$tsan/it_ssh" --gtest_filter='Stress.*' --gtest_list_tests | grep -c '^  ')
TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 exitcode=66" \
  timeout 280 "$tsan/it_ssh" --gtest_filter='Stress.*' 2>&1 | tee "$log"
passed=$(grep -cE '^\[       OK \] Stress\.' "$log")
failed=$(grep -cE '^\[  FAILED  \] Stress\.[A-Za-z0-9_]+ \(' "$log")
races=$(grep -c 'WARNING: ThreadSanitizer' "$log")
rm -f "$log"
# Tests that never finished (a hang cut by the time limit, a crash) are failures too.
missing=$((expected - passed - failed))
[ "$missing" -gt 0 ] && failed=$((failed + missing))
if [ "$races" -gt 0 ]; then
  echo "test-tsan: $races ThreadSanitizer report(s)"
  failed=$((failed + races))
fi
echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
