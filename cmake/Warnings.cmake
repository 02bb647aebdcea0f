# Warning and sanitizer flags for the project's own targets.
set(ZV_WARNING_FLAGS -Wall -Wextra)
if(ZV_WERROR)
  list(APPEND ZV_WARNING_FLAGS -Werror)
endif()

set(ZV_SANITIZER_FLAGS "")
if(ZV_SANITIZE)
  set(ZV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZV_TSAN)
  set(ZV_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(ZV_SANITIZER_FLAGS)
  # -O1 and line tables only: the usual level for sanitizer runs, and half
  # the compile time of -O2 -g with the checks in.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endif()
  add_compile_options(${ZV_SANITIZER_FLAGS})
  add_link_options(${ZV_SANITIZER_FLAGS})
endif()

# Apply warnings to one of our targets (not to third-party code).
function(zv_warnings target)
  target_compile_options(${target} PRIVATE ${ZV_WARNING_FLAGS})
endfunction()

# libFuzzer build: instrument everything, the fuzz targets link the fuzzer runtime.
if(ZV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
