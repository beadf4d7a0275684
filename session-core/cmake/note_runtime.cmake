# The note bridge's packaged runtime: pinned files, the "note-runtime/1"
# manifests, the runtime model ids and projector admission.
murlo_core_module(note_runtime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/note_runtime.cpp
  DEPS sc_library sc_runtime sc_storage)

murlo_test(note_runtime_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/note_runtime_test.cpp
  LIBS sc_note_runtime
  LABELS core)
