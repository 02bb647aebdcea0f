zv_test(core_app_tones_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ToneBufferTest.cpp
  LIBS zv_core)

zv_test(core_app_tones_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ToneDeviceTest.cpp
  LIBS zv_core zv_virtual_audio
  LABELS audio TIMEOUT 120)
