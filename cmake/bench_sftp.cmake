# Benchmark: SFTP download and upload through the backend beside OpenSSH's sftp, the backend's memory
# during the transfers, and a terminal's echo on the same connection while a download runs.
add_executable(bench_sftp bench/sftp_bench.cpp)
target_link_libraries(bench_sftp PRIVATE qv_harness)
add_dependencies(bench_sftp quorvane-sidecar)

# Benchmark: a listing of a folder of 10,000 entries through sftp.list beside OpenSSH's sftp ls.
add_executable(bench_sftp_list bench/sftp_list_bench.cpp)
target_link_libraries(bench_sftp_list PRIVATE qv_harness)
add_dependencies(bench_sftp_list quorvane-sidecar)
