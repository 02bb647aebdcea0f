zv_test(core_app_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsStoresTest.cpp
  LIBS zv_core)
zv_fuzz(core_app_settings_file_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_file_fuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/settings_file)
