#include "writer_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace session_core::retention {

// ---------------------------------------------------------------------------
// App-data writer lock

std::string_view display(AppDataWriterLockError error) {
  switch (error) {
    case AppDataWriterLockError::PathUnavailable:
      return "app-data writer lock path is unavailable";
    case AppDataWriterLockError::OpenedUnsafely:
      return "app-data writer lock could not be opened safely";
    case AppDataWriterLockError::HeldElsewhere:
      return "another app process may already be using private meeting storage";
  }
  return {};
}

namespace {

std::expected<storage::BoundPrivateFile, AppDataWriterLockError> open_or_create_lock_file(
    const storage::BoundPrivateDirectory& root, const WriterLockSteps& steps) {
  auto opened = root.open_file(kWriterLockName, /*writable=*/true, /*max_size=*/0);
  if (opened) return std::move(*opened);
  if (!opened.error().not_found()) return std::unexpected(AppDataWriterLockError::OpenedUnsafely);

  if (steps.before_create) steps.before_create();
  auto created = root.create_zero_file(kWriterLockName);
  if (created) return std::move(*created);
  if (!created.error().already_exists()) return std::unexpected(AppDataWriterLockError::OpenedUnsafely);

  // Another instance created the file between our open and our create: it is
  // starting at this very moment. Open its file; the flock then decides which
  // of the two goes on. If even that open fails, the other instance is still
  // setting the file up, and it, not this process, owns the storage.
  auto reopened = root.open_file(kWriterLockName, /*writable=*/true, /*max_size=*/0);
  if (reopened) return std::move(*reopened);
  return std::unexpected(AppDataWriterLockError::HeldElsewhere);
}

bool try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::expected<AppDataWriterLock, AppDataWriterLockError> AppDataWriterLock::acquire(
    const storage::StorageRoot& root) {
  return acquire(root, WriterLockSteps{});
}

std::expected<AppDataWriterLock, AppDataWriterLockError> AppDataWriterLock::acquire(
    const storage::StorageRoot& root, const WriterLockSteps& steps) {
  auto directory = storage::BoundPrivateDirectory::open(root.path());
  if (!directory) return std::unexpected(AppDataWriterLockError::PathUnavailable);

  auto lock_file = open_or_create_lock_file(*directory, steps);
  if (!lock_file) return std::unexpected(lock_file.error());

  if (!try_lock_exclusive(lock_file->fd())) return std::unexpected(AppDataWriterLockError::HeldElsewhere);

  if (!lock_file->revalidate(*directory, 0)) return std::unexpected(AppDataWriterLockError::OpenedUnsafely);

  auto coordination = std::make_shared<meeting_coordination::MeetingStorageCoordination>();
  return AppDataWriterLock(root.path(), std::move(*directory), std::move(*lock_file), std::move(coordination));
}

// ---------------------------------------------------------------------------
// Meeting directories

storage::IoResult<std::filesystem::path> meeting_dir(const storage::StorageRoot& root,
                                                     std::string_view meeting_id) {
  std::string relative = std::string(storage::kMeetingsDir) + "/" + std::string(meeting_id);
  auto resolved = root.resolve(relative);
  if (!resolved) return std::unexpected(storage::to_io_error(resolved.error()));
  return std::move(*resolved);
}

}  // namespace session_core::retention
