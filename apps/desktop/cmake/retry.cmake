# The transcript retry commands and their comparison: read after
# transcripts.cmake, which declares desktop_transcripts. No toolkit.
if(TARGET desktop_core AND TARGET desktop_transcripts AND TARGET sc_transcript_retry
   AND TARGET sc_transcript_retry_diff AND TARGET sc_capture_quality)
  set(DESKTOP_RETRY_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_RETRY_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_retry STATIC ${DESKTOP_RETRY_SRC}/retry_commands.cpp)
  target_include_directories(desktop_retry PUBLIC ${DESKTOP_RETRY_SRC})
  target_link_libraries(desktop_retry
    PUBLIC desktop_core desktop_transcripts desktop_review sc_transcript_retry sc_transcript_retry_diff
           sc_capture_quality sc_meeting sc_retention)
  # The shell core's command wiring attaches these commands.
  target_link_libraries(desktop_core PUBLIC desktop_retry)
endif()

# The retry commands through the dispatcher; the worker port against a real
# supervised child.
if(TARGET desktop_retry AND TARGET fake_worker)
  murlo_test(desktop_retry_commands_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/retry_commands_test.cpp
    LIBS desktop_retry desktop_core
    LABELS desktop)
  target_include_directories(desktop_retry_commands_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/session-core/tests ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  target_compile_definitions(desktop_retry_commands_tests PRIVATE MURLO_FAKE_WORKER="$<TARGET_FILE:fake_worker>")
  add_dependencies(desktop_retry_commands_tests fake_worker)
endif()

# The retry end to end with the packaged stand-in worker and real speech.
if(TARGET desktop_retry)
  murlo_test(desktop_retry_stand_in_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/retry_stand_in_test.cpp
    LIBS desktop_retry desktop_core
    LABELS desktop)
  target_include_directories(desktop_retry_stand_in_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/session-core/tests ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  target_compile_definitions(desktop_retry_stand_in_tests PRIVATE
    MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources")
  add_dependencies(desktop_retry_stand_in_tests murlo_resources)
endif()
