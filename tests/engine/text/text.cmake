# python3's Unicode data checks the filter on every code point.
zv_test(log_safe_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_safe_text_test.cpp LIBS zv_text LABELS unit
        TOOLS python3)
