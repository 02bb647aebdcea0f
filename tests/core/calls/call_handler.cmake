# The call handler with its descriptors, and the registration retry timer.
zv_test(call_handler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CallHandlerTest.cpp LIBS zv_core LABELS unit)
