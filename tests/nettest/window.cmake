find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
zv_test(nettest_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkTestWindowTest.cpp
  LIBS zv_nettest Qt5::Test
  TOOLS python3 openssl prosody
  LABELS ui TIMEOUT 180 OWN_MAIN)
# The window photographed under a real X server, for a person to check.
if(TARGET nettest_window_test)
  zv_desktop_tool(ZV_XVFB_RUN xvfb-run "the network test window's screenshot (nettest.window_screenshot)")
  zv_desktop_tools(ZV_NETTEST_X_TOOLS "the network test window's screenshot (nettest.window_screenshot)" xauth)
endif()
if(TARGET nettest_window_test AND ZV_XVFB_RUN AND ZV_NETTEST_X_TOOLS)
  add_test(NAME nettest.window_screenshot
           COMMAND ${ZV_XVFB_RUN} -a -s "-screen 0 1024x900x24" env ZV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/test-screenshots/nettest
                   QT_QPA_PLATFORM=xcb $<TARGET_FILE:nettest_window_test> --gtest_filter=*Screenshot*)
  set_tests_properties(nettest.window_screenshot PROPERTIES LABELS ui TIMEOUT 120)
endif()
if(TARGET nettest_window_test)
  add_dependencies(nettest_window_test zorvelin)
endif()
