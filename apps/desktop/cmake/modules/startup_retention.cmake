# The retention executor: the background thread that releases due recordings
# and purges due Trash entries, started by start-up (the default
# RuntimeServices step) and joined by the application state's teardown. Also
# the Trash listing command, which needs no library view.
if(TARGET desktop_startup)
  target_sources(desktop_startup PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../../src/retention_executor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../src/trash_commands.cpp)
  target_link_libraries(desktop_startup PUBLIC sc_deletion sc_library_organization)

  # Whole start-ups against the packaged resource directory, like the start-up
  # sequence tests; the meeting fixtures are the session core's.
  murlo_test(desktop_retention_executor_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/retention_executor_test.cpp
    LIBS desktop_startup
    LABELS desktop
    ENV MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources)
  target_include_directories(desktop_retention_executor_tests PRIVATE ${CMAKE_SOURCE_DIR}/session-core/tests)
  add_dependencies(desktop_retention_executor_tests murlo_resources)
endif()
