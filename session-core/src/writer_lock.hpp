// The app-data writer lock (one writing process per storage root) and
// meeting_dir (meeting id -> meeting directory): the pieces every writer
// needs, in the retention namespace their callers know them by. They need
// none of the audio-retention services of retention.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "meeting_coordination.hpp"
#include "storage.hpp"

namespace session_core::retention {

// ---------------------------------------------------------------------------
// App-data writer lock

inline constexpr std::string_view kWriterLockName = ".writer.lock";

enum class AppDataWriterLockError : std::uint8_t { PathUnavailable, OpenedUnsafely, HeldElsewhere };
// "app-data writer lock path is unavailable" / "app-data writer lock could not
// be opened safely" / "another app process may already be using private meeting storage".
std::string_view display(AppDataWriterLockError error);

// Test seam: runs between the steps of acquire, so a test can stage a race.
struct WriterLockSteps {
  // After ".writer.lock" was found missing, before this process creates it.
  std::function<void()> before_create;
};

// Proof that this process alone writes the application data. Held for the life
// of the process; the flock ends when its descriptor is closed.
class AppDataWriterLock {
 public:
  // Binds the root as a private directory, opens (or creates, empty and 0600)
  // ".writer.lock", takes a non-blocking exclusive flock and revalidates.
  static std::expected<AppDataWriterLock, AppDataWriterLockError> acquire(
      const storage::StorageRoot& root);
  static std::expected<AppDataWriterLock, AppDataWriterLockError> acquire(
      const storage::StorageRoot& root, const WriterLockSteps& steps);

  const std::filesystem::path& root_path() const { return root_path_; }
  // The process's one coordination, for sharing.
  const std::shared_ptr<meeting_coordination::MeetingStorageCoordination>& coordination() const {
    return coordination_;
  }

 private:
  AppDataWriterLock(std::filesystem::path root_path, storage::BoundPrivateDirectory root,
                    storage::BoundPrivateFile lock_file,
                    std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination)
      : root_path_(std::move(root_path)),
        root_(std::move(root)),
        lock_file_(std::move(lock_file)),
        coordination_(std::move(coordination)) {}

  std::filesystem::path root_path_;
  storage::BoundPrivateDirectory root_;
  storage::BoundPrivateFile lock_file_;
  std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination_;
};

// ---------------------------------------------------------------------------
// Meeting directories

// The path of meetings/<meeting_id> under the root. A StorageError becomes an
// I/O error of the generic kind with its Display text (".." gives
// "application data path contains traversal"). Callers pass validated ids.
storage::IoResult<std::filesystem::path> meeting_dir(const storage::StorageRoot& root,
                                                     std::string_view meeting_id);

}  // namespace session_core::retention
