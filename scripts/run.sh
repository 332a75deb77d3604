#!/usr/bin/env bash
# Starts the program built in folder $1.
set -euo pipefail
build=${1:-build}
exec "$build/quorvane-sidecar"
