# Benchmark: one command on 50 host records through exec.run beside ssh run 16 at a time (xargs -P 16).
add_executable(bench_exec bench/exec_bench.cpp)
target_link_libraries(bench_exec PRIVATE qv_harness)
add_dependencies(bench_exec quorvane-sidecar)
