# Load time and memory of the main page in the real web view.
if(Qt5WebKitWidgets_FOUND)
  zv_bench(bench_pages
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages/pages_bench.cpp
           LIBS Qt5::WebKitWidgets Qt5::WebKit Qt5::Widgets zv_testsupport)
endif()
