# The chat client against real servers started by the tests: the session and
# the chat account with its connect thread against prosody, the DIGEST-MD5
# login against ejabberd, and both against a scripted server for the log-ins
# and connection ends a real server does not produce. One server per program,
# so each is one ctest test.
if(NOT ZV_FUZZ)
  foreach(t session:session_prosody_test:90 jabber:jabber_prosody_test:120 ejabberd:session_ejabberd_test:90
          scripted:session_scripted_test:180)
    string(REPLACE ":" ";" parts ${t})
    list(GET parts 0 name)
    list(GET parts 1 source)
    list(GET parts 2 timeout)
    add_executable(chat_client_${name}_test ${CMAKE_CURRENT_LIST_DIR}/${source}.cpp)
    target_link_libraries(chat_client_${name}_test PRIVATE zv_chat zv_testsupport GTest::gtest GTest::gtest_main)
    zv_warnings(chat_client_${name}_test)
    add_test(NAME chat_client_${name}_test COMMAND chat_client_${name}_test)
    set_tests_properties(chat_client_${name}_test PROPERTIES LABELS peer TIMEOUT ${timeout})
  endforeach()
  zv_test_tools(chat_client_session_test prosody prosodyctl openssl)
  zv_test_tools(chat_client_jabber_test prosody prosodyctl openssl)
  zv_test_tools(chat_client_ejabberd_test erl ejabberdctl openssl)
  zv_test_tools(chat_client_scripted_test openssl)
endif()
# The session's DIGEST-MD5 log-in against a scripted server.
zv_test(chat_client_sasl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_sasl_test.cpp LIBS zv_chat LABELS peer TIMEOUT 60)
