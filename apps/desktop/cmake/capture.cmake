# The recording road: capture records, the capture helper process, the meeting
# files of a capture, the capture task and the five recording commands. No
# toolkit.
add_library(desktop_capture STATIC
  src/capture_records.cpp
  src/capture_process.cpp
  src/capture_files.cpp
  src/capture_task.cpp
  src/capture_command_channel.cpp
  src/capture_command_senders.cpp
  src/capture_state.cpp
  src/recording_commands.cpp)
target_include_directories(desktop_capture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_capture
  PUBLIC desktop_core desktop_library sc_base sc_storage sc_meeting sc_spawn sc_supervision sc_runtime sc_queue
         sc_retention sc_reducer Threads::Threads)

murlo_test(desktop_capture_unit_tests
  SOURCES
    tests/capture_records_test.cpp
    tests/capture_files_test.cpp
    tests/capture_commands_test.cpp
  LIBS desktop_capture desktop_app capture_test_support
  LABELS core)

# Child processes, and `tapwell` itself on a private PulseAudio daemon.
murlo_test(desktop_capture_process_tests
  SOURCES tests/capture_process_test.cpp
  LIBS desktop_capture capture_test_support
  LABELS desktop
  ENV MURLO_TAPWELL=$<TARGET_FILE:tapwell>)
target_include_directories(desktop_capture_process_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
add_dependencies(desktop_capture_process_tests tapwell)

# A test of the whole road after a real start-up against the packaged
# resource directory, with the capture helper on scripted legs at hand.
function(desktop_capture_app_test name source)
  murlo_test(${name}
    SOURCES ${source}
    LIBS desktop_capture desktop_app capture_test_support
    LABELS desktop
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  target_compile_definitions(${name} PRIVATE MURLO_TAPWELL_SCRIPTED="$<TARGET_FILE:tapwell-scripted>")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  add_dependencies(${name} murlo_resources tapwell-scripted)
endfunction()

# The whole road, on a private PulseAudio daemon or on scripted legs.
desktop_capture_app_test(desktop_capture_recording_tests tests/capture_recording_test.cpp)

# The capture task's failures that need a helper breaking its protocol or a
# day-long recording: the scripted helper rewrites its events, and the task's
# clock is moved by hand.
desktop_capture_app_test(desktop_capture_error_path_tests tests/capture_error_paths_test.cpp)
