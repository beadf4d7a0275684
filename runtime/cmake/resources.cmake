# The packaged resource directory, assembled in the build tree: the runtime
# manifest "app-runtime/3" ("internal-alpha") and every file it names. Every
# later program runs from it, and the tests verify it as the application does.
#
# The helper programs are the built `tapwell`, `voxlet` and `pryline`
# (capture/ is configured first).

set(MURLO_RESOURCE_DIR ${CMAKE_BINARY_DIR}/runtime/resources CACHE INTERNAL "packaged resource directory")
set(MURLO_RESOURCE_MANIFEST ${MURLO_RESOURCE_DIR}/app-runtime.json CACHE INTERNAL "packaged runtime manifest")

set(MURLO_MODEL_BASE_URL "https://models.murlo.invalid/speech" CACHE STRING
    "Base URL of the catalog's downloadable speech models")
set(MURLO_SPEECH_MODEL_DIR "/usr/share/pocketsphinx/model/en-us" CACHE PATH
    "Debian's pocketsphinx en-us model, bundled as the worker's models")

# Debian's interpreter itself, not whatever python3 is first on PATH: the copy
# must be a real file (its digest is compared with /proc/<pid>/exe).
set(_rt_python /usr/bin/python3)
if(NOT EXISTS ${_rt_python})
  message(FATAL_ERROR "Debian's /usr/bin/python3 is required to assemble the resource directory")
endif()
get_filename_component(_rt_python_real ${_rt_python} REALPATH)

if(NOT EXISTS ${MURLO_SPEECH_MODEL_DIR}/en-us.lm.bin)
  message(WARNING "No speech model at ${MURLO_SPEECH_MODEL_DIR} (package pocketsphinx-en-us); "
                  "the resource directory will list no models")
  set(_rt_model_arg "")
  set(_rt_model_deps "")
else()
  set(_rt_model_arg --speech-model-dir ${MURLO_SPEECH_MODEL_DIR})
  file(GLOB_RECURSE _rt_model_deps ${MURLO_SPEECH_MODEL_DIR}/*)
endif()

set(_rt_helper_args --tap $<TARGET_FILE:tapwell> --voxlet $<TARGET_FILE:voxlet> --pryline $<TARGET_FILE:pryline>)
set(_rt_helper_deps tapwell voxlet pryline)

file(GLOB_RECURSE _rt_worker_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../worker/*.py)
file(GLOB _rt_note_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../note/*.py)
set(_rt_tool ${CMAKE_CURRENT_LIST_DIR}/../tools/assemble_resources.py)
set(_rt_catalog_source ${CMAKE_CURRENT_LIST_DIR}/../catalog/catalog-source.json)
set(_rt_encoder ${CMAKE_CURRENT_LIST_DIR}/../placeholders/encoder-unavailable.identity)

add_custom_command(
  OUTPUT ${MURLO_RESOURCE_MANIFEST}
  COMMAND ${_rt_python} -B -E -s ${_rt_tool}
          --out ${MURLO_RESOURCE_DIR}
          --python ${_rt_python_real}
          --worker-src ${CMAKE_CURRENT_LIST_DIR}/../worker
          --note-src ${CMAKE_CURRENT_LIST_DIR}/../note
          ${_rt_helper_args}
          --encoder-identity ${_rt_encoder}
          --catalog-source ${_rt_catalog_source}
          --model-base-url ${MURLO_MODEL_BASE_URL}
          --model-files-out ${CMAKE_BINARY_DIR}/runtime/model-files
          ${_rt_model_arg}
          --admission internal-alpha
  DEPENDS ${_rt_tool} ${_rt_worker_sources} ${_rt_note_sources} ${_rt_python_real} ${_rt_helper_deps} ${_rt_encoder}
          ${_rt_catalog_source} ${_rt_model_deps}
  COMMENT "Assembling the packaged resource directory"
  VERBATIM)
add_custom_target(murlo_resources ALL DEPENDS ${MURLO_RESOURCE_MANIFEST})

# The tests that run against the assembled directory (the stand-in worker
# started under supervision among them).
murlo_test(runtime_resources_tests
  SOURCES
    ${PROJECT_SOURCE_DIR}/session-core/tests/runtime_resources_test.cpp
  LIBS sc_runtime sc_supervision
  LABELS core)
target_compile_definitions(runtime_resources_tests PRIVATE
  MURLO_TEST_RESOURCE_DIR="${MURLO_RESOURCE_DIR}")
add_dependencies(runtime_resources_tests murlo_resources)
