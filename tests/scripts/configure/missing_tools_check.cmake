# Run with cmake -P: configures a stand-in project whose tests start a program
# that is not installed, once requiring the tools and once not. Required: the
# configure fails naming the program and the tests; not required: it goes on
# with a warning naming them.
set(work "${WORK}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/src")
file(WRITE "${work}/src/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.18)
project(zv_tool_check NONE)
include(\"${SOURCE_DIR}/cmake/DesktopTests.cmake\")
zv_test_tools(first_test sh zv-absent-daemon)
zv_test_tools(second_test zv-absent-daemon)
zv_report_missing_tools()
")
foreach(required ON OFF)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${work}/src" -B "${work}/build-${required}"
                          -DZV_REQUIRE_DESKTOP_TESTS=${required}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  if(NOT text MATCHES "zv-absent-daemon not found; the tests need it: first_test, second_test")
    message(FATAL_ERROR "required=${required}: the missing program is not named:\n${out}${err}")
  endif()
  if(text MATCHES "sh not found")
    message(FATAL_ERROR "required=${required}: a present program is named:\n${out}${err}")
  endif()
  if(required AND rc EQUAL 0)
    message(FATAL_ERROR "the configure went on without a program the tests start:\n${out}${err}")
  endif()
  if(NOT required AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the configure failed although the tools are not required:\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
