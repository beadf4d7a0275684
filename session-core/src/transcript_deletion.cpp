// Transcript deletion, declared in transcript_deletion.hpp.
#include "transcript_deletion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting_deletion.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"
#include "utf8_text.hpp"

namespace session_core::transcript_deletion {

namespace fs = std::filesystem;
using Kind = TranscriptDeletionError::Kind;
using meeting::bears_transcript;
using meeting::MeetingLifecycle;
using meeting::MeetingRecord;
using meeting::PendingStorageOperation;

namespace {

// These are the two directories that hold deletable material; every inventory name and receipt
// artifact begins with one of them.
constexpr std::string_view kTranscript = meeting::kTranscriptDirectory;
constexpr std::string_view kNotes = meeting::kNotesDirectory;
// Where the meeting export writes its files (meetings/<id>/export/).
constexpr std::string_view kExport = "export";

// These helpers fold lower-layer errors into TranscriptDeletionError, keeping the lower layer's
// display text as the detail for the Io and Meeting kinds.
std::unexpected<TranscriptDeletionError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(TranscriptDeletionError{kind, std::move(detail)});
}
std::unexpected<TranscriptDeletionError> io_fail(const storage::IoError& error) {
  return fail(Kind::Io, storage::display(error));
}
std::unexpected<TranscriptDeletionError> io_fail(std::error_code code) {
  return io_fail(storage::IoError::from_code(code));
}
std::unexpected<TranscriptDeletionError> meeting_fail(const meeting::MeetingError& error) {
  return fail(Kind::Meeting, meeting::display(error));
}
std::unexpected<TranscriptDeletionError> id_mismatch() {
  return meeting_fail(meeting::MeetingError::malformed("meeting identifier mismatch"));
}
std::unexpected<TranscriptDeletionError> malformed() { return fail(Kind::MalformedReceipt); }

// A null hook makes every progress point a no-op. Each call below comes right after the change its
// name reports.
void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

std::expected<fs::path, TranscriptDeletionError> meeting_directory(const storage::StorageRoot& root,
                                                                   std::string_view meeting_id) {
  // Resolution failure of meetings/<id> under the root is reported as Io, not as a missing
  // meeting.
  auto path = root.resolve(fs::path(storage::kMeetingsDir) / std::string(meeting_id));
  if (!path) return fail(Kind::Io, storage::display(path.error()));
  return std::move(*path);
}

std::expected<bool, TranscriptDeletionError> private_directory_exists(const fs::path& path) {
  // The path is checked without following a final link. Only "no such file" means absent and
  // yields false. An entry that exists but fails require_private_directory gives a Meeting error,
  // and any other stat failure gives Io.
  auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (!status) {
    if (status.error() == std::errc::no_such_file_or_directory) return false;
    return io_fail(status.error());
  }
  if (auto ok = meeting::require_private_directory(path); !ok) return meeting_fail(ok.error());
  return true;
}

std::expected<bool, TranscriptDeletionError> private_file_exists(const fs::path& path) {
  // The file is checked twice: once by path without following links, then again through an
  // O_NOFOLLOW descriptor. O_NONBLOCK keeps the open from stalling if a FIFO took the path between
  // the checks. Any mismatch is UnsafeEntry; for example, a regular file with mode 0644 fails the
  // exact 0600 test.
  auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (!status) {
    if (status.error() == std::errc::no_such_file_or_directory) return false;
    return io_fail(status.error());
  }
  if (!S_ISREG(status->mode)) return fail(Kind::UnsafeEntry);
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(Kind::UnsafeEntry);
  auto opened = fsx::status_fd(fd->get());
  if (!opened || !S_ISREG(opened->mode) || (opened->mode & 0777) != 0600) return fail(Kind::UnsafeEntry);
  return true;
}

// The real directory at `path` must be a private directory: Meeting otherwise.
std::expected<void, TranscriptDeletionError> require_meeting_directory(const fs::path& path) {
  // Unlike private_directory_exists, absence is an error here, reported as a Meeting error built
  // from the I/O code. The permission bits must be exactly 0700, so a 0750 directory is refused.
  auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (!status) return meeting_fail(meeting::MeetingError::from_io(storage::IoError::from_code(status.error())));
  if (!S_ISDIR(status->mode) || (status->mode & 0777) != 0700) {
    return meeting_fail(meeting::MeetingError::invalid_storage());
  }
  return {};
}

bool exists_following(const fs::path& path) {
  // This follows links, and any stat failure, not only a missing entry, counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names of the form <transcript|notes>/<plain components>.
bool valid_relative_name(std::string_view name, bool notes_directory) {
  // The name is split on '/'. Any ".." is refused, and so is "." as the first component. Empty and
  // "." components elsewhere are dropped. Because the loop runs while start <= size, a trailing
  // '/' yields one last empty part, which is discarded.
  if (name.empty() || name.front() == '/') return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (first && part == ".") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    first = false;
    start = end + 1;
  }
  // At least a directory and one more component are needed. "transcript" alone fails, and
  // "transcript//a.md" passes as {transcript, a.md}. "notes/x" passes only when the receipt says a
  // notes directory existed.
  if (parts.size() < 2) return false;
  if (!utf8_text::is_valid(parts.front())) return false;
  return parts.front() == kTranscript || (notes_directory && parts.front() == kNotes);
}

// With no '/', find returns npos and the whole name is returned.
std::string_view first_component(std::string_view name) { return name.substr(0, name.find('/')); }

std::expected<void, TranscriptDeletionError> write_receipt(const fs::path& path,
                                                           const TranscriptDeletionReceipt& receipt, bool create_new) {
  // create_new selects write_first_receipt for the initial Deleting receipt; every later state
  // change goes through write_next_receipt on the same path.
  auto written = create_new ? destructive::write_first_receipt(path, to_json(receipt))
                            : destructive::write_next_receipt(path, to_json(receipt));
  if (written) return {};
  if (written.error().kind == destructive::ReceiptWriteFailure::Json) return fail(Kind::Json, written.error().message);
  return io_fail(*written.error().io);
}

std::expected<void, TranscriptDeletionError> append_inventory(const fs::path& directory, std::string_view prefix,
                                                              std::vector<DeletedTranscriptArtifact>& inventory) {
  // Strict inventory mode is used, and each InventoryFailure kind maps to the matching error kind.
  // A value outside the switch falls through to a plain Io error.
  auto ok = meeting_deletion::append_tree_inventory(directory, prefix, /*strict=*/true, inventory);
  if (ok) return {};
  switch (ok.error().kind) {
    case meeting_deletion::InventoryFailure::Io: return fail(Kind::Io, ok.error().detail);
    case meeting_deletion::InventoryFailure::Meeting: return fail(Kind::Meeting, ok.error().detail);
    case meeting_deletion::InventoryFailure::UnsafeEntry: return fail(Kind::UnsafeEntry);
    case meeting_deletion::InventoryFailure::InventoryTooLarge: return fail(Kind::InventoryTooLarge);
  }
  return fail(Kind::Io);
}

void sort_inventory(std::vector<DeletedTranscriptArtifact>& inventory) {
  // Ordering by relative_name gives the strictly increasing order that load_receipt demands, and
  // that the binary_search and lower_bound in validate_staged_layout rely on.
  std::sort(inventory.begin(), inventory.end(),
            [](const auto& a, const auto& b) { return a.relative_name < b.relative_name; });
}

// Records whether the live notes directory existed, together with the sorted artifacts of both
// trees.
struct LiveInventory {
  bool notes_directory = false;
  std::vector<DeletedTranscriptArtifact> artifacts;
};

std::expected<LiveInventory, TranscriptDeletionError> take_live_inventory(const fs::path& dir) {
  // The transcript directory must exist, otherwise the result is NoAdmittedTranscript. The notes
  // directory is optional. Each tree is inventoried with its directory name as prefix, so names
  // come out as "transcript/..." and "notes/...".
  auto transcript = private_directory_exists(dir / kTranscript);
  if (!transcript) return std::unexpected(transcript.error());
  if (!*transcript) return fail(Kind::NoAdmittedTranscript);
  auto notes = private_directory_exists(dir / kNotes);
  if (!notes) return std::unexpected(notes.error());
  LiveInventory out;
  out.notes_directory = *notes;
  if (auto ok = append_inventory(dir / kTranscript, kTranscript, out.artifacts); !ok) return std::unexpected(ok.error());
  if (out.notes_directory) {
    if (auto ok = append_inventory(dir / kNotes, kNotes, out.artifacts); !ok) return std::unexpected(ok.error());
  }
  sort_inventory(out.artifacts);
  return out;
}

bool inventory_contains(const std::vector<DeletedTranscriptArtifact>& inventory, std::string_view name,
                        std::string_view sha) {
  // An entry matches only when both the name and the digest are equal. This is a linear scan.
  return std::any_of(inventory.begin(), inventory.end(),
                     [&](const auto& e) { return e.relative_name == name && e.sha256 == sha; });
}

// The inventory holds the record's current transcript and, when it names
// one, both files of its current note, each with the digest the record gives.
bool inventory_names_record(const std::vector<DeletedTranscriptArtifact>& inventory, const MeetingRecord& record) {
  const auto& transcript = record.artifacts.current_transcript;
  if (!transcript || !inventory_contains(inventory, transcript->relative_path, transcript->sha256)) return false;
  if (const auto& note = record.artifacts.current_note) {
    return inventory_contains(inventory, note->json.relative_path, note->json.sha256) &&
           inventory_contains(inventory, note->markdown.relative_path, note->markdown.sha256);
  }
  return true;
}

// The staging directory is <meeting>/<deletion directory>/<staging name>, a sibling of the
// receipt.
fs::path staging_dir(const fs::path& dir) { return dir / retention::kDeletionDirectory / kStagingName; }

std::expected<bool, TranscriptDeletionError> staged_material_is_gone(const fs::path& dir) {
  // The result is true only when the live transcript directory, the live notes directory and the
  // staging directory are all absent. Any one present gives false, and a present but non-private
  // one gives an error.
  for (const fs::path& path : {dir / kTranscript, dir / kNotes, staging_dir(dir)}) {
    auto present = private_directory_exists(path);
    if (!present) return std::unexpected(present.error());
    if (*present) return false;
  }
  return true;
}

std::expected<void, TranscriptDeletionError> terminal_record_is_consistent(const fs::path& dir,
                                                                           const MeetingRecord& record,
                                                                           TranscriptDeletionState state) {
  // A finished deletion needs the receipt in Removed, and a record that is Captured with no
  // transcript, no note and no pending operation. Any other combination is MalformedReceipt.
  if (state != TranscriptDeletionState::Removed || record.lifecycle != MeetingLifecycle::Captured ||
      record.artifacts.current_transcript || record.artifacts.current_note || record.pending_storage_operation) {
    return malformed();
  }
  auto gone = staged_material_is_gone(dir);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return malformed();
  return {};
}

std::expected<void, TranscriptDeletionError> sync_dir(const fs::path& dir) {
  if (auto ok = storage::sync_directory(dir); !ok) return io_fail(ok.error());
  return {};
}

// The meeting's export folder holds plaintext copies of the transcript and
// the note (transcript.md, note.md and the archive). A deleted transcript
// must leave every copy, so the folder goes as a whole, following no link.
// It is not inventoried: it is not the meeting's own record of anything, and
// an export can always be made again.
std::expected<void, TranscriptDeletionError> remove_export(const fs::path& dir, const StepHook& hook) {
  // A missing export folder counts as success, with no sync and no step. The existence check does
  // not follow a link at the folder's own path.
  const fs::path folder = dir / kExport;
  auto status = fsx::status_path_nofollow(AT_FDCWD, folder.native());
  if (!status) {
    if (status.error() == std::errc::no_such_file_or_directory) return {};
    return io_fail(status.error());
  }
  if (auto removed = staging::remove_tree(folder); !removed) return io_fail(removed.error());
  // Syncing the meeting directory after remove_tree makes the folder's removal durable.
  if (auto ok = sync_dir(dir); !ok) return ok;
  step(hook, "export-removed");
  return {};
}

std::expected<void, TranscriptDeletionError> stage_target(const fs::path& dir, const fs::path& staging,
                                                          std::string_view name, bool expected, const StepHook& hook) {
  // Each target is either still live or already moved into staging. This lets a resumed run skip a
  // move an earlier run finished.
  auto source = private_directory_exists(dir / name);
  if (!source) return std::unexpected(source.error());
  auto target = private_directory_exists(staging / name);
  if (!target) return std::unexpected(target.error());
  if (*source) {
    // A live source is moved only when the receipt expects it and nothing of that name is staged
    // yet; otherwise the state is contradictory.
    if (!expected || *target) return malformed();
    // The no-replace rename never overwrites an existing staged directory.
    if (auto moved = staging::rename_noreplace(dir / name, staging / name); !moved) return io_fail(moved.error());
    step(hook, name == kTranscript ? "transcript-staged" : "notes-staged");
    // Both parents are synced so that the directory's disappearance from the meeting and its
    // appearance in staging are both on disk before the next step.
    if (auto ok = sync_dir(dir); !ok) return ok;
    if (auto ok = sync_dir(staging); !ok) return ok;
    step(hook, "staging-flushed");
    return {};
  }
  // With the source gone, a staged copy must exist exactly when one is expected. For example,
  // notes with notes_directory false passes only if neither copy exists.
  if (*target != expected) return malformed();
  return {};
}

// With `subset` (a resumed "staged" receipt whose removal may have been
// interrupted), the staging tree may hold fewer directories and files than
// the receipt names, but nothing else and nothing changed.
std::expected<void, TranscriptDeletionError> validate_staged_layout(const fs::path& dir,
                                                                    const TranscriptDeletionReceipt& receipt,
                                                                    bool subset) {
  // Both live directories must already be gone before the staged tree is judged.
  for (const fs::path& live : {dir / kTranscript, dir / kNotes}) {
    auto present = private_directory_exists(live);
    if (!present) return std::unexpected(present.error());
    if (*present) return malformed();
  }
  const fs::path staging = staging_dir(dir);
  auto staged = private_directory_exists(staging);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return malformed();
  std::set<std::string> expected{std::string(kTranscript)};
  if (receipt.notes_directory) expected.insert(std::string(kNotes));
  std::set<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return io_fail(ec);
  // Every staging entry must be one of the expected names and a private directory. A stray file or
  // an unknown directory name is UnsafeEntry.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail(ec);
    const std::string name = it->path().filename().string();
    if (!expected.contains(name)) return fail(Kind::UnsafeEntry);
    if (auto ok = meeting::require_private_directory(it->path()); !ok) return meeting_fail(ok.error());
    found.insert(name);
  }
  if (ec) return io_fail(ec);
  // In subset mode, the found names only need to be contained in the expected names. For example,
  // with notes_directory true, a staging tree left holding only "transcript" passes. In full mode,
  // the two sets must be equal.
  if (subset ? !std::includes(expected.begin(), expected.end(), found.begin(), found.end()) : found != expected) {
    return malformed();
  }
  // The staged trees are re-inventoried with their own names as prefix, so the names line up with
  // the receipt's, as in "transcript/a.md".
  std::vector<DeletedTranscriptArtifact> seen;
  for (const std::string& name : found) {
    if (auto ok = append_inventory(staging / name, name, seen); !ok) return std::unexpected(ok.error());
  }
  sort_inventory(seen);
  if (!subset) {
    // Both lists are sorted by name, so plain vector equality compares every entry in order.
    if (seen != receipt.artifacts) return malformed();
    return {};
  }
  // Each remaining entry must appear in the sorted receipt with an equal name, and the entry found
  // by lower_bound must equal it in full. Receipt entries missing from disk are allowed in this
  // mode.
  for (const auto& entry : seen) {
    if (!std::binary_search(receipt.artifacts.begin(), receipt.artifacts.end(), entry,
                            [](const auto& a, const auto& b) { return a.relative_name < b.relative_name; })) {
      return malformed();
    }
    auto match = std::lower_bound(receipt.artifacts.begin(), receipt.artifacts.end(), entry,
                                  [](const auto& a, const auto& b) { return a.relative_name < b.relative_name; });
    if (*match != entry) return malformed();
  }
  return {};
}

std::expected<void, TranscriptDeletionError> write_record(const fs::path& dir, const MeetingRecord& record) {
  if (auto ok = meeting::write_meeting(dir, record); !ok) return meeting_fail(ok.error());
  return {};
}

std::expected<void, TranscriptDeletionError> finish_removal(const fs::path& dir, const fs::path& receipt_path,
                                                            MeetingRecord& record, TranscriptDeletionReceipt receipt,
                                                            const StepHook& hook) {
  // The receipt's state decides where work starts, and the phases run Deleting, then Staged, then
  // Removed, then clearing the record. A resumed call therefore continues from the last receipt
  // written. The record is changed in place.
  if (receipt.state == TranscriptDeletionState::Deleting) {
    // A pending audio deletion belongs to another operation, so this one stops without touching
    // anything.
    if (record.pending_storage_operation == PendingStorageOperation::AudioDeletion) {
      return fail(Kind::NonterminalProductOperation);
    }
    // A pending TranscriptDeletion means an earlier run already rewrote the record, which must
    // then show a transcript-less Captured meeting.
    if (record.pending_storage_operation == PendingStorageOperation::TranscriptDeletion) {
      if (record.lifecycle != MeetingLifecycle::Captured || record.artifacts.current_transcript ||
          record.artifacts.current_note) {
        return malformed();
      }
    } else {
      // Otherwise the record must still match the receipt. That means the same prior lifecycle, a
      // current transcript whose digest is the receipt's source, and the transcript and both note
      // files listed among the artifacts.
      const auto& transcript = record.artifacts.current_transcript;
      if (!bears_transcript(receipt.prior_lifecycle) || receipt.prior_lifecycle != record.lifecycle || !transcript ||
          transcript->sha256 != receipt.source_transcript_sha256 || receipt.artifacts.empty() ||
          !inventory_contains(receipt.artifacts, transcript->relative_path, transcript->sha256)) {
        return malformed();
      }
      if (const auto& note = record.artifacts.current_note) {
        if (!inventory_contains(receipt.artifacts, note->json.relative_path, note->json.sha256) ||
            !inventory_contains(receipt.artifacts, note->markdown.relative_path, note->markdown.sha256)) {
          return malformed();
        }
      }
      // The record drops its transcript and note and is marked TranscriptDeletion before any file
      // moves. A run interrupted after this point takes the branch at the pending-operation check.
      record.lifecycle = MeetingLifecycle::Captured;
      record.artifacts.current_transcript.reset();
      record.artifacts.current_note.reset();
      record.pending_storage_operation = PendingStorageOperation::TranscriptDeletion;
      if (auto ok = write_record(dir, record); !ok) return ok;
      step(hook, "record-rewritten");
    }
    if (auto ok = remove_export(dir, hook); !ok) return ok;
    const fs::path staging = staging_dir(dir);
    // On a resumed run, the staging directory may already exist from the earlier attempt.
    if (!exists_following(staging)) {
      if (auto made = storage::create_private_dir(staging); !made) return io_fail(made.error());
      step(hook, "staging-directory-created");
    }
    // The transcript tree is always expected. The notes tree is expected only when the receipt
    // recorded one.
    if (auto ok = stage_target(dir, staging, kTranscript, true, hook); !ok) return ok;
    if (auto ok = stage_target(dir, staging, kNotes, receipt.notes_directory, hook); !ok) return ok;
    // Staged is written only after the staged tree exactly matches the receipt's inventory.
    if (auto ok = validate_staged_layout(dir, receipt, /*subset=*/false); !ok) return ok;
    receipt.state = TranscriptDeletionState::Staged;
    if (auto ok = write_receipt(receipt_path, receipt, false); !ok) return ok;
    step(hook, "receipt-staged-written");
  }
  if (receipt.state == TranscriptDeletionState::Staged) {
    // If nothing live or staged remains, an earlier run already removed the staging tree, and only
    // the Removed receipt is left to write.
    auto gone = staged_material_is_gone(dir);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) {
      // Subset mode is used here because remove_tree may have been cut short, leaving part of the
      // staged tree.
      if (auto ok = validate_staged_layout(dir, receipt, /*subset=*/true); !ok) return ok;
      if (auto removed = staging::remove_tree(staging_dir(dir)); !removed) return io_fail(removed.error());
      step(hook, "staging-removed");
      // Syncing the deletion directory makes the staging tree's removal durable before Removed is
      // written.
      if (auto ok = sync_dir(dir / retention::kDeletionDirectory); !ok) return ok;
      step(hook, "deletion-flushed");
    }
    receipt.state = TranscriptDeletionState::Removed;
    if (auto ok = write_receipt(receipt_path, receipt, false); !ok) return ok;
    step(hook, "receipt-removed-written");
  }
  // The export folder is removed once more before the pending marker is cleared. Only then is the
  // record rewritten without the marker.
  if (record.pending_storage_operation == PendingStorageOperation::TranscriptDeletion) {
    if (auto ok = remove_export(dir, hook); !ok) return ok;
    record.pending_storage_operation.reset();
    if (auto ok = write_record(dir, record); !ok) return ok;
    step(hook, "record-cleared");
  }
  // The final state is checked in the same way transcript_deletion_completed checks it.
  return terminal_record_is_consistent(dir, record, TranscriptDeletionState::Removed);
}

// The receipt sits inside the deletion directory, next to the staging directory.
fs::path receipt_path_of(const fs::path& dir) { return dir / retention::kDeletionDirectory / kReceiptName; }

}  // namespace

std::string display(const TranscriptDeletionError& error) {
  switch (error.kind) {
    case Kind::CoordinationUnavailable: return "meeting storage coordination is unavailable";
    case Kind::NonterminalProductOperation: return "meeting has a nonterminal product operation";
    case Kind::NoAdmittedTranscript: return "meeting has no admitted transcript";
    case Kind::NoSuchMeeting: return "no such meeting";
    case Kind::MalformedReceipt: return "transcript deletion receipt is malformed";
    case Kind::UnsafeEntry: return "meeting storage contains an entry that is not a regular private file";
    case Kind::InventoryTooLarge: return "meeting storage holds more entries than a transcript inventory may describe";
    // Kinds not listed, such as Io, Meeting, Json and OperationStore, show the detail text taken
    // from the lower layer.
    default: return error.detail;
  }
}

// The artifacts are written in the receipt's stored order, which is sorted by name, as
// load_receipt requires.
json::Json to_json(const TranscriptDeletionReceipt& receipt) {
  json::Json out = json::Json::object();
  out["schema"] = kTranscriptDeletionSchema;
  out["meeting_id"] = receipt.meeting_id;
  out["state"] = destructive::stored_name(receipt.state);
  out["prior_lifecycle"] = meeting::stored_name(receipt.prior_lifecycle);
  out["source_transcript_sha256"] = receipt.source_transcript_sha256;
  out["notes_directory"] = receipt.notes_directory;
  json::Json list = json::Json::array();
  for (const auto& entry : receipt.artifacts) list.push_back(destructive::to_json(entry));
  out["artifacts"] = std::move(list);
  return out;
}

std::expected<TranscriptDeletionReceipt, TranscriptDeletionError> load_receipt(const fs::path& path) {
  // The read is capped at the inventory receipt limit, and any read failure is reported as a
  // Meeting error.
  auto bytes = meeting::read_private_bytes(path, meeting_deletion::kInventoryReceiptCap);
  if (!bytes) return meeting_fail(bytes.error());
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_object()) return malformed();
  if (!json::require_keys(*value, {"schema", "meeting_id", "state", "prior_lifecycle", "source_transcript_sha256",
                                   "notes_directory", "artifacts"})) {
    return malformed();
  }
  auto schema = json::get_string(*value, "schema");
  auto id = json::get_string(*value, "meeting_id");
  auto state_text = json::get_string(*value, "state");
  auto prior_text = json::get_string(*value, "prior_lifecycle");
  auto source = json::get_string(*value, "source_transcript_sha256");
  auto notes = json::get_bool(*value, "notes_directory");
  auto list = json::get_array(*value, "artifacts");
  // Every required key must be present with the right type, and the schema must equal
  // kTranscriptDeletionSchema. Any failure gives MalformedReceipt with no detail.
  if (!schema || *schema != kTranscriptDeletionSchema || !id || !state_text || !prior_text || !source || !notes ||
      !list) {
    return malformed();
  }
  auto state = destructive::deletion_state_from_text(*state_text);
  auto prior = meeting::lifecycle_from_stored_name(*prior_text);
  // The prior lifecycle must be one that bears a transcript. The meeting id must be a valid opaque
  // id, and the source digest must be 64 hex characters.
  if (!state || !prior || !bears_transcript(*prior) || !meeting::valid_opaque_id(*id) || !digest::is_hex64(*source)) {
    return malformed();
  }
  TranscriptDeletionReceipt receipt{std::move(*id), *state, *prior, std::move(*source), *notes, {}};
  // An empty artifact list is refused, because a transcript deletion always inventories at least
  // the source transcript.
  if ((*list)->empty()) return malformed();
  bool source_named = false;
  for (const auto& item : **list) {
    // Artifact digests may be stored in upper-case hex. Each artifact name must also pass
    // valid_relative_name under this receipt's notes flag.
    auto entry = destructive::inventory_entry_from_json(item, /*accept_upper_hex=*/true);
    if (!entry || !valid_relative_name(entry->relative_name, receipt.notes_directory)) return malformed();
    // Names must be strictly increasing. This refuses both out-of-order and duplicate entries:
    // "transcript/a" followed by "transcript/a" fails.
    if (!receipt.artifacts.empty() && !(receipt.artifacts.back().relative_name < entry->relative_name)) {
      return malformed();
    }
    if (first_component(entry->relative_name) == kTranscript && entry->sha256 == receipt.source_transcript_sha256) {
      source_named = true;
    }
    receipt.artifacts.push_back(std::move(*entry));
  }
  // At least one transcript/ artifact must carry the source digest.
  if (!source_named) return malformed();
  return receipt;
}

std::expected<TranscriptDeletionOutcome, TranscriptDeletionError> delete_meeting_transcript(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    std::string_view meeting_id, const StepHook& hook) {
  if (!meeting::valid_opaque_id(meeting_id)) return id_mismatch();
  // Another holder of the meeting's lease defers the call instead of failing it. Any other
  // coordination failure is CoordinationUnavailable.
  auto lease = coordination.acquire(meeting_id);
  if (!lease) {
    if (lease.error() == meeting_coordination::MeetingCoordinationError::AlreadyActive) {
      return TranscriptDeletionOutcome::Deferred;
    }
    return fail(Kind::CoordinationUnavailable);
  }
  // The lease and the sequence are kept in locals until the function returns.
  auto sequence = coordination.lock_sequence();
  if (!sequence) return fail(Kind::CoordinationUnavailable);

  auto dir = meeting_directory(root, meeting_id);
  if (!dir) return std::unexpected(dir.error());
  // The meeting directory is checked by following links for presence, and then, without following,
  // for being a 0700 directory.
  if (!exists_following(*dir)) return fail(Kind::NoSuchMeeting);
  if (auto ok = require_meeting_directory(*dir); !ok) return std::unexpected(ok.error());
  auto record = meeting::load_meeting(*dir);
  if (!record) return meeting_fail(record.error());
  if (record->meeting_id != meeting_id) return id_mismatch();

  const fs::path receipt_path = receipt_path_of(*dir);
  auto receipt_present = private_file_exists(receipt_path);
  if (!receipt_present) return std::unexpected(receipt_present.error());
  if (*receipt_present) {
    auto receipt = load_receipt(receipt_path);
    if (!receipt) return std::unexpected(receipt.error());
    if (receipt->meeting_id != meeting_id) return malformed();
    // This is computed before finish_removal, because that call can clear
    // pending_storage_operation on the record.
    const bool already = receipt->state == TranscriptDeletionState::Removed && !record->pending_storage_operation;
    if (auto ok = finish_removal(*dir, receipt_path, *record, std::move(*receipt), hook); !ok) {
      return std::unexpected(ok.error());
    }
    // A receipt already in Removed with no pending operation reports AlreadyRemoved. Any other
    // resumed receipt reports InterruptedRemovalCompleted.
    return already ? TranscriptDeletionOutcome::AlreadyRemoved : TranscriptDeletionOutcome::InterruptedRemovalCompleted;
  }

  // Without a receipt, any pending operation on the record, or a nonterminal one in the operation
  // store, blocks a new deletion.
  if (record->pending_storage_operation) return fail(Kind::NonterminalProductOperation);
  auto pending = destructive::has_nonterminal_product_operation(root, meeting_id);
  if (!pending) return fail(Kind::OperationStore, operation_store::display(pending.error()));
  if (*pending) return fail(Kind::NonterminalProductOperation);
  if (!bears_transcript(record->lifecycle) || !record->artifacts.current_transcript) {
    return fail(Kind::NoAdmittedTranscript);
  }
  // The record's artifacts are verified before the live trees are inventoried.
  if (auto ok = meeting::verify_record_artifacts(*dir, *record); !ok) return meeting_fail(ok.error());
  auto inventory = take_live_inventory(*dir);
  if (!inventory) return std::unexpected(inventory.error());
  // A file the record names that changed after it was verified would make a
  // receipt that neither its reader nor the resumption accepts; it is refused
  // before anything is written.
  if (!inventory_names_record(inventory->artifacts, *record)) {
    return meeting_fail(meeting::MeetingError::artifact_changed());
  }

  // The prior lifecycle and the source digest are stored so that a resumed run can confirm the
  // record still matches.
  TranscriptDeletionReceipt receipt{std::string(meeting_id),
                                    TranscriptDeletionState::Deleting,
                                    record->lifecycle,
                                    record->artifacts.current_transcript->sha256,
                                    inventory->notes_directory,
                                    std::move(inventory->artifacts)};
  const fs::path deletion = *dir / retention::kDeletionDirectory;
  // The deletion directory is created only when absent. Because existence here follows links, a
  // link at that path counts as present.
  if (!exists_following(deletion)) {
    if (auto made = storage::create_private_dir(deletion); !made) return io_fail(made.error());
    step(hook, "deletion-directory-created");
  }
  // The first Deleting receipt is written before any change to the record or the files.
  if (auto ok = write_receipt(receipt_path, receipt, true); !ok) return std::unexpected(ok.error());
  step(hook, "receipt-deleting-written");
  if (auto ok = finish_removal(*dir, receipt_path, *record, std::move(receipt), hook); !ok) {
    return std::unexpected(ok.error());
  }
  return TranscriptDeletionOutcome::Removed;
}

// This reports completion only. It gives false for a missing meeting, a missing receipt, another
// meeting's receipt, or a receipt not yet Removed. A Removed receipt whose record or directories
// disagree gives an error, not false.
std::expected<bool, TranscriptDeletionError> transcript_deletion_completed(const storage::StorageRoot& root,
                                                                           std::string_view meeting_id) {
  if (!meeting::valid_opaque_id(meeting_id)) return id_mismatch();
  auto dir = meeting_directory(root, meeting_id);
  if (!dir) return std::unexpected(dir.error());
  if (!exists_following(*dir)) return false;
  if (auto ok = require_meeting_directory(*dir); !ok) return std::unexpected(ok.error());
  const fs::path receipt_path = receipt_path_of(*dir);
  auto present = private_file_exists(receipt_path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return false;
  auto receipt = load_receipt(receipt_path);
  if (!receipt) return std::unexpected(receipt.error());
  if (receipt->meeting_id != meeting_id || receipt->state != TranscriptDeletionState::Removed) return false;
  auto record = meeting::load_meeting(*dir);
  if (!record) return meeting_fail(record.error());
  if (auto ok = terminal_record_is_consistent(*dir, *record, TranscriptDeletionState::Removed); !ok) {
    return std::unexpected(ok.error());
  }
  return true;
}

namespace {

// What one meeting's own stored deletion state is to blame for: its receipt
// does not read (or is no private file), or it disagrees with the record or
// the directories. Such a meeting stops only itself.
bool quarantines_alone(const TranscriptDeletionError& error) {
  // Only MalformedReceipt and UnsafeEntry count here. Every other kind aborts the whole
  // reconciliation pass.
  return error.kind == Kind::MalformedReceipt || error.kind == Kind::UnsafeEntry;
}

// Finishes one listed meeting's deletion if it has an unfinished one; the
// outcome, or none when there was nothing to finish.
std::expected<std::optional<TranscriptDeletionOutcome>, TranscriptDeletionError> reconcile_one(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    const fs::path& dir, const std::string& name, const StepHook& hook) {
  const fs::path receipt_path = receipt_path_of(dir);
  // Without a receipt there is nothing to finish.
  auto present = private_file_exists(receipt_path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  auto record = meeting::load_meeting(dir);
  if (!record) return meeting_fail(record.error());
  // A record marked TranscriptDeletion is always resumed. Otherwise a Removed receipt means
  // nothing is left to do.
  if (record->pending_storage_operation != PendingStorageOperation::TranscriptDeletion) {
    auto receipt = load_receipt(receipt_path);
    if (!receipt) return std::unexpected(receipt.error());
    if (receipt->state == TranscriptDeletionState::Removed) return std::nullopt;
  }
  // The full entry point is reused by name. It takes the lease and reloads the record and receipt
  // itself, and a Deferred outcome passes through unchanged.
  auto outcome = delete_meeting_transcript(root, coordination, name, hook);
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome;
}

}  // namespace

std::expected<TranscriptDeletionReconciliation, TranscriptDeletionError> reconcile_pending_transcript_deletions(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    const StepHook& hook) {
  auto meetings = root.resolve(storage::kMeetingsDir);
  if (!meetings) return fail(Kind::Io, storage::display(meetings.error()));
  // The meetings directory itself must be a 0700 directory.
  if (auto ok = require_meeting_directory(*meetings); !ok) return std::unexpected(ok.error());
  TranscriptDeletionReconciliation out;
  std::error_code ec;
  fs::directory_iterator it(*meetings, ec);
  if (ec) return io_fail(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail(ec);
    // The check does not follow links, so links and files among the meetings are skipped. So are
    // names that are not valid UTF-8 opaque ids.
    auto status = fsx::status_path_nofollow(AT_FDCWD, it->path().native());
    if (!status) return io_fail(status.error());
    if (!S_ISDIR(status->mode)) continue;
    const std::string name = it->path().filename().string();
    if (!utf8_text::is_valid(name) || !meeting::valid_opaque_id(name)) continue;
    auto outcome = reconcile_one(root, coordination, it->path(), name, hook);
    if (!outcome) {
      // A meeting whose own receipt or entries are at fault is listed as quarantined, and the pass
      // moves on to the next meeting.
      if (!quarantines_alone(outcome.error())) return std::unexpected(outcome.error());
      out.quarantined.push_back({name, outcome.error()});
      continue;
    }
    // Only meetings where this pass did work are listed; AlreadyRemoved and Deferred are not.
    if (*outcome == TranscriptDeletionOutcome::Removed ||
        *outcome == TranscriptDeletionOutcome::InterruptedRemovalCompleted) {
      out.finished.push_back(name);
    }
  }
  if (ec) return io_fail(ec);
  // The finished names are sorted because directory iteration order is unspecified.
  std::sort(out.finished.begin(), out.finished.end());
  return out;
}

}  // namespace session_core::transcript_deletion
