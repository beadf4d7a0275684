# Retained-audio playback and the deletion and Trash-restore commands, added to
# the library views (library_views.cmake, read before this file). The player
# is the system's command-line player, reached through the spawn module.
if(TARGET desktop_library AND TARGET sc_deletion AND TARGET sc_library_organization AND TARGET sc_spawn)
  set(DESKTOP_AUDIO_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_AUDIO_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  target_sources(desktop_library PRIVATE
    ${DESKTOP_AUDIO_SRC}/retained_audio.cpp
    ${DESKTOP_AUDIO_SRC}/manual_delete_facade.cpp
    ${DESKTOP_AUDIO_SRC}/deletion_commands.cpp)
  target_link_libraries(desktop_library PUBLIC sc_deletion sc_library_organization sc_spawn)

  # Stand-in players for the tests: each checks that it was given only
  # descriptors 0, 1 and 2 and a WAV file on standard input; one then exits
  # (0 when both hold), the other keeps playing until it is killed.
  add_executable(player_probe_exit ${DESKTOP_AUDIO_TESTS}/player_probe.cpp)
  add_executable(player_probe_hold ${DESKTOP_AUDIO_TESTS}/player_probe.cpp)
  target_compile_definitions(player_probe_hold PRIVATE PLAYER_PROBE_HOLD=1)

  murlo_test(desktop_deletion_commands_tests
    SOURCES
      ${DESKTOP_AUDIO_TESTS}/deletion_commands_test.cpp
      ${DESKTOP_AUDIO_TESTS}/retained_audio_test.cpp
    LIBS desktop_library
    LABELS core
    ENV PLAYER_PROBE_DIR=$<TARGET_FILE_DIR:player_probe_exit>)
  target_include_directories(desktop_deletion_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  add_dependencies(desktop_deletion_commands_tests player_probe_exit player_probe_hold)

  # The real player against a private PulseAudio daemon with null sinks.
  if(TARGET capture_test_support)
    murlo_test(desktop_retained_audio_pulse_tests
      SOURCES ${DESKTOP_AUDIO_TESTS}/retained_audio_pulse_test.cpp
      LIBS desktop_library capture_test_support
      LABELS capture)
    target_include_directories(desktop_retained_audio_pulse_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
  endif()
endif()

# The library commands' costs on 100 one-hour meetings, run by scripts/bench.
if(TARGET desktop_library)
  add_executable(library_view_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/library_view_bench.cpp)
  target_link_libraries(library_view_bench PRIVATE desktop_library)
  target_include_directories(library_view_bench PRIVATE ${PROJECT_SOURCE_DIR}/session-core/bench)
endif()
