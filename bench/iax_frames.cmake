# IAX2 frame building, element parsing and dumping; jitter buffer put/get per frame.
zv_bench(bench_iax_frames
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_frames/iax_frames_bench.cpp
         LIBS zv_engine)
