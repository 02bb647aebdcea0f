zv_test(core_webif_http_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpServerTest.cpp
  LIBS zv_core
  LABELS unit TIMEOUT 120 OWN_MAIN)
zv_fuzz(core_webif_http_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/http_request)
