#!/usr/bin/env bash
# Starts the desktop program built in folder $1 on the user's display (it starts its own backend).
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY); to try it without one: xvfb-run $build/quorvane" >&2
  exit 1
fi
exec "$build/quorvane"
