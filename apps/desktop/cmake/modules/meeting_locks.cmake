# Meeting locks with the device-owner confirmation (polkit), and the meeting
# export with its ZIP archive (libzip). Both join the library module, whose
# commands they sit beside. desktop_transcripts is declared by a later
# fragment; its conditions are repeated here.
if(TARGET desktop_library AND TARGET sc_spawn AND TARGET sc_staging AND TARGET sc_transcript_chain AND TARGET sc_reducer)
  pkg_check_modules(DESKTOP_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  set(DESKTOP_LOCKS_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_LOCKS_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  target_sources(desktop_library PRIVATE
    ${DESKTOP_LOCKS_SRC}/operator_confirmation.cpp
    ${DESKTOP_LOCKS_SRC}/meeting_locks.cpp
    ${DESKTOP_LOCKS_SRC}/meeting_export.cpp
    ${DESKTOP_LOCKS_SRC}/library_export.cpp)
  target_link_libraries(desktop_library
    PUBLIC desktop_transcripts sc_spawn sc_staging
    PRIVATE PkgConfig::DESKTOP_LIBZIP)

  murlo_test(desktop_locks_export_tests
    SOURCES
      ${DESKTOP_LOCKS_TESTS}/meeting_locks_test.cpp
      ${DESKTOP_LOCKS_TESTS}/meeting_export_test.cpp
      ${DESKTOP_LOCKS_TESTS}/operator_confirmation_test.cpp
    LIBS desktop_library PkgConfig::DESKTOP_LIBZIP
    LABELS core)
  target_include_directories(desktop_locks_export_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  target_compile_definitions(desktop_locks_export_tests PRIVATE
    MURLO_POLKIT_POLICY="${CMAKE_CURRENT_LIST_DIR}/../../polkit/org.murlo.desktop.policy")

  # The policy file must be one polkit accepts: checked against polkit's own DTD.
  # (xmllint and the DTD come from libxml2-utils and polkitd, scripts/deps.sh.)
  add_test(NAME desktop_polkit_policy_is_valid
    COMMAND xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd
            ${CMAKE_CURRENT_LIST_DIR}/../../polkit/org.murlo.desktop.policy)
  set_tests_properties(desktop_polkit_policy_is_valid PROPERTIES LABELS core)
endif()
