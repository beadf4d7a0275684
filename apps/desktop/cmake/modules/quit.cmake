# Quitting in the states a user quits in, on the real application core with
# the real capture helper on a private PulseAudio daemon. scripts/crash-check
# runs it 50 times per state (MURLO_QUIT_RUNS); CTest 5 times. Like the core
# tests, it is built and run only in the sanitizer build (label crash).
if(TARGET desktop_core AND TARGET capture_test_support AND TARGET tapwell)
  murlo_test(desktop_quit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/quit_test.cpp
    LIBS desktop_core capture_test_support
    LABELS crash
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  # Quitting during a model download: the loopback HTTPS server serves the
  # build's model files.
  target_compile_definitions(desktop_quit_tests PRIVATE
    MURLO_TEST_MODEL_FILES_DIR="${CMAKE_BINARY_DIR}/runtime/model-files"
    MURLO_TEST_HTTPS_SERVER="${PROJECT_SOURCE_DIR}/apps/desktop/tests/https_loopback_server.py")
  add_dependencies(desktop_quit_tests murlo_resources)
endif()

# The same through the real process (the test build under Xvfb): Quit from
# the app menu and a TERM during a stalled or trickling model download.
if(TARGET tessaly-desktop-test AND MURLO_NODE)
  add_test(NAME desktop_quit_during_download_under_xvfb
    COMMAND ${MURLO_NODE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/run-suite.mjs ${CMAKE_CURRENT_LIST_DIR}/../../tests/gtk/quit_download.xvfb.test.mjs)
  set_tests_properties(desktop_quit_during_download_under_xvfb PROPERTIES
    LABELS crash
    SKIP_RETURN_CODE 77
    TIMEOUT 400
    ENVIRONMENT "MURLO_DESKTOP_APP=$<TARGET_FILE:tessaly-desktop-test>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_TEST_MODEL_FILES_DIR=${CMAKE_BINARY_DIR}/runtime/model-files;MURLO_HTTPS_LOOPBACK_SERVER=${PROJECT_SOURCE_DIR}/apps/desktop/tests/https_loopback_server.py")
endif()
