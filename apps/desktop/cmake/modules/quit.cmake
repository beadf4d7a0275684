# Quitting in the states a user quits in, on the real application core with
# the real capture helper on a private PulseAudio daemon. scripts/crash-check
# runs it 50 times per state (MURLO_QUIT_RUNS); CTest 5 times, and scripts/test
# also in the sanitizer build (label crash).
if(TARGET desktop_core AND TARGET capture_test_support AND TARGET tapwell)
  murlo_test(desktop_quit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/quit_test.cpp
    LIBS desktop_core capture_test_support
    LABELS crash
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  add_dependencies(desktop_quit_tests murlo_resources)
endif()
