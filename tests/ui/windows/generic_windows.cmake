# Page windows opened from real pages in the real web view.
zv_test(ui_generic_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GenericWindowsTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
  LIBS zv_ui zv_core zv_resources
  LABELS ui
  TIMEOUT 120)
