zv_test(iax_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_session_test.cpp LIBS zv_engine LABELS unit)
zv_test(iax_recv_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_recv_test.cpp LIBS zv_engine LABELS unit)
zv_test(iax_signal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_signal_test.cpp LIBS zv_engine LABELS unit)
zv_fuzz(iax_net_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_net_fuzz.cpp LIBS zv_engine
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/iax_net SECONDS 30)
