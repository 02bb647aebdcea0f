# Page windows: creation to load-finished with the page object bound, and one
# call each way between page and core.
add_executable(bench_webview ${CMAKE_CURRENT_LIST_DIR}/webview/webview_bench.cpp
               ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/PageFixture.cpp
               ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/RecordingApp.cpp)
target_link_libraries(bench_webview PRIVATE zv_ui zv_core zv_testsupport benchmark::benchmark
                      PkgConfig::SQLITE3)
zv_warnings(bench_webview)
