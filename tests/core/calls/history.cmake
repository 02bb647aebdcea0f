zv_test(core_calls_history_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CallHistoryTest.cpp
  LIBS zv_core)
