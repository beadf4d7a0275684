# Product operation contracts (note generation, the terminal meeting commit,
# withheld-turn restoration and transcript views) and the operation store.
murlo_core_module(operations
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/vocabulary_range.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/operations.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/transcript_restoration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/operation_store.cpp
  DEPS sc_staging sc_storage sc_meeting)

murlo_test(operations_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/operations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_restoration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/operation_store_test.cpp
  LIBS sc_operations
  LABELS core)
