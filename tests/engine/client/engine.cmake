zv_test(engine_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LIBS zv_engine LABELS unit)
zv_test(engine_calls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp LIBS zv_engine LABELS peer TIMEOUT 120)
# The engine's own thread in a call while forged frames and floods arrive;
# it times the engine's voice, so it runs alone.
zv_test(engine_hostile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_hostile_test.cpp LIBS zv_engine
        LABELS peer TIMEOUT 180 SERIAL)
zv_test(engine_interface_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/interface_test.cpp LIBS zv_engine LABELS unit)
if(TARGET engine_interface_test)
  target_compile_definitions(engine_interface_test PRIVATE ZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
