# Opening what the library lists: the transcript view and file, claim
# evidence, and search across meetings with its usage log. No toolkit.
add_library(desktop_library_open STATIC
  src/library_open_views.cpp
  src/library_open_commands.cpp)
target_include_directories(desktop_library_open PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_library_open
  PUBLIC desktop_core desktop_library desktop_transcripts desktop_opener sc_base sc_storage sc_meeting sc_retention
         sc_library Threads::Threads)

murlo_test(desktop_library_open_tests
  SOURCES tests/library_open_test.cpp
  LIBS desktop_library_open desktop_app
  LABELS core)
target_include_directories(desktop_library_open_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
