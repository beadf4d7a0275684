# The start-up recovery scan closes interrupted recordings (reaping their
# process groups through the ownership receipt) and reconciles retention.
pkg_check_modules(SC_RECOVERY_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

murlo_core_module(recovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/recovery.cpp
  DEPS sc_retention sc_runtime sc_queue sc_staging sc_meeting sc_storage PkgConfig::SC_RECOVERY_UTF8PROC)

murlo_test(recovery_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/recovery_test.cpp
  LIBS sc_recovery sc_spawn
  LABELS core)
