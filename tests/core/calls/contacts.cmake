zv_test(core_calls_contacts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContactlistTest.cpp
  LIBS zv_core)
