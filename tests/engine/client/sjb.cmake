zv_test(sjb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sjb_test.cpp LIBS zv_engine LABELS unit)
