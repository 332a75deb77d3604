#!/usr/bin/env bash
# Benchmark wrapper (run by `make bench` from the build folder): memory of the desktop program as
# PSS beside RSS, idle, signed in and with ten terminal tabs, beside a minimal page (shell_memory.mjs).
exec env QV_BUILD_DIR=@CMAKE_BINARY_DIR@ node @CMAKE_SOURCE_DIR@/bench/shell_memory.mjs
