#include "worker_scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fsx.hpp"
#include "staged_directory.hpp"

namespace desktop::worker_scratch {
namespace {

namespace fs = std::filesystem;
namespace fsx = session_core::fsx;
namespace storage = session_core::storage;

std::string os_text(std::error_code code) { return storage::display(storage::IoError::from_code(code)); }

class Sweep {
 public:
  Sweep(int parent, fs::path parent_path) : parent_(parent), parent_path_(std::move(parent_path)) {}

  void entry(const std::string& name) {
    auto folder = fsx::open_at(parent_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) {
      const int err = folder.error().value();
      if (err == ENOENT) return;  // its owner removed it meanwhile
      // A link or a file: no worker's folder, so nobody's.
      if (err == ENOTDIR || err == ELOOP) {
        unlink_other(name);
      } else {
        fail(name, folder.error());
      }
      return;
    }
    // The lock stays taken until the folder is gone (the descriptor closes
    // after the removal): a worker that made this folder a moment ago and
    // has not locked it yet then fails to, and claims another.
    if (!lock_is_free(folder->get(), name)) return;
    if (!still_named(folder->get(), name)) return;
    if (auto removed = session_core::staging::remove_tree(parent_path_ / name); !removed) {
      report.failures.push_back({name, storage::display(removed.error())});
      return;
    }
    report.removed.push_back(name);
  }

  SweepReport report;

 private:
  // Takes the folder's lock without waiting; false while a worker, or a
  // program it started, still holds it.
  bool lock_is_free(int fd, const std::string& name) {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) fail(name, fsx::last_error());
      return false;
    }
  }

  // True when `name` still names the folder that was locked: the removal
  // goes by name, and an owner on its way out renames its folder first.
  bool still_named(int fd, const std::string& name) {
    auto opened = fsx::status_fd(fd);
    auto named = fsx::status_path_nofollow(parent_, name);
    if (!opened || !named) return false;
    return opened->device == named->device && opened->inode == named->inode;
  }

  void unlink_other(const std::string& name) {
    if (::unlinkat(parent_, name.c_str(), 0) == 0) {
      report.removed.push_back(name);
    } else if (errno != ENOENT) {
      fail(name, fsx::last_error());
    }
  }

  void fail(const std::string& name, std::error_code code) { report.failures.push_back({name, os_text(code)}); }

  int parent_;
  fs::path parent_path_;
};

}  // namespace

SweepReport sweep_unheld_scratch(const storage::StorageRoot& root) {
  const fs::path parent_path = root.path() / kScratchDir;
  auto parent = fsx::open_no_symlinks(AT_FDCWD, parent_path.string(), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    if (parent.error().value() == ENOENT) return {};  // no worker has run yet
    return SweepReport{{}, {{std::string(kScratchDir), os_text(parent.error())}}};
  }
  auto names = fsx::list_names(parent->get());
  if (!names) return SweepReport{{}, {{std::string(kScratchDir), os_text(names.error())}}};
  Sweep sweep(parent->get(), parent_path);
  for (const auto& name : *names) sweep.entry(name);
  return std::move(sweep.report);
}

}  // namespace desktop::worker_scratch
