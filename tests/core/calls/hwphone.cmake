zv_test(core_calls_hwphone_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HWPhoneInterfaceTest.cpp
  LIBS zv_core)
