# The whole start-up benchmark (bench/desktop_startup_bench.cpp), run by
# scripts/bench: never built by default, never run by CI.
if(TARGET desktop_page_bridge AND TARGET desktop_startup)
  add_executable(desktop_startup_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/desktop_startup_bench.cpp)
  target_link_libraries(desktop_startup_bench PRIVATE desktop_page_bridge desktop_startup)
endif()
