# Destructive operations on stored meeting material: the receipt, inventory
# and guard rules they share, and the audio release of one meeting directory
# (retention). The app-data writer lock (writer_lock.hpp) is in sc_storage
# because every writer needs it and it needs none of this.
murlo_core_module(retention
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/destructive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/retention.cpp
  DEPS sc_queue sc_operations sc_staging sc_meeting sc_storage)

murlo_test(retention_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_release_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/destructive_test.cpp
  LIBS sc_retention
  LABELS core)
