# Share of a far end's voice that plays through the IAX2 receive layer and
# its jitter buffer, on a simulated clock with a scripted far end, path and
# forger (a program of its own, printing one line per row).
if(TARGET GTest::gtest)
  add_executable(bench_engine_playout ${CMAKE_CURRENT_LIST_DIR}/engine_playout/playout_bench.cpp)
  target_link_libraries(bench_engine_playout PRIVATE zv_engine GTest::gtest)
  zv_warnings(bench_engine_playout)
endif()
