// The speech-model commands of the Settings window: `transcript_model_settings`
// lists the catalog's speech models with their state; `install_transcript_model`
// downloads, verifies and activates one on the thread "meeting-model-download",
// then selects "whisper" and reruns start-up on that thread (the workers carry
// the model on their command line); `remove_transcript_model` removes a stored
// model that is not the active one.
//
// `model_change_active` is set from the install command until the thread's
// work has ended, and the product operation claim lives as long, so no
// recording, engine change or other model change starts meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_model.hpp"
#include "command_handlers.hpp"
#include "settings_snapshots.hpp"

namespace desktop {

inline constexpr std::string_view kModelDownloadThread = "meeting-model-download";

inline constexpr std::string_view kNoDownloadableSpeechModels = "this build does not use downloadable speech models";
inline constexpr std::string_view kFinishMeetingBeforeChange = "Finish the current meeting before changing speech models.";
inline constexpr std::string_view kFinishStartingBeforeChange =
    "Murlo must finish starting before speech models can be changed.";
inline constexpr std::string_view kAudioWorkActive = "A speech model cannot be installed while audio work is active.";
inline constexpr std::string_view kAlreadyDownloading = "A speech model is already downloading.";
inline constexpr std::string_view kCannotChangeNow = "Speech models cannot be changed from the current state.";
inline constexpr std::string_view kDownloadNotStarted = "The speech model download could not start.";
inline constexpr std::string_view kDownloadFailed =
    "The speech model could not be downloaded and verified. Choose it again to retry.";
inline constexpr std::string_view kModelSetupNeedsAttention = "Speech model setup needs attention.";
inline constexpr std::string_view kVerifyingDownloadedModel = "Verifying the downloaded speech model.";
inline constexpr std::string_view kSelectionNotStored =
    "The downloaded speech model could not be selected. Check again to retry.";
inline constexpr std::string_view kFinishMeetingBeforeRemoval =
    "Finish the current meeting before removing a speech model.";
inline constexpr std::string_view kSwitchBeforeRemoval = "Switch to the other speech model before removing this one.";

using TranscriptModelSettingsOption = ModelSettingsOption;
using TranscriptModelSettingsSnapshot = ModelSettingsSnapshot;

// What a model change (install or removal, speech or note model) needs: the
// capture at rest, start-up settled, and a copy of the storage context.
bool capture_at_rest(session_core::reducer::CaptureState capture);
bool startup_allows_change(session_core::reducer::StartupState startup);
std::optional<StorageContext> storage_context_copy(ApplicationState& state);

// The settings answer, or the refusal text.
std::expected<TranscriptModelSettingsSnapshot, std::string> transcript_model_settings_for(ApplicationState& state);

// Sets up the download and starts its thread: the application snapshot taken
// then, or the refusal sentence.
std::expected<AppSnapshot, std::string> install_transcript_model(AppHandle& app, std::string_view model_id);

// Removes a stored model that is not active: the settings answer afterwards,
// or the refusal sentence.
std::expected<TranscriptModelSettingsSnapshot, std::string> remove_transcript_model(
    ApplicationState& state, product_facade::ProductOperationFacade& facade, std::string_view model_id);

// Dispatcher arms.
HandlerResult transcript_model_settings_command(const Injected& injected, const NoArgs& args);
HandlerResult install_transcript_model_command(const Injected& injected, const ModelIdArgs& args);
HandlerResult remove_transcript_model_command(const Injected& injected, const ModelIdArgs& args);

}  // namespace desktop
