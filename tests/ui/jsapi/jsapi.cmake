zv_test(ui_jsapi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsApiTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PageAccessTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RecordingApp.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PageFixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ui_test_main.cpp
  LIBS zv_ui zv_core PkgConfig::SQLITE3
  LABELS ui
  OWN_MAIN)
