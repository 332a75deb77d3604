# Benchmark: the page's heartbeat while fifty terminals stream, the vault takes parallel writes and a
# sync runs, beside the same heartbeat with nothing else running; the backend's peak memory.
add_executable(bench_load bench/load_bench.cpp)
target_link_libraries(bench_load PRIVATE qv_harness)
add_dependencies(bench_load quorvane-sidecar)
