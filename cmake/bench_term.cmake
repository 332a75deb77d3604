# Benchmark: terminal output throughput and echo round trip through the data channel, beside ssh.
add_executable(bench_term bench/term_bench.cpp)
target_link_libraries(bench_term PRIVATE qv_harness)
add_dependencies(bench_term quorvane-sidecar)
