# Benchmark: vault.create_host through the backend with 5,000 hosts stored, beside one store load
# and one seal alone.
add_executable(bench_vault bench/vault_bench.cpp)
target_link_libraries(bench_vault PRIVATE qv_harness)
add_dependencies(bench_vault quorvane-sidecar)
