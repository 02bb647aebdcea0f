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

# libgsm ships no pkg-config file
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm)
find_library(GSM_LIBRARY gsm)
if(NOT GSM_INCLUDE_DIR OR NOT GSM_LIBRARY)
  message(FATAL_ERROR "libgsm not found (package libgsm1-dev)")
endif()
add_library(zv_gsm INTERFACE)
target_include_directories(zv_gsm INTERFACE ${GSM_INCLUDE_DIR})
target_link_libraries(zv_gsm INTERFACE ${GSM_LIBRARY})

find_package(GTest REQUIRED)
if(ZV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(CMAKE_AUTOMOC ON)
