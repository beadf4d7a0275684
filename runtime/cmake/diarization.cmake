# The speaker-analysis runtime inside the assembled resource directory:
# `nemotron-diarization/` with the built drumlin and its receipt. It is added
# after the directory is assembled (which replaces the directory whole), so
# it runs again whenever the assembly does. capture/drumlin declares drumlin
# and the MURLO_DIARIZER_* values.
set(_dz_tool ${CMAKE_CURRENT_LIST_DIR}/../tools/assemble_diarization.py)
set(_dz_stamp ${CMAKE_BINARY_DIR}/runtime/nemotron-diarization.stamp)
add_custom_command(
  OUTPUT ${_dz_stamp}
  COMMAND /usr/bin/python3 -B -E -s ${_dz_tool}
          --resources ${MURLO_RESOURCE_DIR}
          --drumlin $<TARGET_FILE:drumlin>
          --license fftw3-copyright=/usr/share/doc/libfftw3-double3/copyright
          --commit ${MURLO_DIARIZER_SOURCE_COMMIT}
          --tree ${MURLO_DIARIZER_SOURCE_TREE}
          --patch-sha256 ${MURLO_DIARIZER_PATCH_SHA256}
          --stamp ${_dz_stamp}
  DEPENDS ${_dz_tool} drumlin ${MURLO_RESOURCE_MANIFEST}
  COMMENT "Packaging the speaker-analysis runtime"
  VERBATIM)
add_custom_target(murlo_diarization_runtime ALL DEPENDS ${_dz_stamp})
add_dependencies(murlo_diarization_runtime murlo_resources)
# The window programs exist only with the desktop application.
if(MURLO_DESKTOP)
  add_dependencies(tessaly-desktop murlo_diarization_runtime)
  add_dependencies(tessaly-desktop-test murlo_diarization_runtime)
endif()
