# Stored transcripts and what the pages show of them: the "capture-transcript/1"
# document and its presented turns, saved speaker names, speaker suggestions and
# the transcript projection loaders. No toolkit, and nothing of the shell core.
pkg_check_modules(DESKTOP_TRANSCRIPTS_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

add_library(desktop_transcripts STATIC
  src/transcript_document.cpp
  src/speaker_correction.cpp
  src/speaker_suggestion.cpp
  src/transcript_projection.cpp)
target_include_directories(desktop_transcripts PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_transcripts
  PUBLIC sc_base sc_storage sc_meeting sc_transcript_chain sc_reducer
  PRIVATE PkgConfig::DESKTOP_TRANSCRIPTS_UTF8PROC)

murlo_test(desktop_transcripts_tests
  SOURCES
    tests/transcripts_document_test.cpp
    tests/transcripts_correction_test.cpp
    tests/transcripts_suggestion_test.cpp
    tests/transcripts_projection_test.cpp
  LIBS desktop_transcripts
  LABELS core)
# The transcript fixture builds on the session-core queue fixture.
target_include_directories(desktop_transcripts_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)

# Against the shell core's application model.
murlo_test(desktop_transcripts_model_tests
  SOURCES tests/transcripts_apply_model_test.cpp
  LIBS desktop_transcripts desktop_core
  LABELS core)
target_include_directories(desktop_transcripts_model_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
