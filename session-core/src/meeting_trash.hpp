// The Trash: moving a whole meeting directory from meetings/<id> to
// trash/<id>, restoring it, listing it and purging it after 30 days.
//
// A move writes trash/<id>.json ("trash-entry/1") in state "trashing" with the
// meeting's inventory and a snapshot of its title and folder, forgets the
// organisation row, renames the directory and writes "trashed". A restore
// writes "restoring", renames it back, reinstates the snapshot, writes the
// audit record restores/<id>.json ("meeting-restore/1") and unlinks the trash
// receipt. The purge deletes a due meeting through meeting_deletion and then
// unlinks its trash receipt. Every step resumes from the receipt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library_organization_port.hpp"
#include "meeting_coordination.hpp"
#include "meeting_deletion.hpp"
#include "storage.hpp"

namespace session_core::meeting_trash {

inline constexpr std::string_view kTrashEntrySchema = "trash-entry/1";
inline constexpr std::string_view kRestoreSchema = "meeting-restore/1";
inline constexpr std::string_view kTrashDirectory = "trash";
inline constexpr std::string_view kRestoresDirectory = "restores";
inline constexpr std::uint64_t kTrashRetentionSeconds = 2'592'000;
// The private diagnostic a restore writes when the title and folder it kept
// could not be put back.
inline constexpr std::string_view kOrganizationLostDiagnostic = "meeting_restore_organization_lost";

using StepHook = retention::StepHook;
using Organization = library_organization::LibraryOrganizationPort;
using DeletedArtifact = meeting_deletion::DeletedArtifact;

enum class TrashEntryState : std::uint8_t { Trashing, Trashed, Restoring };
std::string_view stored_name(TrashEntryState state);

struct TrashedOrganization {
  std::optional<std::string> title;
  std::optional<std::string> folder_id;
  friend bool operator==(const TrashedOrganization&, const TrashedOrganization&) = default;
};

struct TrashEntryReceipt {
  std::string meeting_id;
  TrashEntryState state = TrashEntryState::Trashing;
  std::uint64_t deleted_at_epoch_seconds = 0;
  std::uint64_t purge_after_epoch_seconds = 0;
  std::optional<TrashedOrganization> organization;
  std::vector<DeletedArtifact> artifacts;
  friend bool operator==(const TrashEntryReceipt&, const TrashEntryReceipt&) = default;
};

// `now` plus 30 days, saturating at the largest u64.
std::uint64_t purge_after(std::uint64_t now_epoch_seconds);

enum class TrashMoveOutcome : std::uint8_t { Deferred, Trashed, InterruptedTrashCompleted, AlreadyTrashed };

struct MeetingTrashError {
  enum Kind : std::uint8_t {
    CoordinationUnavailable,
    Meeting,
    Io,
    OperationStore,
    Deletion,
    NonterminalTranscription,
    NonterminalProductOperation,
    MalformedReceipt,
    NoSuchMeeting,
    BeingRestored,
    OrganizationNotRemoved,
    TrashLocationOccupied,
  };
  Kind kind = Io;
  std::string detail;  // the wrapped error's message
  friend bool operator==(const MeetingTrashError&, const MeetingTrashError&) = default;
};
std::string display(const MeetingTrashError& error);

struct MeetingRestoreError {
  enum Kind : std::uint8_t {
    CoordinationUnavailable,
    Meeting,
    Io,
    MalformedReceipt,
    NoSuchTrashEntry,
    StillTrashing,
    RestoreDestinationOccupied,
    BeingPurged,
    AlreadyPurged,
    // meetings/ already holds as many meetings as the library can list.
    LibraryFull,
  };
  Kind kind = Io;
  std::string detail;
  friend bool operator==(const MeetingRestoreError&, const MeetingRestoreError&) = default;
};
std::string display(const MeetingRestoreError& error);

json::Json to_json(const TrashEntryReceipt& receipt);
// Strict reading; `organization` may be absent (null), and so may each of its keys.
std::expected<TrashEntryReceipt, MeetingTrashError> parse_receipt(std::string_view bytes);
std::expected<TrashEntryReceipt, MeetingTrashError> load_receipt(const std::filesystem::path& path);

// Moves meetings/<id> into the Trash, or finishes a move its receipt records.
// A fresh move into an occupied trash/<id> is refused before anything is
// written. The caller must not hold the sequence lock.
std::expected<TrashMoveOutcome, MeetingTrashError> trash_meeting_wholly(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::string_view meeting_id, std::uint64_t now_epoch_seconds,
    const StepHook& step_hook = {});

// Brings a trashed meeting back. True when this call finished a restore an
// earlier call had begun. "Already purged" is answered only when the meeting
// is in neither place; a meeting that is back but does not load keeps its
// "restoring" receipt and fails with Meeting. A new restore that would make
// the library hold more meetings than it can list is refused (LibraryFull)
// before anything is written; one already begun is finished.
std::expected<bool, MeetingRestoreError> restore_meeting_from_trash(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::string_view meeting_id, std::uint64_t now_epoch_seconds,
    const StepHook& step_hook = {});

class MeetingTrashAuthority {
 public:
  MeetingTrashAuthority(storage::StorageRoot root,
                        std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
                        std::shared_ptr<Organization> organization)
      : root_(std::move(root)), coordination_(std::move(coordination)), organization_(std::move(organization)) {}
  std::expected<TrashMoveOutcome, MeetingTrashError> trash_meeting(std::string_view meeting_id,
                                                                   std::uint64_t now_epoch_seconds) const {
    return trash_meeting_wholly(root_, *coordination_, *organization_, meeting_id, now_epoch_seconds);
  }
  std::expected<bool, MeetingRestoreError> restore_meeting(std::string_view meeting_id,
                                                           std::uint64_t now_epoch_seconds) const {
    return restore_meeting_from_trash(root_, *coordination_, *organization_, meeting_id, now_epoch_seconds);
  }

 private:
  storage::StorageRoot root_;
  std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination_;
  std::shared_ptr<Organization> organization_;
};

struct TrashEntrySummary {
  std::string meeting_id;
  std::optional<std::string> title;
  std::uint64_t deleted_at_epoch_seconds = 0;
  std::uint64_t purge_after_epoch_seconds = 0;
  friend bool operator==(const TrashEntrySummary&, const TrashEntrySummary&) = default;
};

struct TrashPurgeOutcome {
  enum Kind : std::uint8_t { Purged, Deferred, Failed };
  std::string meeting_id;
  Kind kind = Purged;
  friend bool operator==(const TrashPurgeOutcome&, const TrashPurgeOutcome&) = default;
};

struct TrashReconcileError {
  enum Kind : std::uint8_t { Trash, Restore, Io };
  Kind kind = Io;
  std::string detail;  // the wrapped error's message
};
inline std::string display(const TrashReconcileError& error) { return error.detail; }

// "trashed" entries, newest first (stable for equal times). Always Io on failure.
std::expected<std::vector<TrashEntrySummary>, MeetingTrashError> list_trash_entries(const storage::StorageRoot& root);

// Deletes every "trashed" meeting whose purge time has come, in listing order.
std::expected<std::vector<TrashPurgeOutcome>, MeetingTrashError> execute_due_trash_purge(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::uint64_t now_epoch_seconds, const StepHook& step_hook = {});

// Start-up: finishes interrupted moves and restores, and drops "trashed"
// receipts whose directory has gone. Returns the ids it finished.
std::expected<std::vector<std::string>, TrashReconcileError> reconcile_pending_trash(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::uint64_t now_epoch_seconds, const StepHook& step_hook = {});

}  // namespace session_core::meeting_trash
