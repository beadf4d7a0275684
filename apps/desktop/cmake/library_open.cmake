# (Named to follow transcripts.cmake: the fragments are read in name order.)
# Opening what the library lists: the transcript view and file, claim
# evidence, and search across meetings with its usage log. The shell core's
# command wiring attaches these commands, so the libraries link each other.
if(TARGET desktop_library AND TARGET desktop_transcripts AND TARGET desktop_opener)
  set(DESKTOP_LIBRARY_OPEN_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_LIBRARY_OPEN_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_library_open STATIC
    ${DESKTOP_LIBRARY_OPEN_SRC}/library_open_views.cpp
    ${DESKTOP_LIBRARY_OPEN_SRC}/library_open_commands.cpp)
  target_include_directories(desktop_library_open PUBLIC ${DESKTOP_LIBRARY_OPEN_SRC})
  target_link_libraries(desktop_library_open
    PUBLIC desktop_core desktop_library desktop_transcripts desktop_opener sc_base sc_storage sc_meeting sc_retention
           sc_library Threads::Threads)
  target_link_libraries(desktop_core PUBLIC desktop_library_open)

  murlo_test(desktop_library_open_tests
    SOURCES ${DESKTOP_LIBRARY_OPEN_TESTS}/library_open_test.cpp
    LIBS desktop_library_open
    LABELS core)
  target_include_directories(desktop_library_open_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()
