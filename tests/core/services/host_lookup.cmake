zv_test(core_services_host_lookup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostLookupTest.cpp
  LIBS zv_core
  OWN_MAIN)
