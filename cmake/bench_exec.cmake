# Benchmark: one command on 50 host records through exec.run beside a shell loop of ssh.
add_executable(bench_exec bench/exec_bench.cpp)
target_link_libraries(bench_exec PRIVATE qv_harness)
add_dependencies(bench_exec quorvane-sidecar)
