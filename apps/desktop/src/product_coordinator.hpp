// The one implementation of the product operation coordinator: it binds a
// transcript retry (or a withheld-turn restoration) to the stored meeting,
// asks the main worker through a `WorkerPort`, checks every digest the worker
// reports, and hands the result to the session core's authorities, which
// write the receipts and change the meeting.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "meeting_coordination.hpp"
#include "product_facade.hpp"
#include "storage.hpp"
#include "transcript_retry.hpp"
#include "worker_port.hpp"
#include "writer_lock.hpp"

namespace desktop::product_coordinator {

using product_facade::CoordinatorError;
using product_facade::CoordinatorResult;
using product_facade::ProductOperationSource;
using product_facade::RetryDecision;
using product_facade::TranscriptRetryOperation;

class DesktopProductCoordinator final : public product_facade::ProductOperationCoordinator {
 public:
  // Over the application state's storage context and writer-lock slots, and
  // the main worker through a `ProcessWorkerPort`.
  explicit DesktopProductCoordinator(ApplicationState& state);
  // The same with another port (tests give a controllable one).
  DesktopProductCoordinator(StorageContextSlot storage_context, StorageCoordinationSlot storage_coordination,
                            std::shared_ptr<WorkerPort> worker);

  CoordinatorResult<ProductOperationSource> source_for(const Uuid& meeting_id) override;
  CoordinatorResult<Uuid> accept_restore(const product_facade::RestoreWithheldTurnUiArgs& args) override;
  CoordinatorResult<void> accept_regeneration() override;
  CoordinatorResult<TranscriptRetryOperation> start_transcript_retry(
      const product_facade::TranscriptRetryUiArgs& args) override;
  CoordinatorResult<std::optional<TranscriptRetryOperation>> pending_transcript_retry(
      const product_facade::TranscriptRetryUiArgs& args) override;
  CoordinatorResult<product_facade::TranscriptRetryState> decide_transcript_retry(
      const TranscriptRetryOperation& operation, RetryDecision decision) override;
  CoordinatorResult<bool> has_unfinished_operation(const Uuid& meeting_id) override;

  // Accessors: each copies a reference out under its slot's lock; an empty
  // slot or a poisoned lock is Unavailable.
  CoordinatorResult<session_core::storage::StorageRoot> storage_root();
  CoordinatorResult<std::shared_ptr<session_core::retention::AppDataWriterLock>> writer_lock();
  CoordinatorResult<std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination>> coordination();

  const std::shared_ptr<WorkerPort>& worker() const { return worker_; }

  // The storage root and the five digests (candidate empty) of a meeting
  // that may be retried now; checked under the meeting's lease.
  struct RetrySource {
    session_core::storage::StorageRoot root;
    session_core::transcript_retry::TranscriptRetrySourceBinding binding;
  };
  CoordinatorResult<RetrySource> retry_source_binding(const product_facade::TranscriptRetryUiArgs& args);
  CoordinatorResult<std::optional<TranscriptRetryOperation>> discover_pending_retry(
      const product_facade::TranscriptRetryUiArgs& args);
  CoordinatorResult<TranscriptRetryOperation> inspect_retry_under_lease(const Uuid& meeting_id,
                                                                        const Uuid& operation_id);

 private:
  StorageContextSlot storage_context_;
  StorageCoordinationSlot storage_coordination_;
  std::shared_ptr<WorkerPort> worker_;
};

}  // namespace desktop::product_coordinator
