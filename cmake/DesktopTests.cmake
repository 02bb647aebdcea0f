# The desktop tests run their program on an X server (Xvfb, or xvfb-run with
# xauth), some under the icewm window manager, and look at and drive the
# windows with xprop, xwininfo and xdotool. Where the tools are missing those
# tests cannot be registered: a build that must run them (the test script,
# CI) stops at configure time naming the tool; any other build says which
# tests it leaves out.
set(_zv_ci_default OFF)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" MATCHES "^(0|false|FALSE|no|NO|off|OFF)$")
  set(_zv_ci_default ON)
endif()
option(ZV_REQUIRE_DESKTOP_TESTS "Fail the configure step when a tool of the desktop tests is missing"
       ${_zv_ci_default})

# zv_desktop_tool(<var> <program> <what>): finds <program> into <var>; when it
# is missing, the tests described by <what> are not registered, and this says so.
function(zv_desktop_tool var program what)
  find_program(${var} ${program})
  if(${var})
    return()
  endif()
  if(ZV_REQUIRE_DESKTOP_TESTS)
    message(FATAL_ERROR "${program} not found; the desktop tests need it: ${what} (install it, or configure "
                        "with -DZV_REQUIRE_DESKTOP_TESTS=OFF to leave those tests out)")
  else()
    message(WARNING "${program} not found; these desktop tests are left out: ${what}")
  endif()
endfunction()

# zv_desktop_tools(<ok-var> <what> <program>...): checks every program as
# zv_desktop_tool does; <ok-var> is true when all of them were found.
function(zv_desktop_tools ok what)
  set(all TRUE)
  foreach(program ${ARGN})
    string(MAKE_C_IDENTIFIER "ZV_TOOL_${program}" var)
    string(TOUPPER "${var}" var)
    zv_desktop_tool(${var} ${program} "${what}")
    if(NOT ${var})
      set(all FALSE)
    endif()
  endforeach()
  set(${ok} ${all} PARENT_SCOPE)
endfunction()
