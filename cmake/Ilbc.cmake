# iLBC has no Debian package: scripts/install-deps.sh builds libilbc from its
# source archive where one is at hand. Without it the engine leaves iLBC out.
# Sets ZV_HAVE_ILBC and, with it, the target PkgConfig::ILBC (needs PkgConfig
# and ZV_CI, from Dependencies.cmake).
option(ZV_REQUIRE_ILBC "Fail the configure step when libilbc is missing" ${ZV_CI})

# pkg_check_modules keeps a module it found once, and find_library the file it
# found: a libilbc removed or moved since would still be linked. Looked up
# afresh at every configure.
unset(__pkg_config_checked_ILBC CACHE)
get_property(_zv_cached DIRECTORY PROPERTY CACHE_VARIABLES)
foreach(_zv_var IN LISTS _zv_cached)
  if(_zv_var MATCHES "^pkgcfg_lib_ILBC_")
    unset(${_zv_var} CACHE)
  endif()
endforeach()
pkg_check_modules(ILBC QUIET IMPORTED_TARGET libilbc)

set(_zv_ilbc_missing "libilbc not found (pkg-config libilbc)")
if(ILBC_FOUND)
  set(_zv_ilbc_missing "")
  # A pkg-config file left behind by a library that is gone.
  foreach(_zv_lib IN LISTS ILBC_LIBRARIES)
    if(NOT pkgcfg_lib_ILBC_${_zv_lib})
      set(_zv_ilbc_missing "libilbc's pkg-config file is there (${ILBC_PREFIX}), its library lib${_zv_lib} is not")
    endif()
  endforeach()
endif()
if(NOT _zv_ilbc_missing)
  set(ZV_HAVE_ILBC ON)
  message(STATUS "iLBC: libilbc ${ILBC_VERSION} (${ILBC_LIBDIR})")
elseif(ZV_REQUIRE_ILBC)
  message(FATAL_ERROR "${_zv_ilbc_missing}, and this build requires it: run "
                      "scripts/install-deps.sh with ../shared/deps/libilbc-3.0.4.tar.gz or ZV_ILBC_SOURCE at hand, "
                      "or point PKG_CONFIG_PATH at an installed libilbc (or configure with -DZV_REQUIRE_ILBC=OFF)")
else()
  set(ZV_HAVE_ILBC OFF)
  message(STATUS "iLBC: ${_zv_ilbc_missing}; building without iLBC")
endif()
