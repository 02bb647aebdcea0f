# The page set run by the real program against the scripted IAX2 peer.
find_package(Qt5 5.15 QUIET COMPONENTS Test)
if(Qt5WebKitWidgets_FOUND AND Qt5Test_FOUND)
  zv_test(htmlui_program_pages_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramPagesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ProgramCallsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TestDnsServer.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PageHarness.cpp
            ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
            ${PROJECT_SOURCE_DIR}/tests/core/services/SecretServiceSession.cpp
    LIBS zv_ui zv_chat_windows zv_chat zv_core zv_resources Qt5::WebKitWidgets Qt5::WebKit Qt5::Widgets Qt5::Test
    LABELS ui
    TIMEOUT 120)
endif()

# The settings page's sound devices on the virtual sound card.
if(Qt5WebKitWidgets_FOUND AND Qt5Test_FOUND AND TARGET zv_virtual_audio)
  zv_test(htmlui_program_audio_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramAudioTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PageHarness.cpp
            ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
    LIBS zv_ui zv_core zv_resources zv_virtual_audio Qt5::WebKitWidgets Qt5::WebKit Qt5::Widgets Qt5::Test
    LABELS audio
    TIMEOUT 180)
endif()
