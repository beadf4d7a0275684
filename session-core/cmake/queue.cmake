# The crash-safe transcription queue (its receipts and operations), and the
# staged publication of directories that must appear together with their
# first file, which the operation store shares.
murlo_core_module(staging
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/staged_directory.cpp
  DEPS sc_storage)

murlo_core_module(queue
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/transcription_queue_receipts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/transcription_queue.cpp
  DEPS sc_staging sc_storage sc_meeting)

murlo_test(transcription_queue_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/transcription_queue_receipts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/transcription_queue_test.cpp
  LIBS sc_queue
  LABELS core)
