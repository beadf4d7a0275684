// Permanent deletion of one meeting directory, in meetings/ or in trash/.
//
// A deletion writes deletions/<id>.json ("meeting-deletion/1") with an
// inventory of every file before anything goes, then advances it:
// "deleting" (the organisation row may be forgotten, meeting.json may be
// gone), "staged" (the row is forgotten and meeting.json is gone, so no view
// lists the meeting; the rest of the tree may remain), "removed" (the tree is
// gone). The receipt is never removed. Every call, and start-up, resumes from
// the receipt; nothing is rolled back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "destructive.hpp"
#include "library_organization_port.hpp"
#include "meeting_coordination.hpp"
#include "retention.hpp"
#include "storage.hpp"

namespace session_core::meeting_deletion {

inline constexpr std::string_view kMeetingDeletionSchema = "meeting-deletion/1";
inline constexpr std::string_view kDeletionsDirectory = "deletions";
// At most this many files in one inventory.
inline constexpr std::size_t kInventoryLimit = 4096;
// Receipts that carry an inventory are read up to this size: a full inventory
// of 4096 entries is larger than the plain receipt cap, and a receipt that
// was written must always be readable again, or its resume would be wedged.
inline constexpr std::uint64_t kInventoryReceiptCap = 32ull << 20;
// The private diagnostic start-up writes for a receipt it cannot read.
inline constexpr std::string_view kUnreadableReceiptDiagnostic = "meeting_deletion_receipt_unreadable";

using MeetingDeletionState = destructive::DeletionState;
using DeletedArtifact = destructive::InventoryEntry;
using StepHook = retention::StepHook;
using Organization = library_organization::LibraryOrganizationPort;

struct MeetingDeletionReceipt {
  std::string meeting_id;
  MeetingDeletionState state = MeetingDeletionState::Deleting;
  std::vector<DeletedArtifact> artifacts;  // sorted by relative_name
  friend bool operator==(const MeetingDeletionReceipt&, const MeetingDeletionReceipt&) = default;
};

enum class MeetingRemovalOutcome : std::uint8_t { Deferred, Removed, InterruptedRemovalCompleted, AlreadyRemoved };

struct MeetingDeletionError {
  enum Kind : std::uint8_t {
    CoordinationUnavailable,
    Meeting,
    Io,
    Json,
    OperationStore,
    TranscriptionQueue,
    NonterminalTranscription,
    NonterminalProductOperation,
    MalformedReceipt,
    UnsafeEntry,
    InventoryTooLarge,
    NoSuchMeeting,
    OrganizationNotRemoved,
  };
  Kind kind = Io;
  std::string detail;  // the wrapped error's message (Meeting, Io, Json, OperationStore, TranscriptionQueue)
  friend bool operator==(const MeetingDeletionError&, const MeetingDeletionError&) = default;
};
// The variant's fixed text, or the wrapped error's message.
std::string display(const MeetingDeletionError& error);

json::Json to_json(const MeetingDeletionReceipt& receipt);
// Strict reading: exactly the four keys, the schema and one of the three states.
std::expected<MeetingDeletionReceipt, MeetingDeletionError> parse_receipt(std::string_view bytes);
// The private read (Meeting on refusal) and the strict parse (MalformedReceipt).
std::expected<MeetingDeletionReceipt, MeetingDeletionError> load_receipt(const std::filesystem::path& path);

// Why a tree could not be inventoried.
struct InventoryFailure {
  enum Kind : std::uint8_t { Io, Meeting, UnsafeEntry, InventoryTooLarge };
  Kind kind = Io;
  std::string detail;
};

// Walks `directory` to any depth and appends one entry per regular file, named
// `prefix` + "/" + its path below `directory` (no prefix: the path alone). No
// link is followed; anything but a directory or a regular 0600 file is
// UnsafeEntry; each file is hashed through the descriptor whose status was
// checked. With `strict`, every directory must be a private 0700 directory
// (Meeting otherwise) and a name that is not UTF-8 is UnsafeEntry; without it,
// such bytes are replaced. The kInventoryLimit-th + 1 file is InventoryTooLarge.
std::expected<void, InventoryFailure> append_tree_inventory(const std::filesystem::path& directory,
                                                           std::string_view prefix, bool strict,
                                                           std::vector<DeletedArtifact>& inventory);

// Every regular file below `directory`, sorted by relative_name.
std::expected<std::vector<DeletedArtifact>, MeetingDeletionError> take_inventory(
    const std::filesystem::path& directory);

// The ids of readable receipts in deletions/ that are not "removed", sorted.
// A file that cannot be read is skipped.
std::expected<std::vector<std::string>, MeetingDeletionError> pending_deletion_ids(const storage::StorageRoot& root);

// Deletes meetings/<id> (or trash/<id> when `location` is exactly "trash"), or
// resumes the deletion its receipt records. Takes the meeting's lease and then
// the sequence lock: the caller must not hold the sequence lock.
std::expected<MeetingRemovalOutcome, MeetingDeletionError> remove_meeting_directory(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::string_view meeting_id, std::string_view location,
    const StepHook& step_hook = {});

// Start-up: finishes every pending deletion, in id order, and returns the ids
// it carried to "removed". A receipt named <valid id>.json that cannot be read
// is skipped, and reported once as a private diagnostic.
std::expected<std::vector<std::string>, MeetingDeletionError> reconcile_pending_meeting_deletions(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, const StepHook& step_hook = {});

}  // namespace session_core::meeting_deletion
