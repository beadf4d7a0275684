// Start-up's storage steps, in their order: fix the private storage root (and
// let the shell take the writer lock), clear what a killed writer left aside
// (staging directories, durable-write temporaries), finish interrupted
// deletions and Trash operations, carry on stored transcript restorations,
// and run the recovery scan. The application's start-up and the crash tests
// both run this one function, so a test of a kill sees exactly what the next
// launch does with it. The shell's own parts (where diagnostics go, the start-up
// message, the reconciliations it may replace, what it keeps from the scan)
// are the seams of `StartupStorageSteps`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "library_organization_port.hpp"
#include "meeting_coordination.hpp"
#include "recovery.hpp"
#include "storage.hpp"

namespace session_core::startup_storage {

// Where capture builds a new meeting before publishing it under meetings/.
inline constexpr std::string_view kMeetingStagingDirectory = ".meeting-staging";

inline constexpr std::string_view kStagingFailed = "an interrupted storage operation requires attention";
inline constexpr std::string_view kCoordinationUnavailable = "meeting storage coordination is unavailable";

using Coordination = meeting_coordination::MeetingStorageCoordination;
// The error's display text.
using StepResult = std::expected<void, std::string>;

struct StartupStorageSteps {
  // Writes one private diagnostic of this run; may be empty.
  std::function<void(std::string_view code, std::string_view detail)> diagnostic;
  // The root exists: the shell records it and takes the app-data writer lock.
  // An error ends start-up with its text.
  std::function<StepResult(const storage::StorageRoot&)> root_ready;
  // The leftovers are cleared; the saved meetings are checked next.
  std::function<void()> checking_meetings;
  // The coordination every meeting writer of this process shares; null ends
  // start-up with kCoordinationUnavailable.
  std::function<std::shared_ptr<Coordination>()> coordination;
  // Seconds since the epoch.
  std::function<std::uint64_t()> now;
  // The three reconciliations, run in this order before the scan.
  std::function<StepResult(const storage::StorageRoot&, Coordination&)> reconcile_meeting_deletions;
  std::function<StepResult(const storage::StorageRoot&, Coordination&, std::uint64_t now)> reconcile_trash;
  std::function<StepResult(const storage::StorageRoot&, Coordination&)> reconcile_transcript_deletions;
  // The scan itself failed; called before its diagnostic (the shell stops its worker).
  std::function<void()> scan_failed;
  // Still under the meeting sequence lock, after a scan that lets start-up go
  // on: what the shell takes from it. An error ends start-up with its text
  // (the callback writes its own diagnostic).
  std::function<StepResult(const storage::StorageRoot&, const recovery::RecoveryFollowUp&)> after_scan;
  // How long the scan waits for an orphaned worker group to go.
  std::chrono::milliseconds worker_grace{0};
};

// Finishes the unfinished transcript deletions. A meeting whose deletion
// cannot be finished stops only itself: it stays as it is, a private
// diagnostic in the root's diagnostics names it, and every later start-up
// tries again. Any other failure is the step's error.
StepResult reconcile_transcript_deletions(const storage::StorageRoot& root, Coordination& coordination);

// The session core's own reconciliations, with the library organisation
// (titles and folders) they forget and reinstate rows in.
void use_core_reconciliations(StartupStorageSteps& steps,
                              std::shared_ptr<library_organization::LibraryOrganizationPort> organization);

// Runs the steps for the application data directory and the resource
// directory. The result is the root; an error is the start-up failure's text,
// its diagnostic already written.
std::expected<storage::StorageRoot, std::string> run_startup_storage_steps(const std::filesystem::path& data_dir,
                                                                         const std::filesystem::path& resource_dir,
                                                                         const StartupStorageSteps& steps);

}  // namespace session_core::startup_storage
