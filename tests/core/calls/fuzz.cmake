zv_fuzz(contactlist_xml_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContactlistFuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/contactlist_xml)
zv_fuzz(call_history_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CallHistoryFuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/call_history)
zv_fuzz(hwphone_device_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HWPhoneDeviceFuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/hwphone_device)
