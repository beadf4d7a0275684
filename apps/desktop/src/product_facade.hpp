// The gate that lets one meeting-changing product operation run at a time in
// the whole process: a single operation slot (empty, reserved, running).
// Transcript retries and withheld-turn restorations settle their claim into a
// running operation; model, engine and start-up changes claim the slot and
// keep it reserved for as long as they hold the claim.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "role_mutex.hpp"
#include "value_reader.hpp"

namespace desktop::product_facade {

// Failures of the facade's operations; each value selects one fixed sentence.
enum class ProductOperationError : std::uint8_t { TranscriptChanged, Unavailable, Busy, NoteGenerationRetired };
std::string_view sentence(ProductOperationError error);

// What a running operation is, in the order of the record's texts.
enum class ProductOperationKind : std::uint8_t { RestoreWithheldTurn, GenerateNote, TranscriptRetry };
enum class ProductOperationState : std::uint8_t { Correcting, Summarizing, Transcribing };
std::string_view kind_text(ProductOperationKind kind);     // "restore-withheld-turn", ...
std::string_view state_text(ProductOperationState state);  // "correcting", ...

struct ActiveOperation {
  ProductOperationKind kind = ProductOperationKind::TranscriptRetry;
  ProductOperationState state = ProductOperationState::Transcribing;
  Uuid operation_id;
  Uuid meeting_id;
  friend bool operator==(const ActiveOperation&, const ActiveOperation&) = default;
};

// The work behind the facade (the transcript retry and restoration
// operations). Its operations are declared by the transcript review code that
// implements them; the facade only holds it.
class ProductOperationCoordinator {
 public:
  virtual ~ProductOperationCoordinator() = default;
};

namespace detail {
struct Reserved {
  friend bool operator==(const Reserved&, const Reserved&) = default;
};
using Slot = std::variant<std::monostate, Reserved, ActiveOperation>;
using SharedSlot = std::shared_ptr<RoleMutex<Slot>>;
}  // namespace detail

// The token of a reserved slot. Moving it hands the reservation on (to a
// download thread, for instance); destroying an unsettled claim empties the slot.
class [[nodiscard]] OperationClaim {
 public:
  OperationClaim(OperationClaim&& other) noexcept;
  OperationClaim& operator=(OperationClaim&& other) noexcept;
  OperationClaim(const OperationClaim&) = delete;
  OperationClaim& operator=(const OperationClaim&) = delete;
  ~OperationClaim();

  // Records `operation` as running; consumes the claim either way.
  // Unavailable when the slot lock is poisoned (the claim is then released).
  static std::expected<void, ProductOperationError> settle(OperationClaim claim, ActiveOperation operation);

 private:
  friend class ProductOperationFacade;
  explicit OperationClaim(detail::SharedSlot slot) : slot_(std::move(slot)) {}
  void release() noexcept;

  detail::SharedSlot slot_;  // null once moved from or settled
};

class ProductOperationFacade {
 public:
  // An empty slot over a shared coordinator.
  explicit ProductOperationFacade(std::shared_ptr<ProductOperationCoordinator> coordinator);

  // Reserves the slot: Busy when it is reserved or running, Unavailable when
  // its lock is poisoned.
  std::expected<OperationClaim, ProductOperationError> claim();
  // Empties a running slot whose operation id equals `operation_id`; otherwise nothing.
  void finish(const Uuid& operation_id);
  // True while the slot is reserved or running, and when its lock is poisoned.
  bool is_active();

  const std::shared_ptr<ProductOperationCoordinator>& coordinator() const { return coordinator_; }

 private:
  std::shared_ptr<ProductOperationCoordinator> coordinator_;
  detail::SharedSlot slot_;
};

}  // namespace desktop::product_facade
