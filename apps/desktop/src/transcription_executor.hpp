// The background transcription executor: one thread,
// "background-transcription-queue", that turns queued transcription requests
// into committed transcripts.
//
// It owns no durable state: the queue's receipts say everything that must
// survive a crash. Each pass recovers the queue (releases claims left over,
// commits or quarantines admitted results, enqueues captured meetings that
// have no request), takes the first pending request, checks that the running
// engine may produce it, claims it, asks the dedicated transcription worker
// for "transcript.create", checks the reported digest, the file and its
// projection, and admits and commits the transcript.
//
// With no dedicated worker in its slot nothing is claimed: the executor waits
// (a claim and its release would otherwise be written on every pass). After
// a failed worker request the claim is released as always, and the executor
// then backs off before it claims again, longer after each failure in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "json.hpp"
#include "protocol.hpp"
#include "supervision.hpp"
#include "transcription_queue.hpp"

namespace desktop {

inline constexpr std::string_view kTranscriptionExecutorThread = "background-transcription-queue";
inline constexpr std::uint64_t kTranscriptCreateDeadlineSeconds = 7200;
inline constexpr std::uint64_t kTranscriptReadCap = 16 * 1024 * 1024;

// How long the executor sleeps. The defaults are the product's; tests shorten them.
struct TranscriptionExecutorTiming {
  std::chrono::milliseconds idle{250};
  // After a failed worker request: the first back-off, doubled after each
  // further failure in a row up to the maximum; a request that reaches the
  // worker's answer resets it.
  std::chrono::milliseconds failure_backoff{250};
  std::chrono::milliseconds failure_backoff_max{5000};
  std::uint64_t request_deadline_seconds = kTranscriptCreateDeadlineSeconds;
};

// Starts the executor unless one runs (under the "transcription executor
// lock"). Each pass reaches the application through `state`, which must
// outlive the thread: the state's teardown and
// `stop_transcription_queue_executor` join it. A thread that cannot start
// writes "transcription_executor_spawn_failed" and leaves the slot empty.
void start_transcription_queue_executor(ApplicationState& state, const std::filesystem::path& storage_root,
                                        const RuntimeIdentity& identity, TranscriptionExecutorTiming timing = {});

// Takes the control out of its slot, then sets the stop flag and joins the
// thread (it ends after the pass it is in). Nothing when none runs.
void stop_transcription_queue_executor(ApplicationState& state);

// For its lifetime, start-up's own walk of the queue is kept for the executor
// it starts: when `transcription_work_pending` walks the whole queue and every
// item verifies, that discovery is kept, and an executor started meanwhile
// takes it as its first pass's discovery in place of reading the same files
// again a moment later. Only start-up arms it, around the engine settings'
// check and the executor's start; what is not taken is dropped at the end.
class StartupQueueWalk {
 public:
  explicit StartupQueueWalk(ApplicationState& state);
  ~StartupQueueWalk();
  StartupQueueWalk(const StartupQueueWalk&) = delete;
  StartupQueueWalk& operator=(const StartupQueueWalk&) = delete;

 private:
  ApplicationState& state_;
};

// The check behind `has_pending_transcription_work` (start-up's services
// answer that with it). True while transcription work is unfinished or cannot
// be ruled out: the model shows it (active flag, queued count, a capture state
// from arming to transcribing), the storage context is missing or poisoned,
// discovery fails, or a discovered request has neither a commit nor a terminal.
bool transcription_work_pending(ApplicationState& state);

// The first step of every pass (see the header comment); the discovery after
// the repairs, or the error text. With `set_aside`, a repair that fails for
// one meeting (a claim that cannot be released, an admitted result that
// cannot be committed, a captured meeting that cannot be queued) leaves only
// that meeting out of this pass and is named there, once per meeting, as
// "meeting <id>: <error>"; without it, such a failure ends recovery. With
// `walked`, a discovery of the queue just made, recovery starts from it
// instead of walking the queue itself. An admitted result that discovery set
// aside because its transcript changed or went is quarantined when that
// transcript no longer projects, like one whose projection fails here.
std::expected<session_core::transcription_queue::QueueDiscovery, std::string> recover_transcription_queue(
    ApplicationState& state, const std::filesystem::path& storage_root, const RuntimeIdentity& identity,
    const session_core::transcription_queue::TranscriptionQueue& queue,
    std::vector<std::string>* set_aside = nullptr,
    std::shared_ptr<const session_core::transcription_queue::QueueDiscovery> walked = nullptr);

// The three ways one worker request ends.
struct WorkerAnswered {
  session_core::protocol::WorkerResult result;  // ok true
};
struct WorkerRefused {
  session_core::protocol::WorkerResult result;  // ok false
};
struct WorkerRequestFailed {
  std::string error;
};
using WorkerRequestOutcome = std::variant<WorkerAnswered, WorkerRefused, WorkerRequestFailed>;

// Sends one request through a `ProcessWorkerPort` over `slot` (see
// worker_port.hpp), with the worker's group published in `running`
// meanwhile, and sorts the answer.
WorkerRequestOutcome request_worker_on(WorkerSlot& slot, session_core::protocol::Operation operation,
                                       const session_core::json::Json& arguments, std::uint64_t deadline_seconds,
                                       const session_core::supervision::ProgressCallback& progress,
                                       std::shared_ptr<RunningWorkerGroup> running = nullptr);

// The executor's progress filter for one request: "transcribing" events of
// `meeting_id`, all carrying the request id of the first one.
session_core::supervision::ProgressCallback transcription_progress_pin(const std::string& meeting_id);

// Whether a queued request may be produced by the running runtime.
bool producer_matches(const session_core::transcription_queue::TranscriptionRequest& request,
                      const RuntimeIdentity& identity);

}  // namespace desktop
