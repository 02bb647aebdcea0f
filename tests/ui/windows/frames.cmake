zv_test(ui_windows_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameShapeTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/PageFixture.cpp
          ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/ui_test_main.cpp
  LIBS zv_ui zv_core
  LABELS ui
  OWN_MAIN)

# What a person sees: skinned and native frames on a real X server (Xvfb),
# the root window grabbed and saved for review.
add_executable(ui_windows_screenshot_test ${CMAKE_CURRENT_LIST_DIR}/ScreenshotTest.cpp
               ${PROJECT_SOURCE_DIR}/tests/ui/jsapi/PageFixture.cpp)
target_link_libraries(ui_windows_screenshot_test PRIVATE zv_ui zv_core zv_testsupport GTest::gtest)
zv_warnings(ui_windows_screenshot_test)
if(NOT ZV_FUZZ)
  zv_desktop_tool(ZV_XVFB Xvfb "the window screenshots (ui.windows.screenshots)")
endif()
if(ZV_XVFB AND NOT ZV_FUZZ)
  add_test(NAME ui.windows.screenshots
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/xvfb_session.sh "-screen 0 1024x768x24 -br"
                   $<TARGET_FILE:ui_windows_screenshot_test>)
  set_tests_properties(ui.windows.screenshots PROPERTIES LABELS ui TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;ZV_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/test-screenshots/ui")
endif()
