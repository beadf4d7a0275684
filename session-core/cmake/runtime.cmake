# The packaged runtime manifest and resource verification, the model catalog
# and model store, and the ownership receipt with orphan recovery.
pkg_check_modules(SC_RUNTIME_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

murlo_core_module(runtime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/model_catalog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/model_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/ownership.cpp
  DEPS sc_storage sc_supervision sc_spawn PkgConfig::SC_RUNTIME_UTF8PROC)

murlo_test(runtime_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/runtime_manifest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/model_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/ownership_test.cpp
  LIBS sc_runtime
  LABELS core)
