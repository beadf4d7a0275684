# Claim evidence in headless chromium: a ready meeting whose note the packaged
# stand-in note bridge projects, read through the real library commands.
if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge)
  add_test(NAME desktop_page_evidence_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/evidence.browser.test.mjs)
  set_tests_properties(desktop_page_evidence_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources")
endif()

if(MURLO_PAGES_NODE)
  add_test(NAME desktop_evidence_view_model
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/evidence-view-model.test.mjs)
  set_tests_properties(desktop_evidence_view_model PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 60)
endif()
