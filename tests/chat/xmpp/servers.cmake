# The stream against real servers started by the tests: prosody (STARTTLS, PLAIN,
# certificate checks, UTF-8, stream errors) and ejabberd (DIGEST-MD5). Each
# program shares one server between its cases, so it runs as one ctest test.
if(NOT ZV_FUZZ)
  foreach(t chat_xmpp_prosody_test chat_xmpp_ejabberd_test)
    string(REPLACE "chat_xmpp_" "" src ${t})
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${src}.cpp)
    target_link_libraries(${t} PRIVATE zv_chat zv_testsupport GTest::gtest GTest::gtest_main)
    zv_warnings(${t})
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES LABELS peer TIMEOUT 90)
  endforeach()
  # ejabberd runs in erl; ejabberdctl stands for the ejabberd package.
  zv_test_tools(chat_xmpp_prosody_test prosody prosodyctl openssl)
  zv_test_tools(chat_xmpp_ejabberd_test erl ejabberdctl openssl)
endif()
