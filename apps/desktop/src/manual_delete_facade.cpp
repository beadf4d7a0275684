/*
 * Turns four destructive storage operations into FacadeAnswer values: moving a meeting to the
 * Trash, restoring it, deleting its transcript, and releasing its audio. Each adapter first
 * rejects an unconfirmed request where it takes a confirmation. It then runs the core operation
 * through with_writer_lock, which passes it the root and coordination of the writer held in the
 * slot. The core's outcome or error kind is mapped onto the index tables in the header, so the
 * caller sees only a success flag and a small number. The Trash move and the restore share one
 * organisation file object.
 */
#include "manual_delete_facade.hpp"

#include "library_organization_file.hpp"
#include "meeting_trash.hpp"
#include "retention_pass.hpp"
#include "transcript_deletion.hpp"
#include "worker_scratch.hpp"

namespace desktop::manual_delete_facade {

namespace {

namespace sc = session_core;

// An index means something different in each adapter; the tables in the header define them.
constexpr FacadeAnswer ok(std::uint8_t index) { return FacadeAnswer{true, index}; }
constexpr FacadeAnswer failed(std::uint8_t index) { return FacadeAnswer{false, index}; }

// Runs `operation` (root, coordination) while the writer lock's slot is held;
// `no_lock` when the slot is poisoned or empty.
template <class Operation>
FacadeAnswer with_writer_lock(const StorageCoordinationSlot& slot, FacadeAnswer no_lock, Operation operation) {
  // An empty guard means the slot is poisoned, and a null writer inside it means no writer lock is
  // held. In either case the operation is not run and the adapter's own no-lock answer is
  // returned, for example failed(1) for the Trash move but failed(0) for the restore.
  auto guard = slot->lock();
  if (!guard || !**guard) return no_lock;
  const auto& writer = **guard;
  // The guard lives until the operation returns, so the writer stays in the slot while the core
  // works on its root.
  return operation(sc::storage::StorageRoot::from_canonical(writer->root_path()), writer->coordination());
}

// Both the trash move and the restore keep the meeting's folder and title
// in the organisation file.
sc::library_organization::MetadataFileOrganization& organization() {
  // A function-local static, built on first use and shared by every later Trash move and restore.
  static sc::library_organization::MetadataFileOrganization file;
  return file;
}

}  // namespace

FacadeAnswer MeetingTrashFacade::trash_meeting(const StorageCoordinationSlot& slot, std::string_view meeting_id,
                                               bool confirmed, std::uint64_t now_epoch_seconds) {
  // An unconfirmed request is refused before the slot is even locked.
  if (!confirmed) return failed(0);
  return with_writer_lock(slot, failed(1), [&](const sc::storage::StorageRoot& root, const auto& coordination) {
    using Kind = sc::meeting_trash::MeetingTrashError::Kind;
    using Outcome = sc::meeting_trash::TrashMoveOutcome;
    auto moved = sc::meeting_trash::trash_meeting_wholly(root, *coordination, organization(), meeting_id,
                                                         now_epoch_seconds);
    if (moved) {
      switch (*moved) {
        case Outcome::Deferred: return ok(0);
        case Outcome::Trashed: return ok(1);
        case Outcome::InterruptedTrashCompleted: return ok(2);
        case Outcome::AlreadyTrashed: return ok(3);
      }
      // Reached only for an outcome value the switch does not list; it shares index 4 with every
      // unmapped error.
      return failed(4);
    }
    switch (moved.error().kind) {
      case Kind::NonterminalTranscription:
      // Both kinds of unfinished work collapse into the one index 2.
      case Kind::NonterminalProductOperation: return failed(2);
      case Kind::NoSuchMeeting: return failed(3);
      default: return failed(4);
    }
  });
}

FacadeAnswer MeetingRestoreFacade::restore_meeting(const StorageCoordinationSlot& slot, std::string_view meeting_id,
                                                   std::uint64_t now_epoch_seconds) {
  return with_writer_lock(slot, failed(0), [&](const sc::storage::StorageRoot& root, const auto& coordination) {
    using Kind = sc::meeting_trash::MeetingRestoreError::Kind;
    auto restored = sc::meeting_trash::restore_meeting_from_trash(root, *coordination, organization(), meeting_id,
                                                                  now_epoch_seconds);
    // The core's boolean picks the index: true gives 1 (an interrupted restore finished) and false
    // gives 0 (restored).
    if (restored) return ok(*restored ? 1 : 0);
    switch (restored.error().kind) {
      case Kind::NoSuchTrashEntry: return failed(1);
      case Kind::RestoreDestinationOccupied: return failed(2);
      case Kind::BeingPurged: return failed(3);
      case Kind::AlreadyPurged: return failed(4);
      // LibraryFull gets 6, so the catch-all keeps index 5.
      case Kind::LibraryFull: return failed(6);
      default: return failed(5);
    }
  });
}

FacadeAnswer TranscriptDeletionFacade::delete_transcript(const StorageCoordinationSlot& slot,
                                                         std::string_view meeting_id, bool confirmed) {
  if (!confirmed) return failed(0);
  return with_writer_lock(slot, failed(1), [&](const sc::storage::StorageRoot& root, const auto& coordination) {
    using Kind = sc::transcript_deletion::TranscriptDeletionError::Kind;
    using Outcome = sc::transcript_deletion::TranscriptDeletionOutcome;
    auto removed = sc::transcript_deletion::delete_meeting_transcript(root, *coordination, meeting_id);
    if (removed) {
      switch (*removed) {
        case Outcome::Deferred: return ok(0);
        case Outcome::Removed: return ok(1);
        case Outcome::InterruptedRemovalCompleted: return ok(2);
        case Outcome::AlreadyRemoved: return ok(3);
      }
      // Index 5 serves both as the fallback for an unlisted outcome and as the default error.
      return failed(5);
    }
    switch (removed.error().kind) {
      case Kind::NonterminalProductOperation: return failed(2);
      case Kind::NoAdmittedTranscript: return failed(3);
      case Kind::NoSuchMeeting: return failed(4);
      default: return failed(5);
    }
  });
}

FacadeAnswer ManualAudioDeletionFacade::delete_audio(const StorageCoordinationSlot& slot, std::string_view meeting_id,
                                                     bool confirmed) {
  if (!confirmed) return failed(0);
  return with_writer_lock(slot, failed(1), [&](const sc::storage::StorageRoot& root, const auto& coordination) {
    using Outcome = sc::retention::ManualAudioDeletionOutcome;
    // A worker killed during a retry may have left a copy of this meeting's
    // speech behind; it must not outlive the audio. What cannot be removed
    // stays for the next worker's own sweep and does not hold up the release.
    (void)worker_scratch::sweep_unheld_scratch(root);
    // The authority is built for this one call over the locked root and coordination, after the
    // sweep has run whatever it returned.
    const sc::retention::ManualAudioDeletionAuthority authority(root, coordination);
    auto released = authority.delete_audio(meeting_id);
    if (released) {
      switch (*released) {
        case Outcome::DeferredActive: return ok(0);
        case Outcome::Released: return ok(1);
        case Outcome::InterruptedReleaseCompleted: return ok(2);
        case Outcome::AlreadyReleased: return ok(3);
      }
      return failed(3);
    }
    // Only ProductOperationPending has its own index; every other error, like an unlisted outcome
    // above, becomes 3.
    if (released.error().kind == sc::retention::ManualAudioDeletionError::ProductOperationPending) return failed(2);
    return failed(3);
  });
}

}  // namespace desktop::manual_delete_facade
