# Chat in the running program: the main window's chat client and the chat
# windows, against a real prosody started by the test (one per case).
find_package(Qt5 5.15 QUIET COMPONENTS Test)
zv_test(chat_app_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatAppTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
          ${PROJECT_SOURCE_DIR}/tests/htmlUI/PageHarness.cpp
          ${PROJECT_SOURCE_DIR}/tests/core/services/SecretServiceSession.cpp
  LIBS zv_ui zv_chat_windows zv_chat zv_core zv_resources Qt5::WebKitWidgets Qt5::WebKit Qt5::Widgets Qt5::Test
  TOOLS prosody prosodyctl openssl
  LABELS peer
  TIMEOUT 120)
if(TARGET chat_app_test)
  add_dependencies(chat_app_test zorvelin)  # the next start runs the program itself
  target_compile_definitions(chat_app_test PRIVATE ZV_CHAT_SHOT_DIR="${PROJECT_BINARY_DIR}/test-screenshots/chat")
endif()

# Placement of the chat windows on the offscreen screen.
zv_test(chat_window_placement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatWindowPlacementTest.cpp
  LIBS zv_ui zv_chat_windows zv_chat zv_core
  LABELS ui
  TIMEOUT 60)
