#!/usr/bin/env bash
# Builds the SSH and forwarding integration tests with ThreadSanitizer in a build folder of their own
# (BUILD_DIR with "-tsan" appended) and runs the SSH stress tests and the forwarding tests there (the
# connection's I/O thread, its users and the bridge of forwarded connections), with ctest; these run
# nowhere else. A test that fails is run again up to twice; every ThreadSanitizer report, of any run,
# counts as a failure. QV_BUILD_LOCK, when set, is a file whose lock the build holds. Ends with
# "QV-RESULT <passed> <failed>".
set -uo pipefail
build=${1:-build}
tsan="${build%/}-tsan"
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/ctest-lib.sh"
jobs=${TSAN_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}
lock=${QV_BUILD_LOCK:-/dev/null}
# At -O1: a third less compile time than -O2 for the whole backend, and the nine tests it hosts run
# about as fast.
if ! flock "$lock" cmake -S "$src" -B "$tsan" -G Ninja -DQV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1" >/dev/null \
   || ! flock "$lock" nice -n 10 cmake --build "$tsan" -j "$jobs" --target it_concurrency; then
  echo "test-tsan: the ThreadSanitizer build failed"
  echo "QV-RESULT 0 1"
  exit 1
fi
reports=$(mktemp -d)
log=$(mktemp)
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 exitcode=66 log_path=$reports/tsan"
(cd "$tsan" && ctest -j "$jobs" -R '^(Stress|Forward)\.' -E '_NOT_BUILT' \
   --output-on-failure --repeat until-pass:3) 2>&1 | tee "$log"
read -r _ passed failed < <(ctest_result "$log")
out=$(sanitizer_reports test-tsan "$reports" 'WARNING: ThreadSanitizer')
found=$(tail -1 <<<"$out")
if [ "$found" -gt 0 ]; then
  sed '$d' <<<"$out"
  echo "test-tsan: $found ThreadSanitizer report(s)"
  failed=$((failed + found))
fi
rm -rf "$reports" "$log"
echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
