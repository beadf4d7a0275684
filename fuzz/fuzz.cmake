# Fuzz targets for the parsers of outside and stored input. Each target is one
# entry point (libFuzzer's signature) linked with fuzz/driver.cpp. In every
# build that has the core tests, CTest replays the seed corpus kept in
# fuzz/corpus/<target> through its target (in the sanitizer build: under
# AddressSanitizer/UBSan). scripts/fuzz builds one target with coverage
# (MURLO_FUZZ_COVERAGE) and mutates its corpus for a given time.
set(MURLO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# murlo_fuzz_target(<name> LIBS ...): fuzz_<name> from fuzz/targets/<name>.cpp.
function(murlo_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  foreach(lib IN LISTS F_LIBS)
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  if(MURLO_BUILD_CORE_TESTS OR MURLO_FUZZ_COVERAGE)
    add_executable(fuzz_${name} ${MURLO_FUZZ_DIR}/driver.cpp ${MURLO_FUZZ_DIR}/targets/${name}.cpp)
  else()
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${MURLO_FUZZ_DIR}/driver.cpp ${MURLO_FUZZ_DIR}/targets/${name}.cpp)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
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
