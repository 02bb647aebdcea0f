# End-to-end calls between two engine_driver processes on the virtual sound
# card (audio) and through the seeded impairment relay (peer).
if(NOT ZV_FUZZ)
  add_library(zv_call_support STATIC ${CMAKE_CURRENT_LIST_DIR}/call_support.cpp)
  target_link_libraries(zv_call_support PUBLIC zv_testsupport zv_virtual_audio)
  target_include_directories(zv_call_support PUBLIC ${PROJECT_SOURCE_DIR})
  zv_warnings(zv_call_support)
endif()

zv_test(engine_call_audio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_audio_test.cpp
  LIBS zv_call_support zv_engine
  LABELS audio TIMEOUT 180)
if(NOT ZV_FUZZ)
  add_dependencies(engine_call_audio_test engine_driver)
endif()

# A network test (it also needs jackd, like the audio ones).
zv_test(engine_call_relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_relay_test.cpp
  LIBS zv_call_support
  LABELS peer TIMEOUT 180)
if(NOT ZV_FUZZ)
  add_dependencies(engine_call_relay_test engine_driver)
endif()

zv_test(engine_call_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_device_test.cpp
  LIBS zv_call_support
  LABELS audio TIMEOUT 180)
if(NOT ZV_FUZZ)
  add_dependencies(engine_call_device_test engine_driver)
endif()
