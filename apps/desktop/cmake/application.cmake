# The application over every subsystem: the command wiring and the command
# table, the shell's side of a page call, quitting, and the start-up sequence
# with its default steps (interrupted deletions, Trash moves and restores,
# transcript deletions; the retention executor that releases due recordings
# and purges due Trash entries, joined by the application state's teardown).
# Nothing below links it; a start-up rerun reaches the sequence through the
# function the first start installs (startup_state.cpp). No toolkit.
add_library(desktop_app STATIC
  src/command_table.cpp
  src/command_wiring.cpp
  src/shell.cpp
  src/quit.cpp
  src/startup.cpp
  src/storage_reconciliation.cpp
  src/retention_executor.cpp)
target_include_directories(desktop_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_app
  PUBLIC desktop_core desktop_speech_setup desktop_transcripts desktop_transcription desktop_library
         desktop_library_open desktop_capture desktop_review desktop_retry desktop_model_commands
         desktop_speaker_analysis sc_startup_storage sc_recovery sc_runtime sc_supervision sc_spawn sc_storage
         sc_meeting sc_deletion sc_library_organization sc_reducer sc_base Threads::Threads)

murlo_test(desktop_startup_unit_tests
  SOURCES tests/startup_units_test.cpp
  LIBS desktop_app
  LABELS core)

# Whole start-ups against the packaged resource directory and the stand-in
# worker; meetings with a transcript come from the transcript tests' fixture,
# the meeting fixtures from the session core's.
foreach(test IN ITEMS
    desktop_startup_sequence_tests:startup_sequence_test
    desktop_startup_deletion_tests:startup_deletion_test
    desktop_retention_executor_tests:retention_executor_test
    desktop_worker_scratch_sweep_tests:worker_scratch_sweep_test)
  string(REPLACE ":" ";" parts ${test})
  list(GET parts 0 name)
  list(GET parts 1 source)
  murlo_test(${name}
    SOURCES tests/${source}.cpp
    LIBS desktop_app
    LABELS desktop
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  add_dependencies(${name} murlo_resources)
endforeach()

murlo_test(desktop_voice_profile_tests
  SOURCES tests/voice_profile_test.cpp
  LIBS desktop_app
  LABELS core)

# Crash safety through the real application: what start-up makes of a data
# directory left by a writer killed at any moment (random SIGKILL offsets over
# the queue claim, the operation store, the audio release, the recovery
# scan, an export and a new meeting built in the meeting staging directory;
# the worker killed inside each of its durable writes), and the start-up
# cleanup of staging leftovers. scripts/crash-check runs the
# random kills at benchmark length.
murlo_test(desktop_workspace_recovery_tests
  SOURCES tests/workspace_recovery_test.cpp
  LIBS desktop_app sc_operations sc_retention sc_recovery
  LABELS desktop
  ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
target_include_directories(desktop_workspace_recovery_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
target_compile_definitions(desktop_workspace_recovery_tests PRIVATE
  MURLO_WORKER_WRITE_KILL="${CMAKE_CURRENT_SOURCE_DIR}/tests/worker_write_kill.py")
add_dependencies(desktop_workspace_recovery_tests murlo_resources)

# Quitting in the states a user quits in, on the real application core with
# the real capture helper on a private PulseAudio daemon. scripts/crash-check
# runs it 50 times per state (MURLO_QUIT_RUNS); CTest 5 times. Like the core
# tests, it is built and run only in the sanitizer build (label crash). The
# same through the real process is a page suite (page_suites.cmake).
murlo_test(desktop_quit_tests
  SOURCES tests/quit_test.cpp
  LIBS desktop_app capture_test_support
  LABELS crash
  ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
# Quitting during a model download: the loopback HTTPS server serves the
# build's model files.
target_compile_definitions(desktop_quit_tests PRIVATE
  MURLO_TEST_MODEL_FILES_DIR="${CMAKE_BINARY_DIR}/runtime/model-files"
  MURLO_TEST_HTTPS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/https_loopback_server.py")
add_dependencies(desktop_quit_tests murlo_resources)
