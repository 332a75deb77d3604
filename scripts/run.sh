#!/usr/bin/env bash
# Starts the desktop program built in folder $1 on the user's display (it starts its own backend).
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY); to try it without one: xvfb-run $build/quorvane" >&2
  exit 1
fi
# Without a cloud API of the user's choosing, a local stand-in with a demo account (printed below)
# serves on loopback for as long as the program runs.
if [ -n "${QUORVANE_API_BASE_URL:-}" ]; then
  exec "$build/quorvane"
fi
ready=$(mktemp)
python3 "$(dirname "$0")/../tests/doubles/cloud_api.py" --demo --state "$build/cloud-standin-state.json" >"$ready" &
double_pid=$!
trap 'kill "$double_pid" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
QUORVANE_API_BASE_URL=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["base_url"])' "$ready")
export QUORVANE_API_BASE_URL
"$build/quorvane"
