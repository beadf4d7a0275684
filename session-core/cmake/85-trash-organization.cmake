# The Trash and permanent deletion on the library organisation file: the
# adapter from their organisation port to library/metadata.json.
if(TARGET sc_deletion AND TARGET sc_library)
  murlo_core_module(library_organization
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/library_organization_file.cpp
    DEPS sc_library sc_storage)

  murlo_test(trash_organization_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/trash_organization_test.cpp
    LIBS sc_library_organization sc_deletion sc_library
    LABELS core)
endif()
