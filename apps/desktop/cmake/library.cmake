# The library and meeting views: the documents beside a meeting record (lock,
# operator note, meeting context), the library reader with its handles and
# the library commands; retained-audio playback and the deletion, Trash
# listing and Trash-restore commands; meeting locks with the device-owner
# confirmation (polkit) and the meeting export with its ZIP archive (libzip);
# the note projector's admission over the packaged note runtime. No toolkit.
pkg_check_modules(DESKTOP_LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(desktop_library STATIC
  src/side_documents.cpp
  src/library_reader.cpp
  src/library_commands.cpp
  src/library_note_view.cpp
  src/locked_actions.cpp
  # Playback through the system's command-line player, reached through the
  # spawn module; deletion, the Trash and its listing.
  src/retained_audio.cpp
  src/manual_delete_facade.cpp
  # What killed workers left in the data root, swept before audio is released.
  src/worker_scratch.cpp
  src/deletion_commands.cpp
  src/trash_commands.cpp
  # Locks and export.
  src/operator_confirmation.cpp
  src/meeting_locks.cpp
  src/meeting_export.cpp
  src/library_export.cpp
  src/note_projector_admission.cpp)
target_include_directories(desktop_library PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_library
  PUBLIC desktop_core desktop_transcripts desktop_speech_setup sc_base sc_storage sc_meeting sc_retention
         sc_capture_quality sc_library sc_corpus_index sc_deletion sc_library_organization sc_spawn sc_staging
         sc_note_projector Threads::Threads
  PRIVATE PkgConfig::DESKTOP_LIBZIP)

murlo_test(desktop_library_tests
  SOURCES
    tests/side_documents_test.cpp
    tests/library_snapshot_test.cpp
    tests/library_edit_commands_test.cpp
    tests/library_note_view_test.cpp
  LIBS desktop_library desktop_app
  LABELS core)
target_include_directories(desktop_library_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)

# Stand-in players for the tests: each checks that it was given only
# descriptors 0, 1 and 2 and a WAV file on standard input; one then exits
# (0 when both hold), the other keeps playing until it is killed.
add_executable(player_probe_exit tests/player_probe.cpp)
add_executable(player_probe_hold tests/player_probe.cpp)
target_compile_definitions(player_probe_hold PRIVATE PLAYER_PROBE_HOLD=1)

murlo_test(desktop_deletion_commands_tests
  SOURCES
    tests/deletion_commands_test.cpp
    tests/retained_audio_test.cpp
  LIBS desktop_library desktop_app
  LABELS core
  ENV PLAYER_PROBE_DIR=$<TARGET_FILE_DIR:player_probe_exit>)
target_include_directories(desktop_deletion_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
add_dependencies(desktop_deletion_commands_tests player_probe_exit player_probe_hold)

# The real player against a private PulseAudio daemon with null sinks.
murlo_test(desktop_retained_audio_pulse_tests
  SOURCES tests/retained_audio_pulse_test.cpp
  LIBS desktop_library desktop_app capture_test_support
  LABELS capture)
target_include_directories(desktop_retained_audio_pulse_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)

murlo_test(desktop_locks_export_tests
  SOURCES
    tests/meeting_locks_test.cpp
    tests/meeting_export_test.cpp
    tests/operator_confirmation_test.cpp
  LIBS desktop_library desktop_app PkgConfig::DESKTOP_LIBZIP
  LABELS core)
target_include_directories(desktop_locks_export_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
target_compile_definitions(desktop_locks_export_tests PRIVATE
  MURLO_POLKIT_POLICY="${CMAKE_CURRENT_SOURCE_DIR}/polkit/org.murlo.desktop.policy")

# The policy file must be one polkit accepts: checked against polkit's own DTD.
# (xmllint and the DTD come from libxml2-utils and polkitd, scripts/deps.sh.)
add_test(NAME desktop_polkit_policy_is_valid
  COMMAND xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd
          ${CMAKE_CURRENT_SOURCE_DIR}/polkit/org.murlo.desktop.policy)
set_tests_properties(desktop_polkit_policy_is_valid PROPERTIES LABELS core)

# The note state reached end to end: a fixture package beside the packaged
# interpreter copy, a stored note, the library note view.
murlo_test(desktop_note_projector_tests
  SOURCES tests/note_projector_library_test.cpp
  LIBS desktop_library desktop_app
  LABELS core)
target_include_directories(desktop_note_projector_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
target_compile_definitions(desktop_note_projector_tests PRIVATE
  MURLO_TEST_NOTE_INTERPRETER="${CMAKE_BINARY_DIR}/runtime/resources/runtime/python3"
  MURLO_TEST_NOTE_SOURCES="${PROJECT_SOURCE_DIR}/runtime/note")
add_dependencies(desktop_note_projector_tests murlo_resources)

# The library commands' costs on 100 one-hour meetings, run by scripts/bench.
add_executable(library_view_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/library_view_bench.cpp)
target_link_libraries(library_view_bench PRIVATE desktop_library desktop_app)
target_include_directories(library_view_bench PRIVATE ${PROJECT_SOURCE_DIR}/session-core/bench)
