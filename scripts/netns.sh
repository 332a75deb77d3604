#!/usr/bin/env bash
# Runs a command inside a private network namespace in which only the loopback interface is up, so
# that nothing the command starts can reach an address outside this machine (no other interface, no
# route, no resolver). As root the namespace comes from `unshare --net`; otherwise from a user
# namespace where the kernel allows one. Where neither works, one line says so and the command runs
# as it is (QV_NETNS=none). Inside a namespace made here (QV_NETNS=1) it only runs the command.
# Usage: scripts/netns.sh COMMAND [ARG...]
set -uo pipefail
[ "$#" -gt 0 ] || { echo "usage: netns.sh COMMAND [ARG...]" >&2; exit 2; }
if [ -n "${QV_NETNS:-}" ]; then
  exec "$@"
fi
# The loopback interface comes up first; the command replaces the shell.
inner='ip link set lo up && QV_NETNS=1 exec "$@"'
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c "$inner" netns "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- bash -c "$inner" netns "$@"
fi
echo "netns: no private network namespace here (unshare refused); running without one" >&2
QV_NETNS=none exec "$@"
