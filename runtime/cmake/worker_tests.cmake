# The worker stand-in's own tests, run by Debian's interpreter from the
# runtime directory (the worker package imports as it does when packaged).
add_test(NAME worker_segmented_recognition
  COMMAND ${_rt_python} -B -E -s -m unittest -v tests.test_segmented_recognition
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
set_tests_properties(worker_segmented_recognition PROPERTIES LABELS worker TIMEOUT 900
  ENVIRONMENT "MURLO_VOXLET=$<TARGET_FILE:voxlet>")

# The worker stand-in's unit tests (plain Python unittest), run with the other
# core tests: the test's name, then its file in tests/. The transcript
# document; the gate rule and "transcript.restore"; the speaker-only start
# form and its review set; the scratch folder's sweep and lock.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(_rt_worker_unit_tests
  worker_document_tests        transcript_document_test.py
  worker_restoration_tests     restoration_test.py
  worker_speaker_suggest_tests speaker_suggest_test.py
  worker_scratch_tests         scratch_test.py)
if(MURLO_BUILD_CORE_TESTS)
  while(_rt_worker_unit_tests)
    list(POP_FRONT _rt_worker_unit_tests _rt_name _rt_file)
    add_test(NAME ${_rt_name} COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_LIST_DIR}/../tests/${_rt_file})
    set_tests_properties(${_rt_name} PROPERTIES LABELS core)
  endwhile()
endif()
