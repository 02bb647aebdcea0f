zv_test(codecs_roundtrip_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_roundtrip_test.cpp
        LIBS zv_engine LABELS unit)
zv_test(codecs_adapter_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_adapter_test.cpp
        LIBS zv_engine LABELS unit)
zv_test(codecs_speex_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_speex_test.cpp
        LIBS zv_engine LABELS unit)
