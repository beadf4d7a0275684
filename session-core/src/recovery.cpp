/*
 * Settles every meeting directory under the storage root's meetings directory at start-up and
 * reports an outcome per entry. scan_and_recover lists the directory and hands each subdirectory
 * to recover_one, which loads the record, clears leftover write temporaries and dispatches on
 * lifecycle: Incomplete meetings have their owning process group reaped and their audio bound,
 * Captured meetings keep a complete worker receipt or are treated as interrupted, and the rest
 * only have audio retention reconciled. Binding is split so that plan_binding makes every check
 * and apply_binding makes the changes. Each result becomes a RecoveryOutcome plus an attention
 * flag, and follow_up turns the report into diagnostics, restore candidates and a stop-startup
 * decision.
 */
#include "recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>

#include "audio_verification.hpp"
#include "capture_receipts.hpp"
#include "diagnostic.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"
#include "transcription_queue.hpp"
#include "utf8_text.hpp"
#include "uuid.hpp"

namespace session_core::recovery {

namespace fs = std::filesystem;
using meeting::ArtifactRef;
using meeting::AudioState;
using meeting::MeetingError;
using meeting::MeetingLifecycle;
using meeting::MeetingRecord;

namespace {

// A regular file with this name in the meetings directory is skipped without a report entry.
constexpr std::string_view kDsStore = ".DS_Store";
constexpr std::string_view kCaptureDirectory = "capture";
constexpr std::string_view kSessionName = "session.json";
constexpr std::string_view kMicFinal = "mic.wav";
constexpr std::string_view kSystemFinal = "system.wav";
constexpr std::string_view kMicPartial = ".mic.wav.partial";
constexpr std::string_view kSystemPartial = ".system.wav.partial";
// The only names capture/ may hold; plan_binding refuses any other name and any repeat.
constexpr std::array<std::string_view, 5> kCaptureNames = {kSessionName, kMicFinal, kSystemFinal, kMicPartial,
                                                           kSystemPartial};

// Named steps mark the points right after each durable change, so a caller's hook sees them in the
// order they happened.
void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

std::unexpected<MeetingError> malformed(std::string_view text) {
  return std::unexpected(MeetingError::malformed(std::string(text)));
}
std::unexpected<MeetingError> io_error(storage::IoError error) {
  return std::unexpected(MeetingError::from_io(std::move(error)));
}

// A directory listing opened without following a link, closed on scope exit.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// O_NOFOLLOW makes a symbolic link at `path` fail instead of being listed.
std::expected<DirHandle, storage::IoError> open_listing(const fs::path& path) {
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(storage::IoError::from_code(fd.error()));
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::unexpected(storage::IoError::last_errno());
  // After fdopendir succeeds the DIR owns the descriptor and closedir closes it, so the handle
  // gives it up here.
  fd->release();
  return DirHandle(dir);
}

// The next name of the listing ("." and ".." left out), nothing at its end, or
// the error of reading it.
std::expected<std::optional<std::string>, storage::IoError> next_name(DIR* dir) {
  for (;;) {
    // readdir returns null both at the end and on error; only an errno changed from zero tells the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(storage::IoError::last_errno());
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

// ---------------------------------------------------------------------------
// Binding interrupted audio

// Everything the binding decided, checked before anything is changed.
struct BindingPlan {
  // Reference to the final WAV if present, else the partial one; empty when neither exists.
  std::optional<ArtifactRef> microphone;
  std::optional<ArtifactRef> system;
  bool remove_session = false;                 // capture/session.json goes first
  std::optional<std::string> interruption;     // bytes of the receipt to create
  std::optional<ArtifactRef> kept_session;     // the present receipt, referenced as it is
  MeetingRecord changed;                       // the record as it will be (capture_session aside)
};

// Every durable write goes through a temporary beside its target
// (".<name>.<uuid>.tmp"); a process killed during the write leaves it behind.
// The scan's own capture/session.json write would then leave a name that
// every later scan refuses, and a killed audio release leaves one beside
// deletion/audio-deletion.json. Only a private regular file of exactly that
// form is removed, before anything is planned; anything else stays for the
// checks to judge.
bool is_write_temporary_name(std::string_view name, std::string_view target) {
  // Example with target "session.json" (12 bytes): prefix is 14, and ".session.json.<36-char
  // uuid>.tmp" is 54 bytes, with the 36 bytes from offset 14 checked as a lower-case version-4
  // UUID.
  constexpr std::string_view kSuffix = ".tmp";
  const std::size_t prefix = target.size() + 2;  // "." + target + "."
  if (name.size() <= prefix + kSuffix.size()) return false;
  // Byte 0 must be '.', bytes 1..12 the target, and byte prefix-1 the second '.'.
  if (name[0] != '.' || name.substr(1, target.size()) != target || name[prefix - 1] != '.') return false;
  if (!name.ends_with(kSuffix)) return false;
  return uuid::is_lower_v4(name.substr(prefix, name.size() - prefix - kSuffix.size()));
}

std::expected<void, MeetingError> remove_write_temporaries(const fs::path& directory, std::string_view target) {
  auto status = fsx::status_path_nofollow(AT_FDCWD, directory.native());
  // A missing or odd directory is for the later checks to judge.
  if (!status || !S_ISDIR(status->mode) || (status->mode & 0777) != 0700) return {};
  // Names are collected first so the directory is not changed while it is being listed.
  std::vector<std::string> leftovers;
  {
    auto listing = open_listing(directory);
    if (!listing) return io_error(listing.error());
    for (;;) {
      auto name = next_name(listing->get());
      if (!name) return io_error(name.error());
      if (!*name) break;
      if (is_write_temporary_name(**name, target)) leftovers.push_back(std::move(**name));
    }
  }
  // With nothing removed, the directory is not synced.
  if (leftovers.empty()) return {};
  for (const std::string& name : leftovers) {
    const fs::path path = directory / name;
    // Only an entry that opens as a private file is removed; anything else is left for the later
    // checks.
    if (auto fd = meeting::open_private_file(path); !fd) continue;
    // ENOENT means the entry is already gone, which is the wanted state.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(storage::IoError::last_errno());
  }
  // The removals are made durable before the caller plans anything from the directory's contents.
  if (auto ok = storage::sync_directory(directory); !ok) return io_error(ok.error());
  return {};
}

std::expected<void, MeetingError> remove_session_temporaries(const fs::path& meeting_dir) {
  return remove_write_temporaries(meeting_dir / kCaptureDirectory, kSessionName);
}

// With `drop_session`, a present capture/session.json is treated as already
// gone (the captured path discards a worker receipt it did not accept).
std::expected<BindingPlan, MeetingError> plan_binding(const fs::path& meeting_dir, const MeetingRecord& record,
                                                      bool drop_session) {
  BindingPlan plan;
  const fs::path capture = meeting_dir / kCaptureDirectory;
  // Views point into kCaptureNames, not into the listing's strings, so they stay valid after each
  // name is dropped.
  std::set<std::string_view> seen;

  // A missing capture directory is not an error; the plan then binds no audio.
  auto status = fsx::status_path_nofollow(AT_FDCWD, capture.native());
  if (!status && status.error() != std::errc::no_such_file_or_directory) {
    return io_error(storage::IoError::from_code(status.error()));
  }
  if (status) {
    // capture/ must be a real directory with mode exactly 0700.
    if (!S_ISDIR(status->mode) || (status->mode & 0777) != 0700) {
      return std::unexpected(MeetingError::invalid_storage());
    }
    auto listing = open_listing(capture);
    if (!listing) return io_error(listing.error());
    for (;;) {
      auto name = next_name(listing->get());
      if (!name) return io_error(name.error());
      if (!*name) break;
      // The UTF-8 check comes first so only valid text is compared with the known names.
      if (!utf8_text::is_valid(**name)) return malformed("capture artifact name is not UTF-8");
      auto known = std::find(kCaptureNames.begin(), kCaptureNames.end(), **name);
      if (known == kCaptureNames.end() || !seen.insert(*known).second) {
        return malformed("capture directory has an unexpected artifact shape");
      }
    }
  }

  const bool session = seen.contains(kSessionName);
  const bool mic_final = seen.contains(kMicFinal);
  const bool system_final = seen.contains(kSystemFinal);
  const bool mic_partial = seen.contains(kMicPartial);
  const bool system_partial = seen.contains(kSystemPartial);
  const bool any_final = mic_final || system_final;
  const bool any_partial = mic_partial || system_partial;
  // For example, mic.wav with .system.wav.partial is refused; mic.wav alone is an incomplete pair;
  // a single partial, such as only .mic.wav.partial, is accepted.
  if (any_final && any_partial) return malformed("capture directory mixes final and partial WAV names");
  if (mic_final != system_final) return malformed("capture directory has an incomplete promoted WAV pair");
  // A receipt with no audio at all is refused unless the caller discards it.
  if (!any_final && !any_partial && session && !drop_session) {
    return malformed("capture receipt exists without interrupted audio");
  }

  auto bind = [&](bool final_present, std::string_view final_path, bool partial_present,
                  std::string_view partial_path) -> std::expected<std::optional<ArtifactRef>, MeetingError> {
    // Final and partial are never both present here, so at most one name is chosen.
    if (!final_present && !partial_present) return std::nullopt;
    auto ref = meeting::artifact_ref(meeting_dir, final_present ? final_path : partial_path);
    if (!ref) return std::unexpected(ref.error());
    return std::optional<ArtifactRef>(std::move(*ref));
  };
  auto mic = bind(mic_final, meeting::kMicrophoneFinalPath, mic_partial, meeting::kMicrophonePartialPath);
  if (!mic) return std::unexpected(mic.error());
  auto sys = bind(system_final, meeting::kSystemFinalPath, system_partial, meeting::kSystemPartialPath);
  if (!sys) return std::unexpected(sys.error());
  plan.microphone = std::move(*mic);
  plan.system = std::move(*sys);

  MeetingRecord& changed = plan.changed;
  // The record as it will be: RecoveredInterrupted, audio Retained when any WAV is bound (else
  // NeverCreated), with no deletion receipt and no pending storage operation.
  changed = record;
  changed.lifecycle = MeetingLifecycle::RecoveredInterrupted;
  changed.artifacts.microphone_audio = plan.microphone;
  changed.artifacts.system_audio = plan.system;
  const bool audio = plan.microphone || plan.system;
  changed.retention.state = audio ? AudioState::Retained : AudioState::NeverCreated;
  changed.retention.deletion_receipt.reset();
  changed.pending_storage_operation.reset();
  // The receipt reference is set only by apply_binding, from the file as it stands after binding.
  changed.artifacts.capture_session.reset();

  // With drop_session, a present receipt is removed whether or not audio exists.
  plan.remove_session = session && drop_session;
  const bool session_present = session && !drop_session;
  // Only with audio does the record reference a receipt; with no audio capture_session stays
  // empty.
  if (audio) {
    bool replace = false;
    // A present receipt beside partial audio is replaced only when its "schema" string equals
    // kCaptureSessionSchema; beside final audio it is kept as it is.
    if (session_present && any_partial) {
      // The present receipt is read under its cap and without following a
      // link; anything unreadable is left in place for the checks below.
      auto bytes = meeting::read_private_bytes(meeting_dir / meeting::kCaptureSessionPath,
                                               meeting::kCaptureReceiptCap);
      if (bytes) {
        auto value = json::parse_strict(*bytes);
        if (value && value->is_object()) {
          auto schema = value->find("schema");
          replace = schema != value->end() && schema->is_string() &&
                    schema->get<std::string>() == meeting::kCaptureSessionSchema;
        }
      }
    }
    // An interruption receipt is built when no receipt will remain or one is replaced, and it
    // lists the bound WAVs read from disk.
    if (!session_present || replace) {
      plan.remove_session = plan.remove_session || replace;
      auto artifacts = meeting::receipt_artifacts(meeting_dir, changed, /*verify_files=*/true);
      if (!artifacts) return std::unexpected(artifacts.error());
      // The list must be non-empty and every WAV at least kMinimumWavBytes.
      if (artifacts->empty() || std::any_of(artifacts->begin(), artifacts->end(), [](const auto& a) {
            return a.bytes < meeting::kMinimumWavBytes;
          })) {
        return malformed("an interruption receipt requires readable WAV storage");
      }
      meeting::CaptureInterruptionReceipt receipt{changed.meeting_id, std::move(*artifacts)};
      auto text = meeting::interruption_receipt_text(receipt);
      if (!text) return std::unexpected(text.error());
      plan.interruption = std::move(*text);
    } else {
      // The kept receipt is referenced from its current bytes.
      auto ref = meeting::artifact_ref(meeting_dir, meeting::kCaptureSessionPath);
      if (!ref) return std::unexpected(ref.error());
      plan.kept_session = std::move(*ref);
    }
  }

  // The new record's shape, and the files it keeps referencing, are checked
  // now, so that a record that could never be written leaves capture/ as it was.
  MeetingRecord shape = changed;
  // With audio, validation runs on a copy that references capture/session.json, the same shape
  // apply_binding produces.
  if (audio) shape.artifacts.capture_session = ArtifactRef{std::string(meeting::kCaptureSessionPath), std::string(64, '0')};
  if (auto ok = shape.validate(record.meeting_id); !ok) return std::unexpected(ok.error());
  // The attempt and ownership files must still match their references, or nothing is changed.
  if (auto ok = meeting::verify_artifact_ref(meeting_dir, changed.artifacts.attempt); !ok) {
    return std::unexpected(ok.error());
  }
  if (changed.artifacts.ownership) {
    if (auto ok = meeting::verify_artifact_ref(meeting_dir, *changed.artifacts.ownership); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return plan;
}

// Carries out a checked plan: settles capture/session.json and changes the record.
std::expected<void, MeetingError> apply_binding(const fs::path& meeting_dir, MeetingRecord& record,
                                                BindingPlan plan, const StepHook& hook) {
  // The order is removal, sync, then creation, so a new receipt is created at a free name after
  // the old one's removal is durable.
  const fs::path session = meeting_dir / meeting::kCaptureSessionPath;
  if (plan.remove_session) {
    if (::unlink(session.c_str()) != 0 && errno != ENOENT) return io_error(storage::IoError::last_errno());
    if (auto ok = storage::sync_directory(meeting_dir / kCaptureDirectory); !ok) return io_error(ok.error());
    step(hook, "capture-receipt-removed");
  }
  if (plan.interruption) {
    if (auto ok = storage::durable_create_new(session, *plan.interruption); !ok) return io_error(ok.error());
    step(hook, "interruption-receipt-written");
    // The reference is taken after the write, from the file as written.
    auto ref = meeting::artifact_ref(meeting_dir, meeting::kCaptureSessionPath);
    if (!ref) return std::unexpected(ref.error());
    plan.changed.artifacts.capture_session = std::move(*ref);
  } else if (plan.kept_session) {
    plan.changed.artifacts.capture_session = std::move(plan.kept_session);
  }
  // The caller's record is replaced before the final check, so a failed check still leaves it
  // changed in memory; the record on disk is left to the caller.
  record = std::move(plan.changed);
  return meeting::verify_record_static_artifacts(meeting_dir, record);
}

// ---------------------------------------------------------------------------
// One meeting directory

struct Mapped {
  // `attention` sets the report's attention_required, which follow_up turns into stop_startup.
  RecoveryOutcome outcome;
  bool attention = false;
};

Mapped settled(RecoveryOutcome::Kind kind) { return {RecoveryOutcome::of(kind), false}; }
Mapped retention_failure() { return {RecoveryOutcome::quarantined(QuarantineReason::RetentionMismatch), false}; }
// ArtifactChanged becomes ArtifactMismatch; every other error becomes Malformed.
Mapped later_failure(const MeetingError& error) {
  if (error.kind == MeetingError::ArtifactChanged) {
    return {RecoveryOutcome::quarantined(QuarantineReason::ArtifactMismatch), false};
  }
  return {RecoveryOutcome::quarantined(QuarantineReason::Malformed), false};
}
// An unloadable record, unusable ownership and an unconfirmed reap are the three mappings that
// require attention.
Mapped load_failure() { return {RecoveryOutcome::quarantined(QuarantineReason::Malformed), true}; }
Mapped ownership_unusable() { return {RecoveryOutcome::quarantined(QuarantineReason::OwnershipMalformed), true}; }
Mapped not_confirmed_gone() { return {RecoveryOutcome::of(RecoveryOutcome::OwnershipAmbiguous), true}; }

// Whether a failure to read a captured meeting's worker receipt says something
// about the receipt itself (missing, changed, not a private file, not the
// file, unparsable) rather than about the system at this moment (EMFILE, EIO,
// ENOMEM...). Only the former may discard the receipt and the queue.
bool content_failure(const MeetingError& error) {
  // Non-I/O errors are about content; I/O errors count only when they are operating-system errors
  // with ENOENT, ELOOP or ENOTDIR. Example: EIO returns false, so the receipt and queue stay.
  if (error.kind != MeetingError::Io) return true;
  if (!error.io || error.io->kind != storage::IoError::Os) return false;
  return error.io->is_errno(ENOENT) || error.io->is_errno(ELOOP) || error.io->is_errno(ENOTDIR);
}

// The worker receipt is a complete acquisition: accepted (true), not (false),
// or unreadable for a reason that is not its content (the error).
std::expected<bool, MeetingError> accept_worker_receipt(const fs::path& meeting_dir, const MeetingRecord& record) {
  const auto& ref = record.artifacts.capture_session;
  // No reference means no accepted receipt, and the capture is handled as interrupted.
  if (!ref) return false;
  auto read = meeting::read_verified_artifact(meeting_dir, *ref, meeting::kCaptureReceiptCap);
  if (!read) {
    if (content_failure(read.error())) return false;
    return std::unexpected(read.error());
  }
  if (read->over_cap(meeting::kCaptureReceiptCap)) return false;
  auto value = json::parse_strict(read->bytes);
  if (!value || !value->is_object()) return false;
  // With `equal` empty, only the key's presence as a string is checked.
  auto is_string = [&](std::string_view key, std::optional<std::string_view> equal) {
    auto it = value->find(std::string(key));
    if (it == value->end() || !it->is_string()) return false;
    return !equal || it->get<std::string>() == *equal;
  };
  auto is_object = [&](std::string_view key) {
    auto it = value->find(std::string(key));
    return it != value->end() && it->is_object();
  };
  // Only these six keys are checked; any other keys the receipt holds are ignored.
  return is_string("schema", meeting::kCaptureSessionSchema) && is_string("status", "complete") &&
         is_string("started_at", std::nullopt) && is_string("finalized_at", std::nullopt) && is_object("health") &&
         is_object("reconciliation");
}

// After the record was rewritten: reconcile its retention; any success is RecoveredInterrupted.
Mapped finish_rewritten(const fs::path& meeting_dir, MeetingRecord& record, bool due, const StepHook& hook) {
  // This runs after the record was written, so a retention failure here leaves the rewritten
  // record on disk.
  auto reconciled = retention::reconcile_meeting_audio_deletion(meeting_dir, record, due, hook);
  if (!reconciled) return retention_failure();
  return settled(RecoveryOutcome::RecoveredInterrupted);
}

Mapped recover_interrupted(const fs::path& meeting_dir, MeetingRecord& record, bool due,
                           const supervision::ProcessInspector& inspector, const supervision::GroupSignaler& signaler,
                           std::chrono::milliseconds wait, const StepHook& hook) {
  // 1. Ownership: read once, verified against its reference, under the cap.
  const auto& ownership_ref = record.artifacts.ownership;
  // Every ownership failure leads to OwnershipMalformed before any process is signalled.
  if (!ownership_ref) return ownership_unusable();
  auto bytes = meeting::read_verified_artifact(meeting_dir, *ownership_ref, meeting::kRecordCap);
  if (!bytes || bytes->over_cap(meeting::kRecordCap)) return ownership_unusable();
  auto receipt = supervision::parse_ownership_receipt(bytes->bytes);
  if (!receipt || !receipt->validate()) return ownership_unusable();

  // 2. Reap.
  auto completion = supervision::recover_owned_group_and_wait(*receipt, inspector, signaler, wait);
  // Only NothingRunning or Terminated show the group is gone; anything else leaves the meeting
  // unchanged and reports OwnershipAmbiguous.
  if (!completion || (*completion != supervision::RecoveryCompletion::NothingRunning &&
                      *completion != supervision::RecoveryCompletion::Terminated)) {
    return not_confirmed_gone();
  }

  // 3-5. Every check before anything changes.
  if (auto ok = meeting::verify_record_static_artifacts(meeting_dir, record); !ok) return later_failure(ok.error());
  if (auto ok = retention::preflight_meeting_retention(meeting_dir, record); !ok) return retention_failure();
  // Temporaries go before planning so a leftover name does not fail the capture/ name check.
  if (auto ok = remove_session_temporaries(meeting_dir); !ok) return later_failure(ok.error());
  auto plan = plan_binding(meeting_dir, record, /*drop_session=*/false);
  if (!plan) return later_failure(plan.error());
  if (auto ok = apply_binding(meeting_dir, record, std::move(*plan), hook); !ok) return later_failure(ok.error());

  // 6-7.
  if (auto ok = meeting::write_meeting(meeting_dir, record); !ok) return later_failure(ok.error());
  step(hook, "meeting-written");
  return finish_rewritten(meeting_dir, record, due, hook);
}

Mapped recover_captured(const fs::path& meeting_dir, MeetingRecord& record, bool due, const StepHook& hook) {
  auto accepted = accept_worker_receipt(meeting_dir, record);
  // An error not about the receipt's content changes nothing; the next scan tries again.
  if (!accepted) return later_failure(accepted.error());  // left untouched
  if (*accepted) {
    // An accepted receipt settles the meeting once every referenced artifact verifies.
    if (auto ok = meeting::verify_record_artifacts(meeting_dir, record); !ok) return later_failure(ok.error());
    return settled(RecoveryOutcome::CapturedVerified);
  }

  // The capture counts as interrupted. The whole binding is checked first;
  // only then are the worker receipt and the queue discarded. The queue goes
  // before the record is rewritten, so a failure to remove it leaves a
  // "captured" record that the next scan handles the same way.
  MeetingRecord cleared = record;
  // Binding runs on a copy without the receipt reference; the caller's record is replaced only
  // after the copy is written.
  cleared.artifacts.capture_session.reset();
  if (auto ok = remove_session_temporaries(meeting_dir); !ok) return later_failure(ok.error());
  auto plan = plan_binding(meeting_dir, cleared, /*drop_session=*/true);
  if (!plan) return later_failure(plan.error());
  if (auto ok = apply_binding(meeting_dir, cleared, std::move(*plan), hook); !ok) return later_failure(ok.error());
  if (auto removed = staging::remove_tree(meeting_dir / transcription_queue::kQueueDirectory); !removed) {
    return later_failure(MeetingError::from_io(removed.error()));
  }
  step(hook, "transcription-queue-removed");
  if (auto ok = meeting::write_meeting(meeting_dir, cleared); !ok) return later_failure(ok.error());
  step(hook, "meeting-written");
  record = std::move(cleared);
  return finish_rewritten(meeting_dir, record, due, hook);
}

// `status`: the meeting directory's, as the listing just took it.
Mapped recover_one(const fs::path& meeting_dir, const fsx::FileStatus& status, std::uint64_t now,
                   const supervision::ProcessInspector& inspector, const supervision::GroupSignaler& signaler,
                   std::chrono::milliseconds wait, const StepHook& hook) {
  // A record that cannot be loaded is quarantined as Malformed and requires attention.
  auto loaded = meeting::load_meeting(meeting_dir, status);
  if (!loaded) return load_failure();
  MeetingRecord record = std::move(*loaded);
  // Whether retention is due is decided from the record as loaded, before any recovery changes it.
  const bool due = retention::retention_due(record, now);
  // Leftover temporaries beside the audio deletion receipt are removed for every lifecycle, before
  // dispatch.
  if (auto ok = remove_write_temporaries(meeting_dir / retention::kDeletionDirectory,
                                         retention::kAudioDeletionReceiptName); !ok) {
    return later_failure(ok.error());
  }
  switch (record.lifecycle) {
    case MeetingLifecycle::Incomplete:
      return recover_interrupted(meeting_dir, record, due, inspector, signaler, wait, hook);
    case MeetingLifecycle::Captured:
      return recover_captured(meeting_dir, record, due, hook);
    // Other lifecycles only reconcile audio retention.
    default:
      break;
  }
  auto reconciled = retention::reconcile_meeting_audio_deletion(meeting_dir, record, due, hook);
  if (!reconciled) return retention_failure();
  if (*reconciled == retention::AudioReleaseOutcome::Unchanged) return settled(RecoveryOutcome::Unchanged);
  return settled(RecoveryOutcome::RetentionReconciled);
}

// These tables are indexed by enum value, so their order must follow the order the enums are
// declared in.
constexpr std::array<std::string_view, 6> kOutcomeNames = {
    "Unchanged", "RecoveredInterrupted", "RetentionReconciled", "CapturedVerified", "Quarantined", "OwnershipAmbiguous"};
constexpr std::array<std::string_view, 4> kReasonNames = {"Malformed", "ArtifactMismatch", "OwnershipMalformed",
                                                          "RetentionMismatch"};
constexpr std::array<std::string_view, 4> kReasonCodes = {
    "meeting_recovery_malformed", "meeting_recovery_artifact_mismatch", "meeting_recovery_ownership_malformed",
    "meeting_recovery_retention_mismatch"};

}  // namespace

// ---------------------------------------------------------------------------

std::string debug(const RecoveryOutcome& outcome) {
  // For example, a quarantine for a retention mismatch reads "Quarantined(RetentionMismatch)".
  std::string out(kOutcomeNames[static_cast<std::size_t>(outcome.kind)]);
  if (outcome.reason) out += "(" + std::string(kReasonNames[static_cast<std::size_t>(*outcome.reason)]) + ")";
  return out;
}

std::string display(const RecoveryError& error) {
  // Only an I/O error with details has specific text; every other case gets the fixed sentence.
  if (error.kind == RecoveryError::Io && error.io) return storage::display(*error.io);
  return "meeting storage cannot be enumerated";
}

// Performs the same removal, planning and binding as the interrupted path but without reaping or
// writing the record; the caller writes it.
std::expected<void, MeetingError> bind_interrupted_artifacts(const fs::path& meeting_dir, MeetingRecord& record,
                                                             const StepHook& step_hook) {
  if (auto ok = remove_session_temporaries(meeting_dir); !ok) return std::unexpected(ok.error());
  auto plan = plan_binding(meeting_dir, record, /*drop_session=*/false);
  if (!plan) return std::unexpected(plan.error());
  return apply_binding(meeting_dir, record, std::move(*plan), step_hook);
}

std::expected<RecoveryReport, RecoveryError> scan_and_recover(const storage::StorageRoot& root,
                                                              std::uint64_t now_epoch_seconds,
                                                              const supervision::ProcessInspector& inspector,
                                                              const supervision::GroupSignaler& signaler,
                                                              std::chrono::milliseconds wait,
                                                              const StepHook& step_hook) {
  auto meetings = root.resolve(fs::path(storage::kMeetingsDir));
  // A failure to resolve or list the meetings directory carries no I/O detail.
  if (!meetings) return std::unexpected(RecoveryError{RecoveryError::StorageUnavailable, std::nullopt});
  auto listing = open_listing(*meetings);
  if (!listing) return std::unexpected(RecoveryError{RecoveryError::StorageUnavailable, std::nullopt});
  // Recordings this scan finds unchanged since an earlier one are not read again.
  const audio_verification::VerificationScope remembered_audio(root.path());

  RecoveryReport report;
  // Any attention-flagged entry marks the whole report.
  auto append = [&](std::string name, const Mapped& mapped) {
    report.entries.push_back(RecoveryEntry{std::move(name), mapped.outcome});
    if (mapped.attention) report.attention_required = true;
  };
  for (;;) {
    auto next = next_name(listing->get());
    // A read error while listing ends the scan and discards the entries gathered so far.
    if (!next) return std::unexpected(RecoveryError{RecoveryError::Io, next.error()});
    if (!*next) break;
    const std::string& raw = **next;
    // The lossy form is only for the report; the raw bytes still address the directory.
    std::string name = utf8_text::lossy(raw);
    // The meeting path keeps the raw bytes; loading refuses a name that is not
    // a valid identifier.
    auto status = fsx::status_path_nofollow(::dirfd(listing->get()), raw);
    // An entry that cannot be examined is reported as a load failure, which requires attention.
    if (!status) {
      append(std::move(name), load_failure());
      continue;
    }
    // Only a regular file named .DS_Store is skipped; a directory of that name is handled as a
    // meeting.
    if (S_ISREG(status->mode) && raw == kDsStore) continue;
    if (!S_ISDIR(status->mode)) {
      append(std::move(name), load_failure());
      continue;
    }
    append(std::move(name),
           recover_one(*meetings / raw, *status, now_epoch_seconds, inspector, signaler, wait, step_hook));
  }
  return report;
}

// ---------------------------------------------------------------------------
// Start-up follow-up

RecoveryFollowUp follow_up(const RecoveryReport& report) {
  RecoveryFollowUp out;
  // Any entry that required attention stops start-up.
  out.stop_startup = report.attention_required;
  for (const RecoveryEntry& entry : report.entries) {
    switch (entry.outcome.kind) {
      case RecoveryOutcome::Quarantined: {
        // A quarantine without a reason is reported as Malformed.
        const auto reason = entry.outcome.reason.value_or(QuarantineReason::Malformed);
        out.diagnostics.push_back({std::string(kReasonCodes[static_cast<std::size_t>(reason)]),
                                   "meeting " + entry.name + " was quarantined without mutation"});
        // A retention mismatch also stops start-up, even though its entry did not require
        // attention.
        if (reason == QuarantineReason::RetentionMismatch) out.stop_startup = true;
        break;
      }
      case RecoveryOutcome::OwnershipAmbiguous:
        out.diagnostics.push_back({"meeting_recovery_ownership_ambiguous",
                                   "meeting " + entry.name + " blocks capture because child identity is uncertain"});
        break;
      case RecoveryOutcome::Unchanged:
      case RecoveryOutcome::RetentionReconciled:
        // Meetings left as they were, or only reconciled, are offered for restore.
        out.restore_candidates.push_back(entry.name);
        break;
      // Meetings that were rewritten or verified need no follow-up.
      case RecoveryOutcome::RecoveredInterrupted:
      case RecoveryOutcome::CapturedVerified:
        break;
    }
  }
  return out;
}

RecoveryDiagnostic failure_diagnostic(const RecoveryError& error) {
  // Uses the same text that display gives for the error.
  return RecoveryDiagnostic{std::string(kRecoveryFailedCode), display(error)};
}

std::size_t write_recovery_diagnostics(const fs::path& diagnostics_dir,
                                       const std::vector<RecoveryDiagnostic>& diagnostics) {
  // A failed write is not retried; the count lets the caller compare it with the number of
  // diagnostics.
  std::size_t written = 0;
  for (const RecoveryDiagnostic& d : diagnostics) {
    if (diagnostic::write_private_diagnostic(diagnostics_dir, d.code, d.detail)) ++written;
  }
  return written;
}

}  // namespace session_core::recovery
