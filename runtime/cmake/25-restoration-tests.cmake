# The stand-in's gate rule and "transcript.restore" (plain Python unittest),
# run with the other core tests.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND AND MURLO_BUILD_CORE_TESTS)
  add_test(NAME worker_restoration_tests
    COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_LIST_DIR}/../tests/restoration_test.py)
  set_tests_properties(worker_restoration_tests PROPERTIES LABELS core)
endif()
