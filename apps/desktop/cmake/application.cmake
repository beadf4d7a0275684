# The start-up sequence and what it needs of the engine and model control: the
# speech helper probe, the stored engine preference, the engine state and its
# settings snapshot, and the verified model catalog. No toolkit: it builds with
# MURLO_DESKTOP off.
# desktop_transcription and desktop_transcripts are declared by fragments read
# after this one; they exist whenever the modules they need do, so those are
# checked here.
if(TARGET desktop_core AND TARGET sc_recovery AND TARGET sc_runtime AND TARGET sc_spawn
   AND TARGET sc_storage AND TARGET sc_meeting AND TARGET sc_transcript_chain AND TARGET sc_reducer)
  set(DESKTOP_STARTUP_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_STARTUP_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_startup STATIC
    ${DESKTOP_STARTUP_SRC}/voxlet.cpp
    ${DESKTOP_STARTUP_SRC}/engine_preference.cpp
    ${DESKTOP_STARTUP_SRC}/transcription_engine.cpp
    ${DESKTOP_STARTUP_SRC}/model_settings.cpp
    ${DESKTOP_STARTUP_SRC}/startup.cpp)
  target_include_directories(desktop_startup PUBLIC ${DESKTOP_STARTUP_SRC})
  target_link_libraries(desktop_startup
    PUBLIC desktop_core desktop_transcripts desktop_transcription sc_startup_storage sc_recovery sc_runtime sc_supervision sc_spawn sc_storage sc_meeting
           sc_reducer sc_base Threads::Threads)
  # The shell core's command wiring attaches `retry_startup` and its state
  # holds the engine state, so the two static libraries link each other.
  target_link_libraries(desktop_core PUBLIC desktop_startup)

  murlo_test(desktop_startup_unit_tests
    SOURCES ${DESKTOP_STARTUP_TESTS}/startup_units_test.cpp
    LIBS desktop_startup
    LABELS core)

  # Against the packaged resource directory and the stand-in worker (the
  # resources target is declared after this fragment; the dependency is
  # resolved when the build is generated).
  murlo_test(desktop_startup_sequence_tests
    SOURCES ${DESKTOP_STARTUP_TESTS}/startup_sequence_test.cpp
    LIBS desktop_startup
    LABELS desktop
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  add_dependencies(desktop_startup_sequence_tests murlo_resources)
  # Meetings with a transcript come from the transcript tests' fixture.
  target_include_directories(desktop_startup_sequence_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()
