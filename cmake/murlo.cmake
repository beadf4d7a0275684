# Small helpers shared by every component's CMake fragments.

# murlo_core_module(<name> SOURCES ... [DEPS ...])
# Adds the static library sc_<name>; every module links sc_base, and the
# aggregate target session_core links them all.
function(murlo_core_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(sc_${name} STATIC ${M_SOURCES})
  target_include_directories(sc_${name} PUBLIC ${PROJECT_SOURCE_DIR}/session-core/src)
  if(NOT name STREQUAL "base")
    target_link_libraries(sc_${name} PUBLIC sc_base)
  endif()
  if(M_DEPS)
    target_link_libraries(sc_${name} PUBLIC ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MURLO_CORE_MODULES sc_${name})
endfunction()

# murlo_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...])
# A GoogleTest executable whose cases are registered with CTest when the
# tests run (not at build time, so a sanitizer build stays quick to link).
function(murlo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  # scripts/test builds the core, helper-program and quit tests only in the
  # sanitizer build, where they run; the main build still declares them (other
  # fragments refer to the targets) but neither builds nor registers them.
  set(skip OFF)
  if(NOT MURLO_BUILD_CORE_TESTS AND ("core" IN_LIST T_LABELS OR "capture" IN_LIST T_LABELS
                                     OR "crash" IN_LIST T_LABELS))
    set(skip ON)
  endif()
  # The sanitizer build names the labels it runs; a test with none of them
  # would only be compiled there, never run.
  if(MURLO_TEST_LABELS)
    set(wanted OFF)
    foreach(label IN LISTS T_LABELS)
      if(label MATCHES "^(${MURLO_TEST_LABELS})$")
        set(wanted ON)
      endif()
    endforeach()
    if(NOT wanted)
      set(skip ON)
    endif()
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(skip)
    return()
  endif()
  set(props LABELS "${T_LABELS}")
  if(T_ENV)
    # Several entries stay one list-valued property.
    string(REPLACE ";" "\\;" env_list "${T_ENV}")
    list(APPEND props ENVIRONMENT "${env_list}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
