#include "retention_executor.hpp"

#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "startup.hpp"
#include "thread.hpp"
#include "worker_scratch.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using session_core::library_organization::LibraryOrganizationPort;
using session_core::meeting_trash::TrashPurgeOutcome;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using session_core::retention::RetentionOutcome;

constexpr std::string_view kTickFailedDetail = "scheduled retained-audio release could not complete";

RetentionPassFailure failure(std::string_view detail) { return RetentionPassFailure{std::string(detail)}; }

// What the thread keeps for its whole life.
class Executor {
 public:
  Executor(ApplicationState& state, std::shared_ptr<StoppableThread::Signal> signal, const StorageContext& context,
           std::shared_ptr<LibraryOrganizationPort> organization, RetentionExecutorTiming timing)
      : state_(state), signal_(std::move(signal)),
        root_(session_core::storage::StorageRoot::from_canonical(context.storage_root)),
        diagnostics_dir_(context.diagnostics_dir), organization_(std::move(organization)),
        timing_(std::move(timing)) {}

  void run() {
    const bool stopped = session_core::thread::run_guarded([this] { loop(); });
    {
      // Before the mark below: once start-up shows the failure, a retry must
      // find this thread ended and start another.
      std::lock_guard lock(signal_->mutex);
      signal_->ended = true;
    }
    // A pass that ended on a fault has reached the panic hook; nothing enforces
    // retention any more, so recordings must stop being admitted.
    if (!stopped) mark_retention_unavailable(state_);
  }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock lock(signal_->mutex);
        if (signal_->wake.wait_for(lock, timing_.period, [this] { return signal_->stop; })) return;
      }
      const auto& clock = timing_.clock ? *timing_.clock : state_.clock();
      const RetentionPassResult result = execute_scheduled_retention(state_, root_, *organization_,
                                                                     now_epoch_seconds(clock));
      report(result);
      if (timing_.after_pass) timing_.after_pass(result);
    }
  }

  void report(const RetentionPassResult& result) {
    if (const auto* report = std::get_if<RetentionTickReport>(&result)) {
      report_quarantines(*report);
    } else if (const auto* failed = std::get_if<RetentionPassFailure>(&result)) {
      if (failed->detail) {
        diagnostic("retention_coordination_failed", *failed->detail);
      } else {
        diagnostic("retention_tick_failed", kTickFailedDetail);
      }
      mark_retention_unavailable(state_);
    }
  }

  // Each quarantine once per process run: a meeting left untouched on every
  // pass would otherwise write a diagnostic every 30 seconds.
  void report_quarantines(const RetentionTickReport& report) {
    for (const auto& outcome : report.audio) {
      if (outcome.kind != RetentionOutcome::Quarantined) continue;
      if (reported_quarantines_.insert(outcome.meeting_id).second) {
        diagnostic("retention_meeting_quarantined", "meeting " + outcome.meeting_id + " was quarantined without mutation");
      }
    }
    for (const auto& outcome : report.purge) {
      if (outcome.kind != TrashPurgeOutcome::Failed) continue;
      if (reported_quarantines_.insert("trash-purge:" + outcome.meeting_id).second) {
        diagnostic("trash_purge_quarantined", "trash entry " + outcome.meeting_id + " could not be purged");
      }
    }
  }

  // Into the directory this thread was started with; whether it could be
  // written is the writer's concern.
  void diagnostic(std::string_view code, std::string_view detail) {
    if (state_.diagnostic_writer()) state_.diagnostic_writer()(diagnostics_dir_, code, detail);
  }

  ApplicationState& state_;
  std::shared_ptr<StoppableThread::Signal> signal_;
  session_core::storage::StorageRoot root_;
  fs::path diagnostics_dir_;
  std::shared_ptr<LibraryOrganizationPort> organization_;
  RetentionExecutorTiming timing_;
  std::set<std::string> reported_quarantines_;
};

}  // namespace

void start_retention_executor(ApplicationState& state, const StorageContext& context,
                              std::shared_ptr<LibraryOrganizationPort> organization, RetentionExecutorTiming timing) {
  auto not_started = [&](std::string_view reason) {
    if (state.diagnostic_writer()) {
      state.diagnostic_writer()(context.diagnostics_dir, "retention_executor_spawn_failed", reason);
    }
    // Start-up checks the flag before it finishes, so it ends in
    // diagnostic-written and a retry tries again.
    if (auto model = state.model.lock()) (*model)->retention_operational = false;
  };
  auto slot = state.retention_executor.lock();
  if (!slot) {
    not_started(slot.error().message());
    return;
  }
  if ((*slot)->has_value() && !(**slot)->ended()) return;
  (*slot)->reset();  // joins a thread that ended on a fault

  auto signal = std::make_shared<StoppableThread::Signal>();
  auto executor = std::make_shared<Executor>(state, signal, context, std::move(organization), std::move(timing));
  try {
    std::thread thread([executor] { executor->run(); });
    (*slot)->emplace(std::move(signal), std::move(thread));
  } catch (const std::system_error& error) {
    not_started(error.what());
    return;
  }
  state.retention_executor_started.store(true);
}

RetentionPassResult execute_scheduled_retention(ApplicationState& state,
                                                const session_core::storage::StorageRoot& root,
                                                LibraryOrganizationPort& organization, std::uint64_t now) {
  auto command = state.command_lock.lock();
  if (!command) return failure("command lock is unavailable");

  std::unique_ptr<RetainedAudioPlayback> finished;
  {
    auto slot = state.retained_audio_playback.lock();
    if (!slot) return failure("retained-audio playback is unavailable");
    if (**slot) {
      auto exited = (**slot)->poll_exited();
      // Nothing is released or purged while a recording is being listened to.
      if (exited && !*exited) return RetentionPassSkipped{};
      finished = std::move(**slot);
    }
  }
  // An exited player only closes what it holds; one that cannot be asked is
  // killed and reaped.
  if (finished) finished->stop();

  // Speech a killed worker left in its scratch folder must not outlive the
  // audio this pass releases or the Trash entries it purges. What cannot be
  // removed stays for the next worker's own sweep and holds up no release.
  (void)worker_scratch::sweep_unheld_scratch(root);

  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return failure("meeting storage coordination is unavailable");
  RetentionTickReport report;
  {
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return failure("meeting storage sequence lock is unavailable");
    auto active = sequence->active_meeting_ids();
    if (!active) return failure("active meeting registry is unavailable");
    const std::set<std::string> excluded(active->begin(), active->end());
    auto released = session_core::retention::execute_due_retention_excluding(root, now, excluded);
    if (!released) return RetentionPassFailure{};
    report.audio = std::move(*released);
  }
  // Each purge takes its meeting's lease, and the lease takes the sequence
  // lock, so the purge runs after the sequence lock was released.
  auto purged = session_core::meeting_trash::execute_due_trash_purge(root, **coordination, organization, now);
  if (!purged) return RetentionPassFailure{};
  report.purge = std::move(*purged);
  return report;
}

void mark_retention_unavailable(ApplicationState& state) {
  auto command = state.command_lock.lock();
  if (!command) return;
  auto model = state.model.lock();
  if (!model) return;
  AppModel& m = **model;
  m.retention_operational = false;
  m.error = std::string(kRetentionNeedsAttentionText);
  if (m.reducer.capture == CaptureState::Idle && m.reducer.startup == StartupState::Ready) {
    (void)transition_startup(m, StartupState::DiagnosticWritten);
  }
}

void RuntimeServices::start_retention_executor(ApplicationState& state, const StorageContext& context) {
  desktop::start_retention_executor(state, context, library_organization());
}

}  // namespace desktop
