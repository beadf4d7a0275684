// The audio release of one meeting directory: the receipted, staged state
// machine declared in retention.hpp.
#include "retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"
#include "transcription_queue.hpp"

namespace session_core::retention {

namespace fs = std::filesystem;
using meeting::ArtifactRef;
using meeting::AudioState;
using meeting::MeetingError;
using meeting::MeetingLifecycle;
using meeting::MeetingRecord;

namespace {

using Kind = RetentionError::Kind;

// The four audio names, in the order every check walks them.
constexpr std::array<std::string_view, 4> kAudioNames = {
    meeting::kMicrophoneFinalPath, meeting::kSystemFinalPath, meeting::kMicrophonePartialPath,
    meeting::kSystemPartialPath};

// These shorthands wrap each error source into RetentionError's matching kind, so the checks below
// can return them directly as std::unexpected.
std::unexpected<RetentionError> fail(Kind kind) { return std::unexpected(RetentionError::of(kind)); }
std::unexpected<RetentionError> meeting_fail(MeetingError error) {
  return std::unexpected(RetentionError::from_meeting(std::move(error)));
}
std::unexpected<RetentionError> io_fail(storage::IoError error) {
  return std::unexpected(RetentionError::from_io(std::move(error)));
}
std::unexpected<RetentionError> io_fail(std::error_code code) {
  return io_fail(storage::IoError::from_code(code));
}

// A hook that is not set is allowed; steps are reported only when one is set.
void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

fs::path deletion_dir(const fs::path& meeting_dir) { return meeting_dir / kDeletionDirectory; }
// A meeting's release has a single receipt, kept at a fixed name inside its deletion directory.
fs::path receipt_path(const fs::path& meeting_dir) {
  return deletion_dir(meeting_dir) / kAudioDeletionReceiptName;
}

// True if the path exists (not following a link; a link or a directory counts
// as present), false if it does not, Io for any other failure.
std::expected<bool, RetentionError> path_present(const fs::path& path) {
  // The status is taken without following a link, so a symlink at the name counts as present even
  // when its target is missing. Any error other than ENOENT, such as a permission error, is
  // reported as Io rather than read as absence.
  auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (status) return true;
  if (status.error() == std::errc::no_such_file_or_directory) return false;
  return io_fail(status.error());
}

std::expected<AudioDeletionReceipt, RetentionError> load_receipt(const fs::path& path) {
  // A read failure comes back as a Meeting error, and a parse failure as the parser's error.
  auto bytes = meeting::read_private_bytes(path, destructive::kReceiptCap);
  if (!bytes) return meeting_fail(bytes.error());
  return parse_audio_deletion_receipt(*bytes);
}

std::expected<DeletedArtifact, RetentionError> inspect_audio(const fs::path& path,
                                                             std::string_view relative_name) {
  // An Io failure during inspection stays an Io error. Any other refusal becomes UnsafeAudioFile,
  // which still carries the io detail.
  auto inspected = destructive::inspect_inventory_file(path, std::string(relative_name));
  if (!inspected) {
    if (inspected.error().kind == destructive::InspectFailure::Io) return io_fail(inspected.error().io);
    RetentionError error = RetentionError::of(Kind::UnsafeAudioFile);
    error.io = inspected.error().io;
    return std::unexpected(std::move(error));
  }
  return std::move(inspected->entry);
}

// The microphone leg comes before the system leg. The pointers point into `record`, so they are
// valid only while the record's artifacts are not modified.
std::vector<const ArtifactRef*> audio_references(const MeetingRecord& record) {
  std::vector<const ArtifactRef*> refs;
  if (record.artifacts.microphone_audio) refs.push_back(&*record.artifacts.microphone_audio);
  if (record.artifacts.system_audio) refs.push_back(&*record.artifacts.system_audio);
  return refs;
}

// Whether the meeting's deletion directory was there when looked at: when it
// was not, nothing staged in it can be either, and no name in it is probed.
enum class DeletionDirectory : bool { Absent, Present };

// The meeting's deletion directory: absent, or there and private (a link, a
// file or a directory that is not private there is refused).
std::expected<DeletionDirectory, RetentionError> check_deletion_directory(const fs::path& meeting_dir) {
  // Probing first separates absence, which is accepted, from an entry that is present and must
  // then pass the private-directory check.
  auto present = path_present(deletion_dir(meeting_dir));
  if (!present) return std::unexpected(present.error());
  if (!*present) return DeletionDirectory::Absent;
  if (auto ok = meeting::require_private_directory(deletion_dir(meeting_dir)); !ok) return meeting_fail(ok.error());
  return DeletionDirectory::Present;
}

// Unsafe when the staged copy of the audio file `name` exists.
std::expected<void, RetentionError> refuse_staged_copy(const fs::path& meeting_dir, std::string_view name,
                                                       DeletionDirectory deletion) {
  // Where there is no deletion directory, no staged copy can exist, so nothing is probed.
  if (deletion == DeletionDirectory::Absent) return {};
  auto staged = staged_path(meeting_dir, name);
  if (!staged) return std::unexpected(staged.error());
  auto present = path_present(*staged);
  if (!present) return std::unexpected(present.error());
  if (*present) return fail(Kind::Unsafe);
  return {};
}

// Used on the path without a receipt: a staged copy of any of the four audio names, with no
// receipt to account for it, refuses the meeting.
std::expected<void, RetentionError> ensure_no_staged_audio_without_receipt(const fs::path& meeting_dir,
                                                                          DeletionDirectory deletion) {
  for (std::string_view name : kAudioNames) {
    if (auto ok = refuse_staged_copy(meeting_dir, name, deletion); !ok) return ok;
  }
  return {};
}

std::expected<void, RetentionError> ensure_no_unbound_audio(const fs::path& meeting_dir,
                                                            const MeetingRecord& record,
                                                            DeletionDirectory deletion) {
  // For each of the four audio names that the record does not reference, neither a live file nor a
  // staged copy may exist. Example: a record that binds only the microphone final leg is refused
  // if any of the other three names is present.
  const auto refs = audio_references(record);
  for (std::string_view name : kAudioNames) {
    const bool bound = std::any_of(refs.begin(), refs.end(),
                                   [&](const ArtifactRef* ref) { return ref->relative_path == name; });
    if (bound) continue;
    auto live = path_present(meeting_dir / std::string(name));
    if (!live) return std::unexpected(live.error());
    if (*live) return fail(Kind::Unsafe);
    if (auto ok = refuse_staged_copy(meeting_dir, name, deletion); !ok) return ok;
  }
  return {};
}

// Ties a receipt to this record. The capture-session digest must match, the receipt must have as
// many entries as the record has audio references, no name may repeat, and each entry must name a
// referenced leg with the same digest. Example: a record with both references needs exactly two
// distinct matching entries. A record with no audio reference never matches.
std::expected<void, RetentionError> validate_receipt_binding(const MeetingRecord& record,
                                                             const AudioDeletionReceipt& receipt) {
  const auto& session = record.artifacts.capture_session;
  if (!session || session->sha256 != receipt.capture_session_sha256) return fail(Kind::InvalidReceipt);
  const auto refs = audio_references(record);
  if (refs.empty() || refs.size() != receipt.artifacts.size()) return fail(Kind::InvalidReceipt);
  for (std::size_t i = 0; i < receipt.artifacts.size(); ++i) {
    const DeletedArtifact& entry = receipt.artifacts[i];
    // Each entry is compared with all earlier ones; together with the size check, this makes the
    // entries one-to-one with the references.
    for (std::size_t j = 0; j < i; ++j) {
      if (receipt.artifacts[j].relative_name == entry.relative_name) return fail(Kind::InvalidReceipt);
    }
    auto ref = std::find_if(refs.begin(), refs.end(),
                            [&](const ArtifactRef* r) { return r->relative_path == entry.relative_name; });
    if (ref == refs.end() || (*ref)->sha256 != entry.sha256) return fail(Kind::InvalidReceipt);
  }
  return {};
}

// Where one inventoried leg is now: its live and staged paths and which exist.
struct LegPlace {
  fs::path live;
  fs::path staged;
  bool live_present = false;
  bool staged_present = false;
};

// The live path is resolved through the meeting layer and the staged path by name; staged_path
// refuses any name outside the four audio names.
std::expected<LegPlace, RetentionError> locate_leg(const fs::path& meeting_dir, const DeletedArtifact& entry) {
  LegPlace place;
  auto live = meeting::resolve_artifact(meeting_dir, entry.relative_name);
  if (!live) return meeting_fail(live.error());
  place.live = std::move(*live);
  auto staged = staged_path(meeting_dir, entry.relative_name);
  if (!staged) return std::unexpected(staged.error());
  place.staged = std::move(*staged);
  auto live_present = path_present(place.live);
  if (!live_present) return std::unexpected(live_present.error());
  auto staged_present = path_present(place.staged);
  if (!staged_present) return std::unexpected(staged_present.error());
  place.live_present = *live_present;
  place.staged_present = *staged_present;
  return place;
}

// The file at `path` inspects equal to `entry` (all three fields); Unsafe otherwise.
std::expected<void, RetentionError> require_inspects_equal(const fs::path& path, const DeletedArtifact& entry) {
  auto seen = inspect_audio(path, entry.relative_name);
  if (!seen) return std::unexpected(seen.error());
  // The comparison covers the whole inventory entry, so a difference in any of its fields refuses
  // the leg.
  if (*seen != entry) return fail(Kind::Unsafe);
  return {};
}

std::expected<void, RetentionError> validate_receipt_storage(const fs::path& meeting_dir,
                                                             const MeetingRecord& record,
                                                             const AudioDeletionReceipt& receipt) {
  // A receipt exists here, so the deletion directory is taken as present and the staged copies of
  // unbound names are probed too.
  if (auto ok = ensure_no_unbound_audio(meeting_dir, record, DeletionDirectory::Present); !ok) return ok;
  for (const DeletedArtifact& entry : receipt.artifacts) {
    auto place = locate_leg(meeting_dir, entry);
    if (!place) return std::unexpected(place.error());
    switch (receipt.state) {
      case DeletionState::Deleting:
        // An interrupted rename leaves the file in exactly one of its two places, so a leg that is
        // in both places or in neither is refused.
        if (place->live_present == place->staged_present) return fail(Kind::Unsafe);
        if (auto ok = require_inspects_equal(place->live_present ? place->live : place->staged, entry); !ok) {
          return ok;
        }
        break;
      case DeletionState::Staged:
        if (place->live_present) return fail(Kind::Unsafe);
        // A staged copy may already be gone, because removal unlinks one leg at a time before the
        // receipt moves on to Removed.
        if (place->staged_present) {
          if (auto ok = require_inspects_equal(place->staged, entry); !ok) return ok;
        }
        break;
      case DeletionState::Removed:
        if (place->live_present || place->staged_present) return fail(Kind::Unsafe);
        break;
    }
  }
  return {};
}

// A "released" record must point at the receipt file as it is, and the
// receipt must be final.
std::expected<void, RetentionError> check_released_binding(const fs::path& meeting_dir,
                                                           const MeetingRecord& record,
                                                           const AudioDeletionReceipt& receipt) {
  // A released record must carry a receipt reference that still verifies against the file, and the
  // receipt must have reached Removed.
  if (!record.retention.deletion_receipt) return fail(Kind::InvalidReceipt);
  if (auto ok = meeting::verify_artifact_ref(meeting_dir, *record.retention.deletion_receipt); !ok) {
    return meeting_fail(ok.error());
  }
  if (receipt.state != DeletionState::Removed) return fail(Kind::InvalidReceipt);
  return {};
}

std::expected<void, RetentionError> write_receipt_state(const fs::path& path, const AudioDeletionReceipt& receipt,
                                                        bool first) {
  // The first write creates the receipt and later writes replace it. A serialisation failure
  // becomes Json with its message; any other failure becomes Io.
  auto written = first ? destructive::write_first_receipt(path, to_json(receipt))
                       : destructive::write_next_receipt(path, to_json(receipt));
  if (written) return {};
  if (written.error().kind == destructive::ReceiptWriteFailure::Json) {
    RetentionError error = RetentionError::of(Kind::Json);
    error.message = written.error().message;
    return std::unexpected(std::move(error));
  }
  return io_fail(*written.error().io);
}

std::expected<void, RetentionError> sync_dir(const fs::path& dir) {
  if (auto ok = storage::sync_directory(dir); !ok) return io_fail(ok.error());
  return {};
}

// Changes only the record in memory; the caller writes it.
std::expected<void, RetentionError> finalize_released_record(const fs::path& meeting_dir,
                                                             MeetingRecord& record) {
  // The receipt's path relative to the meeting directory is fixed, and so
  // valid UTF-8.
  const std::string relative = std::string(kDeletionDirectory) + "/" + std::string(kAudioDeletionReceiptName);
  // Builds a reference to the receipt file as it stands now; check_released_binding verifies this
  // reference on every later pass.
  auto ref = meeting::artifact_ref(meeting_dir, relative);
  if (!ref) return meeting_fail(ref.error());
  record.retention.state = AudioState::Released;
  record.retention.deletion_receipt = std::move(*ref);
  // The release is finished, so no pending storage operation stays on the record.
  record.pending_storage_operation.reset();
  return {};
}

// Flushes the deletion directory, then records the receipt's next state.
std::expected<void, RetentionError> advance_receipt(const fs::path& meeting_dir, const fs::path& path,
                                                    AudioDeletionReceipt& receipt, DeletionState next,
                                                    std::string_view written_step, const StepHook& hook) {
  // The flush comes first so that this stage's renames or unlinks are durable before the receipt
  // claims the next state. A crash therefore never leaves the receipt ahead of the files.
  if (auto ok = sync_dir(deletion_dir(meeting_dir)); !ok) return ok;
  step(hook, "deletion-flushed");
  receipt.state = next;
  if (auto ok = write_receipt_state(path, receipt, /*first=*/false); !ok) return ok;
  step(hook, written_step);
  return {};
}

// Advances the receipt through every remaining state in one call.
std::expected<void, RetentionError> finish_staged_removal(const fs::path& meeting_dir, const fs::path& path,
                                                          MeetingRecord& record, AudioDeletionReceipt receipt,
                                                          const StepHook& hook) {
  // Binding and storage are checked again even when the caller already did, because a freshly
  // written receipt also enters here.
  if (auto ok = validate_receipt_binding(record, receipt); !ok) return ok;
  if (auto ok = validate_receipt_storage(meeting_dir, record, receipt); !ok) return ok;

  // Stage one: every live leg is moved into the deletion directory, and only then is Staged
  // recorded.
  if (receipt.state == DeletionState::Deleting) {
    // Every entry is checked before anything moves.
    std::vector<LegPlace> places;
    for (const DeletedArtifact& entry : receipt.artifacts) {
      auto place = locate_leg(meeting_dir, entry);
      if (!place) return std::unexpected(place.error());
      if (place->live_present == place->staged_present) return fail(Kind::Unsafe);
      if (auto ok = require_inspects_equal(place->live_present ? place->live : place->staged, entry); !ok) {
        return ok;
      }
      places.push_back(std::move(*place));
    }
    for (const LegPlace& place : places) {
      // A leg that an earlier, interrupted pass already staged is left where it is.
      if (!place.live_present) continue;
      if (auto moved = staging::rename_noreplace(place.live, place.staged); !moved) return io_fail(moved.error());
      // Each rename is reported to the hook on its own, so crash tests can stop between the legs.
      step(hook, "audio-staged");
    }
    // The renames removed entries from capture/, so that directory is flushed here;
    // advance_receipt then flushes the deletion directory.
    if (auto ok = sync_dir(meeting_dir / "capture"); !ok) return ok;
    step(hook, "capture-flushed");
    if (auto ok = advance_receipt(meeting_dir, path, receipt, DeletionState::Staged, "receipt-staged-written", hook);
        !ok) {
      return ok;
    }
  }

  // Stage two, which is also entered directly when the loaded receipt is already Staged: every
  // staged leg that still matches is unlinked, and then Removed is recorded.
  if (receipt.state == DeletionState::Staged) {
    std::vector<fs::path> queued;
    for (const DeletedArtifact& entry : receipt.artifacts) {
      auto place = locate_leg(meeting_dir, entry);
      if (!place) return std::unexpected(place.error());
      if (place->live_present) return fail(Kind::Unsafe);
      if (!place->staged_present) continue;  // removed before an interruption
      if (auto ok = require_inspects_equal(place->staged, entry); !ok) return ok;
      queued.push_back(std::move(place->staged));
    }
    for (const fs::path& staged : queued) {
      // An unlink failure stops the pass with the receipt still Staged. A later pass skips the
      // legs already removed and retries the rest.
      if (::unlink(staged.c_str()) != 0) return io_fail(storage::IoError::last_errno());
      step(hook, "staged-audio-removed");
    }
    if (auto ok = advance_receipt(meeting_dir, path, receipt, DeletionState::Removed, "receipt-removed-written", hook);
        !ok) {
      return ok;
    }
  }

  // Reached from any stored state, including Removed, so a receipt that is already finished only
  // rebuilds the released record.
  return finalize_released_record(meeting_dir, record);
}

// Writes the record unless meeting.json already holds exactly its bytes: a
// finished release is confirmed on every scheduled pass, and rewriting (and
// flushing) an unchanged record each time would only wear the disk.
std::expected<void, RetentionError> write_record(const fs::path& meeting_dir, const MeetingRecord& record) {
  // If the record cannot be serialised, or the stored file cannot be read, the comparison is
  // skipped and write_meeting runs and reports any failure of its own.
  auto text = meeting::canonical_text(record);
  if (text) {
    auto stored = meeting::read_private_bytes(meeting_dir / meeting::kMeetingFileName, meeting::kMeetingRecordCap);
    if (stored && *stored == *text) return {};
  }
  if (auto ok = meeting::write_meeting(meeting_dir, record); !ok) return meeting_fail(ok.error());
  return {};
}

// The deletion receipt at `path` when there is one, bound to the record (and,
// for released audio, to its released state).
std::expected<std::optional<AudioDeletionReceipt>, RetentionError> load_bound_receipt(const fs::path& meeting_dir,
                                                                                     const fs::path& path,
                                                                                     const MeetingRecord& record) {
  // Only a missing receipt gives nullopt; a receipt that exists but fails to load or to bind is an
  // error, not absence.
  auto receipt_present = path_present(path);
  if (!receipt_present) return std::unexpected(receipt_present.error());
  if (!*receipt_present) return std::nullopt;
  auto receipt = load_receipt(path);
  if (!receipt) return std::unexpected(receipt.error());
  if (auto ok = validate_receipt_binding(record, *receipt); !ok) return std::unexpected(ok.error());
  // Only a record that is already released must also point at this receipt and find it Removed; a
  // Deleting record may hold a receipt in any state.
  if (record.retention.state == AudioState::Released) {
    if (auto ok = check_released_binding(meeting_dir, record, *receipt); !ok) return std::unexpected(ok.error());
  }
  return std::optional<AudioDeletionReceipt>(std::move(*receipt));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string debug(const RetentionError& error) {
  // Indexed by the Kind value, so this list follows the enum's order.
  static constexpr std::array<std::string_view, 7> kNames = {
      "Unsafe", "InvalidReceipt", "UnsafeAudioFile", "Meeting", "Io", "Json", "TranscriptionQueue"};
  std::string out(kNames[static_cast<std::size_t>(error.kind)]);
  std::string carried;
  // Only one carried detail is shown, picked in the order meeting, queue, io, message; the
  // parentheses are left out when that detail is empty.
  if (error.meeting) carried = meeting::display(*error.meeting);
  else if (error.queue) carried = transcription_queue::display(*error.queue);
  else if (error.io) carried = storage::display(*error.io);
  else carried = error.message;
  if (!carried.empty()) out += "(" + carried + ")";
  return out;
}

json::Json to_json(const AudioDeletionReceipt& receipt) {
  json::Json out = json::Json::object();
  out["schema"] = kAudioDeletionSchema;
  out["capture_session_sha256"] = receipt.capture_session_sha256;
  out["state"] = destructive::stored_name(receipt.state);
  json::Json list = json::Json::array();
  // The entries keep the receipt's order, which the inventory step sorted by name.
  for (const DeletedArtifact& entry : receipt.artifacts) list.push_back(destructive::to_json(entry));
  out["artifacts"] = std::move(list);
  return out;
}

std::expected<std::string, RetentionError> audio_deletion_receipt_text(const AudioDeletionReceipt& receipt) {
  auto text = destructive::receipt_bytes(to_json(receipt));
  if (!text) {
    RetentionError error = RetentionError::of(Kind::Json);
    error.message = text.error().message;
    return std::unexpected(std::move(error));
  }
  return std::move(*text);
}

std::expected<AudioDeletionReceipt, RetentionError> parse_audio_deletion_receipt(std::string_view bytes) {
  // Every failure here, whatever its cause, becomes InvalidReceipt. The session digest must be 64
  // lowercase hex characters, and the artifact list must not be empty.
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return fail(Kind::InvalidReceipt);
  if (!json::require_keys(*value, {"schema", "capture_session_sha256", "state", "artifacts"})) {
    return fail(Kind::InvalidReceipt);
  }
  auto schema = json::get_string(*value, "schema");
  if (!schema || *schema != kAudioDeletionSchema) return fail(Kind::InvalidReceipt);
  auto session = json::get_string(*value, "capture_session_sha256");
  if (!session || !digest::is_lower_hex64(*session)) return fail(Kind::InvalidReceipt);
  auto state_text = json::get_string(*value, "state");
  if (!state_text) return fail(Kind::InvalidReceipt);
  auto state = destructive::deletion_state_from_text(*state_text);
  if (!state) return fail(Kind::InvalidReceipt);
  auto list = json::get_array(*value, "artifacts");
  if (!list || (*list)->empty()) return fail(Kind::InvalidReceipt);

  AudioDeletionReceipt receipt;
  receipt.capture_session_sha256 = std::move(*session);
  receipt.state = *state;
  for (const json::Json& item : **list) {
    auto entry = destructive::inventory_entry_from_json(item);
    // Repeated names are not refused here; validate_receipt_binding refuses them when it checks
    // the receipt against the record.
    if (!entry) return fail(Kind::InvalidReceipt);
    receipt.artifacts.push_back(std::move(*entry));
  }
  return receipt;
}

// Only the four audio names get a staged path, which is the name's last component plus ".staged"
// inside the deletion directory. Example: "a/b" stages as "b.staged". A name without a slash makes
// rfind return npos, and npos + 1 wraps to 0, so the whole name is kept.
std::expected<fs::path, RetentionError> staged_path(const fs::path& meeting_dir, std::string_view live_name) {
  if (std::find(kAudioNames.begin(), kAudioNames.end(), live_name) == kAudioNames.end()) {
    return fail(Kind::InvalidReceipt);
  }
  const std::string_view last = live_name.substr(live_name.rfind('/') + 1);
  return deletion_dir(meeting_dir) / (std::string(last) + ".staged");
}

// Due when a deadline is set and has been reached, with the deadline second itself counting.
// Example: a deadline of 100 is due at now 100 but not at 99; a record without a deadline is never
// due.
bool retention_due(const MeetingRecord& record, std::uint64_t now_epoch_seconds) {
  const auto& deadline = record.retention.next_deletion_at_epoch_seconds;
  return deadline && now_epoch_seconds >= *deadline;
}

namespace {

// The preflight; true when it ended by verifying every artifact of the
// record (the path without a receipt), so that the caller need not verify
// the same files again. The static artifacts are verified once: its last
// step checks only what that first check left out.
// What the preflight found: whether it verified the record's artifacts (not
// when it took a stored receipt's path), and the deletion directory as it was.
struct Preflight {
  bool artifacts_verified = false;
  DeletionDirectory deletion = DeletionDirectory::Absent;
};

// The checks run in a fixed order: record validity and the non-audio artifacts first, then the
// deletion directory, then either the stored receipt's path or the path without a receipt. With a
// bound receipt, storage is checked against the receipt's state and the audio is not hashed,
// because it may already be staged or gone.
std::expected<Preflight, RetentionError> run_preflight(const fs::path& meeting_dir, const MeetingRecord& record) {
  if (auto ok = record.validate(record.meeting_id); !ok) return meeting_fail(ok.error());
  if (auto ok = meeting::verify_record_static_artifacts(meeting_dir, record); !ok) return meeting_fail(ok.error());

  auto checked_deletion = check_deletion_directory(meeting_dir);
  if (!checked_deletion) return std::unexpected(checked_deletion.error());
  const DeletionDirectory deletion = *checked_deletion;

  // No receipt can be where no deletion directory is.
  std::expected<std::optional<AudioDeletionReceipt>, RetentionError> stored = std::nullopt;
  if (deletion == DeletionDirectory::Present) stored = load_bound_receipt(meeting_dir, receipt_path(meeting_dir), record);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    if (auto ok = validate_receipt_storage(meeting_dir, record, **stored); !ok) return std::unexpected(ok.error());
    return Preflight{false, deletion};
  }

  // Without a receipt, nothing on disk can back a record that claims a release in progress or
  // finished, so such a record is refused.
  if (record.retention.state == AudioState::Deleting || record.retention.state == AudioState::Released) {
    return fail(Kind::Unsafe);
  }
  if (auto ok = ensure_no_staged_audio_without_receipt(meeting_dir, deletion); !ok) return std::unexpected(ok.error());
  // For an Incomplete meeting, audio files that the record does not reference are tolerated; only
  // staged copies of them are refused.
  if (record.lifecycle != MeetingLifecycle::Incomplete) {
    if (auto ok = ensure_no_unbound_audio(meeting_dir, record, deletion); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = meeting::verify_record_audio_artifacts(meeting_dir, record); !ok) return meeting_fail(ok.error());
  return Preflight{true, deletion};
}

}  // namespace

std::expected<void, RetentionError> preflight_meeting_retention(const fs::path& meeting_dir,
                                                                const MeetingRecord& record) {
  // Runs the same checks as the reconciliation and keeps only whether they passed.
  auto checked = run_preflight(meeting_dir, record);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

// The cheap path: true only when nothing is due, retention is Retained or NeverCreated, no receipt
// exists and the structural checks pass; the audio legs are checked by type and mode only and are
// never hashed. False means the caller must take the full path, not that something is wrong.
std::expected<bool, RetentionError> check_not_due_without_hashing(const fs::path& meeting_dir,
                                                                  const MeetingRecord& record,
                                                                  std::uint64_t now_epoch_seconds) {
  if (retention_due(record, now_epoch_seconds)) return false;
  if (record.retention.state != AudioState::Retained && record.retention.state != AudioState::NeverCreated) {
    return false;
  }
  // The receipt is probed directly, without checking the deletion directory first; any entry at
  // that name sends the caller down the full path.
  auto receipt_present = path_present(receipt_path(meeting_dir));
  if (!receipt_present) return std::unexpected(receipt_present.error());
  if (*receipt_present) return false;

  if (auto ok = record.validate(record.meeting_id); !ok) return meeting_fail(ok.error());
  if (auto ok = meeting::verify_record_static_artifacts(meeting_dir, record); !ok) return meeting_fail(ok.error());
  auto checked_deletion = check_deletion_directory(meeting_dir);
  if (!checked_deletion) return std::unexpected(checked_deletion.error());
  const DeletionDirectory deletion = *checked_deletion;
  if (auto ok = ensure_no_staged_audio_without_receipt(meeting_dir, deletion); !ok) return std::unexpected(ok.error());
  if (record.lifecycle != MeetingLifecycle::Incomplete) {
    if (auto ok = ensure_no_unbound_audio(meeting_dir, record, deletion); !ok) return std::unexpected(ok.error());
  }
  // Each bound leg is still a private regular file; its content is not read.
  for (const ArtifactRef* ref : audio_references(record)) {
    auto live = meeting::resolve_artifact(meeting_dir, ref->relative_path);
    if (!live) return meeting_fail(live.error());
    auto status = fsx::status_path_nofollow(AT_FDCWD, live->native());
    if (!status) {
      // A missing bound leg is reported as an artifact change, not as an Io error.
      if (status.error() == std::errc::no_such_file_or_directory) return meeting_fail(MeetingError::artifact_changed());
      return io_fail(status.error());
    }
    // The permission bits must be exactly 0600; a file that is group- or world-accessible, or
    // executable, is refused, and so is anything that is not a regular file.
    if (!S_ISREG(status->mode) || (status->mode & 0777) != 0600) return fail(Kind::UnsafeAudioFile);
  }
  return true;
}

std::expected<AudioReleaseOutcome, RetentionError> reconcile_meeting_audio_deletion(const fs::path& meeting_dir,
                                                                                    MeetingRecord& record,
                                                                                    bool due,
                                                                                    const StepHook& hook) {
  // The preflight's findings steer what follows: its deletion-directory result decides whether a
  // receipt is looked for, and its verification flag keeps the artifacts from being hashed twice.
  auto preflight = run_preflight(meeting_dir, record);
  if (!preflight) return std::unexpected(preflight.error());
  const bool artifacts_verified = preflight->artifacts_verified;

  // As in the preflight, no receipt is looked for where it found no deletion
  // directory a moment ago.
  const fs::path path = receipt_path(meeting_dir);
  std::expected<std::optional<AudioDeletionReceipt>, RetentionError> stored = std::nullopt;
  if (preflight->deletion == DeletionDirectory::Present) stored = load_bound_receipt(meeting_dir, path, record);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // Whether the record was already released decides the outcome: a released record whose receipt
    // completes cleanly is reported as Unchanged.
    const bool released_on_entry = record.retention.state == AudioState::Released;
    if (auto ok = finish_staged_removal(meeting_dir, path, record, std::move(**stored), hook); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = write_record(meeting_dir, record); !ok) return std::unexpected(ok.error());
    step(hook, "record-released-written");
    return released_on_entry ? AudioReleaseOutcome::Unchanged : AudioReleaseOutcome::InterruptedReleaseCompleted;
  }

  if (record.retention.state == AudioState::Deleting || record.retention.state == AudioState::Released) {
    return fail(Kind::Unsafe);
  }
  // The preflight has just verified the same record's artifacts unless it
  // took the receipt's path (a receipt that has gone since).
  if (!artifacts_verified) {
    // Reached when the preflight took the receipt path but no receipt is loaded now; the artifacts
    // are then fully verified here.
    if (auto ok = meeting::verify_record_artifacts(meeting_dir, record); !ok) return meeting_fail(ok.error());
  }
  // Nothing is released for NeverCreated audio or when the deadline is not yet due. Example:
  // Retained with `due` false returns Unchanged after verification.
  if (record.retention.state == AudioState::NeverCreated || !due) return AudioReleaseOutcome::Unchanged;
  // The receipt is bound to the capture-session digest, so a release without a capture session is
  // refused.
  if (!record.artifacts.capture_session) return fail(Kind::Unsafe);

  // The inventory: each referenced leg, microphone first, hashed through the
  // descriptor that was checked, and still the file the record binds.
  AudioDeletionReceipt receipt;
  receipt.capture_session_sha256 = record.artifacts.capture_session->sha256;
  receipt.state = DeletionState::Deleting;
  for (const ArtifactRef* ref : audio_references(record)) {
    auto live = meeting::resolve_artifact(meeting_dir, ref->relative_path);
    if (!live) return meeting_fail(live.error());
    auto entry = inspect_audio(*live, ref->relative_path);
    if (!entry) return std::unexpected(entry.error());
    // The digest read through the inspected file must equal the record's, so a file replaced since
    // the record was written is not released.
    if (entry->sha256 != ref->sha256) return fail(Kind::Unsafe);
    receipt.artifacts.push_back(std::move(*entry));
  }
  // A due record with no audio reference cannot yield a receipt: parse_audio_deletion_receipt
  // refuses an empty artifact list.
  if (receipt.artifacts.empty()) return fail(Kind::Unsafe);
  // Sorting by relative name makes the receipt's order independent of the order of the references.
  std::sort(receipt.artifacts.begin(), receipt.artifacts.end(),
            [](const DeletedArtifact& a, const DeletedArtifact& b) { return a.relative_name < b.relative_name; });

  // The receipt is written before the record changes to Deleting, so a record marked Deleting
  // always has a receipt for the stored-receipt branch to continue from.
  if (auto made = storage::create_private_dir(deletion_dir(meeting_dir)); !made) return io_fail(made.error());
  step(hook, "deletion-directory-created");
  if (auto ok = write_receipt_state(path, receipt, /*first=*/true); !ok) return std::unexpected(ok.error());
  step(hook, "receipt-deleting-written");

  record.retention.state = AudioState::Deleting;
  record.pending_storage_operation = meeting::PendingStorageOperation::AudioDeletion;
  if (auto ok = write_record(meeting_dir, record); !ok) return std::unexpected(ok.error());
  step(hook, "record-deleting-written");

  if (auto ok = finish_staged_removal(meeting_dir, path, record, std::move(receipt), hook); !ok) {
    return std::unexpected(ok.error());
  }
  // Written a second time once removal completes, now Released and pointing at the receipt.
  if (auto ok = write_record(meeting_dir, record); !ok) return std::unexpected(ok.error());
  step(hook, "record-released-written");
  return AudioReleaseOutcome::Released;
}

namespace {

// A queue failure is carried as TranscriptionQueue, and unfinished work for the meeting refuses
// destructive work as Unsafe; otherwise the work may go ahead.
std::expected<void, RetentionError> transcription_safe(const transcription_queue::QueueResult<bool>& unfinished) {
  if (!unfinished) {
    RetentionError error = RetentionError::of(Kind::TranscriptionQueue);
    error.queue = unfinished.error();
    return std::unexpected(std::move(error));
  }
  if (*unfinished) return fail(Kind::Unsafe);
  return {};
}

}  // namespace

std::expected<void, RetentionError> ensure_transcription_safe_for_destructive_work(
    const storage::StorageRoot& root, std::string_view meeting_id) {
  return transcription_safe(destructive::has_unfinished_transcription_work(root, meeting_id));
}

// For callers that already hold the discoveries; a failed discovery is reported the same way as a
// failed direct check.
std::expected<void, RetentionError> ensure_transcription_safe_for_destructive_work(
    const transcription_queue::QueueResult<transcription_queue::MeetingDiscoveries>& discoveries,
    std::string_view meeting_id) {
  if (!discoveries) return transcription_safe(std::unexpected(discoveries.error()));
  return transcription_safe(destructive::has_unfinished_transcription_work(*discoveries, meeting_id));
}

}  // namespace session_core::retention
