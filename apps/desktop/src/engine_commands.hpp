// The transcription-engine commands: `get_transcription_engine_settings`
// shows the engine choice and both engines' states; `select_transcription_engine`
// stores a new choice and reruns start-up on the thread "speech-engine-switch",
// since both workers are started with the engine on their command line.
//
// Both read the runtime manifest through `cached_verified_manifest`: it is
// verified once per path and kept for the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "command_handlers.hpp"
#include "runtime.hpp"
#include "settings_snapshots.hpp"

namespace desktop {

inline constexpr std::string_view kEngineSwitchThread = "speech-engine-switch";

inline constexpr std::string_view kWorkspaceUnavailable = "the private workspace is unavailable";
inline constexpr std::string_view kManifestCacheUnavailable = "the runtime manifest cache is unavailable";
inline constexpr std::string_view kOperationBusy = "Wait for the current note, transcript or model change to finish.";
inline constexpr std::string_view kWaitForStartup = "Wait for Murlo to finish starting before changing speech models.";
inline constexpr std::string_view kFinishTranscriptionForEngine =
    "Finish queued or active transcription before changing the transcription engine.";
inline constexpr std::string_view kDownloadBeforeWhisper = "Download a speech model before choosing Whisper transcription.";
inline constexpr std::string_view kAppleNotReady = "Apple Speech is not ready on this Mac.";
inline constexpr std::string_view kEngineSwitchNotStarted =
    "The speech engine change could not start. Check again to retry.";

// The verified manifest at `manifest_path`, read and verified on first use
// and then served from the process's cache; the verification's text
// otherwise (nothing is cached then).
std::expected<std::shared_ptr<const session_core::runtime::RuntimeManifest>, std::string> cached_verified_manifest(
    ApplicationState& state, const std::filesystem::path& manifest_path);

// Rebuilds the engine settings in the application model from the manifest,
// the catalog and the installed model, and returns a copy; or the refusal text.
std::expected<TranscriptionEngineSettingsSnapshot, std::string> get_transcription_engine_settings(
    ApplicationState& state, product_facade::ProductOperationFacade& facade);

// The engine change; the new snapshot or the refusal sentence.
std::expected<TranscriptionEngineSettingsSnapshot, std::string> select_transcription_engine(
    AppHandle& app, TranscriptionEngine engine);

// Dispatcher arms.
HandlerResult get_transcription_engine_settings_command(const Injected& injected, const NoArgs& args);
HandlerResult select_transcription_engine_command(const Injected& injected, const EngineArgs& args);

}  // namespace desktop
