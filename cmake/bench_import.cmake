# Benchmark: an import of 5,000 OpenSSH hosts through the backend, beside one store write of the same
# size, with the number of store writes the import made.
add_executable(bench_import bench/import_bench.cpp)
target_link_libraries(bench_import PRIVATE qv_harness)
add_dependencies(bench_import quorvane-sidecar)
