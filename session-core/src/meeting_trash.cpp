// The Trash, declared in meeting_trash.hpp.
#include "meeting_trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "diagnostic.hpp"
#include "library_capacity.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"

namespace session_core::meeting_trash {

namespace fs = std::filesystem;
using TKind = MeetingTrashError::Kind;
using RKind = MeetingRestoreError::Kind;

namespace {

// Indexed by the numeric value of TrashEntryState (Trashing 0, Trashed 1, Restoring 2).
// stored_name reads a name by that index, and parse_receipt turns a name back into a state by its
// position. Reordering either list would change the meaning of receipts already on disk.
constexpr std::array<std::string_view, 3> kStateNames = {"trashing", "trashed", "restoring"};

// Wraps a kind and optional detail as an unexpected value, so that trash functions can simply
// return tfail(...). rfail below does the same for restore errors.
std::unexpected<MeetingTrashError> tfail(TKind kind, std::string detail = {}) {
  return std::unexpected(MeetingTrashError{kind, std::move(detail)});
}
std::unexpected<MeetingRestoreError> rfail(RKind kind, std::string detail = {}) {
  return std::unexpected(MeetingRestoreError{kind, std::move(detail)});
}

// Reports each completed step by name to the caller's hook. An empty hook is skipped, so callers
// can pass the default {}.
void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

// stat follows symbolic links, so a link to an existing target counts as present. Any stat
// failure, not only a missing path, reads as absent.
bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Resolves a root-relative path through the StorageRoot and flattens its error into the display
// string the callers pass on as detail.
std::expected<fs::path, std::string> resolve(const storage::StorageRoot& root, const fs::path& relative) {
  auto path = root.resolve(relative);
  if (!path) return std::unexpected(storage::display(path.error()));
  return std::move(*path);
}

// The three paths of one meeting's Trash entry.
struct EntryPaths {
  fs::path receipt;  // trash/<id>.json
  fs::path live;     // meetings/<id>
  fs::path trashed;  // trash/<id>
};

// Resolves the three paths of one entry and stops at the first failure. The receipt path is not
// resolved itself but built on the resolved trash directory. For id "m1" this gives trash/m1.json,
// meetings/m1 and trash/m1.
std::expected<EntryPaths, std::string> entry_paths(const storage::StorageRoot& root, const std::string& id) {
  auto trash = resolve(root, kTrashDirectory);
  if (!trash) return std::unexpected(trash.error());
  auto live = resolve(root, fs::path(storage::kMeetingsDir) / id);
  if (!live) return std::unexpected(live.error());
  auto trashed = resolve(root, fs::path(kTrashDirectory) / id);
  if (!trashed) return std::unexpected(trashed.error());
  return EntryPaths{*trash / (id + ".json"), std::move(*live), std::move(*trashed)};
}

// Nothing or an I/O message.
std::expected<void, std::string> write_receipt(const fs::path& path, const TrashEntryReceipt& receipt,
                                               bool create_new) {
  // write_first_receipt is used only for the initial "trashing" receipt, and write_next_receipt
  // for each later state change of an existing one. A Json failure carries its own message; any
  // other failure carries an I/O error that is displayed.
  auto written = create_new ? destructive::write_first_receipt(path, to_json(receipt))
                            : destructive::write_next_receipt(path, to_json(receipt));
  if (written) return {};
  if (written.error().kind == destructive::ReceiptWriteFailure::Json) return std::unexpected(written.error().message);
  return std::unexpected(storage::display(*written.error().io));
}

// Flushes a directory after a rename inside it, so that the rename is durable before the receipt
// records it.
std::expected<void, std::string> sync_dir(const fs::path& dir) {
  if (auto ok = storage::sync_directory(dir); !ok) return std::unexpected(storage::display(ok.error()));
  return {};
}

// Returns nothing when there is no row, or when the row has neither a title nor a folder. A null
// organization in a receipt therefore means there is nothing to reinstate.
std::optional<TrashedOrganization> snapshot_organization(const storage::StorageRoot& root, Organization& organization,
                                                         std::string_view meeting_id) {
  auto row = organization.meeting_row(root, meeting_id);
  if (!row || (!row->title && !row->folder_id)) return std::nullopt;
  return TrashedOrganization{row->title, row->folder_id};
}

// Finishes a move from its "trashing" receipt, for both a fresh move and an interrupted one. Any
// other state returns success without touching anything. Order: forget the organization row,
// rename, flush both directories, then record "trashed". A crash at any point leaves "trashing",
// so a rerun repeats only what is missing.
std::expected<void, MeetingTrashError> finish_trashing(const storage::StorageRoot& root, Organization& organization,
                                                       const EntryPaths& paths, TrashEntryReceipt receipt,
                                                       const StepHook& hook) {
  if (receipt.state != TrashEntryState::Trashing) return {};
  // A truthy result from forget_meeting is treated as failure, and the move stops before the
  // directory is renamed.
  if (organization.forget_meeting(root, receipt.meeting_id)) return tfail(TKind::OrganizationNotRemoved);
  step(hook, "organization-forgotten");
  // When meetings/<id> is already gone, an earlier run has renamed it, and only the receipt update
  // remains.
  if (exists_following(paths.live)) {
    // Both places hold the meeting, so the move stops instead of overwriting trash/<id>.
    if (exists_following(paths.trashed)) return tfail(TKind::TrashLocationOccupied);
    if (auto moved = staging::rename_noreplace(paths.live, paths.trashed); !moved) {
      return tfail(TKind::Io, storage::display(moved.error()));
    }
    step(hook, "meeting-moved");
    // The destination directory is flushed first, then the source directory, before the receipt
    // can say "trashed".
    if (auto ok = sync_dir(paths.trashed.parent_path()); !ok) return tfail(TKind::Io, ok.error());
    step(hook, "trash-flushed");
    if (auto ok = sync_dir(paths.live.parent_path()); !ok) return tfail(TKind::Io, ok.error());
    step(hook, "meetings-flushed");
  }
  // receipt is this function's own copy, so changing its state affects only what is written here.
  receipt.state = TrashEntryState::Trashed;
  if (auto ok = write_receipt(paths.receipt, receipt, false); !ok) return tfail(TKind::Io, ok.error());
  step(hook, "receipt-trashed-written");
  return {};
}

// Writes restores/<id>.json, creating restores/ on first use. It copies the two times from the
// trash receipt and adds `now` as the restore time.
std::expected<void, std::string> write_restore_audit_receipt(const storage::StorageRoot& root,
                                                             const TrashEntryReceipt& receipt, std::uint64_t now,
                                                             const StepHook& hook) {
  auto restores = resolve(root, kRestoresDirectory);
  if (!restores) return std::unexpected(restores.error());
  if (!exists_following(*restores)) {
    if (auto made = storage::create_private_dir(*restores); !made) {
      return std::unexpected(storage::display(made.error()));
    }
    step(hook, "restores-directory-created");
  }
  json::Json audit = json::Json::object();
  audit["schema"] = kRestoreSchema;
  audit["meeting_id"] = receipt.meeting_id;
  audit["trashed_at_epoch_seconds"] = receipt.deleted_at_epoch_seconds;
  audit["purge_after_epoch_seconds"] = receipt.purge_after_epoch_seconds;
  audit["restored_at_epoch_seconds"] = now;
  auto written = destructive::write_next_receipt(*restores / (receipt.meeting_id + ".json"), audit);
  if (!written) {
    if (written.error().kind == destructive::ReceiptWriteFailure::Json) {
      return std::unexpected(written.error().message);
    }
    return std::unexpected(storage::display(*written.error().io));
  }
  step(hook, "audit-written");
  return {};
}

// Every regular file of trash/ that loads as a trash receipt, with its path,
// in listing order. Nothing when trash/ does not exist.
struct LoadedEntry {
  fs::path path;
  TrashEntryReceipt receipt;
};

// Receipts that do not load, and files whose name is not their own meeting_id plus ".json", are
// skipped silently rather than failing the walk.
std::expected<std::vector<LoadedEntry>, std::string> walk_trash(const storage::StorageRoot& root) {
  auto trash = resolve(root, kTrashDirectory);
  if (!trash) return std::unexpected(trash.error());
  std::vector<LoadedEntry> out;
  std::error_code ec;
  fs::directory_iterator it(*trash, ec);
  // A missing trash/ directory means nothing has ever been trashed, and it gives an empty list
  // rather than an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  auto io = [](std::error_code code) { return std::unexpected(storage::display(storage::IoError::from_code(code))); };
  if (ec) return io(ec);
  // increment reports errors through ec, so ec is checked at the top of each pass and once more
  // after the loop ends.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io(ec);
    // The status is read without following links, so a symbolic link is not a regular file and is
    // skipped.
    auto status = fsx::status_path_nofollow(AT_FDCWD, it->path().native());
    if (!status) return io(status.error());
    if (!S_ISREG(status->mode)) continue;
    auto receipt = load_receipt(it->path());
    // Only <meeting_id>.json is a meeting's entry; a copy left under a
    // temporary name by an interrupted write would list the meeting twice.
    if (!receipt || it->path().filename().string() != receipt->meeting_id + ".json") continue;
    out.push_back({it->path(), std::move(*receipt)});
  }
  if (ec) return io(ec);
  return out;
}

}  // namespace

// The enum's numeric value is the index into kStateNames.
std::string_view stored_name(TrashEntryState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Saturates instead of wrapping. With now 1,000 the result is 2,593,000. With now within 2,592,000
// of the largest u64, the test is true and the result is that maximum, so the entry is never due.
std::uint64_t purge_after(std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return now > kMax - kTrashRetentionSeconds ? kMax : now + kTrashRetentionSeconds;
}

// The kinds without a fixed text here (Meeting, Io, OperationStore, Deletion) return the wrapped
// error's message kept in detail.
std::string display(const MeetingTrashError& error) {
  switch (error.kind) {
    case TKind::CoordinationUnavailable: return "meeting storage coordination is unavailable";
    case TKind::NonterminalTranscription: return "meeting has nonterminal transcription work";
    case TKind::NonterminalProductOperation: return "meeting has a nonterminal product operation";
    case TKind::MalformedReceipt: return "trash receipt is malformed";
    case TKind::NoSuchMeeting: return "no such meeting";
    case TKind::BeingRestored: return "this meeting is being restored from trash";
    case TKind::OrganizationNotRemoved: return "meeting organization row could not be removed";
    case TKind::TrashLocationOccupied: return "a meeting already occupies the trash location";
    default: return error.detail;
  }
}

std::string display(const MeetingRestoreError& error) {
  switch (error.kind) {
    case RKind::CoordinationUnavailable: return "meeting storage coordination is unavailable";
    case RKind::MalformedReceipt: return "trash receipt is malformed";
    case RKind::NoSuchTrashEntry: return "no such trash entry";
    case RKind::StillTrashing: return "this meeting is still being moved to trash";
    case RKind::RestoreDestinationOccupied: return "a meeting already exists at the restore destination";
    case RKind::BeingPurged: return "this meeting is being purged from trash";
    case RKind::AlreadyPurged: return "this meeting was already purged and cannot be restored";
    case RKind::LibraryFull: return "the library already holds as many meetings as it can list";
    default: return error.detail;
  }
}

// "organization" is always written, as null when there is no snapshot. Inside it, a missing title
// or folder is written as null, which parse_receipt reads back as absent.
json::Json to_json(const TrashEntryReceipt& receipt) {
  json::Json out = json::Json::object();
  out["schema"] = kTrashEntrySchema;
  out["meeting_id"] = receipt.meeting_id;
  out["state"] = stored_name(receipt.state);
  out["deleted_at_epoch_seconds"] = receipt.deleted_at_epoch_seconds;
  out["purge_after_epoch_seconds"] = receipt.purge_after_epoch_seconds;
  if (receipt.organization) {
    json::Json org = json::Json::object();
    org["title"] = receipt.organization->title ? json::Json(*receipt.organization->title) : json::Json(nullptr);
    org["folder_id"] =
        receipt.organization->folder_id ? json::Json(*receipt.organization->folder_id) : json::Json(nullptr);
    out["organization"] = std::move(org);
  } else {
    out["organization"] = nullptr;
  }
  json::Json list = json::Json::array();
  for (const auto& entry : receipt.artifacts) list.push_back(destructive::to_json(entry));
  out["artifacts"] = std::move(list);
  return out;
}

// Every rejection is MalformedReceipt with no detail. Unknown keys, a wrong schema, an unknown
// state name or a single bad artifact rejects the whole receipt.
std::expected<TrashEntryReceipt, MeetingTrashError> parse_receipt(std::string_view bytes) {
  auto malformed = [] { return tfail(TKind::MalformedReceipt); };
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return malformed();
  // The first list holds the required keys and the second the optional ones. Only "organization"
  // may be left out.
  if (!json::require_keys(*value,
                          {"schema", "meeting_id", "state", "deleted_at_epoch_seconds", "purge_after_epoch_seconds",
                           "artifacts"},
                          {"organization"})) {
    return malformed();
  }
  auto schema = json::get_string(*value, "schema");
  if (!schema || *schema != kTrashEntrySchema) return malformed();
  TrashEntryReceipt receipt;
  auto id = json::get_string(*value, "meeting_id");
  auto state = json::get_string(*value, "state");
  auto deleted = json::get_u64(*value, "deleted_at_epoch_seconds");
  auto purge = json::get_u64(*value, "purge_after_epoch_seconds");
  auto list = json::get_array(*value, "artifacts");
  if (!id || !state || !deleted || !purge || !list) return malformed();
  // Paths are built from the id ("trash/<id>", "meetings/<id>"): one that is
  // no meeting id (".." among them) makes the receipt unreadable, and so it is
  // passed over like any stray file.
  if (!meeting::valid_opaque_id(*id)) return malformed();
  // The state is matched by its stored name, and its position in kStateNames becomes the enum
  // value.
  auto found = std::find(kStateNames.begin(), kStateNames.end(), *state);
  if (found == kStateNames.end()) return malformed();
  receipt.meeting_id = std::move(*id);
  receipt.state = static_cast<TrashEntryState>(found - kStateNames.begin());
  receipt.deleted_at_epoch_seconds = *deleted;
  receipt.purge_after_epoch_seconds = *purge;
  // A missing "organization" and a null one are read the same, as no snapshot.
  if (auto org = value->find("organization"); org != value->end() && !org->is_null()) {
    if (!org->is_object() || !json::require_keys(*org, {}, {"title", "folder_id"})) return malformed();
    auto title = json::get_optional_string(*org, "title");
    auto folder = json::get_optional_string(*org, "folder_id");
    if (!title || !folder) return malformed();
    receipt.organization = TrashedOrganization{std::move(*title), std::move(*folder)};
  }
  for (const auto& item : **list) {
    auto entry = destructive::inventory_entry_from_json(item);
    if (!entry) return malformed();
    receipt.artifacts.push_back(std::move(*entry));
  }
  return receipt;
}

// Reading is capped at the inventory receipt limit. A read failure becomes a Meeting error with
// its message, while bad content is MalformedReceipt.
std::expected<TrashEntryReceipt, MeetingTrashError> load_receipt(const fs::path& path) {
  auto bytes = meeting::read_private_bytes(path, meeting_deletion::kInventoryReceiptCap);
  if (!bytes) return tfail(TKind::Meeting, meeting::display(bytes.error()));
  return parse_receipt(*bytes);
}

// The id is checked before it is used in any path or lease. A lease already held elsewhere yields
// Deferred, not an error. An existing receipt means an earlier run got this far, so its state
// decides the result. Otherwise every precondition is checked before the first write.
std::expected<TrashMoveOutcome, MeetingTrashError> trash_meeting_wholly(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::string_view meeting_id, std::uint64_t now, const StepHook& hook) {
  if (!meeting::valid_opaque_id(meeting_id)) {
    return tfail(TKind::Meeting, meeting::display(meeting::MeetingError::malformed("meeting identifier mismatch")));
  }
  auto lease = coordination.acquire(meeting_id);
  if (!lease) {
    if (lease.error() == meeting_coordination::MeetingCoordinationError::AlreadyActive) {
      return TrashMoveOutcome::Deferred;
    }
    return tfail(TKind::CoordinationUnavailable);
  }
  // The meeting lease and the sequence lock object both stay in scope for the rest of this call.
  auto sequence = coordination.lock_sequence();
  if (!sequence) return tfail(TKind::CoordinationUnavailable);

  const std::string id(meeting_id);
  auto paths = entry_paths(root, id);
  if (!paths) return tfail(TKind::Io, paths.error());
  // Read without following links, so that only an absent receipt starts a fresh move. Any other
  // status failure is an I/O error rather than being taken as absent.
  auto receipt_status = fsx::status_path_nofollow(AT_FDCWD, paths->receipt.native());
  if (!receipt_status && receipt_status.error() != std::errc::no_such_file_or_directory) {
    return tfail(TKind::Io, storage::display(storage::IoError::from_code(receipt_status.error())));
  }
  if (receipt_status) {
    auto receipt = load_receipt(paths->receipt);
    if (!receipt) return std::unexpected(receipt.error());
    // A receipt under trash/<id>.json that names another meeting is treated as unreadable.
    if (receipt->meeting_id != meeting_id) return tfail(TKind::MalformedReceipt);
    switch (receipt->state) {
      // A finished move is answered as such, without repeating any check or write.
      case TrashEntryState::Trashed: return TrashMoveOutcome::AlreadyTrashed;
      case TrashEntryState::Restoring: return tfail(TKind::BeingRestored);
      case TrashEntryState::Trashing: break;
    }
    if (auto ok = finish_trashing(root, organization, *paths, std::move(*receipt), hook); !ok) {
      return std::unexpected(ok.error());
    }
    return TrashMoveOutcome::InterruptedTrashCompleted;
  }

  if (!exists_following(paths->live)) return tfail(TKind::NoSuchMeeting);
  if (auto ok = meeting::require_private_directory(paths->live); !ok) {
    return tfail(TKind::Meeting, meeting::display(ok.error()));
  }
  auto record = meeting::load_meeting(paths->live);
  if (!record) return tfail(TKind::Meeting, meeting::display(record.error()));
  if (record->meeting_id != meeting_id) {
    return tfail(TKind::Meeting, meeting::display(meeting::MeetingError::malformed("meeting identifier mismatch")));
  }
  auto unfinished = destructive::has_unfinished_transcription_work(root, meeting_id);
  if (!unfinished) {
    return tfail(TKind::Deletion, transcription_queue::display(unfinished.error()));
  }
  // Unfinished transcription work or a nonterminal product operation blocks the move before
  // anything is written.
  if (*unfinished) return tfail(TKind::NonterminalTranscription);
  auto pending = destructive::has_nonterminal_product_operation(root, meeting_id);
  if (!pending) return tfail(TKind::OperationStore, operation_store::display(pending.error()));
  if (*pending) return tfail(TKind::NonterminalProductOperation);
  // The inventory is taken while the directory is still in meetings/, and it is stored in the
  // receipt as its artifacts.
  auto inventory = meeting_deletion::take_inventory(paths->live);
  if (!inventory) return tfail(TKind::Deletion, meeting_deletion::display(inventory.error()));
  // A fresh move into an occupied place would leave a "trashing" receipt and
  // a forgotten organisation row that no retry can finish; refuse it while
  // nothing has been written.
  if (exists_following(paths->trashed)) return tfail(TKind::TrashLocationOccupied);

  TrashEntryReceipt receipt;
  receipt.meeting_id = id;
  receipt.state = TrashEntryState::Trashing;
  receipt.deleted_at_epoch_seconds = now;
  receipt.purge_after_epoch_seconds = purge_after(now);
  // The snapshot is taken here, before finish_trashing forgets the row, so the receipt holds what
  // a restore will put back.
  receipt.organization = snapshot_organization(root, organization, meeting_id);
  receipt.artifacts = std::move(*inventory);

  // The receipt's parent is the resolved trash directory, which is created on the first move.
  const fs::path trash = paths->receipt.parent_path();
  if (!exists_following(trash)) {
    if (auto made = storage::create_private_dir(trash); !made) return tfail(TKind::Io, storage::display(made.error()));
    step(hook, "trash-directory-created");
  }
  // create_new is true: this is the first receipt of the entry, which records "trashing" before
  // any change to the library.
  if (auto ok = write_receipt(paths->receipt, receipt, true); !ok) return tfail(TKind::Io, ok.error());
  step(hook, "receipt-trashing-written");
  if (auto ok = finish_trashing(root, organization, *paths, std::move(receipt), hook); !ok) {
    return std::unexpected(ok.error());
  }
  return TrashMoveOutcome::Trashed;
}

// The lease is taken first. If it is already held, the meeting is reported as still being moved to
// trash. The result is `resumed`: true only when the receipt was already "restoring" on entry.
std::expected<bool, MeetingRestoreError> restore_meeting_from_trash(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::string_view meeting_id, std::uint64_t now, const StepHook& hook) {
  if (!meeting::valid_opaque_id(meeting_id)) {
    return rfail(RKind::Meeting, meeting::display(meeting::MeetingError::malformed("meeting identifier mismatch")));
  }
  auto lease = coordination.acquire(meeting_id);
  if (!lease) {
    if (lease.error() == meeting_coordination::MeetingCoordinationError::AlreadyActive) {
      return rfail(RKind::StillTrashing);
    }
    return rfail(RKind::CoordinationUnavailable);
  }
  auto sequence = coordination.lock_sequence();
  if (!sequence) return rfail(RKind::CoordinationUnavailable);

  const std::string id(meeting_id);
  auto paths = entry_paths(root, id);
  if (!paths) return rfail(RKind::Io, paths.error());
  // The stat here follows links, unlike the check used for trashing, and any failure reads as no
  // entry.
  if (!exists_following(paths->receipt)) return rfail(RKind::NoSuchTrashEntry);
  auto loaded = load_receipt(paths->receipt);
  if (!loaded) {
    if (loaded.error().kind == TKind::MalformedReceipt) return rfail(RKind::MalformedReceipt);
    return rfail(RKind::Meeting, loaded.error().detail);
  }
  TrashEntryReceipt receipt = std::move(*loaded);
  if (receipt.meeting_id != meeting_id) return rfail(RKind::MalformedReceipt);
  const bool resumed = receipt.state == TrashEntryState::Restoring;
  // A "trashing" receipt means the move is not finished, so restoring would race its completion.
  if (receipt.state == TrashEntryState::Trashing) return rfail(RKind::StillTrashing);
  auto pending = meeting_deletion::pending_deletion_ids(root);
  if (!pending) return rfail(RKind::Io, meeting_deletion::display(pending.error()));
  // binary_search requires pending_deletion_ids to return its ids in sorted order. A meeting
  // queued for purging cannot be restored.
  if (std::binary_search(pending->begin(), pending->end(), id)) return rfail(RKind::BeingPurged);

  // Only a new restore checks the destination and the library capacity and writes "restoring". A
  // resumed one skips straight to moving the directory.
  if (receipt.state == TrashEntryState::Trashed) {
    if (exists_following(paths->live)) return rfail(RKind::RestoreDestinationOccupied);
    // The meetings held now (and those being recorded, whose directory may
    // not exist yet) plus this one: one more than the library can list would
    // make every meeting unavailable. This meeting is among the active ones,
    // as its lease is held.
    auto active = sequence->active_meeting_ids();
    if (!active) return rfail(RKind::CoordinationUnavailable);
    // The set of active ids removes duplicates between held and recording meetings. This meeting
    // is counted through its own lease, since it is not yet in meetings/.
    auto taken = library_capacity::places_taken(root, std::set<std::string>(active->begin(), active->end()));
    if (!taken) return rfail(RKind::Io, storage::display(taken.error()));
    if (library_capacity::over_capacity(*taken)) return rfail(RKind::LibraryFull);
    receipt.state = TrashEntryState::Restoring;
    if (auto ok = write_receipt(paths->receipt, receipt, false); !ok) return rfail(RKind::Io, ok.error());
    step(hook, "receipt-restoring-written");
  }
  // If trash/<id> is gone, an earlier run has already moved it back, or it was purged. The load
  // below tells the two apart.
  if (exists_following(paths->trashed)) {
    if (exists_following(paths->live)) return rfail(RKind::RestoreDestinationOccupied);
    if (auto moved = staging::rename_noreplace(paths->trashed, paths->live); !moved) {
      return rfail(RKind::Io, storage::display(moved.error()));
    }
    step(hook, "meeting-moved-back");
    // Order mirrors the move into trash: the destination meetings/ is flushed first, then trash/.
    if (auto ok = sync_dir(paths->live.parent_path()); !ok) return rfail(RKind::Io, ok.error());
    step(hook, "meetings-flushed");
    if (auto ok = sync_dir(paths->trashed.parent_path()); !ok) return rfail(RKind::Io, ok.error());
    step(hook, "trash-flushed");
  }

  auto record = meeting::load_meeting(paths->live);
  if (!record || record->meeting_id != meeting_id) {
    // Only a meeting that is in neither place was purged; one that is back
    // but does not load keeps its receipt (and its snapshot) for a retry.
    if (!exists_following(paths->live) && !exists_following(paths->trashed)) {
      (void)::unlink(paths->receipt.c_str());
      step(hook, "trash-receipt-unlinked");
      return rfail(RKind::AlreadyPurged);
    }
    if (!record) return rfail(RKind::Meeting, meeting::display(record.error()));
    return rfail(RKind::Meeting, meeting::display(meeting::MeetingError::malformed("meeting identifier mismatch")));
  }

  if (receipt.organization) {
    const auto& org = *receipt.organization;
    // A truthy result means the row could not be reinstated. The restore still goes on; it only
    // records the lost title and folder.
    if (organization.reinstate_meeting_organization(root, meeting_id, org.title, org.folder_id)) {
      // The snapshot leaves with the trash receipt below; keep what it said.
      const std::string detail = "meeting " + id + " title " + (org.title ? "\"" + *org.title + "\"" : "null") +
                                 " folder " + (org.folder_id ? *org.folder_id : "null");
      // For id "m1", title "Standup" and no folder, the detail reads: meeting m1 title "Standup"
      // folder null. The write is skipped if the diagnostics directory does not resolve, and its
      // result is ignored.
      if (auto diagnostics = root.resolve(storage::kDiagnosticsDir)) {
        (void)diagnostic::write_private_diagnostic(*diagnostics, kOrganizationLostDiagnostic, detail);
      }
    } else {
      step(hook, "organization-reinstated");
    }
  }
  // The audit record is written before the trash receipt goes. A failure here leaves the
  // "restoring" receipt, so a retry resumes and writes the audit again.
  if (auto ok = write_restore_audit_receipt(root, receipt, now, hook); !ok) return rfail(RKind::Io, ok.error());
  (void)::unlink(paths->receipt.c_str());
  step(hook, "trash-receipt-unlinked");
  return resumed;
}

// A read failure on trash/ is reported as Io. Entries in any state other than "trashed" are not
// listed. The title comes from the receipt's snapshot, not from the library.
std::expected<std::vector<TrashEntrySummary>, MeetingTrashError> list_trash_entries(const storage::StorageRoot& root) {
  auto entries = walk_trash(root);
  if (!entries) return tfail(TKind::Io, entries.error());
  std::vector<TrashEntrySummary> rows;
  for (const auto& e : *entries) {
    if (e.receipt.state != TrashEntryState::Trashed) continue;
    std::optional<std::string> title;
    if (e.receipt.organization) title = e.receipt.organization->title;
    rows.push_back({e.receipt.meeting_id, std::move(title), e.receipt.deleted_at_epoch_seconds,
                    e.receipt.purge_after_epoch_seconds});
  }
  // Newest deletion first. Entries deleted at the same second keep the directory listing order
  // from walk_trash.
  std::stable_sort(rows.begin(), rows.end(), [](const TrashEntrySummary& a, const TrashEntrySummary& b) {
    return a.deleted_at_epoch_seconds > b.deleted_at_epoch_seconds;
  });
  return rows;
}

// An entry is due when now is at or past its purge time. One failure is recorded as Failed and the
// loop goes on with the remaining entries.
std::expected<std::vector<TrashPurgeOutcome>, MeetingTrashError> execute_due_trash_purge(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::uint64_t now, const StepHook& hook) {
  auto entries = walk_trash(root);
  if (!entries) return tfail(TKind::Io, entries.error());
  std::vector<TrashPurgeOutcome> outcomes;
  for (const auto& e : *entries) {
    // With a purge time of 2,593,000, the entry is skipped at now 2,592,999 and purged at
    // 2,593,000.
    if (e.receipt.state != TrashEntryState::Trashed || now < e.receipt.purge_after_epoch_seconds) continue;
    auto removed =
        meeting_deletion::remove_meeting_directory(root, coordination, organization, e.receipt.meeting_id, "trash", hook);
    if (!removed) {
      outcomes.push_back({e.receipt.meeting_id, TrashPurgeOutcome::Failed});
    } else if (*removed == meeting_deletion::MeetingRemovalOutcome::Deferred) {
      outcomes.push_back({e.receipt.meeting_id, TrashPurgeOutcome::Deferred});
    } else {
      (void)::unlink(e.path.c_str());
      step(hook, "trash-receipt-unlinked");
      outcomes.push_back({e.receipt.meeting_id, TrashPurgeOutcome::Purged});
    }
  }
  return outcomes;
}

// Unlike the purge, the first error from any entry ends the whole run, and later entries are left
// for the next call.
std::expected<std::vector<std::string>, TrashReconcileError> reconcile_pending_trash(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::uint64_t now, const StepHook& hook) {
  auto entries = walk_trash(root);
  if (!entries) return std::unexpected(TrashReconcileError{TrashReconcileError::Io, entries.error()});
  std::vector<std::string> finished;
  for (const auto& e : *entries) {
    const std::string& id = e.receipt.meeting_id;
    switch (e.receipt.state) {
      case TrashEntryState::Trashing: {
        // trash_meeting_wholly reloads the receipt and resumes from it. Deferred and
        // AlreadyTrashed are not counted as finished.
        auto moved = trash_meeting_wholly(root, coordination, organization, id, now, hook);
        if (!moved) return std::unexpected(TrashReconcileError{TrashReconcileError::Trash, display(moved.error())});
        if (*moved == TrashMoveOutcome::Trashed || *moved == TrashMoveOutcome::InterruptedTrashCompleted) {
          finished.push_back(id);
        }
        break;
      }
      case TrashEntryState::Trashed: {
        auto trashed = resolve(root, fs::path(kTrashDirectory) / id);
        if (!trashed) return std::unexpected(TrashReconcileError{TrashReconcileError::Io, trashed.error()});
        // A "trashed" receipt with no trash/<id> directory describes nothing, so only the receipt
        // is dropped.
        if (!exists_following(*trashed)) {
          (void)::unlink(e.path.c_str());
          step(hook, "trash-receipt-unlinked");
        }
        break;
      }
      case TrashEntryState::Restoring: {
        auto restored = restore_meeting_from_trash(root, coordination, organization, id, now, hook);
        if (restored) {
          finished.push_back(id);
        } else if (restored.error().kind != RKind::AlreadyPurged) {
          return std::unexpected(TrashReconcileError{TrashReconcileError::Restore, display(restored.error())});
        }
        break;
      }
    }
  }
  return finished;
}

}  // namespace session_core::meeting_trash
