# The model download installer: the application's only network code, over
# Debian's libcurl (OpenSSL flavour). No toolkit and nothing of the shell
# core: the speech-model and speaker-analysis commands build on it.
if(TARGET sc_runtime AND TARGET sc_staging AND TARGET sc_storage)
  find_package(CURL REQUIRED)
  set(DESKTOP_MODEL_DOWNLOAD_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  set(DESKTOP_MODEL_DOWNLOAD_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)

  add_library(desktop_model_download STATIC ${DESKTOP_MODEL_DOWNLOAD_SRC}/model_download.cpp)
  target_include_directories(desktop_model_download PUBLIC ${DESKTOP_MODEL_DOWNLOAD_SRC})
  target_link_libraries(desktop_model_download PUBLIC sc_runtime sc_staging sc_storage sc_base CURL::libcurl)

  # Against a loopback HTTPS server with its own certificate authority, made
  # by the openssl command line when the server starts; under the sanitizers
  # with the core tests, since this is the code that reads from the network.
  murlo_test(desktop_model_download_tests
    SOURCES ${DESKTOP_MODEL_DOWNLOAD_TESTS}/model_download_test.cpp
    LIBS desktop_model_download sc_spawn
    LABELS core)
  target_compile_definitions(desktop_model_download_tests PRIVATE
    MURLO_TEST_HTTPS_SERVER="${DESKTOP_MODEL_DOWNLOAD_TESTS}/https_loopback_server.py")
endif()
