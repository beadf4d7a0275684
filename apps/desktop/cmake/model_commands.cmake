# The speech-model and retired note-model commands of the Settings window, on
# the model download installer. No toolkit: it builds with MURLO_DESKTOP off.
if(TARGET desktop_transcription AND TARGET desktop_model_download)
  set(DESKTOP_MODELS_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_MODELS_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_model_commands STATIC
    ${DESKTOP_MODELS_SRC}/speech_models.cpp
    ${DESKTOP_MODELS_SRC}/note_models.cpp)
  target_include_directories(desktop_model_commands PUBLIC ${DESKTOP_MODELS_SRC})
  target_link_libraries(desktop_model_commands
    PUBLIC desktop_core desktop_startup desktop_transcription desktop_model_download sc_runtime sc_storage)
  # The command wiring attaches these commands.
  target_link_libraries(desktop_core PUBLIC desktop_model_commands)

  # Whole applications: start-up against a resource variant whose catalog
  # points at a loopback HTTPS server, and the stand-in worker.
  murlo_test(desktop_model_commands_tests
    SOURCES ${DESKTOP_MODELS_TESTS}/speech_models_test.cpp
    LIBS desktop_model_commands sc_spawn
    LABELS desktop)
  target_compile_definitions(desktop_model_commands_tests PRIVATE
    MURLO_TEST_RESOURCE_DIR="${CMAKE_BINARY_DIR}/runtime/resources"
    MURLO_TEST_MODEL_FILES_DIR="${CMAKE_BINARY_DIR}/runtime/model-files"
    MURLO_TEST_HTTPS_SERVER="${DESKTOP_MODELS_TESTS}/https_loopback_server.py")
  target_include_directories(desktop_model_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  add_dependencies(desktop_model_commands_tests murlo_resources)
endif()
