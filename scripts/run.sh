#!/usr/bin/env bash
# Starts the desktop program built in folder $1 (it starts its own backend) from the user's home
# folder, as a desktop launcher does (a local terminal starts there).
# The session bus: the desktop session's own when there is one that answers (its credential store is
# the user's keyring); otherwise a bus of the program's own (dbus-run-session) that ends with it, and
# with the bus everything started on it (the accessibility bus, a keyring daemon): nothing is left
# running afterwards. Without a display it runs on a virtual one (xvfb-run).
# It prints what a user needs (the demo account, a virtual display) and the program's own messages;
# the chatter of the private bus and of the services it starts goes nowhere.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

# session_bus: whether a session bus answers at the address the toolkit would use.
session_bus() {
  local addr=${DBUS_SESSION_BUS_ADDRESS:-}
  if [ -z "$addr" ] && [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    addr="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
  [ -n "$addr" ] || return 1
  DBUS_SESSION_BUS_ADDRESS=$addr timeout 3 dbus-send --session --dest=org.freedesktop.DBus --type=method_call \
    --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1 || return 1
  export DBUS_SESSION_BUS_ADDRESS=$addr
}

# Without a cloud API of the user's choosing, a local stand-in with a demo account (printed below)
# serves on loopback for as long as the program runs. It starts first, and the program's launch (a
# bus, a virtual display) goes on meanwhile: only the program itself waits for the stand-in's ready
# line, at most STANDIN_WAIT_S seconds (a busy machine takes a fraction of a second).
# It runs on Debian's interpreter (scripts/install-deps.sh installs it), never through a version
# manager's shim that may come first on the PATH (a pyenv shim took most of a second to start it),
# and without the site packages (it needs the standard library alone; their set-up took a tenth of
# a second).
STANDIN_WAIT_S=10
standin_wait=""
if [ -z "${QUORVANE_API_BASE_URL:-}" ]; then
  exec {standin_out}< <(exec /usr/bin/python3 -S "$root/tests/doubles/cloud_api.py" --demo --state "$build/cloud-standin-state.json")
  standin_pid=$!
  trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
  standin_wait=$STANDIN_WAIT_S
fi

# The program writes to the run's standard output and error (descriptors 4 and 3); the bus daemon,
# the virtual display and what they start (a keyring daemon prints its control folder) write to
# nowhere. On a bus of the run's own, the credential store (a keyring daemon the bus starts on
# demand) is started along with the program rather than at the page's first question, whose answer
# then no longer waits for the daemon's start (it changed the drawn sign-in card a second later).
# With the stand-in, the program first takes the stand-in's address from its ready line (descriptor
# 5; one JSON object, its base_url read without starting another program) as the moment it is
# written.
program='
if [ -n "$2" ]; then
  (dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:org.freedesktop.secrets uint32:0 3>&- 4>&- 5<&- &)
fi
if [ -n "$1" ]; then
  ready=""
  read -r -t "$1" ready <&5 || true
  url_re="\"base_url\": *\"([^\"]*)\""
  [[ $ready =~ $url_re ]] && export QUORVANE_API_BASE_URL=${BASH_REMATCH[1]}
fi
exec "$0" >&4 2>&3 3>&- 4>&- 5<&-'
own_bus=""
session_bus || own_bus=1
launch=(bash -c "$program" "$build/quorvane" "$standin_wait" "$own_bus")
[ -z "$own_bus" ] || launch=(dbus-run-session -- "${launch[@]}")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY): the program runs on a virtual display (xvfb-run)" >&2
  launch=(xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" "${launch[@]}")
fi
cd "$HOME"
if [ -n "$standin_wait" ]; then
  "${launch[@]}" 3>&2 4>&1 5<&"$standin_out" {standin_out}<&- >/dev/null 2>&1
else
  "${launch[@]}" 3>&2 4>&1 5</dev/null >/dev/null 2>&1
fi
