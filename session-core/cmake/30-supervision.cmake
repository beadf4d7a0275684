# Starting child programs (shared by every program that runs another), the
# worker line protocol, and the supervised worker process.
murlo_core_module(spawn
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/spawn.cpp)

murlo_core_module(supervision
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/process_control.cpp
  DEPS sc_spawn Threads::Threads)
