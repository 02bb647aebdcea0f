zv_test(engine_audio_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_path_test.cpp
  LIBS zv_engine)
zv_test(engine_voice_pacer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_pacer_test.cpp
  LIBS zv_engine LABELS unit)
