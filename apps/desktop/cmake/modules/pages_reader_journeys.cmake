# Journeys of the meeting reader across the other surfaces in headless
# chromium: a recording with the scripted capture helper that opens in the
# reader once transcribed, the automatic selection, and a stale view that
# recovers. The real program under Xvfb shows the reader in both themes.
if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge AND TARGET tapwell-scripted AND TARGET murlo-library-seed)
  add_test(NAME desktop_page_reader_journeys_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/reader-journeys.browser.test.mjs)
  set_tests_properties(desktop_page_reader_journeys_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 900
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_TAPWELL_SCRIPTED=$<TARGET_FILE:tapwell-scripted>")
endif()

if(MURLO_PAGES_NODE AND TARGET tessaly-desktop AND TARGET murlo-library-seed)
  # One application launch per theme, each waiting on its web view: alone,
  # like the other screenshots.
  add_test(NAME desktop_reader_screenshots_under_xvfb
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/gtk/reader-screenshots.xvfb.test.mjs)
  set_tests_properties(desktop_reader_screenshots_under_xvfb PROPERTIES SKIP_RETURN_CODE 77
    LABELS desktop
    RUN_SERIAL TRUE
    TIMEOUT 400
    ENVIRONMENT "MURLO_DESKTOP_APP=$<TARGET_FILE:tessaly-desktop-test>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/apps/desktop/screenshots")
endif()
