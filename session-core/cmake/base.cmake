# The shared mechanisms every program uses: strict JSON, digests, UUIDs, the
# Linux file-system layer, named threads and the clock.
murlo_core_module(base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../src/json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/digest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/uuid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/fsx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/clock.cpp
  DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)

murlo_test(base_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/digest_uuid_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/fsx_test.cpp
  LIBS sc_base
  LABELS core)
