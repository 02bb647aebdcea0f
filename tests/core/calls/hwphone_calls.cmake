# The hardware phone behind the real program and main page, against the
# scripted IAX2 peer.
zv_test(core_calls_hwphone_calls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HWPhoneCallsTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/engine/iax2/peer_harness.cpp
  LIBS zv_ui zv_core zv_resources
  LABELS ui
  TIMEOUT 120)
