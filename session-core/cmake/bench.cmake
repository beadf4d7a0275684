# Benchmark programs for scripts/bench, never run by CI.

# The start-up recovery scan and the scheduled retention pass over a large
# library; built on demand only.
add_executable(startup_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE sc_recovery sc_audio_verification sc_deletion)

# The library rebuild and search measurement.
add_executable(library_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/library_bench.cpp)
target_link_libraries(library_bench PRIVATE sc_library sc_queue)

# The worst-case time and peak memory of one retry comparison.
add_executable(retry_diff_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/retry_diff_bench.cpp)
target_link_libraries(retry_diff_bench PRIVATE sc_transcript_retry_diff)
