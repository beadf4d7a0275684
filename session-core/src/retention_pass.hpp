// The two ways an audio release starts: the scheduled pass over the library
// and the Trash, and the user's manual deletion of one meeting's audio.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_coordination.hpp"
#include "operation_store.hpp"
#include "retention.hpp"
#include "storage.hpp"

namespace session_core::retention {

struct RetentionOutcome {
  enum Kind : std::uint8_t { Leased, TranscriptionPending, Unchanged, Released, InterruptedReleaseCompleted, Quarantined };
  std::string meeting_id;
  Kind kind = Unchanged;
  friend bool operator==(const RetentionOutcome&, const RetentionOutcome&) = default;
};

// The scheduled pass. The caller holds the library sequence lock for the whole
// pass and passes the ids that hold a lease. Live outcomes in directory order,
// then the Trash's in listing order. Fails only with Io (the whole pass).
std::expected<std::vector<RetentionOutcome>, RetentionError> execute_due_retention_excluding(
    const storage::StorageRoot& root, std::uint64_t now_epoch_seconds, const std::set<std::string>& excluded,
    const StepHook& step_hook = {});

enum class ManualAudioDeletionOutcome : std::uint8_t { DeferredActive, Released, InterruptedReleaseCompleted, AlreadyReleased };

struct ManualAudioDeletionError {
  enum Kind : std::uint8_t { Retention, Coordination, Meeting, Io, OperationStore, ProductOperationPending };
  Kind kind = Retention;
  std::optional<RetentionError> retention;
  std::optional<meeting::MeetingError> meeting;
  std::optional<storage::IoError> io;
  std::optional<operation_store::OperationStoreError> store;
};
// The carried error's text ("meeting storage coordination is unavailable" for
// Coordination; the variant's name for Retention and ProductOperationPending).
std::string debug(const ManualAudioDeletionError& error);

class ManualAudioDeletionAuthority {
 public:
  ManualAudioDeletionAuthority(storage::StorageRoot root,
                               std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination)
      : root_(std::move(root)), coordination_(std::move(coordination)) {}
  std::expected<ManualAudioDeletionOutcome, ManualAudioDeletionError> delete_audio(
      std::string_view meeting_id, const StepHook& step_hook = {}) const;

 private:
  storage::StorageRoot root_;
  std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination_;
};

}  // namespace session_core::retention
