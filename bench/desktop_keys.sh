#!/usr/bin/env bash
# Benchmark wrapper (run by `make bench` from the build folder): key to pixels in the desktop program.
exec env QV_BUILD_DIR=@CMAKE_BINARY_DIR@ node @CMAKE_SOURCE_DIR@/bench/desktop_keys.mjs
