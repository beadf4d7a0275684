# The library read model: the organisation file, the note projector contract,
# the scan of meetings/ into rows, sealed hits and exact search. Text rules
# (segmentation, NFC, case mapping, White_Space) come from ICU alone.
pkg_check_modules(SC_LIBRARY_ICU REQUIRED IMPORTED_TARGET icu-uc)

murlo_core_module(library
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/unicode_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/library_metadata.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/note_projection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/library_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/library_hits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/library_currency.cpp
  DEPS sc_transcript_chain sc_meeting sc_meeting_title sc_storage PkgConfig::SC_LIBRARY_ICU)

murlo_test(library_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library_metadata_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library_read_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library_hits_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/library_currency_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/note_projection_test.cpp
  LIBS sc_library
  LABELS core)

# The Trash and permanent deletion on the library organisation file: the
# adapter from their organisation port to library/metadata.json.
murlo_core_module(library_organization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/library_organization_file.cpp
  DEPS sc_library sc_storage)

murlo_test(trash_organization_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/trash_organization_test.cpp
  LIBS sc_library_organization sc_deletion sc_library
  LABELS core)
