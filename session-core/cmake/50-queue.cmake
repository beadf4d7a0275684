# The crash-safe transcription queue: its receipts, the queue operations, and
# the staged publication of directories that must appear with their first file.
if(TARGET sc_storage AND TARGET sc_meeting)
  murlo_core_module(queue
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../src/staged_directory.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../src/transcription_queue_receipts.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../src/transcription_queue.cpp
    DEPS sc_storage sc_meeting)

  murlo_test(transcription_queue_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../tests/transcription_queue_receipts_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/transcription_queue_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/transcription_queue_crash_test.cpp
    LIBS sc_queue
    LABELS core)
endif()
