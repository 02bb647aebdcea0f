# The walk over this process's open descriptors and the close-on-exec scan.
zv_test(engine_process_descriptors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_descriptors_test.cpp
  LIBS zv_engine)
