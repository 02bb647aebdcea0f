zv_test(core_app_tones_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ToneBufferTest.cpp
  LIBS zv_core)
