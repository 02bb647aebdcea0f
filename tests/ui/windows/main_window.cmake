# The main page in the real web view, run by the real application object
# against the scripted IAX2 peer.
zv_test(ui_main_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainWindowPageTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MainFrameTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/core/services/SecretServiceSession.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
  LIBS zv_ui zv_core zv_resources
  TOOLS curl
  LABELS ui
  TIMEOUT 120)

# The main window on an X desktop: Xvfb and the icewm window manager, once
# with its system tray and once without.
add_executable(ui_main_frame_desktop_test ${CMAKE_CURRENT_LIST_DIR}/DesktopFrameTest.cpp
               ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp)
target_link_libraries(ui_main_frame_desktop_test PRIVATE zv_chat_windows zv_ui zv_core zv_resources zv_testsupport
                      GTest::gtest GTest::gtest_main)
zv_warnings(ui_main_frame_desktop_test)
if(NOT ZV_FUZZ)
  zv_desktop_tool(ZV_XVFB Xvfb "the main frame's desktop tests (ui.windows.main_frame_desktop.*)")
  zv_desktop_tool(ZV_ICEWM icewm "the main frame's desktop tests (ui.windows.main_frame_desktop.*)")
  zv_desktop_tools(ZV_MAIN_FRAME_X_TOOLS "the main frame's desktop tests (ui.windows.main_frame_desktop.*)"
                   xprop xwininfo xdotool)
endif()
if(ZV_XVFB AND ZV_ICEWM AND ZV_MAIN_FRAME_X_TOOLS AND NOT ZV_FUZZ)
  # One program per process, each on its own X server; without a tray only
  # closing and restoring differ.
  # An optional fourth field is the screen's size (default 1024x768).
  set(cases
      "tray:Closing:*ClosingFromThePage*" "tray:SavingMinimised:*SavingWhileMinimised*"
      "tray:NativeFrame:*/Native" "tray:SkinnedFrame:*/Skinned" "notray:Closing:*ClosingFromThePage*"
      "tray:FirstStartPlace:*/FirstStart:1280x1024" "tray:SavedPlace:*/SavedPastTheEdge"
      "tray:ChatWindowSize:*ChatWindowResized*")
  foreach(case ${cases})
    string(REPLACE ":" ";" parts "${case}")
    list(GET parts 0 mode)
    list(GET parts 1 what)
    list(GET parts 2 filter)
    set(screen 1024x768)
    list(LENGTH parts n)
    if(n GREATER 3)
      list(GET parts 3 screen)
    endif()
    add_test(NAME ui.windows.main_frame_desktop.${mode}.${what}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/support/xvfb_session.sh "-screen 0 ${screen}x24"
                     ${mode}
                     $<TARGET_FILE:ui_main_frame_desktop_test> --gtest_filter=${filter})
    set_tests_properties(ui.windows.main_frame_desktop.${mode}.${what} PROPERTIES LABELS ui TIMEOUT 300
      ENVIRONMENT "ZV_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/test-screenshots/ui")
  endforeach()
endif()
