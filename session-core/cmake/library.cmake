# The library read model: the organisation file, the note projector contract,
# the scan of meetings/ into rows, sealed hits and exact search. Text rules
# (segmentation, NFC, case mapping, White_Space) come from ICU alone.
if(TARGET sc_transcript_chain AND TARGET sc_meeting_title)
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
endif()

# The rebuild and search measurement run by scripts/bench.
if(TARGET sc_library)
  add_executable(library_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/library_bench.cpp)
  target_link_libraries(library_bench PRIVATE sc_library)
endif()
