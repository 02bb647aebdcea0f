# The virtual sound card shared by every test that needs a paced audio
# device (see VirtualAudio.h), and the audio driver's tests on it.
if(NOT ZV_FUZZ)
  add_library(zv_virtual_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/VirtualAudio.cpp)
  target_link_libraries(zv_virtual_audio PUBLIC zv_testsupport)
  target_include_directories(zv_virtual_audio PUBLIC ${PROJECT_SOURCE_DIR})
  zv_warnings(zv_virtual_audio)
endif()

zv_test(engine_audio_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS zv_engine zv_virtual_audio
  LABELS audio TIMEOUT 120)
