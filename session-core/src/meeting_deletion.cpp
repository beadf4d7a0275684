// Permanent deletion of a meeting directory, declared in meeting_deletion.hpp.
#include "meeting_deletion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "diagnostic.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"
#include "utf8_text.hpp"

namespace session_core::meeting_deletion {

namespace fs = std::filesystem;
using Kind = MeetingDeletionError::Kind;

namespace {

// The detail stays empty for kinds that display shows as fixed text; only the default branch of
// display returns it.
std::unexpected<MeetingDeletionError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(MeetingDeletionError{kind, std::move(detail)});
}
std::unexpected<MeetingDeletionError> io_fail(const storage::IoError& error) {
  return fail(Kind::Io, storage::display(error));
}
std::unexpected<MeetingDeletionError> meeting_fail(const meeting::MeetingError& error) {
  return fail(Kind::Meeting, meeting::display(error));
}

// An empty hook is skipped; otherwise the hook is told each named point the deletion has passed.
void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

// Whether anything exists at `path`, following links as stat does.
bool exists_following(const fs::path& path) {
  // stat follows links, so a dangling link counts as absent and a link to an existing entry counts
  // as present.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<fs::path, MeetingDeletionError> resolve(const storage::StorageRoot& root, const fs::path& relative) {
  auto path = root.resolve(relative);
  if (!path) return fail(Kind::Io, storage::display(path.error()));
  return std::move(*path);
}

std::expected<void, MeetingDeletionError> write_receipt(const fs::path& path, const MeetingDeletionReceipt& receipt,
                                                        bool create_new) {
  // create_new picks the first write of a receipt over a later rewrite; a Json failure keeps its
  // message, and any other failure is reported through its I/O error.
  auto written = create_new ? destructive::write_first_receipt(path, to_json(receipt))
                            : destructive::write_next_receipt(path, to_json(receipt));
  if (written) return {};
  if (written.error().kind == destructive::ReceiptWriteFailure::Json) return fail(Kind::Json, written.error().message);
  return io_fail(*written.error().io);
}

std::expected<void, MeetingDeletionError> sync_dir(const fs::path& dir) {
  if (auto ok = storage::sync_directory(dir); !ok) return io_fail(ok.error());
  return {};
}

// Carries the receipt to "removed". The unlink of meeting.json and the tree
// removal are flushed (their parent directory synchronised) before the receipt
// records them, so a power loss cannot bring the tree back beside a receipt
// that says it is gone.
std::expected<void, MeetingDeletionError> finish_removal(const storage::StorageRoot& root, Organization& organization,
                                                         const fs::path& directory, const fs::path& receipt_path,
                                                         MeetingDeletionReceipt receipt, const StepHook& hook) {
  // Deleting to Staged: a truthy result from forget_meeting is treated as failure and stops before
  // anything on disk is touched.
  if (receipt.state == MeetingDeletionState::Deleting) {
    if (organization.forget_meeting(root, receipt.meeting_id)) return fail(Kind::OrganizationNotRemoved);
    step(hook, "organization-forgotten");
    const fs::path record = directory / "meeting.json";
    // meeting.json may already be gone when an earlier run stopped after the unlink; then only the
    // Staged receipt write is repeated.
    if (exists_following(record)) {
      if (::unlink(record.c_str()) != 0) return io_fail(storage::IoError::last_errno());
      step(hook, "record-unlinked");
      if (auto ok = sync_dir(directory); !ok) return ok;
      step(hook, "directory-flushed");
    }
    receipt.state = MeetingDeletionState::Staged;
    if (auto ok = write_receipt(receipt_path, receipt, false); !ok) return ok;
    step(hook, "receipt-staged-written");
  }
  // Runs straight after the Deleting branch in the same call; a receipt loaded as Staged starts
  // here.
  if (receipt.state == MeetingDeletionState::Staged) {
    // Checked without following links; no_such_file_or_directory means an earlier run already
    // removed the tree, any other error stops before the receipt changes.
    auto present = fsx::status_path_nofollow(AT_FDCWD, directory.native());
    if (present) {
      if (auto removed = staging::remove_tree(directory); !removed) return io_fail(removed.error());
      step(hook, "tree-removed");
      if (auto ok = sync_dir(directory.parent_path()); !ok) return ok;
      step(hook, "parent-flushed");
    } else if (present.error() != std::errc::no_such_file_or_directory) {
      return io_fail(storage::IoError::from_code(present.error()));
    }
    // Written only after the parent directory is flushed, so Removed is recorded after the removal
    // is durable.
    receipt.state = MeetingDeletionState::Removed;
    if (auto ok = write_receipt(receipt_path, receipt, false); !ok) return ok;
    step(hook, "receipt-removed-written");
  }
  return {};
}

// Why a receipt in deletions/ was skipped, for start-up's report.
struct Skipped {
  // File name inside deletions/, as listed.
  std::string name;
  // display text of the receipt's load error.
  std::string reason;
};

// Lists deletions/ and returns, sorted, the meeting ids whose receipt is not Removed; unreadable
// regular files go to `skipped` when it is non-null. Example: a.json in Deleting, b.json in
// Removed and a complete temporary copy of a receipt give ["a"].
std::expected<std::vector<std::string>, MeetingDeletionError> scan_pending(const storage::StorageRoot& root,
                                                                           std::vector<Skipped>* skipped) {
  auto dir = resolve(root, kDeletionsDirectory);
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // No deletions directory means no deletion was ever started, so nothing is pending.
  if (ec == std::errc::no_such_file_or_directory) return ids;
  if (ec) return io_fail(storage::IoError::from_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail(storage::IoError::from_code(ec));
    const fs::path path = it->path();
    auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
    if (!status) return io_fail(storage::IoError::from_code(status.error()));
    // Directories, links and other non-regular entries are passed over and are not reported as
    // skipped.
    if (!S_ISREG(status->mode)) continue;
    auto receipt = load_receipt(path);
    if (!receipt) {
      if (skipped) skipped->push_back({path.filename().string(), display(receipt.error())});
      continue;
    }
    // Only <meeting_id>.json is a meeting's receipt. A durable write that a
    // crash interrupted leaves a complete copy under a temporary name, which
    // would otherwise keep a finished deletion pending for ever.
    if (path.filename().string() != receipt->meeting_id + ".json") continue;
    if (receipt->state != MeetingDeletionState::Removed) ids.push_back(receipt->meeting_id);
  }
  if (ec) return io_fail(storage::IoError::from_code(ec));
  // Sorted so start-up resumes deletions in a fixed order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Kinds without a fixed text (Io, Json, Meeting, TranscriptionQueue, OperationStore) show the
// detail they carry.
std::string display(const MeetingDeletionError& error) {
  switch (error.kind) {
    case Kind::CoordinationUnavailable: return "meeting storage coordination is unavailable";
    case Kind::NonterminalTranscription: return "meeting has nonterminal transcription work";
    case Kind::NonterminalProductOperation: return "meeting has a nonterminal product operation";
    case Kind::MalformedReceipt: return "meeting deletion receipt is malformed";
    case Kind::UnsafeEntry: return "meeting storage contains an entry that is not a regular private file";
    case Kind::InventoryTooLarge: return "meeting storage holds more entries than an inventory may describe";
    case Kind::NoSuchMeeting: return "no such meeting";
    case Kind::OrganizationNotRemoved: return "meeting organization row could not be removed";
    default: return error.detail;
  }
}

// Writes exactly the four keys parse_receipt requires, with the artifacts in inventory order.
json::Json to_json(const MeetingDeletionReceipt& receipt) {
  json::Json out = json::Json::object();
  out["schema"] = kMeetingDeletionSchema;
  out["meeting_id"] = receipt.meeting_id;
  out["state"] = destructive::stored_name(receipt.state);
  json::Json list = json::Json::array();
  for (const auto& entry : receipt.artifacts) list.push_back(destructive::to_json(entry));
  out["artifacts"] = std::move(list);
  return out;
}

// Every refusal, from the strict JSON parse to a single bad artifact entry, collapses into
// MalformedReceipt with no detail.
std::expected<MeetingDeletionReceipt, MeetingDeletionError> parse_receipt(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return fail(Kind::MalformedReceipt);
  if (!json::require_keys(*value, {"schema", "meeting_id", "state", "artifacts"})) return fail(Kind::MalformedReceipt);
  auto schema = json::get_string(*value, "schema");
  if (!schema || *schema != kMeetingDeletionSchema) return fail(Kind::MalformedReceipt);
  auto id = json::get_string(*value, "meeting_id");
  auto state_text = json::get_string(*value, "state");
  auto list = json::get_array(*value, "artifacts");
  if (!id || !state_text || !list) return fail(Kind::MalformedReceipt);
  auto state = destructive::deletion_state_from_text(*state_text);
  if (!state) return fail(Kind::MalformedReceipt);
  MeetingDeletionReceipt receipt{std::move(*id), *state, {}};
  for (const auto& item : **list) {
    auto entry = destructive::inventory_entry_from_json(item);
    if (!entry) return fail(Kind::MalformedReceipt);
    receipt.artifacts.push_back(std::move(*entry));
  }
  return receipt;
}

std::expected<MeetingDeletionReceipt, MeetingDeletionError> load_receipt(const fs::path& path) {
  // Read under the receipt size cap; read failures surface as the Meeting kind.
  auto bytes = meeting::read_private_bytes(path, meeting_deletion::kInventoryReceiptCap);
  if (!bytes) return meeting_fail(bytes.error());
  return parse_receipt(*bytes);
}

// Walks the tree depth-first with an explicit stack, appending one entry per regular file, named
// relative to `directory` with "/" separators and `prefix` in front. Example: file
// <directory>/capture/mic.wav with prefix "audio" becomes "audio/capture/mic.wav". Any entry other
// than a directory or regular file makes the whole walk UnsafeEntry; strict mode also requires
// each directory to be private and refuses names that are not valid UTF-8.
std::expected<void, InventoryFailure> append_tree_inventory(const fs::path& directory, std::string_view prefix,
                                                           bool strict, std::vector<DeletedArtifact>& inventory) {
  auto io = [](std::error_code code) {
    return std::unexpected(InventoryFailure{InventoryFailure::Io, storage::display(storage::IoError::from_code(code))});
  };
  auto unsafe = [] { return std::unexpected(InventoryFailure{InventoryFailure::UnsafeEntry, {}}); };
  std::vector<fs::path> stack{directory};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (strict) {
      if (auto ok = meeting::require_private_directory(dir); !ok) {
        return std::unexpected(InventoryFailure{InventoryFailure::Meeting, meeting::display(ok.error())});
      }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return io(ec);
      const fs::path path = it->path();
      // Not following links, so a link is seen as a link and refused below, not walked.
      auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
      if (!status) return io(status.error());
      if (S_ISDIR(status->mode)) {
        stack.push_back(path);
        continue;
      }
      if (!S_ISREG(status->mode)) return unsafe();
      // Checked before each append, so the inventory never exceeds kInventoryLimit entries.
      if (inventory.size() >= kInventoryLimit) {
        return std::unexpected(InventoryFailure{InventoryFailure::InventoryTooLarge, {}});
      }
      const fs::path relative = path.lexically_relative(directory);
      if (relative.empty() || relative.is_absolute()) return unsafe();
      std::string text = relative.generic_string();
      if (!utf8_text::is_valid(text)) {
        if (strict) return unsafe();
        // Lenient mode keeps a name that is not valid UTF-8 by replacing the bad bytes, so the
        // file is still listed.
        text = utf8_text::lossy(text);
      }
      auto inspected = destructive::inspect_inventory_file(path, prefix.empty() ? text : std::string(prefix) + "/" + text);
      if (!inspected) {
        if (inspected.error().kind == destructive::InspectFailure::Io) {
          return std::unexpected(InventoryFailure{InventoryFailure::Io, storage::display(inspected.error().io)});
        }
        // Every inspect failure other than I/O is taken as an unsafe entry.
        return unsafe();
      }
      inventory.push_back(std::move(inspected->entry));
    }
    if (ec) return io(ec);
  }
  return {};
}

// Lenient walk with no prefix, then sorted by name so the same tree always gives the same receipt
// list.
std::expected<std::vector<DeletedArtifact>, MeetingDeletionError> take_inventory(const fs::path& directory) {
  std::vector<DeletedArtifact> inventory;
  if (auto ok = append_tree_inventory(directory, {}, false, inventory); !ok) {
    switch (ok.error().kind) {
      case InventoryFailure::Io: return fail(Kind::Io, ok.error().detail);
      case InventoryFailure::Meeting: return fail(Kind::Meeting, ok.error().detail);
      case InventoryFailure::UnsafeEntry: return fail(Kind::UnsafeEntry);
      case InventoryFailure::InventoryTooLarge: return fail(Kind::InventoryTooLarge);
    }
  }
  std::sort(inventory.begin(), inventory.end(),
            [](const DeletedArtifact& a, const DeletedArtifact& b) { return a.relative_name < b.relative_name; });
  return inventory;
}

std::expected<std::vector<std::string>, MeetingDeletionError> pending_deletion_ids(const storage::StorageRoot& root) {
  return scan_pending(root, nullptr);
}

std::expected<MeetingRemovalOutcome, MeetingDeletionError> remove_meeting_directory(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, std::string_view meeting_id, std::string_view location, const StepHook& hook) {
  // Checked before the id is used to build any path or lease.
  if (!meeting::valid_opaque_id(meeting_id)) {
    return meeting_fail(meeting::MeetingError::malformed("meeting identifier mismatch"));
  }
  auto lease = coordination.acquire(meeting_id);
  if (!lease) {
    // A held lease means the meeting is in use, so removal is postponed rather than reported as an
    // error.
    if (lease.error() == meeting_coordination::MeetingCoordinationError::AlreadyActive) {
      return MeetingRemovalOutcome::Deferred;
    }
    return fail(Kind::CoordinationUnavailable);
  }
  // Taken after the lease, as the header requires; locals are destroyed in reverse, so the
  // sequence unlocks before the lease's release waits for it.
  auto sequence = coordination.lock_sequence();
  if (!sequence) return fail(Kind::CoordinationUnavailable);

  auto deletions = resolve(root, kDeletionsDirectory);
  if (!deletions) return std::unexpected(deletions.error());
  // The deletions directory is created on first use.
  if (!exists_following(*deletions)) {
    if (auto made = storage::create_private_dir(*deletions); !made) return io_fail(made.error());
    step(hook, "deletions-directory-created");
  }
  const std::string id(meeting_id);
  const fs::path receipt_path = *deletions / (id + ".json");
  auto live = resolve(root, fs::path(storage::kMeetingsDir) / id);
  if (!live) return std::unexpected(live.error());
  auto trashed = resolve(root, fs::path("trash") / id);
  if (!trashed) return std::unexpected(trashed.error());

  auto receipt_status = fsx::status_path_nofollow(AT_FDCWD, receipt_path.native());
  if (!receipt_status && receipt_status.error() != std::errc::no_such_file_or_directory) {
    return io_fail(storage::IoError::from_code(receipt_status.error()));
  }
  // An existing receipt wins over `location`: the removal it records is resumed instead of
  // starting a new one.
  if (receipt_status) {
    auto receipt = load_receipt(receipt_path);
    if (!receipt) return std::unexpected(receipt.error());
    if (receipt->meeting_id != meeting_id) return fail(Kind::MalformedReceipt);
    // The trash copy is preferred when it exists, otherwise the live directory.
    const fs::path source = exists_following(*trashed) ? *trashed : *live;
    if (receipt->state == MeetingDeletionState::Removed && !exists_following(source)) {
      return MeetingRemovalOutcome::AlreadyRemoved;
    }
    if (auto ok = finish_removal(root, organization, source, receipt_path, std::move(*receipt), hook); !ok) {
      return std::unexpected(ok.error());
    }
    return MeetingRemovalOutcome::InterruptedRemovalCompleted;
  }

  // No receipt: the caller's `location` decides where the meeting is looked for.
  const fs::path source = location == "trash" ? *trashed : *live;
  if (!exists_following(source)) return fail(Kind::NoSuchMeeting);
  if (auto ok = meeting::require_private_directory(source); !ok) return meeting_fail(ok.error());
  auto record = meeting::load_meeting(source);
  if (!record) return meeting_fail(record.error());
  if (record->meeting_id != meeting_id) {
    return meeting_fail(meeting::MeetingError::malformed("meeting identifier mismatch"));
  }
  // Every refusal here happens before a receipt exists, so a refused removal leaves no trace on
  // disk.
  auto unfinished = destructive::has_unfinished_transcription_work(root, meeting_id);
  if (!unfinished) return fail(Kind::TranscriptionQueue, transcription_queue::display(unfinished.error()));
  if (*unfinished) return fail(Kind::NonterminalTranscription);
  auto pending = destructive::has_nonterminal_product_operation(root, meeting_id);
  if (!pending) return fail(Kind::OperationStore, operation_store::display(pending.error()));
  if (*pending) return fail(Kind::NonterminalProductOperation);
  // The inventory is taken while the tree is intact, so the receipt lists what was there before
  // removal.
  auto inventory = take_inventory(source);
  if (!inventory) return std::unexpected(inventory.error());
  MeetingDeletionReceipt receipt{id, MeetingDeletionState::Deleting, std::move(*inventory)};
  // From this write on, a crash is resumed through the receipt branch above.
  if (auto ok = write_receipt(receipt_path, receipt, true); !ok) return std::unexpected(ok.error());
  step(hook, "receipt-deleting-written");
  if (auto ok = finish_removal(root, organization, source, receipt_path, std::move(receipt), hook); !ok) {
    return std::unexpected(ok.error());
  }
  return MeetingRemovalOutcome::Removed;
}

// Resumes every pending deletion found in deletions/, passing "meetings" as location, which the
// receipt branch ignores. Returns the ids whose removal finished now; deferred meetings are left
// out, and the first error stops the remaining ids.
std::expected<std::vector<std::string>, MeetingDeletionError> reconcile_pending_meeting_deletions(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    Organization& organization, const StepHook& hook) {
  std::vector<Skipped> skipped;
  auto ids = scan_pending(root, &skipped);
  if (!ids) return std::unexpected(ids.error());
  // A receipt named after a meeting that cannot be read hides a half-deleted
  // meeting; it is reported (not fatal: start-up must not stop on it).
  // Temporary files and other strays stay silent.
  for (const auto& s : skipped) {
    const std::string_view name = s.name;
    // Only names of the form <id>.json with a valid id are reported. Example: "abc.json" checks
    // "abc", while a bare ".json" or a temporary name is skipped.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    if (!meeting::valid_opaque_id(name.substr(0, name.size() - 5))) continue;
    // Writing the diagnostic is best effort: an unresolvable directory or a failed write is
    // ignored so start-up goes on.
    if (auto diagnostics = root.resolve(storage::kDiagnosticsDir)) {
      (void)diagnostic::write_private_diagnostic(*diagnostics, kUnreadableReceiptDiagnostic,
                                                 s.name + ": " + s.reason);
    }
  }
  std::vector<std::string> finished;
  for (const auto& id : *ids) {
    auto outcome = remove_meeting_directory(root, coordination, organization, id, "meetings", hook);
    if (!outcome) return std::unexpected(outcome.error());
    // Only outcomes that removed something in this run count as finished.
    if (*outcome == MeetingRemovalOutcome::Removed || *outcome == MeetingRemovalOutcome::InterruptedRemovalCompleted) {
      finished.push_back(id);
    }
  }
  return finished;
}

}  // namespace session_core::meeting_deletion
