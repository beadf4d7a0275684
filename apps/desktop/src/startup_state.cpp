// The start-up state the rest of the application uses: the start-up moves and
// failures under the application model lock, the threads start-up and its
// reruns start, and the way a rerun reaches the sequence, which lives above
// every subsystem (startup.cpp) and is installed by the first start.
#include <atomic>
#include <utility>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "startup.hpp"
#include "thread.hpp"

namespace desktop {
namespace {

using session_core::reducer::StartupState;

constexpr std::string_view kInvalidFinishState = "The installation check stopped in an invalid state.";

std::shared_ptr<const StartupEnvironment> environment_of(ApplicationState& state) {
  return state.startup_environment;
}

std::atomic<StartupRerun> installed_rerun{nullptr};

StartupState failure_target(StartupFailureKind kind, bool restart) {
  switch (kind) {
    case StartupFailureKind::Installation:
      return restart ? StartupState::ReinstallRequired : StartupState::RuntimeMissing;
    case StartupFailureKind::Timeout:
      return StartupState::ServiceTimeout;
    case StartupFailureKind::Diagnostic:
      break;
  }
  return StartupState::DiagnosticWritten;
}

}  // namespace

void publish_startup_failure(AppModel& model, bool restart, StartupFailureKind kind, std::string_view text) {
  model.startup_message = std::string(kMsgNeedsAttention);
  if (transition_startup(model, failure_target(kind, restart))) {
    model.error = std::string(text);
  } else {
    model.error = std::string(kInvalidFinishState);
  }
}

std::expected<void, std::string> start_app_thread(ApplicationState& state, std::string_view name,
                                                  std::function<void()> body) {
  try {
    std::thread thread = session_core::thread::spawn_named(std::string(name), std::move(body));
    if (auto env = environment_of(state); env && env->threads) {
      env->threads->add(std::move(thread));
    } else {
      thread.detach();
    }
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

void StartupThreads::add(std::thread thread) {
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
}

void StartupThreads::join_all() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (auto& thread : running) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
      if (thread.joinable()) thread.detach();
    }
  }
}

std::expected<void, std::string> transition_startup(AppModel& model, StartupState target) {
  auto moved = model.reducer.transition_startup(target);
  if (!moved) return std::unexpected(moved.error().message());
  return {};
}

namespace {

// The capture states whose `error` is the capture's own sentence, which its
// pane goes on showing once start-up is ready.
bool capture_failed(session_core::reducer::CaptureState capture) {
  using session_core::reducer::CaptureState;
  return capture == CaptureState::RecoveredInterrupted || capture == CaptureState::TranscriptionFailed;
}

}  // namespace

std::expected<void, std::string> begin_startup_rerun(AppModel& model) {
  if (auto moved = transition_startup(model, StartupState::Retrying); !moved) return moved;
  // Kept across reruns that fail in turn: the first sentence is the capture's.
  if (model.error && capture_failed(model.reducer.capture) && !model.capture_error_during_rerun) {
    model.capture_error_during_rerun = std::move(model.error);
  }
  model.error.reset();
  return {};
}

std::expected<void, std::string> finish_startup_ready(AppModel& model) {
  if (auto moved = transition_startup(model, StartupState::Ready); !moved) return moved;
  model.startup_reached_ready = true;
  std::optional<std::string> set_aside = std::exchange(model.capture_error_during_rerun, std::nullopt);
  if (set_aside && !model.error && capture_failed(model.reducer.capture)) model.error = std::move(set_aside);
  return {};
}

void finish_startup_failure(ApplicationState& state, bool restart, StartupFailureKind kind, std::string_view text) {
  auto model = lock_or_panic(state.model);
  publish_startup_failure(*model, restart, kind, text);
}

void set_startup_message(ApplicationState& state, std::string_view text) {
  lock_or_panic(state.model)->startup_message = std::string(text);
}

void install_startup_rerun(StartupRerun rerun) { installed_rerun.store(rerun); }

void run_startup_rerun(AppHandle& app, const std::function<void()>& release) {
  if (const StartupRerun rerun = installed_rerun.load()) {
    rerun(app, release);
    return;
  }
  // No start ran in this process, so no sequence is installed: the rerun ends
  // as a fault in the sequence would, and lets go of what the caller holds.
  if (app.state() != nullptr) {
    if (auto model = app.state()->model.lock()) {
      publish_startup_failure(**model, true, StartupFailureKind::Diagnostic, kStartupFaultText);
    }
  }
  if (release) (void)session_core::thread::run_guarded(release);
}

void join_startup_threads(ApplicationState& state) {
  if (auto env = environment_of(state); env && env->threads) env->threads->join_all();
}

}  // namespace desktop
