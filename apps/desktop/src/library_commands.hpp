// The library commands of the main window: the library snapshot, the title
// change, and the operator-note and meeting-context commands, with the small
// shared steps they use (the unavailable-library diagnostic, the cached note
// projector, the live meeting's directory).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "command_handlers.hpp"

namespace session_core::note_projection {
class NoteProjector;
}

namespace desktop {

class ApplicationState;

inline constexpr std::string_view kSearchProbeMarker = "search-probe.flag";

// Writes the private diagnostic "library_unavailable" with "<reason> explicit-refresh"
// or "<reason> ordinary-refresh"; nothing without a storage context. Never fails.
void record_library_unavailable(ApplicationState& state, std::string_view reason, bool explicit_refresh);

// The cached admitted note projector, else an unavailable one (not cached).
std::shared_ptr<const session_core::note_projection::NoteProjector> admitted_note_projector(ApplicationState& state);

// The directory of the meeting being recorded now: "There is no meeting open."
// without one, "Local storage is unavailable." without a storage context.
std::expected<std::filesystem::path, std::string> current_meeting_dir(ApplicationState& state);

// Drops the cached library reader, voiding every handle it issued, so the
// next snapshot rebuilds it. A poisoned slot is left for the snapshot's own
// recovery.
void drop_library_reader(ApplicationState& state);

HandlerResult library_snapshot_command(const Injected& in, const LibrarySnapshotArgs& args);

// Attaches every library command this module implements.
void wire_library_commands(CommandHandlers& h);

}  // namespace desktop
