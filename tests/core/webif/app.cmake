# The web interface of the running program: the real application object and
# main page against the scripted IAX2 peer, driven with curl.
if(Qt5WebKitWidgets_FOUND)
  zv_test(core_webif_app_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/WebInterfaceAppTest.cpp
            ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
    LIBS zv_ui zv_core zv_resources
    TOOLS curl
    LABELS ui
    TIMEOUT 120)
endif()
