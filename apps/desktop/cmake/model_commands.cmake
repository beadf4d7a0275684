# The speech-model and retired note-model commands of the Settings window, on
# the model download installer. No toolkit.
add_library(desktop_model_commands STATIC
  src/speech_models.cpp
  src/note_models.cpp)
target_include_directories(desktop_model_commands PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_model_commands
  PUBLIC desktop_core desktop_speech_setup desktop_transcription desktop_model_download sc_runtime sc_storage)

# Whole applications: start-up against a resource variant whose catalog
# points at a loopback HTTPS server, and the stand-in worker.
murlo_test(desktop_model_commands_tests
  SOURCES tests/speech_models_test.cpp
  LIBS desktop_model_commands desktop_app sc_spawn
  LABELS desktop)
target_compile_definitions(desktop_model_commands_tests PRIVATE
  MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources"
  MURLO_TEST_MODEL_FILES_DIR="${CMAKE_BINARY_DIR}/runtime/model-files"
  MURLO_TEST_HTTPS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/https_loopback_server.py")
target_include_directories(desktop_model_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
add_dependencies(desktop_model_commands_tests murlo_resources)
