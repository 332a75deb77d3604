# What the test stages that run ctest share (sourced by scripts/test*.sh).

# ctest_result LOG: "QV-RESULT <passed> <failed>" from a ctest run's output; one failure when the run
# printed no summary (it did not run).
ctest_result() {
  local line total f
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1)
  if [ -z "$line" ]; then echo "QV-RESULT 0 1"; return; fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  echo "QV-RESULT $((total - f)) $f"
}

# sanitizer_reports STAGE DIR PATTERN: prints the head of every report file in DIR that holds PATTERN
# (whichever process of the run wrote it) under a line "STAGE: sanitizer report NAME:"; the last line
# is their count.
sanitizer_reports() {
  local n=0 f
  for f in "$2"/*; do
    [ -s "$f" ] || continue
    grep -qE "$3" "$f" || continue
    n=$((n + 1))
    echo "$1: sanitizer report $(basename "$f"):"
    head -60 "$f"
  done
  echo "$n"
}

# build_sanitizer SRC BUILD_DIR JOBS TARGET...: configures (when needed) and builds the given targets of
# the sanitizer build in BUILD_DIR with "-asan" appended: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer at -O1, every library with libFuzzer's coverage, so that the unit and
# integration tests (test-asan.sh) and the fuzz targets (test-fuzz.sh) share one compile of the backend.
# The build holds QV_BUILD_LOCK's lock when that is set (one sanitizer build at a time) and runs at a
# lower priority than the tests beside it.
build_sanitizer() {
  local src=$1 dir="${2%/}-asan" jobs=$3 lock=${QV_BUILD_LOCK:-/dev/null}
  shift 3
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}
  # Configured once, under the lock: the two stages that use it start together. A folder configured
  # otherwise (another compiler, no fuzz coverage, other flags: its objects would never match a fresh
  # clone's in the compiler cache) starts again from an empty cache.
  (
    flock 9
    if [ ! -f "$dir/CMakeCache.txt" ] || ! grep -q '^QV_FUZZ:BOOL=ON' "$dir/CMakeCache.txt" \
       || ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' "$dir/CMakeCache.txt" \
       || ! grep -qx 'CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=-O1' "$dir/CMakeCache.txt"; then
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
      CC=clang CXX=clang++ cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1" \
        -DQV_ASAN=ON -DQV_FUZZ=ON >/dev/null
    fi
  ) 9>>"$lock" || return 1
  flock "$lock" nice -n 10 cmake --build "$dir" -j "$jobs" --target "$@"
}
