zv_test(core_app_entry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ExceptionTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ChildProcessTest.cpp
  LIBS zv_core)
# The process-level cases run the built program.
if(TARGET core_app_entry_test)
  add_dependencies(core_app_entry_test zorvelin)
endif()
