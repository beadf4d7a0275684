# The remembered audio verifications, driven through the start-up recovery scan.
if(TARGET sc_recovery)
  murlo_test(audio_verification_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_verification_test.cpp
    LIBS sc_recovery sc_audio_verification
    LABELS core)
endif()
