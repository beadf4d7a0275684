# The private storage root and its file rules: path resolution, durable writes,
# private-file checks, the meeting layer's capped reads, the app-data writer
# lock with meeting coordination, and private diagnostics.
pkg_check_modules(SC_STORAGE_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

murlo_core_module(storage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/storage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/meeting_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/meeting_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/meeting_coordination.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/writer_lock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/diagnostic.cpp
  DEPS PkgConfig::SC_STORAGE_UTF8PROC)

murlo_test(storage_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/storage_root_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/durable_write_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/private_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/writer_lock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/diagnostic_test.cpp
  LIBS sc_storage acl
  LABELS core)
