find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
zv_test(nettest_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkTestWindowTest.cpp
  LIBS zv_nettest Qt5::Test
  TOOLS python3 openssl prosody
  LABELS ui TIMEOUT 180 OWN_MAIN)
# The window photographed under a real X server, for a person to check.
if(TARGET nettest_window_test)
  zv_desktop_tool(ZV_XVFB Xvfb "the network test window's screenshot (nettest.window_screenshot)")
endif()
if(TARGET nettest_window_test AND ZV_XVFB)
  add_test(NAME nettest.window_screenshot
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/xvfb_session.sh "-screen 0 1024x900x24" env ZV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/test-screenshots/nettest
                   QT_QPA_PLATFORM=xcb $<TARGET_FILE:nettest_window_test> --gtest_filter=*Screenshot*)
  set_tests_properties(nettest.window_screenshot PROPERTIES LABELS ui TIMEOUT 120)
endif()
if(TARGET nettest_window_test)
  add_dependencies(nettest_window_test zorvelin)
endif()
