# Latency, CPU and memory of whole calls between two engine_driver processes
# (a program of its own, not Google Benchmark: each figure is one call).
if(TARGET zv_call_support)
  add_executable(bench_engine_call ${CMAKE_CURRENT_LIST_DIR}/engine_call/call_bench.cpp)
  target_link_libraries(bench_engine_call PRIVATE zv_call_support)
  add_dependencies(bench_engine_call engine_driver)
  zv_warnings(bench_engine_call)
endif()
