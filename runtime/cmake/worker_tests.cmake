# The worker stand-in's own tests, run by Debian's interpreter from the
# runtime directory (the worker package imports as it does when packaged).
add_test(NAME worker_segmented_recognition
  COMMAND ${_rt_python} -B -E -s -m unittest -v tests.test_segmented_recognition
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
set_tests_properties(worker_segmented_recognition PROPERTIES LABELS worker TIMEOUT 900)
if(TARGET voxlet)
  set_property(TEST worker_segmented_recognition APPEND PROPERTY ENVIRONMENT "MURLO_VOXLET=$<TARGET_FILE:voxlet>")
endif()

# The worker stand-in's own unit tests (plain Python unittest), run with the
# other core tests.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND AND MURLO_BUILD_CORE_TESTS)
  add_test(NAME worker_document_tests
    COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_LIST_DIR}/../tests/transcript_document_test.py)
  set_tests_properties(worker_document_tests PROPERTIES LABELS core)
endif()
