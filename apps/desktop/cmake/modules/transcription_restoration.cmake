# Withheld-turn restoration in the shell core: the command, the coordinator's
# restoration step over the worker port, and the start-up passes that finish
# stored restorations. Read after transcription.cmake, whose speech-model
# fixture the end-to-end test uses.
if(TARGET desktop_core AND TARGET sc_transcript_restoration)
  set(DESKTOP_RESTORATION_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_RESTORATION_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  target_sources(desktop_core PRIVATE ${DESKTOP_RESTORATION_SRC}/withheld_turn_restoration.cpp)
  target_link_libraries(desktop_core PUBLIC sc_transcript_restoration)

  # A meeting of real speech transcribed by the application on the stand-in
  # worker, then restored through the dispatcher and across start-ups.
  if(TARGET desktop_transcription AND TARGET desktop_transcription_model_fixture)
    murlo_test(desktop_restoration_e2e_tests
      SOURCES ${DESKTOP_RESTORATION_TESTS}/restoration_e2e_test.cpp
      LIBS desktop_transcription
      LABELS desktop)
    desktop_speech_fixture_test(desktop_restoration_e2e_tests)
  endif()
endif()
