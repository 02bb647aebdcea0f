# Fuzz targets over the stream parser and the SASL challenge decoding.
zv_fuzz(chat_xmpp_stream_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_fuzz.cpp LIBS zv_chat
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream SECONDS 30)
zv_fuzz(chat_xmpp_sasl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sasl_fuzz.cpp LIBS zv_chat
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sasl SECONDS 20)
