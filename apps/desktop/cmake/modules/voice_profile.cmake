# The voice-profile status of the application state: the enrolment evidence
# check on empty evidence, reset by every start-up. Part of the shell core.
if(TARGET desktop_core AND TARGET sc_enrollment_guidance)
  target_sources(desktop_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src/voice_profile.cpp)
  target_link_libraries(desktop_core PUBLIC sc_enrollment_guidance)
endif()

if(TARGET desktop_startup AND TARGET sc_enrollment_guidance)
  murlo_test(desktop_voice_profile_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/voice_profile_test.cpp
    LIBS desktop_startup
    LABELS core)
endif()
