zv_test(codecs_roundtrip_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_roundtrip_test.cpp
        LIBS zv_engine LABELS unit)
zv_test(codecs_adapter_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_adapter_test.cpp
        LIBS zv_engine LABELS unit)
zv_test(codecs_speex_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_speex_test.cpp
        LIBS zv_engine LABELS unit)
zv_fuzz(codec_decode_fuzz
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_decode_fuzz.cpp
        LIBS zv_engine
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/codec_decode)
zv_fuzz(speex_walk_fuzz
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/speex_walk_fuzz.cpp
        LIBS zv_engine
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/speex_walk)
zv_test(codecs_ilbc_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_ilbc_test.cpp
        LIBS zv_engine LABELS unit
        TOOLS ffmpeg espeak-ng sox)
