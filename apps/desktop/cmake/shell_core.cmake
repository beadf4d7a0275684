# The shell core: the application state and model, errors, context and
# permissions, the dispatcher's mechanics, the operation facade with the
# product coordinator and the worker port, the start-up state the subsystems
# use, and the embedded pages. No toolkit, and none of the subsystems: they
# all build on it.

# --- Embedded pages -----------------------------------------------------------
file(GLOB_RECURSE DESKTOP_UI_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/*)
set(DESKTOP_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/assets_data.cpp)
add_custom_command(
  OUTPUT ${DESKTOP_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_CURRENT_SOURCE_DIR}/ui -DOUTPUT=${DESKTOP_ASSETS_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${DESKTOP_UI_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding the desktop pages"
  VERBATIM)

# --- Shell core (no toolkit) --------------------------------------------------
add_library(desktop_core STATIC
  src/app_menu.cpp
  src/app_model.cpp
  src/capture_shortcut.cpp
  src/app_state.cpp
  src/command_records.cpp
  src/context.cpp
  src/dispatcher.cpp
  src/error_codes.cpp
  src/event_bus.cpp
  src/executors.cpp
  src/note_trace.cpp
  src/onboarding.cpp
  src/panic.cpp
  src/product_facade.cpp
  src/settings_snapshots.cpp
  src/startup_state.cpp
  src/status_item.cpp
  src/value_reader.cpp
  ${DESKTOP_ASSETS_CPP}
  # The product coordinator behind the operation facade, and the worker port
  # every worker request of the desktop layer goes through.
  src/worker_port.cpp
  src/product_coordinator.cpp
  # Withheld-turn restoration: the command, the coordinator's restoration
  # step over the worker port, and the start-up passes that finish stored
  # restorations.
  src/withheld_turn_restoration.cpp
  # The voice-profile status of the application state: the enrolment
  # evidence check on empty evidence, reset by every start-up.
  src/voice_profile.cpp)
target_include_directories(desktop_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_core
  PUBLIC desktop_opener sc_base sc_reducer sc_storage sc_supervision sc_runtime sc_queue sc_operations
         sc_transcript_retry sc_retention sc_meeting sc_transcript_restoration sc_enrollment_guidance
         Threads::Threads)

# The dispatcher's tests read the application's command table, so they link
# the whole application.
murlo_test(desktop_core_tests
  SOURCES
    tests/role_mutex_test.cpp
    tests/panic_test.cpp
    tests/app_state_test.cpp
    tests/error_codes_test.cpp
    tests/context_test.cpp
    tests/dispatcher_test.cpp
    tests/product_facade_test.cpp
    tests/assets_test.cpp
    tests/status_item_test.cpp
    tests/app_menu_test.cpp
  LIBS desktop_app
  LABELS core)
