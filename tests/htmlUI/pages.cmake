# The page set in the real web view, driven through a recording stand-in of the page object.
find_package(Qt5 5.15 QUIET COMPONENTS Test)
if(Qt5WebKitWidgets_FOUND AND Qt5Test_FOUND)
  zv_test(htmlui_pages_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PagesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PageHarness.cpp
    LIBS zv_ui zv_chat_windows zv_chat zv_core zv_resources Qt5::WebKitWidgets Qt5::WebKit Qt5::Widgets Qt5::Test
    LABELS ui OWN_MAIN TIMEOUT 120)
endif()
