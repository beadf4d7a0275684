# The library and meeting views of the desktop layer: the documents beside a
# meeting record (lock, operator note, meeting context), the library reader
# with its handles, and the library commands. No toolkit: it builds with
# MURLO_DESKTOP off.
if(TARGET desktop_core AND TARGET sc_library AND TARGET sc_corpus_index AND TARGET sc_meeting AND TARGET sc_storage AND TARGET sc_retention AND TARGET sc_capture_quality)
  set(DESKTOP_LIBRARY_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_LIBRARY_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_library STATIC
    ${DESKTOP_LIBRARY_SRC}/side_documents.cpp
    ${DESKTOP_LIBRARY_SRC}/library_reader.cpp
    ${DESKTOP_LIBRARY_SRC}/library_commands.cpp
    ${DESKTOP_LIBRARY_SRC}/library_note_view.cpp
    ${DESKTOP_LIBRARY_SRC}/locked_actions.cpp)
  target_include_directories(desktop_library PUBLIC ${DESKTOP_LIBRARY_SRC})
  target_link_libraries(desktop_library
    PUBLIC desktop_core sc_base sc_storage sc_meeting sc_retention sc_capture_quality sc_library sc_corpus_index Threads::Threads)
  # The shell core's command wiring attaches the library commands, so the two
  # static libraries link each other.
  target_link_libraries(desktop_core PUBLIC desktop_library)

  murlo_test(desktop_library_tests
    SOURCES
      ${DESKTOP_LIBRARY_TESTS}/side_documents_test.cpp
      ${DESKTOP_LIBRARY_TESTS}/library_snapshot_test.cpp
      ${DESKTOP_LIBRARY_TESTS}/library_edit_commands_test.cpp
      ${DESKTOP_LIBRARY_TESTS}/library_note_view_test.cpp
    LIBS desktop_library
    LABELS core)
  target_include_directories(desktop_library_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()
