# The library's own side stores: the voice-enrolment evidence check, the local
# vocabulary file with its projection, and the derived corpus index (SQLite)
# with its word windows.
murlo_core_module(enrollment_guidance
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/enrollment_guidance.cpp
  DEPS sc_storage)

murlo_test(enrollment_guidance_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/enrollment_guidance_test.cpp
  LIBS sc_enrollment_guidance
  LABELS core)

# The range overlay rule lives with the operation contracts (sc_operations).
murlo_core_module(local_vocabulary
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/local_vocabulary.cpp
  DEPS sc_storage sc_meeting_title sc_operations)

murlo_test(local_vocabulary_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/local_vocabulary_test.cpp
  LIBS sc_local_vocabulary
  LABELS core)

# The corpus index mirrors the readable meetings into SQLite (from Debian).
find_package(SQLite3 REQUIRED)
murlo_core_module(corpus_index
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/corpus_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/corpus_index.cpp
  DEPS sc_storage sc_meeting sc_meeting_title SQLite::SQLite3)

murlo_test(corpus_index_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/corpus_index_test.cpp
  LIBS sc_corpus_index SQLite::SQLite3
  LABELS core)
