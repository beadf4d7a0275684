# The library's own side stores: the voice-enrolment evidence check, the local
# vocabulary file with its projection, and the derived corpus index (SQLite)
# with its word windows.
murlo_core_module(enrollment_guidance
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/enrollment_guidance.cpp
  DEPS sc_storage)

murlo_test(enrollment_guidance_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/enrollment_guidance_test.cpp
  LIBS sc_enrollment_guidance
  LABELS core)

# The range overlay rule lives with the operation contracts (sc_operations).
if(TARGET sc_operations)
  murlo_core_module(local_vocabulary
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/local_vocabulary.cpp
    DEPS sc_storage sc_meeting_title sc_operations)

  murlo_test(local_vocabulary_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/local_vocabulary_test.cpp
    LIBS sc_local_vocabulary
    LABELS core)
endif()
