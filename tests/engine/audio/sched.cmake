# Real-time scheduling (a probe program run as root and unprivileged) and the tick.
if(NOT ZV_FUZZ)
  add_executable(zv_rt_probe ${CMAKE_CURRENT_LIST_DIR}/rt_probe.cpp)
  target_link_libraries(zv_rt_probe PRIVATE zv_engine)
  zv_warnings(zv_rt_probe)
endif()
zv_test(engine_audio_sched_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_test.cpp
  LIBS zv_engine
  TOOLS setpriv)
if(TARGET engine_audio_sched_test)
  add_dependencies(engine_audio_sched_test zv_rt_probe)
endif()
