zv_test(core_services_database_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CacheDatabaseTest.cpp
  LIBS zv_core
  TOOLS setpriv)
