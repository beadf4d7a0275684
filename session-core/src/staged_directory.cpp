#include "staged_directory.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "uuid.hpp"

namespace session_core::staging {

namespace fs = std::filesystem;
using storage::IoError;
using storage::IoResult;

IoResult<fs::path> create_stage(const fs::path& staging_parent) {
  fs::path stage = staging_parent / uuid::new_v4();
  // A second try covers another writer's discard_staging_parent removing the
  // empty parent between our create and our mkdir.
  for (int attempt = 0;; ++attempt) {
    if (auto made = storage::create_private_dir(staging_parent); !made) {
      return std::unexpected(made.error());
    }
    if (::mkdir(stage.c_str(), 0700) == 0) break;
    if (errno != ENOENT || attempt > 0) return std::unexpected(IoError::last_errno());
  }
  // The umask may have narrowed the mode; the stage must be exactly 0700.
  if (::chmod(stage.c_str(), 0700) != 0) {
    IoError error = IoError::last_errno();
    ::rmdir(stage.c_str());
    return std::unexpected(error);
  }
  if (auto synced = storage::sync_directory(staging_parent); !synced) {
    return std::unexpected(synced.error());
  }
  return stage;
}

IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return std::unexpected(IoError::from_errno(err));
  // A file system without RENAME_NOREPLACE: check, then rename. Only the
  // queue's single writer or the operation owner publishes here, so the gap
  // between the check and the rename is not contended.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(IoError::from_errno(EEXIST));
  if (errno != ENOENT) return std::unexpected(IoError::last_errno());
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_errno());
  return {};
}

IoResult<void> publish(const fs::path& from, const fs::path& to, const std::function<void()>& renamed) {
  // Everything inside `from` was flushed by its writer; flush `from` itself so
  // the renamed directory carries its entries.
  if (auto synced = storage::sync_directory(from); !synced) return std::unexpected(synced.error());
  if (auto moved = rename_noreplace(from, to); !moved) return std::unexpected(moved.error());
  if (renamed) renamed();
  if (auto synced = storage::sync_directory(to.parent_path()); !synced) {
    return std::unexpected(synced.error());
  }
  if (from.parent_path() != to.parent_path()) {
    // Once our stage has left it, the staging parent may be empty, and
    // another writer finishing its own publication removes it: then there
    // is no entry of ours left to flush, and the publication stands.
    if (auto synced = storage::sync_directory(from.parent_path()); !synced && !synced.error().not_found()) {
      return std::unexpected(synced.error());
    }
  }
  return {};
}

void discard_staging_parent(const fs::path& staging_parent) {
  ::rmdir(staging_parent.c_str());  // fails harmlessly while another stage is inside
}

IoResult<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes a symbolic link itself, never its target
  if (ec) return std::unexpected(IoError::from_code(ec));
  return {};
}

}  // namespace session_core::staging
