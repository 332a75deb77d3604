#!/usr/bin/env bash
# Runs every benchmark program of the build in folder $1 (build/bench_*), each printing its figure
# beside a reference measured in the same run.
set -euo pipefail
build=${1:-build}
cd "$build"
for b in ./bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$PWD/quorvane-sidecar"
done
