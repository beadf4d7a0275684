# Remembered verifications of recorded audio: the start-up scan proves an
# unchanged recording by its file identity instead of reading it again.
murlo_core_module(audio_verification
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/audio_verification.cpp
  DEPS sc_storage)
