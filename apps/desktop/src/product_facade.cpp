#include "product_facade.hpp"

namespace desktop::product_facade {
namespace {

constexpr std::array<std::string_view, 4> kSentences{
    "The transcript changed. Refresh the meeting and try again.",
    "This action is not available right now. Try again.",
    "Another meeting action is already in progress.",
    "Automatic note generation is no longer available.",
};

constexpr std::string_view kSlotLock = "product operation slot lock";

}  // namespace

std::string_view sentence(ProductOperationError error) { return kSentences[static_cast<std::size_t>(error)]; }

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

OperationClaim::OperationClaim(OperationClaim&& other) noexcept : slot_(std::move(other.slot_)) {}

OperationClaim& OperationClaim::operator=(OperationClaim&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

OperationClaim::~OperationClaim() { release(); }

void OperationClaim::release() noexcept {
  if (!slot_) return;
  auto slot = std::move(slot_);
  auto guard = slot->lock();
  if (guard) **guard = std::monostate{};
}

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

std::expected<OperationClaim, ProductOperationError> ProductOperationFacade::claim() {
  auto guard = slot_->lock();
  if (!guard) return std::unexpected(ProductOperationError::Unavailable);
  if (!std::holds_alternative<std::monostate>(**guard)) return std::unexpected(ProductOperationError::Busy);
  **guard = detail::Reserved{};
  return OperationClaim(slot_);
}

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

}  // namespace desktop::product_facade
