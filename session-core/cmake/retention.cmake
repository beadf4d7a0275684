# Destructive operations on stored meeting material: the receipt, inventory
# and guard rules they share, and the audio release of one meeting directory
# (retention). The app-data writer lock, also declared in retention.hpp, stays
# in sc_storage because every writer needs it and it needs none of this.
if(TARGET sc_queue AND TARGET sc_operations AND TARGET sc_staging)
  murlo_core_module(retention
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../src/destructive.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../src/audio_release.cpp
    DEPS sc_queue sc_operations sc_staging sc_meeting sc_storage)

  murlo_test(retention_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_release_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/destructive_test.cpp
    LIBS sc_retention
    LABELS core)
endif()

# The start-up recovery scan closes interrupted recordings (reaping their
# process groups through the ownership receipt) and reconciles retention.
if(TARGET sc_retention AND TARGET sc_runtime)
  pkg_check_modules(SC_RECOVERY_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

  murlo_core_module(recovery
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/recovery.cpp
    DEPS sc_retention sc_runtime sc_queue sc_staging sc_meeting sc_storage PkgConfig::SC_RECOVERY_UTF8PROC)

  murlo_test(recovery_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/recovery_test.cpp
    LIBS sc_recovery sc_spawn
    LABELS core)
endif()
