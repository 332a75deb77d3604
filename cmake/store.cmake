# The store crash-safety test's writer program, and the store benchmark.
add_executable(store_writer tests/store/store_writer.cpp)
target_link_libraries(store_writer PRIVATE qv_everything)
if(TARGET it_store)
  add_dependencies(it_store store_writer)
endif()

add_executable(bench_store bench/store_bench.cpp)
# It runs the backend's code in its own process: with the backend's allocator.
target_link_libraries(bench_store PRIVATE qv_everything qv_allocator)
