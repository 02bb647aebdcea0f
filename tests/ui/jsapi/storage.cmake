# The main page's registry, cache and plug-in methods on the program's stores.
zv_test(ui_jsapi_storage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StorageMethodsTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
  LIBS zv_ui zv_core zv_resources PkgConfig::SQLITE3
  LABELS ui
  TIMEOUT 120)
