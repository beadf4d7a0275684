# The default opener: shows a file or folder through /usr/bin/xdg-open. The
# application state holds one, so the shell core links it.
add_library(desktop_opener STATIC src/default_opener.cpp)
target_include_directories(desktop_opener PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_opener PUBLIC sc_base sc_spawn Threads::Threads)

murlo_test(desktop_opener_tests
  SOURCES tests/default_opener_test.cpp
  LIBS desktop_opener
  LABELS core)
target_include_directories(desktop_opener_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
