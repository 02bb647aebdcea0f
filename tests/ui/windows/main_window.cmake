# The main page in the real web view, run by the real application object
# against the scripted IAX2 peer.
zv_test(ui_main_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainWindowPageTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
  LIBS zv_ui zv_core zv_resources
  LABELS ui
  TIMEOUT 120)
