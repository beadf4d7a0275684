/*
 * Implements the leases and the sequence lock declared in meeting_coordination.hpp. acquire takes
 * the sequence mutex and then the active-set mutex, inserts the id, and returns a lease whose
 * release_lease takes both again in the same order and erases the id. lock_sequence leaves the
 * sequence mutex locked inside the returned MeetingStorageSequence, which unlocks it when
 * destroyed or assigned over. Allocation failure or unwinding under a lock sets that mutex's
 * broken flag, after which calls that check it report Unavailable. Moves hand over the
 * coordination pointer and null the source, so only one object ever releases.
 */
#include "meeting_coordination.hpp"

#include <exception>

namespace session_core::meeting_coordination {

std::string_view display(MeetingCoordinationError error) {
  switch (error) {
    case MeetingCoordinationError::Unavailable:
      return "meeting storage coordination is unavailable";
    case MeetingCoordinationError::AlreadyActive:
      return "meeting is already active";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Leases

std::expected<ActiveMeetingLease, MeetingCoordinationError> MeetingStorageCoordination::acquire(
    std::string_view meeting_id) {
  // Sequence mutex first, as the header's lock order requires, so acquire waits while any
  // MeetingStorageSequence is held.
  std::unique_lock sequence(sequence_.mutex);
  if (sequence_.broken) return std::unexpected(MeetingCoordinationError::Unavailable);
  std::unique_lock active(active_.mutex);
  if (active_.broken) return std::unexpected(MeetingCoordinationError::Unavailable);
  try {
    // emplace reports false for an id already in the set, so a duplicate returns AlreadyActive and
    // leaves the set unchanged.
    if (!active_ids_.emplace(meeting_id).second) {
      return std::unexpected(MeetingCoordinationError::AlreadyActive);
    }
    // Copying the id can throw after the emplace succeeded; the catch then faces an id in the set
    // that no lease will ever erase.
    std::string id(meeting_id);
    active.unlock();
    sequence.unlock();
    return ActiveMeetingLease(std::move(id), this);
  } catch (...) {
    // Out of memory while both were held: the set may be inconsistent with the
    // leases, so neither lock is trusted again.
    if (active.owns_lock()) active_.broken = true;
    sequence_.broken = true;
    return std::unexpected(MeetingCoordinationError::Unavailable);
  }
}

// Reached only from ActiveMeetingLease::release, and takes the locks in the same order as acquire.
void MeetingStorageCoordination::release_lease(const std::string& meeting_id) {
  std::lock_guard sequence(sequence_.mutex);
  if (sequence_.broken) return;  // the id stays in the set
  std::lock_guard active(active_.mutex);
  if (active_.broken) return;
  active_ids_.erase(meeting_id);
}

ActiveMeetingLease::ActiveMeetingLease(ActiveMeetingLease&& other) noexcept
    : meeting_id_(std::move(other.meeting_id_)), coordination_(other.coordination_) {
  // Nulling the source makes its destructor skip release_lease, so the id is erased once.
  other.coordination_ = nullptr;
}

ActiveMeetingLease& ActiveMeetingLease::operator=(ActiveMeetingLease&& other) noexcept {
  if (this != &other) {
    // The lease this object already held is released first, so assigning over it does not leave
    // its id in the set.
    release();
    meeting_id_ = std::move(other.meeting_id_);
    coordination_ = other.coordination_;
    other.coordination_ = nullptr;
  }
  return *this;
}

ActiveMeetingLease::~ActiveMeetingLease() { release(); }

void ActiveMeetingLease::release() {
  // A moved-from or already released lease does nothing, so release runs at most once per lease.
  if (coordination_ == nullptr) return;
  coordination_->release_lease(meeting_id_);
  coordination_ = nullptr;
}

// ---------------------------------------------------------------------------
// Sequence lock

std::expected<MeetingStorageSequence, MeetingCoordinationError> MeetingStorageCoordination::lock_sequence() {
  // Locked by hand rather than with a guard because the mutex must stay locked after return, owned
  // by the returned object.
  sequence_.mutex.lock();
  if (sequence_.broken) {
    sequence_.mutex.unlock();
    return std::unexpected(MeetingCoordinationError::Unavailable);
  }
  return MeetingStorageSequence(this);
}

MeetingStorageSequence::MeetingStorageSequence(MeetingStorageCoordination* coordination)
    : coordination_(coordination), uncaught_at_lock_(std::uncaught_exceptions()) {}

MeetingStorageSequence::MeetingStorageSequence(MeetingStorageSequence&& other) noexcept
    : coordination_(other.coordination_), uncaught_at_lock_(other.uncaught_at_lock_) {
  other.coordination_ = nullptr;
}

MeetingStorageSequence& MeetingStorageSequence::operator=(MeetingStorageSequence&& other) noexcept {
  if (this != &other) {
    release();
    coordination_ = other.coordination_;
    uncaught_at_lock_ = other.uncaught_at_lock_;
    other.coordination_ = nullptr;
  }
  return *this;
}

MeetingStorageSequence::~MeetingStorageSequence() { release(); }

void MeetingStorageSequence::release() {
  if (coordination_ == nullptr) return;
  // Released while an exception unwinds through the holder: whatever the holder
  // was doing under the lock is unfinished, so the lock is broken for good.
  if (std::uncaught_exceptions() > uncaught_at_lock_) coordination_->sequence_.broken = true;
  coordination_->sequence_.mutex.unlock();
  coordination_ = nullptr;
}

std::expected<std::unordered_set<std::string>, MeetingCoordinationError>
MeetingStorageSequence::active_meeting_ids() const {
  // A moved-from sequence no longer holds the lock, so it reports Unavailable.
  if (coordination_ == nullptr) return std::unexpected(MeetingCoordinationError::Unavailable);
  auto& c = *coordination_;
  // Only the active-set mutex is taken here; the sequence mutex is already held through this
  // object, keeping the lock order.
  std::lock_guard active(c.active_.mutex);
  if (c.active_.broken) return std::unexpected(MeetingCoordinationError::Unavailable);
  try {
    // Copying the set can throw; the catch then marks the active set broken.
    return c.active_ids_;
  } catch (...) {
    c.active_.broken = true;
    return std::unexpected(MeetingCoordinationError::Unavailable);
  }
}

}  // namespace session_core::meeting_coordination
