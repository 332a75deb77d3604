#!/usr/bin/env bash
# Benchmark: resident memory of the desktop program after start-up and idle, with its web
# processes and the backend, beside a reference measured in the same run: the same program showing a
# minimal test page. Runs under a virtual display.
set -euo pipefail
build=@CMAKE_BINARY_DIR@
if [ -z "${QV_BENCH_DISPLAY:-}" ]; then
  export QV_BENCH_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" bash "$0" "$@"
fi
settle=${QV_BENCH_SETTLE:-8}

# tree_rss PID: "total name=kB ..." over the process and all its descendants.
tree_rss() {
  ps -eo pid=,ppid=,rss=,comm= | awk -v root="$1" '
    { pid[$1]=$1; ppid[$1]=$2; rss[$1]=$3; comm[$1]=$4 }
    END {
      total=0; out="";
      for (p in pid) {
        q=p; inside=0;
        while (q != "" && q != 0) { if (q == root) { inside=1; break } q=ppid[q] }
        if (inside) { total+=rss[p]; out=out " " comm[p] "=" rss[p] "kB" }
      }
      printf "%d%s\n", total, out
    }'
}

measure() {  # measure LABEL PROGRAM [ARGS...]
  local label=$1; shift
  local home; home=$(mktemp -d)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    "$@" >/dev/null 2>&1 &
  local pid=$!
  # start-up: wait for the backend child, then let the page settle and idle.
  for _ in $(seq 100); do
    pgrep -P "$pid" -f quorvane-sidecar >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep "$settle"
  local r; r=$(tree_rss "$pid")
  printf '%-40s %8d kB  (%s)\n' "$label" "${r%% *}" "${r#* }"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}

measure 'desktop program, page idle' "$build/quorvane"
measure 'reference: same program, minimal page' "$build/quorvane-test" --test-start /index.html
QV_BUILD_DIR="$build" node "@CMAKE_SOURCE_DIR@/bench/shell_memory_tabs.mjs"
