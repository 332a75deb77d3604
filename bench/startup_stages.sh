#!/usr/bin/env bash
# Benchmark wrapper (run by `make bench` from the build folder): the desktop program's start-up by stage.
exec env QV_BUILD_DIR=@CMAKE_BINARY_DIR@ node @CMAKE_SOURCE_DIR@/bench/startup_stages.mjs
