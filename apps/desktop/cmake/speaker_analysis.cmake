# The optional speaker analysis: the pinned model (downloaded by the model
# installer; its size and digest come from capture/drumlin), the packaged
# drumlin runtime's check, the Settings commands and `analyze_speakers` on a
# temporary worker. No toolkit.
add_library(desktop_speaker_analysis STATIC
  src/nemotron_model.cpp
  src/speaker_analysis.cpp)
target_include_directories(desktop_speaker_analysis PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(desktop_speaker_analysis PUBLIC
  MURLO_DIARIZER_MODEL_BYTES=${MURLO_DIARIZER_MODEL_BYTES}ULL
  MURLO_DIARIZER_MODEL_SHA256="${MURLO_DIARIZER_MODEL_SHA256}"
  MURLO_DIARIZER_SOURCE_COMMIT="${MURLO_DIARIZER_SOURCE_COMMIT}"
  MURLO_DIARIZER_SOURCE_TREE="${MURLO_DIARIZER_SOURCE_TREE}"
  MURLO_DIARIZER_PATCH_SHA256="${MURLO_DIARIZER_PATCH_SHA256}"
  MURLO_DIARIZER_MODEL_HOST="${MURLO_DIARIZER_MODEL_HOST}")
target_link_libraries(desktop_speaker_analysis
  PUBLIC desktop_core desktop_model_download desktop_library
         sc_meeting sc_retention sc_supervision sc_runtime sc_spawn sc_storage sc_base)

# Through the dispatcher, against the packaged resources with drumlin (the
# runtime's diarization file packages it) and the loopback HTTPS server of
# the download tests.
murlo_test(desktop_speaker_analysis_tests
  SOURCES tests/speaker_analysis_test.cpp
  LIBS desktop_speaker_analysis desktop_app
  LABELS desktop)
target_include_directories(desktop_speaker_analysis_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
target_compile_definitions(desktop_speaker_analysis_tests PRIVATE
  MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources"
  MURLO_DRUMLIN_PARAMETERS="${MURLO_DRUMLIN_PARAMETERS}"
  MURLO_TEST_HTTPS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/https_loopback_server.py")
add_dependencies(desktop_speaker_analysis_tests murlo_diarization_runtime)

# The whole road with a real recording on a private PulseAudio daemon.
murlo_test(desktop_speaker_analysis_e2e_tests
  SOURCES tests/speaker_analysis_e2e_test.cpp
  LIBS desktop_speaker_analysis desktop_app capture_test_support
  LABELS e2e)
target_include_directories(desktop_speaker_analysis_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
target_compile_definitions(desktop_speaker_analysis_e2e_tests PRIVATE
  MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources"
  MURLO_DRUMLIN_PARAMETERS="${MURLO_DRUMLIN_PARAMETERS}")
add_dependencies(desktop_speaker_analysis_e2e_tests murlo_diarization_runtime)
