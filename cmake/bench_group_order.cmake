# Benchmark: applying a pulled chain of 20,000 groups sent child first, beside 20,000 root groups.
add_executable(bench_group_order bench/group_order_bench.cpp)
target_link_libraries(bench_group_order PRIVATE qv_harness)
