# Runs a program that must fail for one reason: a nonzero exit and the given
# message in its error output. Any other failure (a crash, the wrong message)
# fails the test.
#   cmake -DPROGRAM=<path> [-DARGS=<a;b>] -DEXPECT=<regex> -P expect_failure.cmake
execute_process(COMMAND ${PROGRAM} ${ARGS}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "expected a failure, got exit 0\n${out}${err}")
endif()
if(NOT result MATCHES "^[0-9]+$")
  message(FATAL_ERROR "expected a plain failing exit, got: ${result}\n${err}")
endif()
if(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "exit ${result}, but the error output lacks \"${EXPECT}\":\n${err}")
endif()
