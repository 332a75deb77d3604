#!/usr/bin/env bash
# Builds the SSH and forwarding integration tests with ThreadSanitizer in a build folder of their own
# (BUILD_DIR with "-tsan" appended) and runs the SSH stress tests and the forwarding tests there (the
# connection's I/O thread, its users and the bridge of forwarded connections). Ends with
# "QV-RESULT <passed> <failed>"; every ThreadSanitizer report counts as a failure.
set -uo pipefail
build=${1:-build}
tsan="${build%/}-tsan"
src=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}
# Each run: a test binary and its filter.
runs=("it_ssh Stress.*" "it_forward Forward.*")
if ! cmake -S "$src" -B "$tsan" -G Ninja -DQV_TSAN=ON >/dev/null \
   || ! cmake --build "$tsan" --target it_ssh it_forward; then
  echo "test-tsan: the ThreadSanitizer build failed"
  echo "QV-RESULT 0 1"
  exit 1
fi
passed=0
failed=0
for run in "${runs[@]}"; do
  read -r bin filter <<<"$run"
  prefix=${filter%%.*}
  log=$(mktemp)
  expected=$("$tsan/$bin" --gtest_filter="$filter" --gtest_list_tests | grep -c '^  ')
  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 exitcode=66" \
    timeout 280 "$tsan/$bin" --gtest_filter="$filter" 2>&1 | tee "$log"
  p=$(grep -cE "^\[       OK \] $prefix\." "$log")
  f=$(grep -cE "^\[  FAILED  \] $prefix\.[A-Za-z0-9_]+ \(" "$log")
  races=$(grep -c 'WARNING: ThreadSanitizer' "$log")
  rm -f "$log"
  # Tests that never finished (a hang cut by the time limit, a crash) are failures too.
  missing=$((expected - p - f))
  [ "$missing" -gt 0 ] && f=$((f + missing))
  if [ "$races" -gt 0 ]; then
    echo "test-tsan: $races ThreadSanitizer report(s) in $bin"
    f=$((f + races))
  fi
  passed=$((passed + p))
  failed=$((failed + f))
done
echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
