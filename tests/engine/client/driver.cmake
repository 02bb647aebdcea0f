# A small command-line phone built on the engine alone; the call tests drive
# two of them against each other and against the scripted server.
add_executable(engine_driver ${CMAKE_CURRENT_LIST_DIR}/engine_driver.cpp)
target_link_libraries(engine_driver PRIVATE zv_engine)
zv_warnings(engine_driver)
