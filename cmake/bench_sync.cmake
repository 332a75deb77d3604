# Benchmark: push and pull of a 5,000-host vault against the cloud double, beside sealing alone.
add_executable(bench_sync bench/sync_bench.cpp)
# It runs the backend's code in its own process: with the backend's allocator.
target_link_libraries(bench_sync PRIVATE qv_harness qv_allocator)
