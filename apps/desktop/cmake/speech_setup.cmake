# What start-up, the engine commands, the speech-model commands and the note
# projector's admission share of the speech set-up: the speech helper probe
# and its asset installation, the stored engine preference, and the verified
# model catalog with its setup options. No toolkit.
add_library(desktop_speech_setup STATIC
  src/voxlet.cpp
  src/engine_preference.cpp
  src/model_settings.cpp)
target_include_directories(desktop_speech_setup PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(desktop_speech_setup
  PUBLIC desktop_core sc_runtime sc_spawn sc_supervision sc_storage sc_base Threads::Threads)
