# The audio driver's sample rings and sample-moving core, without a device.
zv_test(engine_audio_ring_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_test.cpp
  LIBS zv_engine)
zv_test(engine_audio_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  LIBS zv_engine)
# PortAudio with no device at all, and the file driver.
zv_test(engine_audio_nodevice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodevice_test.cpp
  LIBS zv_engine)
