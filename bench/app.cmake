# The real program, started as a user starts it: time to its main page and
# resident memory, loaded and over calls placed from the page (a program of
# its own, not Google Benchmark: each figure is one start or one call). It
# types into the program's window through XTest under an X server.
find_path(ZV_XTEST_INCLUDE X11/extensions/XTest.h)
find_library(ZV_XTEST_LIB Xtst)
find_library(ZV_X11_LIB X11)
if(TARGET zorvelin AND ZV_XTEST_INCLUDE AND ZV_XTEST_LIB AND ZV_X11_LIB)
  add_executable(bench_app ${CMAKE_CURRENT_LIST_DIR}/app/app_bench.cpp)
  target_include_directories(bench_app PRIVATE ${ZV_XTEST_INCLUDE})
  target_link_libraries(bench_app PRIVATE zv_testsupport ${ZV_XTEST_LIB} ${ZV_X11_LIB})
  target_compile_definitions(bench_app PRIVATE ZV_APP_PROGRAM="$<TARGET_FILE:zorvelin>")
  if(TARGET zv_virtual_audio)
    target_link_libraries(bench_app PRIVATE zv_virtual_audio)
    target_compile_definitions(bench_app PRIVATE ZV_BENCH_VIRTUAL_AUDIO)
  endif()
  add_dependencies(bench_app zorvelin)
  zv_warnings(bench_app)
else()
  message(STATUS "bench_app not built: it needs the XTest headers (libxtst-dev)")
endif()
