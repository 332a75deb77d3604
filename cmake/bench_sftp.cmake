# Benchmark: SFTP download and upload through the backend beside OpenSSH's sftp, the backend's memory
# during the transfers, and a terminal's echo on the same connection while a download runs.
add_executable(bench_sftp bench/sftp_bench.cpp)
target_link_libraries(bench_sftp PRIVATE qv_harness)
add_dependencies(bench_sftp quorvane-sidecar)
