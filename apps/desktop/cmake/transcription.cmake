# Background transcription and the speech engines: the queue executor, the
# engine state and its settings snapshot, the engine commands, speech asset
# installation and the first-run permission commands. No toolkit.
add_library(desktop_transcription STATIC
  src/transcription_executor.cpp
  src/transcription_engine.cpp
  src/first_run.cpp
  src/engine_commands.cpp
  src/speech_assets.cpp)
target_include_directories(desktop_transcription PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_transcription
  PUBLIC desktop_core desktop_speech_setup desktop_transcripts sc_queue sc_meeting sc_supervision sc_runtime sc_spawn)

# The packaged resource directory is assembled by runtime/, read after apps/.
set(DESKTOP_TRANSCRIPTION_RESOURCES ${CMAKE_BINARY_DIR}/runtime/resources)
murlo_test(desktop_transcription_tests
  SOURCES
    tests/transcription_executor_test.cpp
    tests/transcription_first_run_test.cpp
  LIBS desktop_transcription capture_test_support
  LABELS desktop)
target_include_directories(desktop_transcription_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
target_compile_definitions(desktop_transcription_tests PRIVATE
  MURLO_TEST_RESOURCE_DIR="${DESKTOP_TRANSCRIPTION_RESOURCES}"
  MURLO_FAKE_WORKER="$<TARGET_FILE:fake_worker>")
add_dependencies(desktop_transcription_tests murlo_resources fake_worker)

# The test speech-model catalog: one model whose files are copies of
# Debian's en-us pocketsphinx model (about 37 MB, made once per build tree).
set(DESKTOP_TRANSCRIPTION_MODEL_FIXTURE ${CMAKE_CURRENT_BINARY_DIR}/transcription-model-fixture)
set(_tr_model_dir /usr/share/pocketsphinx/model/en-us)
add_custom_command(
  OUTPUT ${DESKTOP_TRANSCRIPTION_MODEL_FIXTURE}/model-catalog.json
  COMMAND /usr/bin/python3 -B -E -s ${CMAKE_CURRENT_SOURCE_DIR}/tests/transcription_model_fixture.py
          --model-dir ${_tr_model_dir} --out ${DESKTOP_TRANSCRIPTION_MODEL_FIXTURE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/transcription_model_fixture.py
  COMMENT "Writing the test speech-model catalog"
  VERBATIM)
add_custom_target(desktop_transcription_model_fixture
  DEPENDS ${DESKTOP_TRANSCRIPTION_MODEL_FIXTURE}/model-catalog.json)

# A test that starts the application against the packaged resources and the
# test speech-model catalog, with the session-core test fixtures at hand.
function(desktop_speech_fixture_test target)
  target_compile_definitions(${target} PRIVATE
    MURLO_TEST_RESOURCE_DIR="${DESKTOP_TRANSCRIPTION_RESOURCES}"
    MURLO_TEST_MODEL_FIXTURE_DIR="${DESKTOP_TRANSCRIPTION_MODEL_FIXTURE}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  add_dependencies(${target} murlo_resources desktop_transcription_model_fixture)
endfunction()

# Whole applications: start-up against the packaged resources and the
# stand-in worker.
murlo_test(desktop_transcription_app_tests
  SOURCES tests/transcription_engine_test.cpp tests/startup_rerun_test.cpp
  LIBS desktop_transcription desktop_app
  LABELS desktop)
desktop_speech_fixture_test(desktop_transcription_app_tests)
# The rerun tests seed their library with a transcribed meeting.
target_compile_definitions(desktop_transcription_app_tests PRIVATE
  MURLO_LIBRARY_SEED="$<TARGET_FILE:murlo-library-seed>")
add_dependencies(desktop_transcription_app_tests murlo-library-seed)

# The whole road with real speech on a private PulseAudio daemon.
murlo_test(desktop_transcription_e2e_tests
  SOURCES tests/transcription_e2e_test.cpp
  LIBS desktop_transcription desktop_app capture_test_support
  LABELS e2e)
desktop_speech_fixture_test(desktop_transcription_e2e_tests)

# A meeting of real speech transcribed by the application on the stand-in
# worker, then withheld turns restored through the dispatcher and across
# start-ups.
murlo_test(desktop_restoration_e2e_tests
  SOURCES tests/restoration_e2e_test.cpp
  LIBS desktop_transcription desktop_app
  LABELS desktop)
desktop_speech_fixture_test(desktop_restoration_e2e_tests)

# The real worker stopped by SIGKILL or SIGTERM in the middle of a
# transcription, then started again: nothing of the meeting may remain in the
# temporary directory or outside the meeting's files. scripts/crash-check runs
# its random kills at length.
murlo_test(desktop_worker_scratch_tests
  SOURCES tests/worker_scratch_test.cpp
  LIBS desktop_transcription desktop_app
  LABELS desktop)
desktop_speech_fixture_test(desktop_worker_scratch_tests)
