#!/usr/bin/env bash
# Starts the desktop program built in folder $1 (it starts its own backend). The program runs on a
# D-Bus session bus of its own (dbus-run-session) that ends with it, and with the bus everything
# started on it (the accessibility bus, a keyring daemon): nothing is left running afterwards.
# Without a display it runs on a virtual one (xvfb-run).
set -euo pipefail
build=${1:-build}
launch=(dbus-run-session -- "$build/quorvane")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY): the program runs on a virtual display (xvfb-run)" >&2
  launch=(xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" "${launch[@]}")
fi
# Without a cloud API of the user's choosing, a local stand-in with a demo account (printed below)
# serves on loopback for as long as the program runs.
if [ -n "${QUORVANE_API_BASE_URL:-}" ]; then
  exec "${launch[@]}"
fi
ready=$(mktemp)
python3 "$(dirname "$0")/../tests/doubles/cloud_api.py" --demo --state "$build/cloud-standin-state.json" >"$ready" &
double_pid=$!
trap 'kill "$double_pid" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
QUORVANE_API_BASE_URL=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["base_url"])' "$ready")
export QUORVANE_API_BASE_URL
"${launch[@]}"
