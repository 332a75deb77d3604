#!/usr/bin/env bash
# Runs every benchmark program of the build in folder $1 (build/bench_*), each printing its figure
# beside a reference measured in the same run. A benchmark that fails does not stop the others: the
# failures are named at the end, and the run's status is then 1.
set -uo pipefail
build=${1:-build}
cd "$build" || exit 1
failed=()
for b in ./bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$PWD/quorvane-sidecar" || failed+=("$b")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: failed: ${failed[*]}"
  exit 1
fi
