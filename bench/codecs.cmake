# Per-frame cost of each codec adapter and of the microphone preprocessor.
zv_bench(bench_codecs
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs/codec_bench.cpp
         LIBS zv_engine zv_testsupport)
