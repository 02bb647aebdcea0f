zv_test(iax_ie_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_ie_test.cpp LIBS zv_engine LABELS unit)
zv_test(iax_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_wire_test.cpp LIBS zv_engine LABELS unit)
zv_fuzz(iax_frames_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_frames_fuzz.cpp LIBS zv_engine
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/iax_frames SECONDS 30)
