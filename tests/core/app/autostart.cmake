# Start at log-in: the desktop's autostart entry under a temporary config home.
zv_test(core_app_autostart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AutostartTest.cpp
  LIBS zv_core)
