# Transcript retry candidates: receipts, keep/promote and discovery of the
# one candidate that awaits a decision.
murlo_core_module(transcript_retry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_retry.cpp
  DEPS sc_staging sc_storage sc_meeting)

murlo_test(transcript_retry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_retry_test.cpp
  LIBS sc_transcript_retry
  LABELS core)

# The word comparison of a transcript retry candidate with the current
# transcript. Pure: it needs only UTF-8 decoding.
pkg_check_modules(SC_RETRY_DIFF_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

murlo_core_module(transcript_retry_diff
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_retry_diff.cpp
  DEPS PkgConfig::SC_RETRY_DIFF_UTF8PROC)

# The tests check the word separators against ICU's White_Space property.
pkg_check_modules(SC_RETRY_DIFF_TEST_ICU REQUIRED IMPORTED_TARGET icu-uc)
murlo_test(transcript_retry_diff_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_retry_diff_test.cpp
  LIBS sc_transcript_retry_diff PkgConfig::SC_RETRY_DIFF_TEST_ICU
  LABELS core)
