# Remembered verifications of recorded audio: the start-up scan proves an
# unchanged recording by its file identity instead of reading it again.
murlo_core_module(audio_verification
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/audio_verification.cpp
  DEPS sc_storage)

# The remembered audio verifications, driven through the start-up recovery scan.
murlo_test(audio_verification_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_verification_test.cpp
  LIBS sc_recovery sc_audio_verification
  LABELS core)
