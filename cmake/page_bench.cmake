# Benchmark: the page's keystroke-to-echo latency beside a plain WebSocket client (bench/page_echo.mjs).
configure_file(${CMAKE_SOURCE_DIR}/bench/page_echo.sh ${CMAKE_BINARY_DIR}/bench_page_echo
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
