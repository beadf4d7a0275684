# Stored transcripts and what the pages show of them: the "capture-transcript/1"
# document and its presented turns, saved speaker names, speaker suggestions and
# the transcript projection loaders. No toolkit: it builds with MURLO_DESKTOP off.
if(TARGET sc_storage AND TARGET sc_meeting AND TARGET sc_transcript_chain AND TARGET sc_reducer)
  pkg_check_modules(DESKTOP_TRANSCRIPTS_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

  set(DESKTOP_TRANSCRIPTS_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_TRANSCRIPTS_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_transcripts STATIC
    ${DESKTOP_TRANSCRIPTS_SRC}/transcript_document.cpp
    ${DESKTOP_TRANSCRIPTS_SRC}/speaker_correction.cpp
    ${DESKTOP_TRANSCRIPTS_SRC}/speaker_suggestion.cpp
    ${DESKTOP_TRANSCRIPTS_SRC}/transcript_projection.cpp)
  target_include_directories(desktop_transcripts PUBLIC ${DESKTOP_TRANSCRIPTS_SRC})
  target_link_libraries(desktop_transcripts
    PUBLIC sc_base sc_storage sc_meeting sc_transcript_chain sc_reducer
    PRIVATE PkgConfig::DESKTOP_TRANSCRIPTS_UTF8PROC)

  murlo_test(desktop_transcripts_tests
    SOURCES
      ${DESKTOP_TRANSCRIPTS_TESTS}/transcripts_document_test.cpp
      ${DESKTOP_TRANSCRIPTS_TESTS}/transcripts_correction_test.cpp
      ${DESKTOP_TRANSCRIPTS_TESTS}/transcripts_suggestion_test.cpp
      ${DESKTOP_TRANSCRIPTS_TESTS}/transcripts_projection_test.cpp
    LIBS desktop_transcripts
    LABELS core)
  # The transcript fixture builds on the session-core queue fixture.
  target_include_directories(desktop_transcripts_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()

# Against the shell core's application model, when the shell core is part of the build.
if(TARGET desktop_transcripts AND TARGET desktop_core)
  murlo_test(desktop_transcripts_model_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/transcripts_apply_model_test.cpp
    LIBS desktop_transcripts desktop_core
    LABELS core)
  target_include_directories(desktop_transcripts_model_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()
