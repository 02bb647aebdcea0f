zv_test(core_services_file_utils_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileUtilsTest.cpp
  LIBS zv_core
  TOOLS chattr)
