# "Your notes" and the open meeting's actions across the pages' own lists of
# the library (quiet reloads, the title filter, Check again, leaving), and the
# permission action beside Record, in headless chromium on meetings written by
# the seeding tool (declared in pages_reader.cmake, read after this file).
if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge)
  add_test(NAME desktop_page_notes_kept_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/notes-kept.browser.test.mjs)
  set_tests_properties(desktop_page_notes_kept_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources")
endif()
