# The XMPP library's own code: parser, tree, stanzas and encodings.
zv_test(chat_xmpp_xml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_test.cpp LIBS zv_chat LABELS unit)
zv_test(chat_xmpp_stanza_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stanza_test.cpp LIBS zv_chat LABELS unit)
# The stream and transports against scripted loopback servers.
zv_test(chat_xmpp_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp LIBS zv_chat LABELS peer TIMEOUT 60)
