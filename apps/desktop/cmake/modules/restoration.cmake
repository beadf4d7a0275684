# Withheld-turn restoration in the shell core: the command, the coordinator's
# restoration step over the worker port, and the start-up passes that finish
# stored restorations.
if(TARGET desktop_core AND TARGET sc_transcript_restoration)
  set(DESKTOP_RESTORATION_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  target_sources(desktop_core PRIVATE ${DESKTOP_RESTORATION_SRC}/withheld_turn_restoration.cpp)
  target_link_libraries(desktop_core PUBLIC sc_transcript_restoration)
endif()
