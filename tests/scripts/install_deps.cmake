# The set-up script run against stand-ins for apt-get and dpkg on PATH.
zv_test(scripts_install_deps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallDepsTest.cpp TIMEOUT 120)

# The configure check of the programs the tests start.
if(NOT ZV_FUZZ)
  add_test(NAME scripts.missing_test_tools
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/missing-tools-check
                   -P ${CMAKE_CURRENT_LIST_DIR}/configure/missing_tools_check.cmake)
  set_tests_properties(scripts.missing_test_tools PROPERTIES LABELS unit TIMEOUT 60)
endif()

# ./run.sh against stand-ins for the set-up, cmake and the program.
zv_test(scripts_run_script_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RunScriptTest.cpp TIMEOUT 60)
