# The model download installer: the application's only network code, over
# Debian's libcurl (OpenSSL flavour). No toolkit and nothing of the shell
# core: the speech-model and speaker-analysis commands build on it.
find_package(CURL REQUIRED)

add_library(desktop_model_download STATIC src/model_download.cpp)
target_include_directories(desktop_model_download PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_model_download PUBLIC sc_runtime sc_staging sc_storage sc_base CURL::libcurl)

# Against a loopback HTTPS server with its own certificate authority, made
# by the openssl command line when the server starts; under the sanitizers
# with the core tests, since this is the code that reads from the network.
murlo_test(desktop_model_download_tests
  SOURCES tests/model_download_test.cpp
  LIBS desktop_model_download sc_spawn
  LABELS core)
target_compile_definitions(desktop_model_download_tests PRIVATE
  MURLO_TEST_HTTPS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/https_loopback_server.py")
