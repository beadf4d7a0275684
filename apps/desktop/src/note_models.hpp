// The note-model commands that remain after automatic note generation was
// retired: `install_note_model` and `note_model_settings` refuse at once;
// `remove_note_model` still removes a note model a catalog lists and this
// Mac stores (deactivating it first when it is the active one), so its disk
// space can be given back, and answers the note-model settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_handlers.hpp"
#include "settings_snapshots.hpp"

namespace desktop {

inline constexpr std::string_view kNoteGenerationRetired = "Automatic note generation is no longer available.";
inline constexpr std::string_view kFinishMeetingBeforeNoteRemoval =
    "Finish the current meeting before removing the note model.";
inline constexpr std::string_view kNoDownloadableNoteModels = "this build does not use downloadable note models";
inline constexpr std::string_view kFinishMeetingBeforeNoteChange =
    "Finish the current meeting before changing the note model.";
inline constexpr std::string_view kFinishStartingBeforeNoteChange =
    "Murlo must finish starting before the note model can be changed.";

// One catalog note model as the settings answer lists it.
struct NoteModelSettingsOption {
  std::string id;
  std::string title;
  std::string detail;
  std::uint64_t download_bytes = 0;
  std::uint64_t installed_bytes = 0;
  bool stored = false;
  bool active = false;
  Json to_json() const;  // {id, title, detail, downloadBytes, installedBytes, stored, active}
};

struct NoteModelSettingsSnapshot {
  std::string state;
  std::vector<NoteModelSettingsOption> options;
  std::optional<std::string> active_model_id;
  std::optional<std::string> selected_model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
  bool change_active = false;
  bool can_change = false;
  std::optional<std::string> unavailable_reason;
  // {state, options, activeModelId, selectedModelId, downloadedBytes,
  //  totalBytes, error, changeActive, canChange, unavailableReason}
  Json to_json() const;
};

// The note-model settings, or the refusal text.
std::expected<NoteModelSettingsSnapshot, std::string> note_model_settings_for(ApplicationState& state);

// Removes a stored note model; the settings afterwards, or the refusal.
std::expected<NoteModelSettingsSnapshot, std::string> remove_note_model(ApplicationState& state,
                                                                        product_facade::ProductOperationFacade& facade,
                                                                        std::string_view model_id);

// Dispatcher arms.
HandlerResult install_note_model_command(const Injected& injected, const ModelIdArgs& args);
HandlerResult note_model_settings_command(const Injected& injected, const NoArgs& args);
HandlerResult remove_note_model_command(const Injected& injected, const ModelIdArgs& args);

}  // namespace desktop
