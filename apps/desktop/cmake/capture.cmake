# The recording road: capture records, the capture helper process, the meeting
# files of a capture, the capture task and the five recording commands. No
# toolkit: it builds with MURLO_DESKTOP off.
if(TARGET desktop_core AND TARGET sc_meeting AND TARGET sc_runtime AND TARGET sc_queue AND TARGET sc_retention)
  set(DESKTOP_CAPTURE_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_CAPTURE_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_capture STATIC
    ${DESKTOP_CAPTURE_SRC}/capture_records.cpp
    ${DESKTOP_CAPTURE_SRC}/capture_process.cpp
    ${DESKTOP_CAPTURE_SRC}/capture_files.cpp
    ${DESKTOP_CAPTURE_SRC}/capture_task.cpp
    ${DESKTOP_CAPTURE_SRC}/recording_commands.cpp)
  target_include_directories(desktop_capture PUBLIC ${DESKTOP_CAPTURE_SRC})
  target_link_libraries(desktop_capture
    PUBLIC desktop_core sc_base sc_storage sc_meeting sc_spawn sc_supervision sc_runtime sc_queue sc_retention
           sc_reducer Threads::Threads)
  # The shell core's command wiring attaches the recording commands, so the two
  # static libraries link each other.
  target_link_libraries(desktop_core PUBLIC desktop_capture)

  murlo_test(desktop_capture_unit_tests
    SOURCES
      ${DESKTOP_CAPTURE_TESTS}/capture_records_test.cpp
      ${DESKTOP_CAPTURE_TESTS}/capture_files_test.cpp
      ${DESKTOP_CAPTURE_TESTS}/capture_commands_test.cpp
    LIBS desktop_capture capture_test_support
    LABELS core)

  # Child processes, and `tapwell` itself on a private PulseAudio daemon.
  if(TARGET tapwell AND TARGET capture_test_support)
    murlo_test(desktop_capture_process_tests
      SOURCES ${DESKTOP_CAPTURE_TESTS}/capture_process_test.cpp
      LIBS desktop_capture capture_test_support
      LABELS desktop
      ENV MURLO_TAPWELL=$<TARGET_FILE:tapwell>)
    target_include_directories(desktop_capture_process_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
    add_dependencies(desktop_capture_process_tests tapwell)
  endif()

  # The whole road after a real start-up against the packaged resource
  # directory. desktop_startup comes from a fragment read after this one; it
  # exists whenever the session-core modules it needs do.
  if(TARGET sc_recovery AND TARGET sc_transcript_chain AND TARGET sc_spawn AND TARGET tapwell-scripted)
    murlo_test(desktop_capture_recording_tests
      SOURCES ${DESKTOP_CAPTURE_TESTS}/capture_recording_test.cpp
      LIBS desktop_capture desktop_startup capture_test_support
      LABELS desktop
      ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
    target_compile_definitions(desktop_capture_recording_tests PRIVATE
      MURLO_TAPWELL_SCRIPTED="$<TARGET_FILE:tapwell-scripted>")
    target_include_directories(desktop_capture_recording_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
    add_dependencies(desktop_capture_recording_tests murlo_resources tapwell-scripted)
  endif()
endif()
