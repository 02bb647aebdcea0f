zv_test(ui_browser_resource_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResourcePolicyTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/PageFixture.cpp
          ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/ui_test_main.cpp
  LIBS zv_ui zv_core
  LABELS ui
  OWN_MAIN)
