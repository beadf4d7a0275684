/*
 * Runs start-up's storage steps in a fixed order on one StorageRoot. The order is: create the root
 * and hand it to root_ready, remove staging leftovers, sweep write temporaries, then, with the
 * shared coordination, run the three reconciliations, resume stored restorations, and run the
 * recovery scan. Run keeps a reference to the caller's StartupStorageSteps, whose diagnostic,
 * root_ready, checking_meetings, coordination, scan_failed and after_scan may be empty, while now
 * and the reconciliations are called unconditionally. A blocking step that fails writes its
 * diagnostic and ends start-up with its display text; failed temporaries and restorations are only
 * reported. use_core_reconciliations fills the three reconciliation seams with the core's own
 * implementations.
 */
#include "startup_storage.hpp"

#include <utility>

#include "diagnostic.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "operation_store.hpp"
#include "operations.hpp"
#include "ownership.hpp"
#include "staged_directory.hpp"
#include "transcript_deletion.hpp"
#include "transcript_restoration_coordinator.hpp"
#include "transcript_retry.hpp"
#include "transcript_revision_chain.hpp"
#include "transcription_queue.hpp"
#include "write_temporaries.hpp"

namespace session_core::startup_storage {
namespace {

namespace fs = std::filesystem;
namespace tr = transcript_restoration;

// Relative to the root; reconcile_transcript_deletions writes its quarantine diagnostics there.
constexpr std::string_view kDiagnosticsDirectory = "diagnostics";
constexpr std::string_view kTranscriptDeletionQuarantined = "transcript_deletion_quarantined";

class Run {
 public:
  // Keeps a reference, so the steps must outlive the call; Run exists only inside
  // run_startup_storage_steps.
  Run(const StartupStorageSteps& steps) : steps_(steps) {}

  std::expected<storage::StorageRoot, std::string> run(const fs::path& data_dir, const fs::path& resource_dir) {
    auto root = storage::StorageRoot::create(data_dir, resource_dir);
    if (!root) return std::unexpected(storage::display(root.error()));
    // root_ready comes before any cleanup because the removals below rely on the writer lock the
    // shell takes there.
    if (steps_.root_ready) {
      if (auto ready = steps_.root_ready(*root); !ready) return std::unexpected(ready.error());
    }
    if (auto cleared = remove_staging_leftovers(*root); !cleared) return std::unexpected(cleared.error());
    remove_write_temporaries(*root);
    if (auto checked = check_saved_meetings(*root); !checked) return std::unexpected(checked.error());
    // Returned only once every blocking step has passed; a write-temporary failure alone does not
    // stop start-up.
    return std::move(*root);
  }

 private:
  void diagnostic(std::string_view code, std::string_view detail) const {
    if (steps_.diagnostic) steps_.diagnostic(code, detail);
  }
  // The detail goes only to the diagnostic; the caller gets the shorter display text.
  StepResult fail(std::string_view code, std::string_view detail, std::string_view text) const {
    diagnostic(code, detail);
    return std::unexpected(std::string(text));
  }

  // What a crashed enqueue, claim, operation write or capture left
  // half-built aside. Only now is it safe to clear: the shell's workers are
  // stopped and the writer lock is held, so no writer of this or another
  // process is using a staging directory; the reconciliations and the
  // recovery scan then see only published directories.
  StepResult remove_staging_leftovers(const storage::StorageRoot& root) const {
    // The four cleanups run in order, and the first failure ends start-up without trying the later
    // ones. All of them share kStagingFailed as text and differ only in diagnostic code.
    if (auto removed = transcription_queue::TranscriptionQueue(root).remove_staging_leftovers(); !removed) {
      return fail("transcription_queue_staging_cleanup_failed", transcription_queue::display(removed.error()),
                  kStagingFailed);
    }
    if (auto removed = operation_store::OperationStore::remove_staging_leftovers(root); !removed) {
      return fail("operation_staging_cleanup_failed", operation_store::display(removed.error()), kStagingFailed);
    }
    if (auto removed = transcript_retry::remove_retry_staging_leftovers(root); !removed) {
      return fail("transcript_retry_staging_cleanup_failed", transcript_retry::display(removed.error()),
                  kStagingFailed);
    }
    auto meeting_staging = root.resolve(fs::path(std::string(kMeetingStagingDirectory)));
    // A failed resolve is turned into an IoError, so both ways of failing report under one code.
    // remove_tree treats a missing staging directory as success.
    storage::IoResult<void> removed =
        meeting_staging ? staging::remove_tree(*meeting_staging)
                        : storage::IoResult<void>(std::unexpected(storage::to_io_error(meeting_staging.error())));
    if (!removed) return fail("meeting_staging_cleanup_failed", storage::display(removed.error()), kStagingFailed);
    return {};
  }

  // A durable write killed half-way leaves its private temporary, a copy of
  // whatever it was writing. Nothing reads those files, so one that cannot
  // be removed is reported and start-up goes on.
  void remove_write_temporaries(const storage::StorageRoot& root) const {
    const auto report = write_temporaries::sweep_write_temporaries(root);
    for (const auto& failure : report.failures) {
      diagnostic("write_temporary_cleanup_failed", failure.path.string() + ": " + failure.detail);
    }
  }

  StepResult check_saved_meetings(const storage::StorageRoot& root) const {
    if (steps_.checking_meetings) steps_.checking_meetings();
    // Obtained once and shared by the reconciliations, the restoration resume and the scan.
    auto coordination = steps_.coordination ? steps_.coordination() : nullptr;
    if (!coordination) return std::unexpected(std::string(kCoordinationUnavailable));

    // Read once so the trash reconciliation sees a single time; the scan reads now again on its
    // own.
    const std::uint64_t now = steps_.now();
    struct Reconciliation {
      std::string_view code;
      std::string_view text;
      std::function<StepResult()> run;
    };
    // The array order is the run order. The lambdas capture by reference and run before this
    // function returns.
    const Reconciliation reconciliations[] = {
        {"meeting_deletion_reconciliation_failed", "an interrupted meeting deletion requires attention",
         [&] { return steps_.reconcile_meeting_deletions(root, *coordination); }},
        {"meeting_trash_reconciliation_failed", "an interrupted trash move or restore requires attention",
         [&] { return steps_.reconcile_trash(root, *coordination, now); }},
        {"transcript_deletion_reconciliation_failed", "an interrupted transcript deletion requires attention",
         [&] { return steps_.reconcile_transcript_deletions(root, *coordination); }},
    };
    for (const auto& step : reconciliations) {
      // The reconciliation's error becomes the diagnostic detail, and the step's fixed text
      // becomes the start-up error.
      if (auto done = step.run(); !done) return fail(step.code, done.error(), step.text);
    }
    // Runs before the scan and never ends start-up; its failures are only reported.
    resume_stored_restorations(root, coordination);
    return scan(root, *coordination);
  }

  // A withheld-turn restoration that stored its result is finished now,
  // before the scan reads the meeting it changes; one still waiting for the
  // worker is carried on once the worker is ready. One that cannot be
  // finished is reported and left as it was; start-up goes on.
  void resume_stored_restorations(const storage::StorageRoot& root,
                                  const std::shared_ptr<Coordination>& coordination) const {
    constexpr std::string_view kCode = "transcript_restoration_resume_failed";
    auto coordinator = tr::TranscriptRestorationCoordinator::create(
        root, coordination, nullptr, std::make_shared<tr::StoredTranscriptArtifactInspector>());
    // Reports and returns; nothing is resumed when the coordinator cannot be created.
    if (!coordinator) return diagnostic(kCode, tr::describe(coordinator.error()));
    auto report = coordinator->resume_nonterminal(tr::ResumeScope::StoredPhasesOnly);
    if (!report) return diagnostic(kCode, tr::describe(report.error()));
    // Each operation that could not be resumed gets its own diagnostic, prefixed with its id.
    for (const auto& [operation_id, error] : report->failed) {
      diagnostic(kCode, operations::uuid_text(operation_id) + ": " + tr::describe(error));
    }
  }

  StepResult scan(const storage::StorageRoot& root, Coordination& coordination) const {
    // Held until scan returns, so the recovery scan and after_scan both run under the meeting
    // sequence lock.
    auto sequence = coordination.lock_sequence();
    if (!sequence) return std::unexpected(std::string(kCoordinationUnavailable));
    const supervision::SystemProcessInspector inspector(root.path() / supervision::kBootClockFileName);
    const supervision::SystemGroupSignaler signaler;
    auto report = recovery::scan_and_recover(root, steps_.now(), inspector, signaler, steps_.worker_grace);
    if (!report) {
      // Called before the failure diagnostic is written.
      if (steps_.scan_failed) steps_.scan_failed();
      const auto failure = recovery::failure_diagnostic(report.error());
      return fail(failure.code, failure.detail, recovery::kRecoveryAttentionMessage);
    }
    const auto follow_up = recovery::follow_up(*report);
    // The follow-up diagnostics are written even when start-up then stops, and the stop itself
    // adds no further diagnostic.
    for (const auto& d : follow_up.diagnostics) diagnostic(d.code, d.detail);
    if (follow_up.stop_startup) return std::unexpected(std::string(recovery::kRecoveryAttentionMessage));
    // after_scan's result becomes the step's result, and its own diagnostic is its own concern.
    if (steps_.after_scan) return steps_.after_scan(root, follow_up);
    return {};
  }

  const StartupStorageSteps& steps_;
};

}  // namespace

void use_core_reconciliations(StartupStorageSteps& steps,
                              std::shared_ptr<library_organization::LibraryOrganizationPort> organization) {
  // The lambda captures the shared pointer by value, so the organisation lives as long as the
  // steps. It is dereferenced on each call, so it must be non-null.
  steps.reconcile_meeting_deletions = [organization](const storage::StorageRoot& root, Coordination& coordination) {
    auto done = meeting_deletion::reconcile_pending_meeting_deletions(root, coordination, *organization);
    if (!done) return StepResult(std::unexpected(meeting_deletion::display(done.error())));
    return StepResult{};
  };
  steps.reconcile_trash = [organization](const storage::StorageRoot& root, Coordination& coordination,
                                         std::uint64_t now) {
    auto done = meeting_trash::reconcile_pending_trash(root, coordination, *organization, now);
    if (!done) return StepResult(std::unexpected(meeting_trash::display(done.error())));
    return StepResult{};
  };
  // Needs no organisation, so the free function is installed directly.
  steps.reconcile_transcript_deletions = reconcile_transcript_deletions;
}

StepResult reconcile_transcript_deletions(const storage::StorageRoot& root, Coordination& coordination) {
  namespace td = transcript_deletion;
  auto done = td::reconcile_pending_transcript_deletions(root, coordination);
  if (!done) return std::unexpected(td::display(done.error()));
  // A quarantined meeting does not fail the step. Each one gets a private diagnostic file, and the
  // result of writing it is discarded, so a failed write does not stop start-up either.
  for (const auto& quarantined : done->quarantined) {
    (void)diagnostic::write_private_diagnostic(
        root.path() / kDiagnosticsDirectory, kTranscriptDeletionQuarantined,
        "meeting " + quarantined.meeting_id + " keeps an unfinished transcript deletion: " + td::display(quarantined.error));
  }
  return {};
}

std::expected<storage::StorageRoot, std::string> run_startup_storage_steps(const fs::path& data_dir,
                                                                         const fs::path& resource_dir,
                                                                         const StartupStorageSteps& steps) {
  return Run(steps).run(data_dir, resource_dir);
}

}  // namespace session_core::startup_storage
