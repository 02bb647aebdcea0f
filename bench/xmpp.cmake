# XMPP stream parsing: throughput over a roster and message stream in
# network-sized pieces, and allocations per stanza.
zv_bench(bench_xmpp_parse
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/xmpp/xmpp_parse_bench.cpp
         LIBS zv_chat)
