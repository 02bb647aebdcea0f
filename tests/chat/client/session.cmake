# The client session against a real prosody started by the test.
if(NOT ZV_FUZZ)
  add_executable(chat_client_session_test ${CMAKE_CURRENT_LIST_DIR}/session_prosody_test.cpp)
  target_link_libraries(chat_client_session_test PRIVATE zv_chat zv_testsupport GTest::gtest GTest::gtest_main)
  zv_warnings(chat_client_session_test)
  add_test(NAME chat_client_session_test COMMAND chat_client_session_test)
  set_tests_properties(chat_client_session_test PROPERTIES LABELS peer TIMEOUT 90)
endif()
