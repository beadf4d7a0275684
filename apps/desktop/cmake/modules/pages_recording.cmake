# Recording from the main window in headless chromium: the loopback page
# bridge runs the real start-up and capture task with the scripted capture
# helper in place of `tapwell`.
if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge AND TARGET tapwell-scripted)
  add_test(NAME desktop_page_recording_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/recording.browser.test.mjs)
  set_tests_properties(desktop_page_recording_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/apps/desktop/screenshots;MURLO_TAPWELL_SCRIPTED=$<TARGET_FILE:tapwell-scripted>")
endif()

if(MURLO_PAGES_NODE)
  add_test(NAME desktop_capture_view_model
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/capture-view-model.test.mjs)
  set_tests_properties(desktop_capture_view_model PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 60)
endif()

if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge)
  add_test(NAME desktop_page_library_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/library.browser.test.mjs)
  set_tests_properties(desktop_page_library_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/apps/desktop/screenshots")
endif()
