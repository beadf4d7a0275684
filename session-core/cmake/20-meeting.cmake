# The meeting record and what binds it to its files (capture receipts and
# artifact verification), the capture-quality sentences, meeting titles and the
# application's two state machines.

pkg_check_modules(SC_MEETING_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

murlo_core_module(reducer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/reducer.cpp)

murlo_core_module(meeting_title
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/meeting_title.cpp
  DEPS PkgConfig::SC_MEETING_UTF8PROC)

murlo_test(reducer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/reducer_test.cpp
  LIBS sc_reducer
  LABELS core)

murlo_test(meeting_title_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/meeting_title_test.cpp
  LIBS sc_meeting_title
  LABELS core)
