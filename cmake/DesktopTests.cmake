# The desktop tests run their program on an X server of its own (Xvfb,
# started by the test or by tests/support/xvfb_session.sh), some under the
# icewm window manager, and look at and drive the
# windows with xprop, xwininfo and xdotool. Where the tools are missing those
# tests cannot be registered: a build that must run them (the test script,
# CI) stops at configure time naming the tool; any other build says which
# tests it leaves out. The same option makes every other program a test
# starts (servers, daemons, helpers: zv_test_tools) a configure error.
option(ZV_REQUIRE_DESKTOP_TESTS "Fail the configure step when a program that the tests start is missing"
       ${ZV_CI})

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

# zv_test_tools(<what> <program>...): the tests <what> start these programs.
# A missing one is collected; zv_report_missing_tools() then names each with
# the tests that start it: a configure error with ZV_REQUIRE_DESKTOP_TESTS,
# a warning otherwise (those tests stay registered and fail or skip).
function(zv_test_tools what)
  foreach(program ${ARGN})
    string(MAKE_C_IDENTIFIER "ZV_TOOL_${program}" var)
    string(TOUPPER "${var}" var)
    find_program(${var} ${program} PATHS /usr/sbin /sbin)
    if(NOT ${var})
      set_property(GLOBAL APPEND PROPERTY ZV_MISSING_TOOLS ${program})
      string(MAKE_C_IDENTIFIER "${program}" key)
      set_property(GLOBAL APPEND PROPERTY ZV_MISSING_TOOL_USERS_${key} "${what}")
    endif()
  endforeach()
endfunction()

function(zv_report_missing_tools)
  get_property(missing GLOBAL PROPERTY ZV_MISSING_TOOLS)
  if(NOT missing)
    return()
  endif()
  list(REMOVE_DUPLICATES missing)
  set(text "")
  foreach(program ${missing})
    string(MAKE_C_IDENTIFIER "${program}" key)
    get_property(users GLOBAL PROPERTY ZV_MISSING_TOOL_USERS_${key})
    list(REMOVE_DUPLICATES users)
    string(REPLACE ";" ", " users "${users}")
    string(APPEND text "\n  ${program} not found; the tests need it: ${users}")
  endforeach()
  if(ZV_REQUIRE_DESKTOP_TESTS)
    message(FATAL_ERROR "Programs the tests start are missing:${text}\n(install them, as "
                        "scripts/install-deps.sh does, or configure with -DZV_REQUIRE_DESKTOP_TESTS=OFF)")
  else()
    message(WARNING "Programs the tests start are missing; those tests will fail or skip:${text}")
  endif()
endfunction()
