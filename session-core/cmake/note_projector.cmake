# The note bridge child: interpreter admission by digest pinning, the
# confined start (seccomp network denial built with libseccomp), the driver
# with its deadlines and the bootstrap loader text.
pkg_check_modules(SC_NOTE_SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

murlo_core_module(note_projector
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/note_projector_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/note_bootstrap_loader.cpp
  DEPS sc_note_runtime sc_spawn sc_meeting PkgConfig::SC_NOTE_SECCOMP Threads::Threads)

# Real children: the packaged interpreter copy with the stand-in bridge and
# validator, and misbehaving bridges written by the tests.
murlo_test(note_projector_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/note_projector_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/note_bootstrap_loader_test.cpp
  LIBS sc_note_projector
  LABELS core)
target_compile_definitions(note_projector_tests PRIVATE
  MURLO_TEST_NOTE_INTERPRETER="${CMAKE_BINARY_DIR}/runtime/resources/runtime/python3"
  MURLO_TEST_NOTE_SOURCES="${PROJECT_SOURCE_DIR}/runtime/note")
# The resources target is declared later (runtime/); the dependency is
# resolved when the build is generated.
add_dependencies(note_projector_tests murlo_resources)
