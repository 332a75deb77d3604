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
