# The transcript retry commands and their comparison: read after
# transcripts.cmake, which declares desktop_transcripts. No toolkit.
if(TARGET desktop_core AND TARGET desktop_transcripts AND TARGET sc_transcript_retry
   AND TARGET sc_transcript_retry_diff AND TARGET sc_capture_quality)
  set(DESKTOP_RETRY_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_RETRY_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_retry STATIC ${DESKTOP_RETRY_SRC}/retry_commands.cpp)
  target_include_directories(desktop_retry PUBLIC ${DESKTOP_RETRY_SRC})
  target_link_libraries(desktop_retry
    PUBLIC desktop_core desktop_transcripts desktop_review sc_transcript_retry sc_transcript_retry_diff
           sc_capture_quality sc_meeting sc_retention)
  # The shell core's command wiring attaches these commands.
  target_link_libraries(desktop_core PUBLIC desktop_retry)
endif()
