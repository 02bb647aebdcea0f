zv_test(core_services_logger_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggerTest.cpp
  LIBS zv_core)
