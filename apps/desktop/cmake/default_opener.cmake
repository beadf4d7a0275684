# The default opener: shows a file or folder through /usr/bin/xdg-open. The
# application state holds one, so the shell core links it.
if(TARGET desktop_core AND TARGET sc_spawn)
  set(DESKTOP_OPENER_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_OPENER_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_opener STATIC ${DESKTOP_OPENER_SRC}/default_opener.cpp)
  target_include_directories(desktop_opener PUBLIC ${DESKTOP_OPENER_SRC})
  target_link_libraries(desktop_opener PUBLIC sc_base sc_spawn Threads::Threads)
  target_link_libraries(desktop_core PUBLIC desktop_opener)

  murlo_test(desktop_opener_tests
    SOURCES ${DESKTOP_OPENER_TESTS}/default_opener_test.cpp
    LIBS desktop_opener
    LABELS core)
  target_include_directories(desktop_opener_tests PRIVATE ${PROJECT_SOURCE_DIR}/session-core/tests)
endif()
