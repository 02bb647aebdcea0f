# The page set run by the real program against the scripted IAX2 peer.
find_package(Qt5 5.15 QUIET COMPONENTS Test)
if(Qt5WebKitWidgets_FOUND AND Qt5Test_FOUND)
  zv_test(htmlui_program_pages_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramPagesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PageHarness.cpp
            ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
            ${PROJECT_SOURCE_DIR}/tests/core/services/SecretServiceSession.cpp
    LIBS zv_ui zv_chat_windows zv_chat zv_core zv_resources Qt5::WebKitWidgets Qt5::WebKit Qt5::Widgets Qt5::Test
    LABELS ui
    TIMEOUT 120)
endif()
