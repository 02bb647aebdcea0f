zv_test(iax_ie_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_ie_test.cpp LIBS zv_engine LABELS unit)
zv_test(iax_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_wire_test.cpp LIBS zv_engine LABELS unit
        TOOLS tshark)
zv_fuzz(iax_frames_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iax_frames_fuzz.cpp LIBS zv_engine
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/iax_frames SECONDS 30)
if(NOT ZV_FUZZ)
  # The replay itself: a corpus path that holds nothing, or is not there,
  # fails the replay instead of passing it, and says why.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/empty-corpus)
  set(_replay_check ${PROJECT_SOURCE_DIR}/tests/support/expect_failure.cmake)
  add_test(NAME corpus.replay_fails_on_empty_corpus
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:iax_frames_fuzz>
                   -DARGS=${CMAKE_CURRENT_BINARY_DIR}/empty-corpus
                   "-DEXPECT=empty corpus: .*/empty-corpus" -P ${_replay_check})
  add_test(NAME corpus.replay_fails_on_missing_corpus
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:iax_frames_fuzz>
                   -DARGS=${CMAKE_CURRENT_LIST_DIR}/corpus/no-such-corpus
                   "-DEXPECT=no such corpus: .*/no-such-corpus" -P ${_replay_check})
  add_test(NAME corpus.replay_fails_without_corpus
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:iax_frames_fuzz>
                   "-DEXPECT=no corpus given" -P ${_replay_check})
  set_tests_properties(corpus.replay_fails_on_empty_corpus corpus.replay_fails_on_missing_corpus
                       corpus.replay_fails_without_corpus PROPERTIES LABELS unit TIMEOUT 60)
endif()
