# End-to-end calls between two engine_driver processes on the virtual sound
# card (audio) and through the seeded impairment relay (peer).
if(NOT ZV_FUZZ)
  add_library(zv_call_support STATIC ${CMAKE_CURRENT_LIST_DIR}/call_support.cpp)
  target_link_libraries(zv_call_support PUBLIC zv_testsupport zv_virtual_audio)
  target_include_directories(zv_call_support PUBLIC ${PROJECT_SOURCE_DIR})
  zv_warnings(zv_call_support)
  # The calls through the relay: what its log says each sender sent.
  add_library(zv_relay_support STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_support.cpp)
  target_link_libraries(zv_relay_support PUBLIC zv_call_support zv_engine GTest::gtest)
  zv_warnings(zv_relay_support)
endif()

# The relay case is a network test; it also needs jackd, like the audio ones.
foreach(t audio:audio relay:peer device:audio)
  string(REPLACE ":" ";" parts ${t})
  list(GET parts 0 name)
  list(GET parts 1 label)
  # The audio and relay calls speak recorded sentences (espeak-ng, sox).
  set(speech)
  if(NOT name STREQUAL "device")
    set(speech sox espeak-ng)
  endif()
  zv_test(engine_call_${name}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_${name}_test.cpp
    LIBS zv_relay_support zv_call_support zv_engine
    LABELS ${label} TIMEOUT 180
    TOOLS ${speech})
  if(NOT ZV_FUZZ)
    add_dependencies(engine_call_${name}_test engine_driver)
  endif()
endforeach()
