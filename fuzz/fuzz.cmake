# Fuzz targets for the parsers of outside and stored input. Each target is one
# entry point (libFuzzer's signature) linked with fuzz/driver.cpp. In every
# build that has the core tests, CTest replays the seed corpus kept in
# fuzz/corpus/<target> through its target (in the sanitizer build: under
# AddressSanitizer/UBSan). scripts/fuzz builds the targets with coverage
# (MURLO_FUZZ_COVERAGE) and mutates their corpora for a given time.
set(MURLO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
# A target's library that is not there fails the configure rather than
# dropping the target.
set(CMAKE_LINK_LIBRARIES_ONLY_TARGETS ON)

# The driver is compiled once and linked into every target.
if(MURLO_BUILD_CORE_TESTS OR MURLO_FUZZ_COVERAGE)
  add_library(murlo_fuzz_driver OBJECT ${MURLO_FUZZ_DIR}/driver.cpp)
else()
  add_library(murlo_fuzz_driver OBJECT EXCLUDE_FROM_ALL ${MURLO_FUZZ_DIR}/driver.cpp)
endif()

# murlo_fuzz_target(<name> LIBS ...): fuzz_<name> from fuzz/targets/<name>.cpp.
function(murlo_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(MURLO_BUILD_CORE_TESTS OR MURLO_FUZZ_COVERAGE)
    add_executable(fuzz_${name} ${MURLO_FUZZ_DIR}/targets/${name}.cpp)
  else()
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${MURLO_FUZZ_DIR}/targets/${name}.cpp)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE murlo_fuzz_driver ${F_LIBS})
  if(MURLO_BUILD_CORE_TESTS)
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name} ${MURLO_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "core;fuzz")
  endif()
endfunction()

murlo_fuzz_target(strict_json LIBS sc_base)
murlo_fuzz_target(meeting_record LIBS sc_meeting)
murlo_fuzz_target(queue_receipts LIBS sc_queue)
murlo_fuzz_target(worker_frames LIBS sc_supervision)
murlo_fuzz_target(capture_receipts LIBS desktop_capture sc_retention)
murlo_fuzz_target(capture_events LIBS desktop_capture)
murlo_fuzz_target(transcript_document LIBS desktop_transcripts sc_operations)
murlo_fuzz_target(operation_records LIBS sc_operations)
murlo_fuzz_target(runtime_manifest LIBS sc_runtime)
murlo_fuzz_target(speaker_documents LIBS desktop_transcripts)
murlo_fuzz_target(page_bridge_request LIBS desktop_page_bridge)
murlo_fuzz_target(deletion_receipts LIBS sc_deletion)
murlo_fuzz_target(library_metadata LIBS sc_library)
murlo_fuzz_target(local_vocabulary LIBS sc_local_vocabulary)
murlo_fuzz_target(projector_line LIBS sc_library)
murlo_fuzz_target(retry_receipts LIBS sc_transcript_retry sc_runtime)
murlo_fuzz_target(side_documents LIBS desktop_library)
murlo_fuzz_target(corpus_index LIBS sc_corpus_index)

# The seeds of the stored-format targets, written by the program's own writers
# (fuzz_seed_writer fuzz/corpus). Built on demand only.
add_executable(fuzz_seed_writer EXCLUDE_FROM_ALL ${MURLO_FUZZ_DIR}/seed_writer.cpp)
target_include_directories(fuzz_seed_writer PRIVATE ${MURLO_FUZZ_DIR})
target_link_libraries(fuzz_seed_writer PRIVATE sc_deletion sc_library sc_local_vocabulary sc_transcript_retry
                                               sc_runtime desktop_library sc_corpus_index)

# The driver's limits on one input, in replay and in fuzz mode: a target that
# loops for ever (or sleeps for ever) on one seed must end the run as a hang
# (exit 3) naming that seed and the limit it ran over, and in fuzz mode save
# it. The wrapper prints the exit status so the expression checks both; a
# driver without the limit runs into TIMEOUT.
if(MURLO_BUILD_CORE_TESTS)
  add_executable(fuzz_hang_probe ${MURLO_FUZZ_DIR}/probe/hang_probe.cpp)
  target_link_libraries(fuzz_hang_probe PRIVATE murlo_fuzz_driver)
  set(hang_wrapper [["$0" "$@"; echo "fuzz exit status $?"]])
  add_test(NAME fuzz_driver.replay_reports_hang
           COMMAND sh -c "${hang_wrapper}" $<TARGET_FILE:fuzz_hang_probe> ${MURLO_FUZZ_DIR}/probe/hang)
  set(hang_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-hang-probe)
  file(MAKE_DIRECTORY ${hang_dir})
  add_test(NAME fuzz_driver.fuzzing_saves_hang
           COMMAND sh -c "rm -f fuzz-hang-input; ${hang_wrapper}; cat fuzz-hang-input"
                   $<TARGET_FILE:fuzz_hang_probe> --fuzz 30 ${MURLO_FUZZ_DIR}/probe/hang
           WORKING_DIRECTORY ${hang_dir})
  # One and a half seconds of work: a hang for a 4-byte input, within the
  # limit of a 1 MiB one (a second per 256 KiB).
  set(scaled_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-scaled-limit)
  file(MAKE_DIRECTORY ${scaled_dir})
  add_test(NAME fuzz_driver.limit_grows_with_large_inputs
           COMMAND sh -c [[{ printf spin; head -c 1048572 /dev/zero; } >large && printf spin >small &&
                           "$0" large && { "$0" small; echo "fuzz exit status $?"; }]]
                   $<TARGET_FILE:fuzz_hang_probe>
           WORKING_DIRECTORY ${scaled_dir})
  # An input that sleeps uses no processor time: the clock catches it, once it
  # has been blocked for ten times its processor limit (0.2 s here).
  set(blocked_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-blocked-input)
  file(MAKE_DIRECTORY ${blocked_dir})
  add_test(NAME fuzz_driver.blocked_input_is_a_hang
           COMMAND sh -c [[printf wait >wait && MURLO_FUZZ_INPUT_SECONDS=0.2 "$0" wait; echo "fuzz exit status $?"]]
                   $<TARGET_FILE:fuzz_hang_probe>
           WORKING_DIRECTORY ${blocked_dir})
  # A busy machine: the probe's input waits two and a half seconds for its
  # processor, past ten times its processor limit (0.2 s), using some tens of
  # milliseconds of it. Waiting for a processor is not being blocked: no hang.
  # The clock time the replay reports shows the input really was held up.
  set(starved_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-starved-input)
  file(MAKE_DIRECTORY ${starved_dir})
  add_test(NAME fuzz_driver.starved_input_is_no_hang
           COMMAND sh -c [[printf starved >starved && MURLO_FUZZ_INPUT_SECONDS=0.2 "$0" starved; echo "fuzz exit status $?"]]
                   $<TARGET_FILE:fuzz_hang_probe>
           WORKING_DIRECTORY ${starved_dir})
  set_tests_properties(fuzz_driver.limit_grows_with_large_inputs PROPERTIES
    LABELS "core;fuzz" TIMEOUT 60
    PASS_REGULAR_EXPRESSION
      "\\(limit 4\\.0 s\\), 1048576 bytes: large\nfuzz: hang: an input ran over its processor time limit \\(1\\.0 s\\): small\nfuzz exit status 3")
  set_tests_properties(fuzz_driver.replay_reports_hang PROPERTIES
    LABELS "core;fuzz" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "fuzz: hang: an input ran over its processor time limit \\(1\\.0 s\\): [^\n]*/b-loops\nfuzz exit status 3")
  set_tests_properties(fuzz_driver.fuzzing_saves_hang PROPERTIES
    LABELS "core;fuzz" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "the hanging input is in ./fuzz-hang-input\nfuzz exit status 3\nloop")
  set_tests_properties(fuzz_driver.blocked_input_is_a_hang PROPERTIES
    LABELS "core;fuzz" TIMEOUT 60
    PASS_REGULAR_EXPRESSION "fuzz: hang: an input ran over its blocked-time limit \\(2\\.0 s\\): wait\nfuzz exit status 3")
  set_tests_properties(fuzz_driver.starved_input_is_no_hang PROPERTIES
    LABELS "core;fuzz" TIMEOUT 180
    PASS_REGULAR_EXPRESSION
      "fuzz: replayed 1 inputs\nfuzz: slowest [0-9.]+ s of processor time and ([2-9]|[1-9][0-9]+)\\.[0-9]+ s on the clock \\(limit 0\\.2 s\\), 7 bytes: starved\nfuzz exit status 0")
endif()
