/*
 * Serves destructive meeting operations: it maps deletion states to stored names, turns inventory
 * entries to and from JSON, inspects inventoried files, reads and writes receipt objects, enters
 * an operation on one meeting, and answers the guard questions asked before one. Entering takes
 * the meeting's coordination lease, then the lock sequence, then resolves the meeting directory
 * and loads its record, stopping at the first failure. Receipts share one serialisation. The first
 * is written with a create-new call and each later one with a replace call.
 */
#include "destructive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "digest.hpp"
#include "meeting_files.hpp"
#include "transcription_queue.hpp"
#include "writer_lock.hpp"

namespace session_core::destructive {

namespace {

// stored_name indexes this array by the enum's value, so its order must follow DeletionState's
// order, and a new state needs an entry here.
constexpr std::array<std::string_view, 3> kStateNames = {"deleting", "staged", "removed"};

}  // namespace

// The state must be one of the three values in kStateNames.
std::string_view stored_name(DeletionState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// An exact, case-sensitive match. "staged" gives the second state, while "Staged" or an empty text
// gives nullopt.
std::optional<DeletionState> deletion_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<DeletionState>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Inventory entries

json::Json to_json(const InventoryEntry& entry) {
  json::Json out = json::Json::object();
  out["relative_name"] = entry.relative_name;
  out["byte_size"] = entry.byte_size;
  out["sha256"] = entry.sha256;
  return out;
}

// accept_upper_hex selects the looser digest check; every failure comes back as message text.
std::expected<InventoryEntry, std::string> inventory_entry_from_json(const json::Json& value,
                                                                     bool accept_upper_hex) {
  if (!value.is_object()) return std::unexpected("inventory entry is not an object");
  if (auto ok = json::require_keys(value, {"relative_name", "byte_size", "sha256"}); !ok) {
    return std::unexpected(ok.error().message);
  }
  InventoryEntry entry;
  auto name = json::get_string(value, "relative_name");
  if (!name) return std::unexpected(name.error().message);
  auto size = json::get_u64(value, "byte_size");
  if (!size) return std::unexpected(size.error().message);
  auto sha = json::get_string(value, "sha256");
  if (!sha) return std::unexpected(sha.error().message);
  // With accept_upper_hex false, a 64-digit digest containing "A" is refused, while the same
  // digest in lower case passes.
  const bool digest_ok = accept_upper_hex ? digest::is_hex64(*sha) : digest::is_lower_hex64(*sha);
  if (!digest_ok) return std::unexpected("inventory digest is invalid");
  entry.relative_name = std::move(*name);
  entry.byte_size = *size;
  entry.sha256 = std::move(*sha);
  return entry;
}

std::expected<InspectedFile, InspectFailure> inspect_inventory_file(const std::filesystem::path& path,
                                                                    std::string relative_name) {
  // O_NONBLOCK keeps a FIFO planted under an inventoried name from stalling
  // the open; it is refused below as not a regular file.
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // With O_NOFOLLOW, a symbolic link under the inventoried name fails the open, and that failure
  // is reported as Unsafe.
  if (!fd) return std::unexpected(InspectFailure{InspectFailure::Unsafe, storage::IoError::from_code(fd.error())});
  auto status = fsx::status_fd(fd->get());
  if (!status) {
    return std::unexpected(InspectFailure{InspectFailure::Unsafe, storage::IoError::from_code(status.error())});
  }
  // Only a regular file whose permission bits are exactly 0600 is hashed. A 0644 file, a directory
  // or a FIFO is refused as Unsafe before any byte is read.
  if (!S_ISREG(status->mode) || (status->mode & 0777) != 0600 || status->size < 0) {
    return std::unexpected(InspectFailure{InspectFailure::Unsafe, storage::invalid_private_storage()});
  }
  // A read failure while hashing is Io rather than Unsafe, which keeps a broken read apart from a
  // file of the wrong shape.
  auto sha = digest::sha256_fd_hex(fd->get(), kInventoryChunk);
  if (!sha) return std::unexpected(InspectFailure{InspectFailure::Io, storage::IoError::from_code(sha.error())});
  InspectedFile out;
  // The recorded size comes from the fstat taken before hashing, and the digest from the bytes
  // then read. The status is returned with the entry.
  out.entry = InventoryEntry{std::move(relative_name), static_cast<std::uint64_t>(status->size), std::move(*sha)};
  out.status = *status;
  return out;
}

// ---------------------------------------------------------------------------
// Receipt files

std::expected<json::Json, ReceiptReadFailure> read_receipt_object(const std::filesystem::path& path) {
  // The read is capped at kReceiptCap. A storage failure keeps its IoError, and a parse failure
  // becomes Malformed with the parser's message.
  auto bytes = meeting::read_private_bytes(path, kReceiptCap);
  if (!bytes) return std::unexpected(ReceiptReadFailure{ReceiptReadFailure::Storage, bytes.error(), {}});
  auto value = json::parse_strict(*bytes);
  if (!value) {
    return std::unexpected(ReceiptReadFailure{ReceiptReadFailure::Malformed, std::nullopt, value.error().message});
  }
  // Well-formed JSON that is not an object, such as an array, is still Malformed.
  if (!value->is_object()) {
    return std::unexpected(ReceiptReadFailure{ReceiptReadFailure::Malformed, std::nullopt, "receipt is not an object"});
  }
  return std::move(*value);
}

// Both receipt writers go through this one function, so a first receipt and its replacements are
// serialised the same way.
std::expected<std::string, ReceiptWriteFailure> receipt_bytes(const json::Json& receipt) {
  auto text = json::write_pretty(receipt);
  if (!text) return std::unexpected(ReceiptWriteFailure{ReceiptWriteFailure::Json, text.error().message, {}});
  return std::move(*text);
}

std::expected<void, ReceiptWriteFailure> write_first_receipt(const std::filesystem::path& path,
                                                             const json::Json& receipt) {
  auto text = receipt_bytes(receipt);
  if (!text) return std::unexpected(text.error());
  // The first receipt is written through durable_create_new; its storage error is passed back as
  // Io.
  if (auto ok = storage::durable_create_new(path, *text); !ok) {
    return std::unexpected(ReceiptWriteFailure{ReceiptWriteFailure::Io, {}, ok.error()});
  }
  return {};
}

std::expected<void, ReceiptWriteFailure> write_next_receipt(const std::filesystem::path& path,
                                                            const json::Json& receipt) {
  auto text = receipt_bytes(receipt);
  if (!text) return std::unexpected(text.error());
  // Each later receipt goes through durable_replace instead of a create-new call.
  if (auto ok = storage::durable_replace(path, *text); !ok) {
    return std::unexpected(ReceiptWriteFailure{ReceiptWriteFailure::Io, {}, ok.error()});
  }
  return {};
}

// ---------------------------------------------------------------------------
// Entering an operation

std::expected<MeetingOperationEntry, EntryFailure> enter_meeting_operation(
    meeting_coordination::MeetingStorageCoordination& coordination, const storage::StorageRoot& root,
    std::string_view meeting_id) {
  // The id is checked before anything is acquired, so a malformed id takes no lease and yields a
  // default EntryFailure.
  if (!meeting::valid_opaque_id(meeting_id)) return std::unexpected(EntryFailure{});
  // The lease for this meeting comes first and the lock sequence second; any failure in either is
  // reported as Coordination.
  auto lease = coordination.acquire(meeting_id);
  if (!lease) return std::unexpected(EntryFailure{EntryFailure::Coordination, lease.error(), {}, {}});
  auto sequence = coordination.lock_sequence();
  if (!sequence) return std::unexpected(EntryFailure{EntryFailure::Coordination, sequence.error(), {}, {}});
  auto dir = retention::meeting_dir(root, meeting_id);
  if (!dir) return std::unexpected(EntryFailure{EntryFailure::Storage, {}, dir.error(), {}});
  auto record = meeting::load_meeting(*dir);
  if (!record) return std::unexpected(EntryFailure{EntryFailure::Meeting, {}, {}, record.error()});
  // The entry holds the lease and the sequence together with the directory and the loaded record.
  return MeetingOperationEntry{std::move(*lease), std::move(*sequence), std::move(*dir), std::move(*record)};
}

// ---------------------------------------------------------------------------
// Guards

namespace {

// The meeting counts as unfinished when it is listed as captured but unqueued, or when any of its
// items has no commit and is not terminally Failed. For example, an item with a Failed terminal
// counts as settled, while an item with another terminal kind and no commit is still unfinished. A
// discovery error is passed on unchanged.
transcription_queue::QueueResult<bool> unfinished_in(
    const transcription_queue::QueueResult<transcription_queue::QueueDiscovery>& discovery,
    std::string_view meeting_id) {
  if (!discovery) return std::unexpected(discovery.error());
  for (const auto& unqueued : discovery->unqueued_captured_meetings) {
    if (unqueued == meeting_id) return true;
  }
  for (const auto& item : discovery->items) {
    if (item.request.meeting_id != meeting_id) continue;
    if (item.commit) continue;
    if (item.terminal && item.terminal->kind == transcription_queue::TranscriptionTerminalKind::Failed) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

// This overload runs a fresh discovery limited to this one meeting.
transcription_queue::QueueResult<bool> has_unfinished_transcription_work(
    const storage::StorageRoot& root, std::string_view meeting_id) {
  return unfinished_in(transcription_queue::TranscriptionQueue(root).discover_for_meeting(meeting_id), meeting_id);
}

// This overload reuses discoveries already gathered, which avoids a new scan for each meeting.
transcription_queue::QueueResult<bool> has_unfinished_transcription_work(
    const transcription_queue::MeetingDiscoveries& discoveries, std::string_view meeting_id) {
  return unfinished_in(discoveries.for_meeting(meeting_id), meeting_id);
}

// The operation store is opened on every call, and a failure to open it is returned as the result.
operation_store::StoreResult<bool> has_nonterminal_product_operation(const storage::StorageRoot& root,
                                                                     std::string_view meeting_id) {
  auto store = operation_store::OperationStore::open(root);
  if (!store) return std::unexpected(store.error());
  return store->has_nonterminal_operation(meeting_id);
}

}  // namespace session_core::destructive
