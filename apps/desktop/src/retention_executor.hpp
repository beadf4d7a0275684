// The retention executor: one background thread for the whole process that,
// every 30 seconds, releases the retained audio whose release time has come
// and purges the Trash entries whose purge time has come. Meetings being
// recorded are left alone, and nothing happens while retained audio plays.
//
// The destructive work is the session core's (retention_pass, meeting_trash);
// this module owns the thread, its timing, its locks, what it reports and what
// a failed pass does: it marks audio retention as not operational, which
// refuses new recordings until start-up runs again.
//
// The thread waits between passes on a stop signal, never in a blind sleep:
// the application state's teardown signals it and joins it, so it never
// outlives the state it reaches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "clock.hpp"
#include "library_organization_port.hpp"
#include "meeting_trash.hpp"
#include "retention_pass.hpp"

namespace desktop {

inline constexpr std::string_view kRetentionNeedsAttentionText =
    "Audio retention needs attention before another meeting can start.";

// The audio-release outcomes (one per meeting looked at) and the purge
// outcomes (one per due Trash entry) of one pass.
struct RetentionTickReport {
  std::vector<session_core::retention::RetentionOutcome> audio;
  std::vector<session_core::meeting_trash::TrashPurgeOutcome> purge;
};
// The pass did nothing: retained audio is playing.
struct RetentionPassSkipped {};
// The pass failed; the coordination failures carry their text.
struct RetentionPassFailure {
  std::optional<std::string> detail;
};
using RetentionPassResult = std::variant<RetentionPassSkipped, RetentionTickReport, RetentionPassFailure>;

// The executor's time. The defaults are the product's; tests inject both and
// watch the passes.
struct RetentionExecutorTiming {
  // The wait between the end of one pass and the start of the next (and
  // before the first).
  std::chrono::milliseconds period{30'000};
  // The clock the passes read "now" from; none: the application state's.
  std::shared_ptr<const session_core::clock::Clock> clock;
  // Called on the executor thread after each pass has been reported.
  std::function<void(const RetentionPassResult&)> after_pass;
};

// Starts the executor unless it already runs. Called by every start-up after
// the interrupted deletions were reconciled and the recovery scan ran, just
// after `retention_operational` was set true. The thread keeps the storage
// root and the diagnostics directory of `context` for its whole life. A
// thread that ended on a fault is replaced; a thread that cannot be created
// writes "retention_executor_spawn_failed" and leaves retention not
// operational, so start-up does not finish and a retry tries again.
void start_retention_executor(
    ApplicationState& state, const StorageContext& context,
    std::shared_ptr<session_core::library_organization::LibraryOrganizationPort> organization,
    RetentionExecutorTiming timing = {});

// One pass at `now` under the command lock: skipped while retained audio
// plays, otherwise the sweep of the scratch folders no worker holds, the due
// audio releases (under the storage sequence lock, active meetings left out)
// and then the due Trash purges.
RetentionPassResult execute_scheduled_retention(ApplicationState& state,
                                                const session_core::storage::StorageRoot& root,
                                                session_core::library_organization::LibraryOrganizationPort& organization,
                                                std::uint64_t now);

// After a failed pass: retention is not operational, the model carries the
// sentence above, and an idle, ready start-up moves to diagnostic-written.
// Does nothing when the command lock or the model lock is poisoned.
void mark_retention_unavailable(ApplicationState& state);

}  // namespace desktop
