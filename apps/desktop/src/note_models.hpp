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
using NoteModelSettingsOption = ModelSettingsOption;
using NoteModelSettingsSnapshot = ModelSettingsSnapshot;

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
