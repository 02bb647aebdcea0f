# Every library the program stands on, found once for all subsystems.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network Xml)
find_package(Qt5 5.15 QUIET COMPONENTS WebKit WebKitWidgets)

pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# A CI run (CI set, and not to a false value) requires what a user's build may go without.
set(ZV_CI OFF)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" MATCHES "^(0|false|FALSE|no|NO|off|OFF)$")
  set(ZV_CI ON)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Ilbc.cmake)

# libgsm ships no pkg-config file
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm)
find_library(GSM_LIBRARY gsm)
if(NOT GSM_INCLUDE_DIR OR NOT GSM_LIBRARY)
  message(FATAL_ERROR "libgsm not found (package libgsm1-dev)")
endif()
add_library(zv_gsm INTERFACE)
target_include_directories(zv_gsm INTERFACE ${GSM_INCLUDE_DIR})
target_link_libraries(zv_gsm INTERFACE ${GSM_LIBRARY})

if(ZV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  if(ZV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

set(CMAKE_AUTOMOC ON)
