# The transcript workspace and the search across meetings in headless
# chromium, on meetings written by the seeding tool (pages_reader.cmake), and
# the pure transcript functions in node.
if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge AND TARGET murlo-library-seed)
  add_test(NAME desktop_page_transcript_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/transcript.browser.test.mjs)
  set_tests_properties(desktop_page_transcript_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources")
endif()

if(MURLO_PAGES_NODE)
  add_test(NAME desktop_transcript_view_model
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/transcript-view.test.mjs)
  set_tests_properties(desktop_transcript_view_model PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 60)
endif()
