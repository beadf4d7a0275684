// The library commands of the main window: the library snapshot, the title
// change, and the operator-note and meeting-context commands, with the small
// shared steps they use (the unavailable-library diagnostic, the cached note
// projector, the live meeting's directory).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "command_handlers.hpp"
#include "library_metadata.hpp"

namespace session_core::note_projection {
class NoteProjector;
}

namespace desktop {

class ApplicationState;

inline constexpr std::string_view kSearchProbeMarker = "search-probe.flag";

// Writes the private diagnostic "library_unavailable" with "<reason> explicit-refresh"
// or "<reason> ordinary-refresh"; nothing without a storage context. Never fails.
void record_library_unavailable(ApplicationState& state, std::string_view reason, bool explicit_refresh);

// The cached admitted note projector; else one admitted now (and cached), or
// an unavailable one (not cached, so the next call tries again).
std::shared_ptr<const session_core::note_projection::NoteProjector> admitted_note_projector(ApplicationState& state);

// The directory of the meeting being recorded now: "There is no meeting open."
// without one, "Local storage is unavailable." without a storage context.
std::expected<std::filesystem::path, std::string> current_meeting_dir(ApplicationState& state);

// Drops the cached library reader, voiding every handle it issued, so the
// next snapshot rebuilds it. A poisoned slot is left for the snapshot's own
// recovery.
void drop_library_reader(ApplicationState& state);

namespace library_organization {

// The reply of a title change.
struct OrganizationResponse {
  std::string state;  // ok, invalid-request, metadata-unavailable, revision-conflict, unavailable
  std::optional<std::uint64_t> revision;
  bool changed = false;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> current_revision;
  std::string message;
  Json to_json() const;
};

OrganizationResponse from_result(
    const std::expected<session_core::library_metadata::MetadataChange, session_core::library_metadata::MetadataError>&
        result);
OrganizationResponse unavailable(std::string_view message);

}  // namespace library_organization

HandlerResult library_snapshot_command(const Injected& in, const LibrarySnapshotArgs& args);
HandlerResult library_set_meeting_title_command(const Injected& in, const SetMeetingTitleArgs& args);
HandlerResult library_save_operator_note_command(const Injected& in, const HandleTextArgs& args);
HandlerResult library_open_note_command(const Injected& in, const HandleLockTokenArgs& args);

// Attaches every library command this module implements.
void wire_library_commands(CommandHandlers& h);

}  // namespace desktop
