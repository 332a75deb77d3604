# Helper of the browser tests (tests/browser): sshd on a free loopback port.
add_executable(qv-sshd-launcher ${CMAKE_SOURCE_DIR}/tests/browser/sshd_launcher.cpp)
target_link_libraries(qv-sshd-launcher PRIVATE qv_harness)
