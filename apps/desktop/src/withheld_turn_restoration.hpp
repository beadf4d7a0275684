// Bringing back a withheld turn: the `restore_withheld_turn` command, the
// product coordinator's restoration step and the worker bridge under it, and
// the start-up passes that finish a restoration an earlier run left
// unfinished.
//
// The session core's restoration coordinator does the work and keeps its
// phases as receipts in the operation store; this layer guards it with the
// product operation slot, turns its failures into the facade's sentences, and
// decides when a stored restoration is carried on: its stored phases right
// after the start-up reconciliations, its worker step once the main worker is
// ready (or on the meeting's next restoration request).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "command_handlers.hpp"
#include "meeting_coordination.hpp"
#include "product_facade.hpp"
#include "storage.hpp"
#include "transcript_restoration_coordinator.hpp"
#include "worker_port.hpp"

namespace desktop {

namespace product_coordinator {

// The worker operation "transcript.restore" through a worker port (30 s).
// A request that fails counts as an unreachable worker; a result with `ok`
// false as a worker that declined.
class WorkerProcessRestoreBridge final : public session_core::transcript_restoration::TranscriptRestoreWorker {
 public:
  explicit WorkerProcessRestoreBridge(std::shared_ptr<WorkerPort> port) : port_(std::move(port)) {}
  std::expected<std::map<std::string, std::string>, Failure> restore(
      const session_core::operations::TranscriptRestoreWorkerArgs& args) override;

 private:
  std::shared_ptr<WorkerPort> port_;
};

// The coordinator's restoration: a fresh session-core restoration coordinator
// over the root, the meeting coordination and the port, run once. Unavailable
// when it cannot be built, the worker cannot be reached or the meeting path
// does not resolve; Refused for every other failure.
product_facade::CoordinatorResult<Uuid> accept_restore_with(
    const session_core::storage::StorageRoot& root,
    std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination,
    std::shared_ptr<WorkerPort> port, const product_facade::RestoreWithheldTurnUiArgs& args);

}  // namespace product_coordinator

namespace product_facade {

// The body of `restore_withheld_turn`: the "ui-operation/1" receipt of the
// committed restoration, or one of the facade's sentences.
std::expected<Json, std::string> restore_withheld_turn(const Uuid& meeting_id,
                                                       const std::string& source_transcript_sha256,
                                                       std::uint32_t source_turn_index,
                                                       ProductOperationFacade& facade, ApplicationState& state);

}  // namespace product_facade

// The command handler (wired in command_wiring.cpp).
HandlerResult restore_withheld_turn_command(const Injected& in, const RestoreWithheldTurnArgs& args);

// Start-up: carries stored restorations forward. Without the worker only the
// phases after a stored result (meeting update, commit); with it also the
// worker step of a restoration that has no result yet, on the main worker
// slot, under the product operation slot (skipped while another product
// operation holds it: the meeting's next restoration request then does it).
// With nothing unfinished in the store it takes nothing and returns.
// Each restoration that cannot be finished is reported as a private
// diagnostic "transcript_restoration_resume_failed" and left as it was; start-up
// goes on.
void resume_stored_restorations(ApplicationState& state, const session_core::storage::StorageRoot& root,
                                bool with_worker, product_facade::ProductOperationFacade* facade);

}  // namespace desktop
