# The application object run in the test process against the scripted IAX2 peer.
zv_test(softphone_app_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftphoneAppTest.cpp ${CMAKE_CURRENT_LIST_DIR}/QtPlatformLeaks.cpp
                ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
        LIBS zv_core zv_resources
        LABELS peer
        TIMEOUT 60)

# The program itself as separate processes: single instance and quit signals.
zv_test(softphone_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTest.cpp LABELS peer TIMEOUT 60)
if(TARGET softphone_instance_test)
  add_dependencies(softphone_instance_test zorvelin)
  # Preloaded into the program to refuse new threads once it has started.
  add_library(zv_no_threads_preload MODULE ${CMAKE_CURRENT_LIST_DIR}/NoThreadsPreload.c)
  target_link_libraries(zv_no_threads_preload PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(softphone_instance_test PRIVATE
                             ZV_NO_THREADS_PRELOAD="$<TARGET_FILE:zv_no_threads_preload>")
  add_dependencies(softphone_instance_test zv_no_threads_preload)
endif()

zv_test(softphone_app_password_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoftphoneAppPasswordTest.cpp ${CMAKE_CURRENT_LIST_DIR}/QtPlatformLeaks.cpp
                ${PROJECT_SOURCE_DIR}/tests/core/services/SecretServiceSession.cpp
                ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
        LIBS zv_core zv_resources
        LABELS peer
        TIMEOUT 60)

zv_test(softphone_private_data_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/PrivateDataTest.cpp
                ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
        LIBS zv_core zv_resources
        LABELS peer
        TIMEOUT 60)

# A call placed from the real main page, its sound on the virtual sound card.
if(Qt5WebKitWidgets_FOUND AND TARGET zv_call_support)
  zv_test(softphone_page_call_audio_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/PageCallAudioTest.cpp
                  ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
          LIBS zv_ui zv_core zv_resources zv_relay_support zv_call_support
          TOOLS sox espeak-ng
          LABELS audio
          TIMEOUT 180)
  add_dependencies(softphone_page_call_audio_test engine_driver)
endif()

# The real program under Xvfb without a usable keyring, driven with xdotool.
if(NOT ZV_FUZZ)
  zv_desktop_tools(ZV_DESKTOP_LOGIN_TOOLS "the desktop log-in test (softphone_desktop_login_test)"
                   Xvfb xdotool dbus-daemon dbus-send gnome-keyring-daemon)
endif()
if(ZV_DESKTOP_LOGIN_TOOLS)
  zv_test(softphone_desktop_login_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopLogInTest.cpp
                  ${PROJECT_SOURCE_DIR}/tests/core/services/SecretServiceSession.cpp
                  ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
          LIBS zv_engine
          LABELS ui
          TIMEOUT 150)
endif()
if(TARGET softphone_desktop_login_test)
  add_dependencies(softphone_desktop_login_test zorvelin)
endif()
