zv_test(engine_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LIBS zv_engine LABELS unit)
zv_test(engine_calls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp LIBS zv_engine LABELS peer TIMEOUT 120)
