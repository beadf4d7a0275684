# The read side of stored transcript revisions: proving a revision against its
# digest and walking a chain of transcript views down to its base.
murlo_core_module(transcript_chain
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_revision_chain.cpp
  DEPS sc_operations sc_meeting sc_storage)

murlo_test(transcript_chain_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_revision_chain_test.cpp
  LIBS sc_transcript_chain
  LABELS core)

# Withheld-turn restoration: the recorded operation that makes a worker's
# transcript view the meeting's current transcript, and carries an interrupted
# one forward.
murlo_core_module(transcript_restoration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_restoration_coordinator.cpp
  DEPS sc_transcript_chain sc_operations sc_meeting sc_storage)

murlo_test(transcript_restoration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_restoration_coordinator_test.cpp
  LIBS sc_transcript_restoration
  LABELS core)
