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
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "meeting.hpp"
#include "operations.hpp"
#include "role_mutex.hpp"
#include "transcript_restoration.hpp"
#include "transcript_retry.hpp"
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

// The failure of every coordinator operation.
enum class CoordinatorError : std::uint8_t { Unavailable, Refused };
std::string_view debug_name(CoordinatorError error);  // "Unavailable", "Refused"

template <class T>
using CoordinatorResult = std::expected<T, CoordinatorError>;

// What the coordinator reports about a meeting before an operation starts.
struct ProductOperationSource {
  std::string current_transcript_sha256;
  Uuid meeting_id;
  bool has_note = false;
  session_core::meeting::MeetingLifecycle lifecycle = session_core::meeting::MeetingLifecycle::Incomplete;
};

// One started or pending transcript retry.
struct TranscriptRetryOperation {
  std::string source_transcript_sha256;
  session_core::meeting::ArtifactRef candidate;  // "transcript/<digest>.json" and its digest
  Uuid operation_id;
  Uuid meeting_id;
  friend bool operator==(const TranscriptRetryOperation&, const TranscriptRetryOperation&) = default;
};

// The user's decision on a candidate.
enum class RetryDecision : std::uint8_t { KeepCurrent, UseRetry };

using session_core::operations::RestoreWithheldTurnUiArgs;
using session_core::operations::TranscriptRetryUiArgs;
using session_core::transcript_retry::TranscriptRetryState;

// The work behind the facade. Every operation of this base answers
// Unavailable; `product_coordinator::DesktopProductCoordinator` is the one
// implementation that does the work.
class ProductOperationCoordinator {
 public:
  virtual ~ProductOperationCoordinator() = default;

  virtual CoordinatorResult<ProductOperationSource> source_for(const Uuid& meeting_id);
  // The operation id of the committed restoration.
  virtual CoordinatorResult<Uuid> accept_restore(const RestoreWithheldTurnUiArgs& args);
  // Retired: always fails.
  virtual CoordinatorResult<void> accept_regeneration();
  virtual CoordinatorResult<TranscriptRetryOperation> start_transcript_retry(const TranscriptRetryUiArgs& args);
  virtual CoordinatorResult<std::optional<TranscriptRetryOperation>> pending_transcript_retry(
      const TranscriptRetryUiArgs& args);
  virtual CoordinatorResult<TranscriptRetryState> decide_transcript_retry(const TranscriptRetryOperation& operation,
                                                                          RetryDecision decision);
  // Whether the operation store holds an unfinished product operation (a
  // restoration) of the meeting. While it does, retries of that meeting are
  // refused as busy, so the stored restoration can always be carried on.
  virtual CoordinatorResult<bool> has_unfinished_operation(const Uuid& meeting_id);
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

  // The retry operations: the source check around the coordinator's work.
  // Start leaves the slot running its retry (the caller calls `finish`);
  // pending and decide take no claim.
  std::expected<TranscriptRetryOperation, ProductOperationError> start_transcript_retry(
      const TranscriptRetryUiArgs& args);
  std::expected<std::optional<TranscriptRetryOperation>, ProductOperationError> pending_transcript_retry(
      const TranscriptRetryUiArgs& args);
  std::expected<TranscriptRetryState, ProductOperationError> decide_transcript_retry(
      const TranscriptRetryOperation& operation, RetryDecision decision);

  const std::shared_ptr<ProductOperationCoordinator>& coordinator() const { return coordinator_; }

 private:
  std::shared_ptr<ProductOperationCoordinator> coordinator_;
  detail::SharedSlot slot_;
};

}  // namespace desktop::product_facade
