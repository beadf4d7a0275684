/*
 * Implements the process-wide operation slot and the retry entry points that wrap the coordinator.
 * The slot is one shared, mutex-guarded variant: claim moves it from empty to Reserved and returns
 * an OperationClaim. Settle replaces Reserved with the running ActiveOperation, while finish, or
 * destroying an unsettled claim, returns it to empty. start_transcript_retry runs inside a claim,
 * while pending and decide only check the meeting's source (and, for decide, unfinished
 * operations) before delegating. Every coordinator error reaching the facade is mapped to
 * Unavailable.
 */
#include "product_facade.hpp"

namespace desktop::product_facade {
namespace {

// Indexed by ProductOperationError's underlying value, so the order must follow the enum:
// TranscriptChanged, Unavailable, Busy, NoteGenerationRetired.
constexpr std::array<std::string_view, 4> kSentences{
    "The transcript changed. Refresh the meeting and try again.",
    "This action is not available right now. Try again.",
    "Another meeting action is already in progress.",
    "Automatic note generation is no longer available.",
};

constexpr std::string_view kSlotLock = "product operation slot lock";

}  // namespace

std::string_view debug_name(CoordinatorError error) {
  // Any value other than Unavailable reads as Refused.
  return error == CoordinatorError::Unavailable ? "Unavailable" : "Refused";
}

CoordinatorResult<ProductOperationSource> ProductOperationCoordinator::source_for(const Uuid&) {
  return std::unexpected(CoordinatorError::Unavailable);
}
CoordinatorResult<Uuid> ProductOperationCoordinator::accept_restore(const RestoreWithheldTurnUiArgs&) {
  return std::unexpected(CoordinatorError::Unavailable);
}
CoordinatorResult<void> ProductOperationCoordinator::accept_regeneration() {
  return std::unexpected(CoordinatorError::Unavailable);
}
CoordinatorResult<TranscriptRetryOperation> ProductOperationCoordinator::start_transcript_retry(
    const TranscriptRetryUiArgs&) {
  return std::unexpected(CoordinatorError::Unavailable);
}
CoordinatorResult<std::optional<TranscriptRetryOperation>> ProductOperationCoordinator::pending_transcript_retry(
    const TranscriptRetryUiArgs&) {
  return std::unexpected(CoordinatorError::Unavailable);
}
CoordinatorResult<TranscriptRetryState> ProductOperationCoordinator::decide_transcript_retry(
    const TranscriptRetryOperation&, RetryDecision) {
  return std::unexpected(CoordinatorError::Unavailable);
}

CoordinatorResult<bool> ProductOperationCoordinator::has_unfinished_operation(const Uuid&) {
  return std::unexpected(CoordinatorError::Unavailable);
}

// Precondition: error is one of the four enumerators, since its cast value indexes the array
// directly.
std::string_view sentence(ProductOperationError error) { return kSentences[static_cast<std::size_t>(error)]; }

// TranscriptRetry breaks out to the shared return, so it and any value outside the enumerators
// yield "transcript-retry".
std::string_view kind_text(ProductOperationKind kind) {
  switch (kind) {
    case ProductOperationKind::RestoreWithheldTurn:
      return "restore-withheld-turn";
    case ProductOperationKind::GenerateNote:
      return "generate-note";
    case ProductOperationKind::TranscriptRetry:
      break;
  }
  return "transcript-retry";
}

// As in kind_text, Transcribing and any out-of-range value share the final return.
std::string_view state_text(ProductOperationState state) {
  switch (state) {
    case ProductOperationState::Correcting:
      return "correcting";
    case ProductOperationState::Summarizing:
      return "summarizing";
    case ProductOperationState::Transcribing:
      break;
  }
  return "transcribing";
}

// The moved-from claim is left with a null slot, so its destructor releases nothing.
OperationClaim::OperationClaim(OperationClaim&& other) noexcept : slot_(std::move(other.slot_)) {}

// The reservation this claim already holds is released before the other's is taken over, so
// assigning over a live claim frees its slot; the self-check keeps a claim from releasing itself.
OperationClaim& OperationClaim::operator=(OperationClaim&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

OperationClaim::~OperationClaim() { release(); }

// The pointer is moved out first, so the claim is null even if locking fails, and a poisoned lock
// leaves the slot as it is. Settled claims never reach the lock, since settle resets slot_.
void OperationClaim::release() noexcept {
  if (!slot_) return;
  auto slot = std::move(slot_);
  auto guard = slot->lock();
  if (guard) **guard = std::monostate{};
}

// The claim parameter's destructor runs at return, so resetting its slot_ after a successful write
// is what keeps that destructor from emptying the slot again.
std::expected<void, ProductOperationError> OperationClaim::settle(OperationClaim claim, ActiveOperation operation) {
  const detail::SharedSlot slot = claim.slot_;  // keeps the mutex alive while it is held
  {
    auto guard = slot->lock();
    if (!guard) return std::unexpected(ProductOperationError::Unavailable);  // claim released on return
    **guard = std::move(operation);
  }
  claim.slot_.reset();  // settled: the running operation now owns the slot
  return {};
}

ProductOperationFacade::ProductOperationFacade(std::shared_ptr<ProductOperationCoordinator> coordinator)
    : coordinator_(std::move(coordinator)),
      slot_(std::make_shared<RoleMutex<detail::Slot>>(kSlotLock)) {}

// The check and the reservation happen under one lock hold, so two callers can never both see an
// empty slot and both reserve it.
std::expected<OperationClaim, ProductOperationError> ProductOperationFacade::claim() {
  auto guard = slot_->lock();
  if (!guard) return std::unexpected(ProductOperationError::Unavailable);
  if (!std::holds_alternative<std::monostate>(**guard)) return std::unexpected(ProductOperationError::Busy);
  **guard = detail::Reserved{};
  return OperationClaim(slot_);
}

// Matching on the operation id keeps a late finish of an earlier operation from clearing a newer
// one; a Reserved slot is never cleared here.
void ProductOperationFacade::finish(const Uuid& operation_id) {
  auto guard = slot_->lock();
  if (!guard) return;
  if (const auto* running = std::get_if<ActiveOperation>(&**guard); running && running->operation_id == operation_id) {
    **guard = std::monostate{};
  }
}

bool ProductOperationFacade::is_active() {
  auto guard = slot_->lock();
  if (!guard) return true;
  return !std::holds_alternative<std::monostate>(**guard);
}

namespace {

Uuid desktop_uuid(const session_core::operations::Uuid& bytes) {
  Uuid id;
  id.bytes = bytes;
  return id;
}

// Exactly 64 characters, each from 0-9 and a-f; upper-case hex or any other length fails.
bool lowercase_digest(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool source_matches(const ProductOperationSource& source, const Uuid& meeting_id, std::string_view digest) {
  return source.meeting_id == meeting_id && source.current_transcript_sha256 == digest;
}

// Busy while a restoration of the meeting is stored unfinished.
std::expected<void, ProductOperationError> unfinished_operation_check(ProductOperationCoordinator& coordinator,
                                                                      const Uuid& meeting_id) {
  auto unfinished = coordinator.has_unfinished_operation(meeting_id);
  if (!unfinished) return std::unexpected(ProductOperationError::Unavailable);
  if (*unfinished) return std::unexpected(ProductOperationError::Busy);
  return {};
}

}  // namespace

// Checks run cheapest first: the digest form before claiming, then the source match, lifecycle and
// unfinished operations before the coordinator does any work. A lifecycle other than
// TranscriptReady, SummaryFailed or Ready reads as TranscriptChanged. The claim is settled as a
// transcribing retry only once the returned operation names the requested meeting and source
// digest.
std::expected<TranscriptRetryOperation, ProductOperationError> ProductOperationFacade::start_transcript_retry(
    const TranscriptRetryUiArgs& args) {
  using session_core::meeting::MeetingLifecycle;
  if (!lowercase_digest(args.source_transcript_sha256)) {
    return std::unexpected(ProductOperationError::TranscriptChanged);
  }
  auto claimed = claim();
  if (!claimed) return std::unexpected(claimed.error());
  const Uuid meeting_id = desktop_uuid(args.meeting_id);
  // From here every early return releases the claim.
  auto source = coordinator_->source_for(meeting_id);
  if (!source) return std::unexpected(ProductOperationError::Unavailable);
  if (!source_matches(*source, meeting_id, args.source_transcript_sha256)) {
    return std::unexpected(ProductOperationError::TranscriptChanged);
  }
  if (source->lifecycle != MeetingLifecycle::TranscriptReady && source->lifecycle != MeetingLifecycle::SummaryFailed &&
      source->lifecycle != MeetingLifecycle::Ready) {
    return std::unexpected(ProductOperationError::TranscriptChanged);
  }
  if (auto busy = unfinished_operation_check(*coordinator_, meeting_id); !busy) return std::unexpected(busy.error());
  auto operation = coordinator_->start_transcript_retry(args);
  if (!operation) return std::unexpected(ProductOperationError::Unavailable);
  if (operation->meeting_id != meeting_id || operation->source_transcript_sha256 != args.source_transcript_sha256) {
    return std::unexpected(ProductOperationError::Unavailable);
  }
  auto settled = OperationClaim::settle(std::move(*claimed),
                                        ActiveOperation{ProductOperationKind::TranscriptRetry,
                                                        ProductOperationState::Transcribing, operation->operation_id,
                                                        meeting_id});
  if (!settled) return std::unexpected(settled.error());
  return std::move(*operation);
}

// Only the digest form and the source match gate the lookup; lifecycle and unfinished operations
// are not checked here.
std::expected<std::optional<TranscriptRetryOperation>, ProductOperationError>
ProductOperationFacade::pending_transcript_retry(const TranscriptRetryUiArgs& args) {
  if (!lowercase_digest(args.source_transcript_sha256)) {
    return std::unexpected(ProductOperationError::TranscriptChanged);
  }
  const Uuid meeting_id = desktop_uuid(args.meeting_id);
  auto source = coordinator_->source_for(meeting_id);
  if (!source) return std::unexpected(ProductOperationError::Unavailable);
  if (!source_matches(*source, meeting_id, args.source_transcript_sha256)) {
    return std::unexpected(ProductOperationError::TranscriptChanged);
  }
  auto pending = coordinator_->pending_transcript_retry(args);
  if (!pending) return std::unexpected(ProductOperationError::Unavailable);
  return std::move(*pending);
}

// Takes no claim. The decision goes through only while the stored transcript still matches the
// operation's source digest and no restoration of the meeting is unfinished.
std::expected<TranscriptRetryState, ProductOperationError> ProductOperationFacade::decide_transcript_retry(
    const TranscriptRetryOperation& operation, RetryDecision decision) {
  auto source = coordinator_->source_for(operation.meeting_id);
  if (!source) return std::unexpected(ProductOperationError::Unavailable);
  if (!source_matches(*source, operation.meeting_id, operation.source_transcript_sha256)) {
    return std::unexpected(ProductOperationError::TranscriptChanged);
  }
  if (auto busy = unfinished_operation_check(*coordinator_, operation.meeting_id); !busy) {
    return std::unexpected(busy.error());
  }
  auto state = coordinator_->decide_transcript_retry(operation, decision);
  if (!state) return std::unexpected(ProductOperationError::Unavailable);
  return *state;
}

}  // namespace desktop::product_facade
