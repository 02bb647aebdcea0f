# Chat login through a TCP relay adding 50 ms each way, against a real
# prosody: the time from connect to the roster with a contact's presence, as
# round trips (target at most 11).
if(TARGET zv_testsupport)
  zv_bench(bench_chat_login
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat/chat_login_bench.cpp
           LIBS zv_chat zv_testsupport)
endif()
