# Start-up's reconciliations of interrupted meeting deletions, Trash moves and
# restores, and transcript deletions (the default RuntimeServices steps).
if(TARGET desktop_startup)
  target_sources(desktop_startup PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src/storage_reconciliation.cpp)
  target_link_libraries(desktop_startup PUBLIC sc_deletion sc_library_organization)
endif()

# Against the packaged resource directory, like the start-up sequence tests;
# the meeting fixtures are the session core's.
if(TARGET desktop_startup)
  murlo_test(desktop_startup_deletion_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/startup_deletion_test.cpp
    LIBS desktop_startup
    LABELS desktop
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  target_include_directories(desktop_startup_deletion_tests PRIVATE ${CMAKE_SOURCE_DIR}/session-core/tests)
  add_dependencies(desktop_startup_deletion_tests murlo_resources)
endif()
