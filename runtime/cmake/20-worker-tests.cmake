# The worker stand-in's own tests, run by Debian's interpreter from the
# runtime directory (the worker package imports as it does when packaged).
add_test(NAME worker_segmented_recognition
  COMMAND ${_rt_python} -B -E -s -m unittest -v tests.test_segmented_recognition
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
set_tests_properties(worker_segmented_recognition PROPERTIES LABELS worker TIMEOUT 900)
