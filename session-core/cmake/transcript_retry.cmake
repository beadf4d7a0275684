# Transcript retry candidates: receipts, keep/promote and discovery of the
# one candidate that awaits a decision.
if(TARGET sc_staging AND TARGET sc_meeting AND TARGET sc_storage)
  murlo_core_module(transcript_retry
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_retry.cpp
    DEPS sc_staging sc_storage sc_meeting)
endif()

if(TARGET sc_transcript_retry)
  murlo_test(transcript_retry_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_retry_test.cpp
    LIBS sc_transcript_retry
    LABELS core)
endif()
