# The transcript retry commands and their comparison. No toolkit.
add_library(desktop_retry STATIC src/retry_commands.cpp)
target_include_directories(desktop_retry PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_retry
  PUBLIC desktop_core desktop_transcripts desktop_review sc_transcript_retry sc_transcript_retry_diff
         sc_capture_quality sc_meeting sc_retention)

# The retry commands through the dispatcher; the worker port against a real
# supervised child.
murlo_test(desktop_retry_commands_tests
  SOURCES tests/retry_commands_test.cpp
  LIBS desktop_retry desktop_app
  LABELS desktop)
target_include_directories(desktop_retry_commands_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/session-core/tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(desktop_retry_commands_tests PRIVATE MURLO_FAKE_WORKER="$<TARGET_FILE:fake_worker>")
add_dependencies(desktop_retry_commands_tests fake_worker)

# The retry end to end with the packaged stand-in worker and real speech.
murlo_test(desktop_retry_stand_in_tests
  SOURCES tests/retry_stand_in_test.cpp
  LIBS desktop_retry desktop_app
  LABELS desktop)
target_include_directories(desktop_retry_stand_in_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/session-core/tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(desktop_retry_stand_in_tests PRIVATE
  MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources")
add_dependencies(desktop_retry_stand_in_tests murlo_resources)
