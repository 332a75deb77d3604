#!/usr/bin/env bash
# Benchmark wrapper (run by `make bench` from the build folder): the page's keystroke-to-echo latency.
exec env QV_BUILD_DIR=@CMAKE_BINARY_DIR@ QV_SIDECAR_BIN="${1:-@CMAKE_BINARY_DIR@/quorvane-sidecar}" \
  node @CMAKE_SOURCE_DIR@/bench/page_echo.mjs
