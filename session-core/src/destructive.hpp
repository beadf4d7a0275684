// What every destructive operation on stored meeting material shares: audio
// release, transcript deletion, permanent deletion and the Trash.
//
// Each such operation writes a receipt naming its state and its inventory
// before its first destructive step, and advances it after each durable step,
// so a later call (or start-up) finishes the work from wherever it stopped.
// This module holds the pieces those receipts and their inventories are made
// of, and the two guards that keep an operation from starting while the
// meeting still has transcription work or a product operation in flight. The
// operations themselves live in their own modules (`retention` for audio).
//
// Nothing here takes a lock: callers run inside the meeting's lease and the
// library sequence lock (or the start-up scan under the writer lock).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "meeting_error.hpp"
#include "operation_store.hpp"
#include "storage.hpp"
#include "transcription_queue_receipts.hpp"

namespace session_core::transcription_queue {
struct MeetingDiscoveries;
}

namespace session_core::destructive {

// Receipts are read whole, never beyond this.
inline constexpr std::uint64_t kReceiptCap = 262144;
// Inventoried files are hashed in reads of this size.
inline constexpr std::size_t kInventoryChunk = 65536;

// ---------------------------------------------------------------------------
// Deletion state: the same three values, in this order, for every deletion
// receipt. A receipt only ever moves forward.

enum class DeletionState : std::uint8_t { Deleting, Staged, Removed };
// "deleting", "staged" or "removed".
std::string_view stored_name(DeletionState state);
// The state whose stored name is exactly `text`.
std::optional<DeletionState> deletion_state_from_text(std::string_view text);

// ---------------------------------------------------------------------------
// Inventory entries

// One inventoried file. Two entries match when all three fields are equal.
struct InventoryEntry {
  std::string relative_name;  // relative to the inventoried directory, "/" between components
  std::uint64_t byte_size = 0;
  std::string sha256;  // 64 lower-case hex digits
  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// {"relative_name", "byte_size", "sha256"} in that order.
json::Json to_json(const InventoryEntry& entry);
// Exactly the three keys (none missing, none extra), a string name, an
// unsigned 64-bit size and a 64-digit digest (lower case unless
// `accept_upper_hex`). The error is a short reason for the caller's own
// "malformed" refusal.
std::expected<InventoryEntry, std::string> inventory_entry_from_json(const json::Json& value,
                                                                     bool accept_upper_hex = false);

// Why a file could not be inventoried.
struct InspectFailure {
  // Unsafe: it could not be opened without following a link, its status could
  // not be read, or it is not a regular file with permission bits 0600.
  // Io: reading its content failed.
  enum Kind : std::uint8_t { Unsafe, Io };
  Kind kind = Unsafe;
  storage::IoError io;  // the underlying error (for Unsafe only when the open or status failed)
};

// What one inspection saw: the entry, and the status it was built from.
struct InspectedFile {
  InventoryEntry entry;
  fsx::FileStatus status;
};

// Opens `path` without following a final symbolic link, requires a regular
// 0600 file by the status of the open descriptor, takes `byte_size` from that
// status and hashes the content through the same descriptor in 64 KiB reads,
// so what was checked is what was hashed.
std::expected<InspectedFile, InspectFailure> inspect_inventory_file(const std::filesystem::path& path,
                                                                    std::string relative_name);

// ---------------------------------------------------------------------------
// Receipt files

struct ReceiptReadFailure {
  // Storage: refused by the private read (a link, not a regular 0600 file,
  // larger than the cap, or unreadable); `meeting` carries the refusal.
  // Malformed: not one strict JSON object; `reason` says why.
  enum Kind : std::uint8_t { Storage, Malformed };
  Kind kind = Malformed;
  std::optional<meeting::MeetingError> meeting;
  std::string reason;
};

// Reads a receipt whole under kReceiptCap through the meeting layer's private
// read, and parses it strictly as one JSON object. Schema, state and keys are
// the caller's to check.
std::expected<json::Json, ReceiptReadFailure> read_receipt_object(const std::filesystem::path& path);

struct ReceiptWriteFailure {
  // Json: the receipt could not be serialised; Io: the durable write failed.
  enum Kind : std::uint8_t { Json, Io };
  Kind kind = Io;
  std::string message;  // Json: the writer's text
  std::optional<storage::IoError> io;
};

// The stored bytes of a receipt: pretty two-space JSON, keys as given, no final newline.
std::expected<std::string, ReceiptWriteFailure> receipt_bytes(const json::Json& receipt);
// The first write of a receipt: create-new, so an existing receipt is never overwritten (EEXIST).
std::expected<void, ReceiptWriteFailure> write_first_receipt(const std::filesystem::path& path,
                                                             const json::Json& receipt);
// Every later state: a durable replacement (the old or the new receipt survives a crash).
std::expected<void, ReceiptWriteFailure> write_next_receipt(const std::filesystem::path& path,
                                                            const json::Json& receipt);

// ---------------------------------------------------------------------------
// Entering an operation

// What an operation on one meeting holds while it works: the meeting's lease,
// then the library sequence lock, and the record loaded under both. Members
// are destroyed in reverse order, so the sequence lock is released before the
// lease is dropped (dropping a lease takes the sequence lock itself).
struct MeetingOperationEntry {
  meeting_coordination::ActiveMeetingLease lease;
  meeting_coordination::MeetingStorageSequence sequence;
  std::filesystem::path meeting_dir;
  meeting::MeetingRecord record;
};

struct EntryFailure {
  // InvalidId: not a valid opaque id (nothing was taken). Coordination: the
  // lease or the sequence lock was refused (AlreadyActive: the meeting is held
  // elsewhere; the operation decides whether that is an error or a deferral).
  // Storage: the meeting directory could not be named. Meeting: the record did
  // not load (a record of another id is Malformed "meeting identifier mismatch").
  enum Kind : std::uint8_t { InvalidId, Coordination, Storage, Meeting };
  Kind kind = InvalidId;
  std::optional<meeting_coordination::MeetingCoordinationError> coordination;
  std::optional<storage::IoError> io;
  std::optional<meeting::MeetingError> meeting;
};

// Checks the id, takes the lease and then the sequence lock of
// `coordination`, and loads meetings/<meeting_id>/meeting.json. The caller
// applies its guards next (the transcription guard before the product one).
// A thread that already holds the sequence lock must not call this.
std::expected<MeetingOperationEntry, EntryFailure> enter_meeting_operation(
    meeting_coordination::MeetingStorageCoordination& coordination, const storage::StorageRoot& root,
    std::string_view meeting_id);

// ---------------------------------------------------------------------------
// Guards

// Whether `meeting_id` has unfinished transcription work, from a discovery
// of every meeting's queue asked for this meeting: the meeting is captured but
// not queued yet, or one of its queue items (wherever it lies) has neither a
// commit nor a "failed" terminal receipt (a "quarantined" one still blocks).
// The discovery's error is returned; it comes only from what concerns this
// meeting, so a stray entry or another meeting's damage never stops every
// meeting's deletion and retention.
transcription_queue::QueueResult<bool> has_unfinished_transcription_work(
    const storage::StorageRoot& root, std::string_view meeting_id);
// The same answer from a walk made for every meeting at once.
transcription_queue::QueueResult<bool> has_unfinished_transcription_work(
    const transcription_queue::MeetingDiscoveries& discoveries, std::string_view meeting_id);

// Whether a stored product operation without a commit names `meeting_id`
// (compared byte for byte with the lower-case UUID text). Opening the store
// may create its `operations` directory; the store's error is returned.
operation_store::StoreResult<bool> has_nonterminal_product_operation(const storage::StorageRoot& root,
                                                                     std::string_view meeting_id);

}  // namespace session_core::destructive
