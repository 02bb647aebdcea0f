zv_test(core_app_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsStoresTest.cpp
  LIBS zv_core)
