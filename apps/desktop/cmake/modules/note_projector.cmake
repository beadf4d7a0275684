# The library's note projector: admission over the packaged note runtime and
# the process projector that runs the note bridge child.
if(TARGET desktop_library AND TARGET sc_note_projector)
  target_sources(desktop_library PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src/note_projector_admission.cpp)
  target_link_libraries(desktop_library PUBLIC sc_note_projector)

  # The note state reached end to end: a fixture package beside the packaged
  # interpreter copy, a stored note, the library note view.
  murlo_test(desktop_note_projector_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/note_projector_library_test.cpp
    LIBS desktop_library
    LABELS core)
  target_include_directories(desktop_note_projector_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  target_compile_definitions(desktop_note_projector_tests PRIVATE
    MURLO_TEST_NOTE_INTERPRETER="${CMAKE_BINARY_DIR}/runtime/resources/runtime/python3"
    MURLO_TEST_NOTE_SOURCES="${PROJECT_SOURCE_DIR}/runtime/note")
  add_dependencies(desktop_note_projector_tests murlo_resources)
endif()
