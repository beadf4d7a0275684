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

# The record layer reads and writes through the storage rules (sc_storage).
murlo_core_module(meeting
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/meeting.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/capture_receipts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/library_capacity.cpp
  DEPS sc_storage sc_audio_verification PkgConfig::SC_MEETING_UTF8PROC)

murlo_core_module(capture_quality
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/capture_quality.cpp
  DEPS sc_meeting sc_meeting_title)

murlo_test(meeting_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/meeting_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/capture_receipts_test.cpp
  LIBS sc_meeting
  LABELS core)
target_compile_definitions(meeting_tests PRIVATE
  MEETING_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/../tests/golden")

murlo_test(capture_quality_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/capture_quality_test.cpp
  LIBS sc_capture_quality
  LABELS core)
