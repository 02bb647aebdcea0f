# The console from the dial field of the real main page.
zv_test(core_webif_console_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleCommandsTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
  LIBS zv_ui zv_core zv_resources
  LABELS ui
  TIMEOUT 120)
