# The review commands that change a meeting's side data through the
# dispatcher: speaker names and the local vocabulary sheet. No toolkit: they
# build with MURLO_DESKTOP off. Read after transcripts.cmake, which declares
# desktop_transcripts.
if(TARGET desktop_core AND TARGET desktop_transcripts AND TARGET sc_local_vocabulary AND TARGET sc_retention)
  set(DESKTOP_REVIEW_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_REVIEW_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_review STATIC ${DESKTOP_REVIEW_SRC}/review_commands.cpp)
  target_include_directories(desktop_review PUBLIC ${DESKTOP_REVIEW_SRC})
  target_link_libraries(desktop_review
    PUBLIC desktop_core desktop_transcripts sc_local_vocabulary sc_retention sc_meeting sc_storage sc_base)
  # The shell core's command wiring attaches these commands, so the two static
  # libraries link each other.
  target_link_libraries(desktop_core PUBLIC desktop_review)

  murlo_test(desktop_review_commands_tests
    SOURCES ${DESKTOP_REVIEW_TESTS}/review_commands_test.cpp
    LIBS desktop_review desktop_core
    LABELS core)
  target_include_directories(desktop_review_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()
