zv_test(engine_audio_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_path_test.cpp
  LIBS zv_engine)
