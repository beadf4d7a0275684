# The loopback page bridge (tests and development only): the pages over HTTP
# on the loopback interface, with the whole application behind them. It
# carries the test stand-ins for the device-owner check, the opener and the
# player; only --test-fakes puts them in place, and the desktop program never
# links them.
add_library(desktop_page_bridge STATIC src/page_bridge.cpp)
target_link_libraries(desktop_page_bridge PUBLIC desktop_app)

add_executable(tessaly-page-bridge src/bridge_main.cpp src/bridge_fakes.cpp)
target_link_libraries(tessaly-page-bridge PRIVATE desktop_page_bridge)

murlo_test(desktop_page_bridge_tests
  SOURCES tests/page_bridge_test.cpp
  LIBS desktop_page_bridge
  LABELS core)

# Writes real meetings into the bridge's data directory for the page suites,
# which open them through the real library commands.
add_executable(murlo-library-seed tests/library_seed_main.cpp)
target_link_libraries(murlo-library-seed PRIVATE desktop_app)

# The whole start-up benchmark (bench/desktop_startup_bench.cpp), run by
# scripts/bench: never built by default, never run by CI.
add_executable(desktop_startup_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/desktop_startup_bench.cpp)
target_link_libraries(desktop_startup_bench PRIVATE desktop_page_bridge desktop_app)
target_include_directories(desktop_startup_bench PRIVATE ${PROJECT_SOURCE_DIR}/session-core/bench)
