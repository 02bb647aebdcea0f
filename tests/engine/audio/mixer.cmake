# The mixer layer against a test ALSA control plugin (no sound card needed).
if(NOT ZV_FUZZ)
  add_library(zv_fake_ctl MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_ctl_plugin.cpp)
  set_target_properties(zv_fake_ctl PROPERTIES PREFIX "lib" OUTPUT_NAME asound_module_ctl_zvfake
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(zv_fake_ctl PRIVATE PkgConfig::ALSA)
  target_compile_definitions(zv_fake_ctl PRIVATE PIC)  # ALSA plugin symbol versioning
  zv_warnings(zv_fake_ctl)
endif()
zv_test(engine_audio_mixer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_test.cpp
  LIBS zv_engine)
if(TARGET engine_audio_mixer_test)
  add_dependencies(engine_audio_mixer_test zv_fake_ctl)
endif()
