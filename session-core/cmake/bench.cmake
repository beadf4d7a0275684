# Benchmark programs for scripts/bench: never built by default, never run by CI.
if(TARGET sc_recovery)
  add_executable(startup_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE sc_recovery sc_audio_verification)
endif()
