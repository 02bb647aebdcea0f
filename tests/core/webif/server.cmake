zv_test(core_webif_http_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpServerTest.cpp
  LIBS zv_core
  LABELS unit TIMEOUT 120 OWN_MAIN
  TOOLS curl)
zv_fuzz(core_webif_http_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/http_request)
if(Qt5WebKitWidgets_FOUND)
  zv_test(core_webif_http_server_page_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpServerPageTest.cpp
    LIBS zv_core Qt5::WebKit Qt5::WebKitWidgets
    LABELS ui TIMEOUT 120 OWN_MAIN)
endif()
