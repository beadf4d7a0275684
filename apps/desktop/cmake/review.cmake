# The review commands that change a meeting's side data through the
# dispatcher: speaker names and the local vocabulary sheet. No toolkit.
add_library(desktop_review STATIC src/review_commands.cpp)
target_include_directories(desktop_review PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_review
  PUBLIC desktop_core desktop_transcripts sc_local_vocabulary sc_retention sc_meeting sc_storage sc_base)

murlo_test(desktop_review_commands_tests
  SOURCES tests/review_commands_test.cpp
  LIBS desktop_review desktop_app
  LABELS core)
target_include_directories(desktop_review_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
