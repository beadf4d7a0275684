# Crash safety through the real application: what start-up makes of a data
# directory left by a writer killed at any moment (random SIGKILL offsets over
# the queue claim, the operation store, the audio release, the recovery
# scan, an export and a new meeting built in the meeting staging directory;
# the worker killed inside each of its durable writes), and the start-up
# cleanup of staging leftovers. scripts/crash-check runs the
# random kills at benchmark length.
if(TARGET desktop_startup AND TARGET desktop_transcription AND TARGET desktop_capture AND TARGET sc_operations
   AND TARGET sc_retention AND TARGET sc_recovery AND TARGET desktop_library)
  murlo_test(desktop_workspace_recovery_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/workspace_recovery_test.cpp
    LIBS desktop_transcription desktop_startup desktop_capture desktop_library sc_operations sc_retention sc_recovery
    LABELS desktop
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  target_include_directories(desktop_workspace_recovery_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  target_compile_definitions(desktop_workspace_recovery_tests PRIVATE
    MURLO_WORKER_WRITE_KILL="${CMAKE_CURRENT_LIST_DIR}/../../tests/worker_write_kill.py")
  add_dependencies(desktop_workspace_recovery_tests murlo_resources)
endif()
