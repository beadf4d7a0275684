# The pages' own tests: the pure view-model tables under node, the patcher and
# the pages in headless chromium through the loopback page bridge (which runs
# the real start-up against the generated resource directory), and the real
# program under Xvfb (MURLO_DESKTOP builds it).
#
# Every suite runs through one runner: a suite whose browser or tools are
# missing ends with the skip code 77, a failure under CI=true, so ctest never
# counts a suite that did not run as passed. node itself is the one tool the
# configure looks for (MURLO_NODE); without it every suite is still
# registered and reports the same skip.
find_program(MURLO_NODE node)
set(DESKTOP_PAGE_SUITE_RUNNER ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui/run-suite.mjs)
# (No semicolon in the script: it is one element of a CMake list.)
set(DESKTOP_NO_NODE_SKIP /bin/sh -c
    "echo 'Skipped: the suite did not run (node is not installed).' && test \"$CI\" != true && exit 77 || exit 1")

# The values a suite may be given, by the name the table uses.
set(DESKTOP_SUITE_ENV_bridge "MURLO_PAGE_BRIDGE=$<TARGET_FILE:tessaly-page-bridge>")
set(DESKTOP_SUITE_ENV_seed "MURLO_LIBRARY_SEED=$<TARGET_FILE:murlo-library-seed>")
set(DESKTOP_SUITE_ENV_resources "MURLO_TEST_RESOURCE_DIR=${CMAKE_BINARY_DIR}/runtime/resources")
set(DESKTOP_SUITE_ENV_model-files "MURLO_TEST_MODEL_FILES_DIR=${CMAKE_BINARY_DIR}/runtime/model-files")
set(DESKTOP_SUITE_ENV_https
    "MURLO_HTTPS_LOOPBACK_SERVER=${PROJECT_SOURCE_DIR}/apps/desktop/tests/https_loopback_server.py")
set(DESKTOP_SUITE_ENV_screenshots "MURLO_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/apps/desktop/screenshots")
set(DESKTOP_SUITE_ENV_tapwell "MURLO_TAPWELL_SCRIPTED=$<TARGET_FILE:tapwell-scripted>")
set(DESKTOP_SUITE_ENV_window "MURLO_DESKTOP_APP=$<TARGET_FILE:tessaly-desktop-test>")
set(DESKTOP_SUITE_ENV_product "MURLO_PRODUCT_APP=$<TARGET_FILE:tessaly-desktop>")

# One row per suite: the test name; the suite file under tests/; its label;
# its time limit in seconds; what it runs on (node alone, the pages in
# chromium, or the real window under Xvfb, which needs MURLO_DESKTOP); its
# options (sequential: one test of the suite at a time; alone: no other ctest
# test beside it, for the window launches that each wait on a web view); and
# its extra environment. "-" is none.
set(DESKTOP_PAGE_SUITES
  # name                                     suite                               label   limit runs-on  options     environment
  "desktop_view_model                        ui/view-model.test.mjs              ui      60    node     -           -"
  "desktop_capture_view_model                ui/capture-view-model.test.mjs      ui      60    node     -           -"
  "desktop_reader_view_model                 ui/reader-view-model.test.mjs       ui      60    node     -           -"
  "desktop_transcript_view_model             ui/transcript-view.test.mjs         ui      60    node     -           -"
  "desktop_review_sheets_view_model          ui/review-sheets.test.mjs           ui      60    node     -           -"
  "desktop_evidence_view_model               ui/evidence-view-model.test.mjs     ui      60    node     -           -"
  "desktop_meeting_actions_view_model        ui/meeting-actions.test.mjs         ui      60    node     -           -"
  "desktop_dom_patch_in_chromium             ui/dom-patch.browser.test.mjs       ui      300   chromium -           -"
  "desktop_pages_in_chromium                 ui/pages.browser.test.mjs           ui      300   chromium -           bridge"
  "desktop_page_journeys_in_chromium         ui/journeys.browser.test.mjs        ui      600   chromium sequential  bridge,resources,model-files,https"
  "desktop_page_recording_in_chromium        ui/recording.browser.test.mjs       ui      600   chromium sequential  bridge,resources,screenshots,tapwell"
  "desktop_page_library_in_chromium          ui/library.browser.test.mjs         ui      600   chromium sequential  bridge,resources,screenshots"
  "desktop_page_reader_in_chromium           ui/reader.browser.test.mjs          ui      600   chromium sequential  bridge,seed,resources,screenshots"
  "desktop_page_reader_journeys_in_chromium  ui/reader-journeys.browser.test.mjs ui      900   chromium sequential  bridge,seed,resources,tapwell"
  "desktop_page_transcript_in_chromium       ui/transcript.browser.test.mjs      ui      600   chromium sequential  bridge,seed,resources"
  "desktop_page_review_sheets_in_chromium    ui/review-sheets.browser.test.mjs   ui      600   chromium sequential  bridge,seed,resources"
  "desktop_page_evidence_in_chromium         ui/evidence.browser.test.mjs        ui      600   chromium sequential  bridge,seed,resources"
  "desktop_page_meeting_actions_in_chromium  ui/meeting-actions.browser.test.mjs ui      600   chromium sequential  bridge,seed,resources"
  "desktop_page_notes_kept_in_chromium       ui/notes-kept.browser.test.mjs      ui      600   chromium sequential  bridge,seed,resources"
  "desktop_page_ways_back_in_chromium        ui/ways-back.browser.test.mjs       ui      600   chromium sequential  bridge,seed,resources"
  "desktop_window_under_xvfb                 gtk/desktop.xvfb.test.mjs           desktop 400   window   -           window,product"
  "desktop_first_run_under_xvfb              gtk/first_run.xvfb.test.mjs         desktop 600   window   -           window,product"
  "desktop_screenshots_under_xvfb            gtk/screenshots.xvfb.test.mjs       desktop 400   window   alone       window,resources,screenshots"
  "desktop_reader_screenshots_under_xvfb     gtk/reader-screenshots.xvfb.test.mjs desktop 400  window   alone       window,seed,resources,screenshots"
  "desktop_quit_during_download_under_xvfb   gtk/quit_download.xvfb.test.mjs     crash   400   window   -           window,resources,model-files,https")

foreach(row IN LISTS DESKTOP_PAGE_SUITES)
  string(REGEX MATCHALL "[^ ]+" fields "${row}")
  list(LENGTH fields count)
  if(NOT count EQUAL 7)
    message(FATAL_ERROR "page suite row needs 7 fields: ${row}")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 suite)
  list(GET fields 2 label)
  list(GET fields 3 limit)
  list(GET fields 4 runs_on)
  list(GET fields 5 options)
  list(GET fields 6 env_keys)
  # The window suites exist only where the program is built.
  if(runs_on STREQUAL "window" AND NOT MURLO_DESKTOP)
    continue()
  endif()

  set(args)
  set(props LABELS ${label} SKIP_RETURN_CODE 77 TIMEOUT ${limit})
  if(NOT options STREQUAL "-")
    string(REPLACE "," ";" options "${options}")
    foreach(option IN LISTS options)
      if(option STREQUAL "sequential")
        list(APPEND args --test-concurrency=1)
      elseif(option STREQUAL "alone")
        list(APPEND props RUN_SERIAL TRUE)
      else()
        message(FATAL_ERROR "page suite ${name}: unknown option ${option}")
      endif()
    endforeach()
  endif()
  set(env)
  if(NOT env_keys STREQUAL "-")
    string(REPLACE "," ";" env_keys "${env_keys}")
    foreach(key IN LISTS env_keys)
      if(NOT DEFINED DESKTOP_SUITE_ENV_${key})
        message(FATAL_ERROR "page suite ${name}: unknown environment ${key}")
      endif()
      list(APPEND env "${DESKTOP_SUITE_ENV_${key}}")
    endforeach()
  endif()

  if(MURLO_NODE)
    add_test(NAME ${name}
      COMMAND ${MURLO_NODE} ${DESKTOP_PAGE_SUITE_RUNNER} ${args} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${suite})
  else()
    add_test(NAME ${name} COMMAND ${DESKTOP_NO_NODE_SKIP})
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
  if(env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endforeach()

# The runner itself: a suite that could not run is a skip, or a failure under CI=true.
if(MURLO_NODE)
  add_test(NAME desktop_page_suite_runner
    COMMAND ${MURLO_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tests/ui/run-suite.test.mjs)
  set_tests_properties(desktop_page_suite_runner PROPERTIES LABELS ui TIMEOUT 60)
else()
  add_test(NAME desktop_page_suite_runner COMMAND ${DESKTOP_NO_NODE_SKIP})
  set_tests_properties(desktop_page_suite_runner PROPERTIES LABELS ui TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()
