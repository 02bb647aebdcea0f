# The microphone preprocessor (no device needed).
zv_test(engine_audio_preprocessor_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/voip_preprocessor_test.cpp
        LIBS zv_engine LABELS unit)
