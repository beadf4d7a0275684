# Deleting and trashing stored meeting material: transcript deletion,
# permanent deletion, the Trash (move, restore, listing, purge) and the two
# starters of an audio release (the scheduled pass and manual deletion).
murlo_core_module(deletion
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/meeting_deletion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/meeting_trash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_deletion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/retention_pass.cpp
  DEPS sc_retention sc_queue sc_operations sc_staging sc_meeting sc_storage)

murlo_test(deletion_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/deletion_test.cpp
  LIBS sc_deletion
  LABELS core)
