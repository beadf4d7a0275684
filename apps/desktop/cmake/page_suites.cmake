# The pages' own tests: the pure view-model tables under node, the patcher and
# the pages in headless chromium (through the loopback page bridge, which runs
# the real start-up against the generated resource directory).
find_program(MURLO_PAGES_NODE node)
# Every page suite runs through this runner: a suite whose browser or tools
# are missing ends with the skip code 77 (a failure under CI=true), so ctest
# never counts a suite that did not run as passed.
set(DESKTOP_PAGE_SUITE ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui/run-suite.mjs)
if(MURLO_PAGES_NODE)
  set(DESKTOP_PAGES_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests/ui)

  add_test(NAME desktop_view_model
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${DESKTOP_PAGES_TESTS}/view-model.test.mjs)
  set_tests_properties(desktop_view_model PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 60)

  # The runner itself: a suite that could not run is a skip, or a failure under CI=true.
  add_test(NAME desktop_page_suite_runner
    COMMAND ${MURLO_PAGES_NODE} --test ${DESKTOP_PAGES_TESTS}/run-suite.test.mjs)
  set_tests_properties(desktop_page_suite_runner PROPERTIES LABELS ui TIMEOUT 60)

  add_test(NAME desktop_dom_patch_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${DESKTOP_PAGES_TESTS}/dom-patch.browser.test.mjs)
  set_tests_properties(desktop_dom_patch_in_chromium PROPERTIES SKIP_RETURN_CODE 77 LABELS ui TIMEOUT 300)
endif()

if(MURLO_PAGES_NODE AND TARGET desktop_page_bridge)
  # Runs start-up for real: the bridge, the packaged resources and the
  # stand-in worker must be built (the resources target is declared later;
  # the test only reads its output directory).
  add_test(NAME desktop_page_journeys_in_chromium
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} --test-concurrency=1 ${DESKTOP_PAGES_TESTS}/journeys.browser.test.mjs)
  set_tests_properties(desktop_page_journeys_in_chromium PROPERTIES SKIP_RETURN_CODE 77
    LABELS ui
    TIMEOUT 600
    ENVIRONMENT "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_TEST_MODEL_FILES_DIR=${CMAKE_BINARY_DIR}/runtime/model-files;MURLO_HTTPS_LOOPBACK_SERVER=${PROJECT_SOURCE_DIR}/apps/desktop/tests/https_loopback_server.py")
endif()

if(MURLO_PAGES_NODE AND TARGET tessaly-desktop)
  # The real application under Xvfb; the screenshots stay in the build
  # directory as artefacts.
  add_test(NAME desktop_screenshots_under_xvfb
    COMMAND ${MURLO_PAGES_NODE} ${DESKTOP_PAGE_SUITE} ${CMAKE_CURRENT_LIST_DIR}/../../tests/gtk/screenshots.xvfb.test.mjs)
  # Alone: four application launches, each waiting on its web view, under the
  # load of the parallel browser journeys can miss their minute.
  set_tests_properties(desktop_screenshots_under_xvfb PROPERTIES SKIP_RETURN_CODE 77
    LABELS desktop
    RUN_SERIAL TRUE
    TIMEOUT 400
    ENVIRONMENT "MURLO_DESKTOP_APP=$<TARGET_FILE:tessaly-desktop-test>;MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources;MURLO_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/apps/desktop/screenshots")
endif()
