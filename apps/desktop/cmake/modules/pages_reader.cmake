# The meeting reader in headless chromium: real meetings written by a small
# seeding tool into the bridge's data directory, opened through the real
# library commands.
if(TARGET desktop_page_bridge)
  add_executable(murlo-library-seed ${CMAKE_CURRENT_LIST_DIR}/../../tests/library_seed_main.cpp)
  target_link_libraries(murlo-library-seed PRIVATE desktop_core)
endif()

if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge)
  add_test(NAME desktop_page_reader_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/reader.browser.test.mjs)
  set_tests_properties(desktop_page_reader_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/apps/desktop/screenshots")
endif()

if(MURLO_PAGES_NODE)
  add_test(NAME desktop_reader_view_model
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/reader-view-model.test.mjs)
  set_tests_properties(desktop_reader_view_model PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 60)
endif()
