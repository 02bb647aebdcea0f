zv_test(iax_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_session_test.cpp LIBS zv_engine LABELS unit)
