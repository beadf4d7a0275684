# The meeting actions (rename, deletion, Trash, lock, playback, export) in
# headless chromium. The bridge carries the test stand-ins for the
# device-owner check, the opener and the player; only --test-fakes puts them
# in place, and the desktop program never links them.
if(TARGET tessaly-page-bridge)
  target_sources(tessaly-page-bridge PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src/bridge_fakes.cpp)
endif()

# The seeding tool comes with the reader's fragment, read after this one.
if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge)
  add_test(NAME desktop_page_meeting_actions_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/meeting-actions.browser.test.mjs)
  set_tests_properties(desktop_page_meeting_actions_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources")
endif()

if(MURLO_PAGES_NODE)
  add_test(NAME desktop_meeting_actions_view_model
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/meeting-actions.test.mjs)
  set_tests_properties(desktop_meeting_actions_view_model PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 60)
endif()
