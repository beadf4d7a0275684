// One deadline-bound request to a supervised worker.
//
// Every request of the desktop layer to a worker goes through a `WorkerPort`:
// capture finalization and transcript retries and restorations on the main
// worker, transcription on the dedicated transcription worker, speaker
// analysis on the temporary worker. `ProcessWorkerPort` holds the slot's lock
// for the whole request, so requests to one worker run one after another; a
// supervision failure takes the worker out of its slot and stops its process
// group before the request returns, and until the slot is filled again every
// request answers "worker is unavailable".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "json.hpp"
#include "protocol.hpp"
#include "supervision.hpp"

namespace desktop::product_coordinator {

// The port's own failure texts; the same whichever slot it serves.
inline constexpr std::string_view kWorkerLockPoisoned = "worker process lock is poisoned";
inline constexpr std::string_view kWorkerUnavailable = "worker is unavailable";

// Deadlines of the requests the desktop layer makes.
inline constexpr std::chrono::seconds kTranscriptRetryTimeout{30};
inline constexpr std::chrono::seconds kTranscriptRestoreTimeout{30};
inline constexpr std::chrono::seconds kCaptureFinalizeTimeout{30};
inline constexpr std::chrono::seconds kTranscriptCreateTimeout{7200};
inline constexpr std::chrono::seconds kSpeakerSuggestTimeout{900};

// The worker's result as it came (`ok` true or false), or the failure text.
using WorkerRequestResult = std::expected<session_core::protocol::WorkerResult, std::string>;

class WorkerPort {
 public:
  virtual ~WorkerPort() = default;

  // One request with no progress expected: a progress event fails it.
  virtual WorkerRequestResult request(session_core::protocol::Operation operation,
                                      const session_core::json::Json& arguments,
                                      session_core::supervision::Duration timeout) = 0;
  // `request` with the operation fixed to "transcript.retry".
  WorkerRequestResult request_transcript_retry(const session_core::json::Json& arguments,
                                               session_core::supervision::Duration timeout) {
    return request(session_core::protocol::Operation::TranscriptRetry, arguments, timeout);
  }
  // One request whose progress events go to `progress` (on the requesting
  // thread); an error from it cancels the request and stops the worker.
  virtual WorkerRequestResult request_with_progress(session_core::protocol::Operation operation,
                                                    const session_core::json::Json& arguments,
                                                    session_core::supervision::Duration timeout,
                                                    const session_core::supervision::ProgressCallback& progress) = 0;
};

class ProcessWorkerPort final : public WorkerPort {
 public:
  // `running` (may be null) is the slot's published group: while a request
  // waits, whoever stops the workers reaches the worker's group through it
  // without waiting for the slot's lock.
  explicit ProcessWorkerPort(WorkerSlot slot, std::shared_ptr<RunningWorkerGroup> running = nullptr)
      : slot_(std::move(slot)), running_(std::move(running)) {}

  WorkerRequestResult request(session_core::protocol::Operation operation, const session_core::json::Json& arguments,
                              session_core::supervision::Duration timeout) override;
  WorkerRequestResult request_with_progress(session_core::protocol::Operation operation,
                                            const session_core::json::Json& arguments,
                                            session_core::supervision::Duration timeout,
                                            const session_core::supervision::ProgressCallback& progress) override;

 private:
  WorkerSlot slot_;
  std::shared_ptr<RunningWorkerGroup> running_;
};

}  // namespace desktop::product_coordinator
