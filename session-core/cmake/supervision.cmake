# Starting child programs (shared by every program that runs another), the
# worker line protocol, and the supervised worker process.
murlo_core_module(spawn
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/spawn.cpp)

murlo_core_module(supervision
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/process_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/supervision.cpp
  DEPS sc_spawn sc_storage Threads::Threads)

# The stand-in worker the tests start; its behaviour is chosen by its arguments.
add_executable(fake_worker ${CMAKE_CURRENT_LIST_DIR}/../tests/fake_worker.cpp)
target_link_libraries(fake_worker PRIVATE sc_base Threads::Threads)

murlo_test(supervision_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/spawn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/process_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/supervision_test.cpp
  LIBS sc_supervision
  LABELS core)
target_compile_definitions(supervision_tests PRIVATE MURLO_FAKE_WORKER="$<TARGET_FILE:fake_worker>")
add_dependencies(supervision_tests fake_worker)
