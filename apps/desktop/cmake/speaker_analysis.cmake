# The optional speaker analysis: the pinned model (downloaded by the model
# installer), the packaged drumlin runtime's check, the Settings commands and
# `analyze_speakers` on a temporary worker. No toolkit: it builds with
# MURLO_DESKTOP off. desktop_library is declared by another fragment; static
# libraries may be named before they are declared. The worker port is part
# of the shell core.
if(TARGET desktop_core AND TARGET desktop_model_download AND DEFINED MURLO_DIARIZER_MODEL_SHA256)
  set(DESKTOP_SPEAKER_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_SPEAKER_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_speaker_analysis STATIC
    ${DESKTOP_SPEAKER_SRC}/nemotron_model.cpp
    ${DESKTOP_SPEAKER_SRC}/speaker_analysis.cpp)
  target_include_directories(desktop_speaker_analysis PUBLIC ${DESKTOP_SPEAKER_SRC})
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
  # The shell core's command wiring attaches these commands.
  target_link_libraries(desktop_core PUBLIC desktop_speaker_analysis)
endif()

# Through the dispatcher, against the packaged resources with drumlin (the
# runtime fragment packages it) and the loopback HTTPS server of the
# download tests.
if(TARGET desktop_speaker_analysis AND TARGET drumlin)
  murlo_test(desktop_speaker_analysis_tests
    SOURCES ${DESKTOP_SPEAKER_TESTS}/speaker_analysis_test.cpp
    LIBS desktop_speaker_analysis desktop_core
    LABELS desktop)
  target_include_directories(desktop_speaker_analysis_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  target_compile_definitions(desktop_speaker_analysis_tests PRIVATE
    MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources"
    MURLO_DRUMLIN_PARAMETERS="${MURLO_DRUMLIN_PARAMETERS}"
    MURLO_TEST_HTTPS_SERVER="${DESKTOP_SPEAKER_TESTS}/https_loopback_server.py")
  add_dependencies(desktop_speaker_analysis_tests murlo_diarization_runtime)
endif()

# The whole road with a real recording on a private PulseAudio daemon.
if(TARGET desktop_speaker_analysis AND TARGET drumlin AND TARGET capture_test_support)
  murlo_test(desktop_speaker_analysis_e2e_tests
    SOURCES ${DESKTOP_SPEAKER_TESTS}/speaker_analysis_e2e_test.cpp
    LIBS desktop_speaker_analysis desktop_core capture_test_support
    LABELS e2e)
  target_include_directories(desktop_speaker_analysis_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  target_compile_definitions(desktop_speaker_analysis_e2e_tests PRIVATE
    MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources"
    MURLO_DRUMLIN_PARAMETERS="${MURLO_DRUMLIN_PARAMETERS}")
  add_dependencies(desktop_speaker_analysis_e2e_tests murlo_diarization_runtime)
endif()
