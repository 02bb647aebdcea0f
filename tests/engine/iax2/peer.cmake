# Protocol tests of the IAX2 layer against the scripted peer (iax_peer.py) and
# the impairment relay (udp_relay.py), both run with python3.
zv_test(iax2_peer_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_harness.cpp
                ${CMAKE_CURRENT_LIST_DIR}/peer_register_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/peer_call_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/peer_relay_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/peer_robust_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/peer_recovery_test.cpp
        LIBS zv_engine
        LABELS peer
        TIMEOUT 90
        TOOLS tshark)
