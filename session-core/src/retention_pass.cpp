// The scheduled retention pass and manual audio deletion, declared in
// retention_pass.hpp.
#include "retention_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "transcription_queue.hpp"
#include "utf8_text.hpp"
#include "writer_lock.hpp"

namespace session_core::retention {

namespace fs = std::filesystem;
using meeting::AudioState;

namespace {

// Wraps a plain message as an Io error through IoError::other, for failures whose own error types
// are not IoErrors, so only their display text survives.
std::unexpected<RetentionError> pass_io(std::string text) {
  return std::unexpected(RetentionError::from_io(storage::IoError::other(std::move(text))));
}

// Release or confirm one meeting's audio; the outcome kind of the pass.
RetentionOutcome::Kind reconcile_one(const fs::path& dir, std::uint64_t now, const StepHook& hook) {
  // Every failure below becomes a Quarantined outcome instead of an error, so one broken meeting
  // never stops the pass over the others.
  auto record = meeting::load_meeting(dir);
  if (!record) return RetentionOutcome::Quarantined;
  // A retained meeting that is not due is only checked, not hashed: reading
  // every recording of the library every 30 seconds under the sequence lock
  // would hold up every lease and library read.
  auto quiet = check_not_due_without_hashing(dir, *record, now);
  // An error from the cheap check quarantines the meeting; true means nothing more is read, and
  // false sends it to the full reconciliation.
  if (!quiet) return RetentionOutcome::Quarantined;
  if (*quiet) return RetentionOutcome::Unchanged;
  // Even when the deadline has not come, the reconciliation still resumes an unfinished receipt;
  // it only starts a new release when `due` is true, and `due` uses the same `now` as the cheap
  // check.
  auto outcome = reconcile_meeting_audio_deletion(dir, *record, retention_due(*record, now), hook);
  if (!outcome) return RetentionOutcome::Quarantined;
  switch (*outcome) {
    case AudioReleaseOutcome::Unchanged: return RetentionOutcome::Unchanged;
    case AudioReleaseOutcome::Released: return RetentionOutcome::Released;
    case AudioReleaseOutcome::InterruptedReleaseCompleted: return RetentionOutcome::InterruptedReleaseCompleted;
  }
  // Reached only for a value outside the three enumerators, which is reported as Quarantined.
  return RetentionOutcome::Quarantined;
}

}  // namespace

std::expected<std::vector<RetentionOutcome>, RetentionError> execute_due_retention_excluding(
    const storage::StorageRoot& root, std::uint64_t now, const std::set<std::string>& excluded, const StepHook& hook) {
  // Either failure here aborts the whole pass before any meeting is touched.
  auto meetings = root.resolve(storage::kMeetingsDir);
  if (!meetings) return pass_io(storage::display(meetings.error()));
  auto pending = meeting_deletion::pending_deletion_ids(root);
  if (!pending) return pass_io(meeting_deletion::display(pending.error()));
  // Ids with a pending meeting deletion are skipped without any outcome, leaving them to that
  // deletion.
  const std::set<std::string> pending_set(pending->begin(), pending->end());

  // One walk of every queue answers the transcription guard of every meeting.
  // The caller's sequence lock keeps new requests out until the pass ends
  // (only a lease holder enqueues, and leased meetings are excluded), so an
  // answer can only have grown more cautious by the time its meeting's turn
  // comes: work finished meanwhile is released at the next pass.
  const auto discoveries = transcription_queue::TranscriptionQueue(root).discover_for_each_meeting();

  std::vector<RetentionOutcome> outcomes;
  std::error_code ec;
  // The error_code forms keep filesystem failures out of exceptions; any iteration error aborts
  // the pass and discards the outcomes gathered so far.
  fs::directory_iterator it(*meetings, ec);
  if (ec) return std::unexpected(RetentionError::from_io(storage::IoError::from_code(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(RetentionError::from_io(storage::IoError::from_code(ec)));
    const fs::path path = it->path();
    const std::string raw = path.filename().string();
    // A name that is not UTF-8 names no meeting; it is never matched lossily
    // against the excluded or pending ids.
    const bool utf8 = utf8_text::is_valid(raw);
    // The lossy form is only the reported id of a Quarantined outcome.
    const std::string id = utf8 ? raw : utf8_text::lossy(raw);
    if (utf8 && pending_set.contains(id)) continue;
    if (utf8 && excluded.contains(id)) {
      outcomes.push_back({id, RetentionOutcome::Leased});
      continue;
    }
    // Status is taken without following links, so a link to a directory is not S_ISDIR and is
    // quarantined like any other non-directory.
    auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
    if (!status) return std::unexpected(RetentionError::from_io(storage::IoError::from_code(status.error())));
    // A .DS_Store entry is ignored only when it is a regular file; a directory of that name goes
    // through the same checks as a meeting.
    if (raw == ".DS_Store" && S_ISREG(status->mode)) continue;
    if (!utf8 || !S_ISDIR(status->mode)) {
      outcomes.push_back({id, RetentionOutcome::Quarantined});
      continue;
    }
    // Unsafe means unfinished transcription work, reported as TranscriptionPending and retried at
    // a later pass; a failed discovery walk gives every meeting a TranscriptionQueue error and so
    // quarantines each one.
    auto guard = ensure_transcription_safe_for_destructive_work(discoveries, id);
    if (!guard) {
      outcomes.push_back(
          {id, guard.error().kind == RetentionError::Unsafe ? RetentionOutcome::TranscriptionPending
                                                              : RetentionOutcome::Quarantined});
      continue;
    }
    outcomes.push_back({id, reconcile_one(path, now, hook)});
  }
  // A failing final increment can leave the iterator at end and exit the loop before the check
  // inside it runs, so the code is checked once more here.
  if (ec) return std::unexpected(RetentionError::from_io(storage::IoError::from_code(ec)));

  auto trashed = meeting_trash::list_trash_entries(root);
  // A trash listing failure does not fail the pass; the meetings' outcomes are still returned.
  if (!trashed) return outcomes;
  for (const auto& entry : *trashed) {
    auto dir = root.resolve(fs::path(meeting_trash::kTrashDirectory) / entry.meeting_id);
    // Trash entries that cannot be resolved, cannot be statted or are not directories are skipped
    // without an outcome.
    if (!dir) continue;
    auto status = fsx::status_path_nofollow(AT_FDCWD, dir->native());
    if (!status || !S_ISDIR(status->mode)) continue;
    outcomes.push_back({entry.meeting_id, reconcile_one(*dir, now, hook)});
  }
  return outcomes;
}

// Only the Retention kind keeps its variant name around the wrapped text; the others give the
// carried error's own display or a fixed text.
std::string debug(const ManualAudioDeletionError& error) {
  switch (error.kind) {
    case ManualAudioDeletionError::Retention: return "Retention(" + retention::debug(*error.retention) + ")";
    case ManualAudioDeletionError::Coordination: return "meeting storage coordination is unavailable";
    case ManualAudioDeletionError::Meeting: return meeting::display(*error.meeting);
    case ManualAudioDeletionError::Io: return storage::display(*error.io);
    case ManualAudioDeletionError::OperationStore: return operation_store::display(*error.store);
    case ManualAudioDeletionError::ProductOperationPending: return "ProductOperationPending";
  }
  return {};
}

// Order matters: id check, meeting lease, sequence lock, record and id match, transcription guard,
// pending product operation, then the release. The lease and sequence objects live until return,
// giving the reconciliation the lease its entry point expects.
std::expected<ManualAudioDeletionOutcome, ManualAudioDeletionError> ManualAudioDeletionAuthority::delete_audio(
    std::string_view meeting_id, const StepHook& hook) const {
  using E = ManualAudioDeletionError;
  auto retention_fail = [](RetentionError error) { return std::unexpected(E{E::Retention, std::move(error), {}, {}, {}}); };
  auto meeting_fail = [](meeting::MeetingError error) { return std::unexpected(E{E::Meeting, {}, std::move(error), {}, {}}); };
  if (!meeting::valid_opaque_id(meeting_id)) {
    return meeting_fail(meeting::MeetingError::malformed("meeting identifier mismatch"));
  }
  auto lease = coordination_->acquire(meeting_id);
  if (!lease) {
    if (lease.error() == meeting_coordination::MeetingCoordinationError::AlreadyActive) {
      // A meeting already leased elsewhere is deferred, not an error.
      return ManualAudioDeletionOutcome::DeferredActive;
    }
    return std::unexpected(E{E::Coordination, {}, {}, {}, {}});
  }
  auto sequence = coordination_->lock_sequence();
  if (!sequence) return std::unexpected(E{E::Coordination, {}, {}, {}, {}});
  auto dir = meeting_dir(root_, meeting_id);
  if (!dir) return std::unexpected(E{E::Io, {}, {}, dir.error(), {}});
  auto record = meeting::load_meeting(*dir);
  if (!record) return meeting_fail(record.error());
  // The record's own id must equal the requested id; finding a record in the resolved directory is
  // not enough.
  if (record->meeting_id != meeting_id) {
    return meeting_fail(meeting::MeetingError::malformed("meeting identifier mismatch"));
  }
  if (auto ok = ensure_transcription_safe_for_destructive_work(root_, meeting_id); !ok) {
    return retention_fail(ok.error());
  }
  auto pending = destructive::has_nonterminal_product_operation(root_, meeting_id);
  if (!pending) return std::unexpected(E{E::OperationStore, {}, {}, {}, pending.error()});
  if (*pending) return std::unexpected(E{E::ProductOperationPending, {}, {}, {}, {}});
  // An already released meeting is only checked for agreement of record, receipt and files, and
  // nothing is written.
  if (record->retention.state == AudioState::Released) {
    if (auto ok = preflight_meeting_retention(*dir, *record); !ok) return retention_fail(ok.error());
    return ManualAudioDeletionOutcome::AlreadyReleased;
  }
  // `due` is forced true, so a retained meeting's release starts whatever its deadline.
  auto outcome = reconcile_meeting_audio_deletion(*dir, *record, true, hook);
  if (!outcome) return retention_fail(outcome.error());
  switch (*outcome) {
    case AudioReleaseOutcome::Released: return ManualAudioDeletionOutcome::Released;
    case AudioReleaseOutcome::InterruptedReleaseCompleted: return ManualAudioDeletionOutcome::InterruptedReleaseCompleted;
    case AudioReleaseOutcome::Unchanged: break;
  }
  // Unchanged with `due` true on a record that is not released means nothing was freed (for
  // example, audio never created), which this call reports as Unsafe.
  return retention_fail(RetentionError::of(RetentionError::Unsafe));
}

}  // namespace session_core::retention
