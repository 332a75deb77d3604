# Benchmark: start-up time of the backend to its ready line.
add_executable(bench_startup bench/startup_bench.cpp)
add_dependencies(bench_startup quorvane-sidecar)
