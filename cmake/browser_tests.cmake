# Helper of the browser tests (tests/browser): sshd on a free loopback port.
add_executable(qv-sshd-launcher ${CMAKE_SOURCE_DIR}/tests/browser/sshd_launcher.cpp)
target_link_libraries(qv-sshd-launcher PRIVATE qv_harness)

# Helper of the desktop test: key-to-pixels times on the virtual display (X11 + XTest).
find_package(X11 COMPONENTS Xtst)
if(X11_FOUND AND X11_Xtst_FOUND)
  add_executable(qv-xpaint-probe ${CMAKE_SOURCE_DIR}/tests/browser/xpaint_probe.c)
  target_link_libraries(qv-xpaint-probe PRIVATE X11::X11 X11::Xtst)
endif()

# Helper of the AI browser tests: the backend with its AI clients pointed at one AI double.
add_executable(qv-ai-sidecar ${CMAKE_SOURCE_DIR}/tests/browser/ai_sidecar.cpp)
target_include_directories(qv-ai-sidecar PRIVATE ${CMAKE_SOURCE_DIR}/sidecar)
target_link_libraries(qv-ai-sidecar PRIVATE qv_everything)
