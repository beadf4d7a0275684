// Command `install_voxlet_assets`: asks the speech helper `voxlet` to install
// the on-device recogniser's assets for "en-US" on the thread
// "voxlet-assets"; once they are ready, stores the "apple-native" engine
// preference and reruns start-up on that same thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "command_handlers.hpp"
#include "settings_snapshots.hpp"

namespace desktop {

inline constexpr std::string_view kVoxletAssetsThread = "voxlet-assets";
inline constexpr std::string_view kFinishTranscriptionForApple =
    "Finish queued or active transcription before preparing Apple speech.";
inline constexpr std::string_view kAppleSpeechNotIncluded = "Apple speech is not included in this version of Murlo.";
inline constexpr std::string_view kModelChangeActive = "Wait for the current model change to finish.";
inline constexpr std::string_view kAppleSelectionNotSaved =
    "Apple speech is ready, but Murlo could not save the selection. Try again.";

// The engine settings with the Apple entry "installing", or the refusal.
std::expected<TranscriptionEngineSettingsSnapshot, std::string> install_voxlet_assets(AppHandle& app);

HandlerResult install_voxlet_assets_command(const Injected& injected, const NoArgs& args);

}  // namespace desktop
