# Start-up's storage steps, which the application's start-up and the crash
# loops share, and the sweep of what killed durable writes left beside their
# targets.
murlo_core_module(write_temporaries
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/write_temporaries.cpp
  DEPS sc_storage)

murlo_core_module(startup_storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/startup_storage.cpp
  DEPS sc_write_temporaries sc_deletion sc_recovery sc_transcript_restoration sc_transcript_retry sc_queue
       sc_operations sc_staging sc_library_organization sc_storage)

murlo_test(startup_storage_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/startup_storage_test.cpp
  LIBS sc_startup_storage
  LABELS core)

# The crash loops: every durable step and random kills, each followed by
# the application's own start-up storage steps on the real library files.
# scripts/crash-check runs the same programs with many more random kills.
murlo_test(deletion_crash_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/deletion_crash_test.cpp
  LIBS sc_startup_storage sc_deletion sc_recovery sc_library_organization
  LABELS core)

murlo_test(transcription_queue_crash_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcription_queue_crash_test.cpp
  LIBS sc_startup_storage sc_queue
  LABELS core)
