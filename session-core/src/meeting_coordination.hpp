// In-process coordination of meeting storage: per-meeting leases (the set of
// active meetings) and the library sequence lock that orders library reads,
// start-up recovery and scheduled retention against changes.
//
// Lock order: the sequence lock is always taken before the active set. A thread
// that holds a MeetingStorageSequence must neither take nor release a lease
// (neither mutex is re-entrant, and lease operations wait for the sequence lock).
//
// A mutex whose holder unwound (an exception) while holding it is broken for
// good: every later use reports Unavailable.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace session_core::meeting_coordination {

enum class MeetingCoordinationError : std::uint8_t { Unavailable, AlreadyActive };
// "meeting storage coordination is unavailable" / "meeting is already active".
std::string_view display(MeetingCoordinationError error);

class MeetingStorageCoordination;

// Proof that one meeting is active; destroying it releases the lease. The
// holder keeps the coordination alive for at least as long as the lease.
class ActiveMeetingLease {
 public:
  ActiveMeetingLease(ActiveMeetingLease&& other) noexcept;
  ActiveMeetingLease& operator=(ActiveMeetingLease&& other) noexcept;
  ActiveMeetingLease(const ActiveMeetingLease&) = delete;
  ActiveMeetingLease& operator=(const ActiveMeetingLease&) = delete;
  ~ActiveMeetingLease();

  const std::string& meeting_id() const { return meeting_id_; }

 private:
  friend class MeetingStorageCoordination;
  ActiveMeetingLease(std::string meeting_id, MeetingStorageCoordination* coordination)
      : meeting_id_(std::move(meeting_id)), coordination_(coordination) {}
  void release();

  std::string meeting_id_;
  MeetingStorageCoordination* coordination_ = nullptr;  // null once moved from
};

// The held library sequence lock; destroying it releases the lock.
class MeetingStorageSequence {
 public:
  MeetingStorageSequence(MeetingStorageSequence&& other) noexcept;
  MeetingStorageSequence& operator=(MeetingStorageSequence&& other) noexcept;
  MeetingStorageSequence(const MeetingStorageSequence&) = delete;
  MeetingStorageSequence& operator=(const MeetingStorageSequence&) = delete;
  ~MeetingStorageSequence();

  // A copy of the ids of the meetings that currently hold a lease.
  std::expected<std::unordered_set<std::string>, MeetingCoordinationError> active_meeting_ids() const;

 private:
  friend class MeetingStorageCoordination;
  explicit MeetingStorageSequence(MeetingStorageCoordination* coordination);
  void release();

  MeetingStorageCoordination* coordination_ = nullptr;  // null once moved from
  int uncaught_at_lock_ = 0;  // to tell an unwinding release from a normal one
};

class MeetingStorageCoordination {
 public:
  MeetingStorageCoordination() = default;
  MeetingStorageCoordination(const MeetingStorageCoordination&) = delete;
  MeetingStorageCoordination& operator=(const MeetingStorageCoordination&) = delete;

  // Marks `meeting_id` active (waits while the sequence lock is held).
  // AlreadyActive at once if it already is; Unavailable if a mutex is broken.
  std::expected<ActiveMeetingLease, MeetingCoordinationError> acquire(std::string_view meeting_id);

  // Takes the sequence lock, blocking while another thread holds it.
  std::expected<MeetingStorageSequence, MeetingCoordinationError> lock_sequence();

 private:
  friend class ActiveMeetingLease;
  friend class MeetingStorageSequence;

  // A std::mutex plus the "broken for good" mark.
  struct BreakableMutex {
    std::mutex mutex;
    bool broken = false;  // written only while `mutex` is held
  };

  void release_lease(const std::string& meeting_id);

  BreakableMutex sequence_;
  BreakableMutex active_;
  std::unordered_set<std::string> active_ids_;  // guarded by active_.mutex
};

}  // namespace session_core::meeting_coordination
