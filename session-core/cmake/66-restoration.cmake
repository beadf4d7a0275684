# Withheld-turn restoration: the recorded operation that makes a worker's
# transcript view the meeting's current transcript, and carries an interrupted
# one forward.
if(TARGET sc_transcript_chain)
  murlo_core_module(transcript_restoration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_restoration_coordinator.cpp
    DEPS sc_transcript_chain sc_operations sc_meeting sc_storage)

  murlo_test(transcript_restoration_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_restoration_coordinator_test.cpp
    LIBS sc_transcript_restoration
    LABELS core)
endif()
