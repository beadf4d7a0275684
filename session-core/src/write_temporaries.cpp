#include "write_temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "fsx.hpp"
#include "uuid.hpp"

namespace session_core::write_temporaries {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;
// Deeper than every directory the storage layer writes into (the deepest, a
// queue claim's directory, sits seven levels below the root); the bound keeps
// an odd tree's walk finite.
constexpr int kMaxDepth = 8;

std::string os_text(int err) { return storage::display(storage::IoError::from_errno(err)); }

struct Walk {
  uid_t owner = ::geteuid();
  // One buffer for every directory's entries: a directory is listed whole
  // before its children are walked.
  std::vector<char> entries = std::vector<char>(32768);
  SweepReport report;

  void fail(const fs::path& path, int err) { report.failures.push_back({path, os_text(err)}); }

  // True when the open directory is one of this user's private directories.
  bool private_directory(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 07777) == 0700;
  }

  // Unlinks `name` in `dir` when it is still the private regular file that
  // was checked; false when it was left.
  bool remove_temporary(int dir, const fs::path& dir_path, const std::string& name) {
    auto fd = fsx::open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
      // A link or a name gone meanwhile is not a temporary to remove.
      if (fd.error().value() != ELOOP && fd.error().value() != ENOENT) fail(dir_path / name, fd.error().value());
      return false;
    }
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0) {
      fail(dir_path / name, errno);
      return false;
    }
    if (!S_ISREG(opened.st_mode) || opened.st_uid != owner || (opened.st_mode & 07777) != 0600) return false;
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      if (errno != ENOENT) fail(dir_path / name, errno);
      return false;
    }
    report.removed.push_back(dir_path / name);
    return true;
  }

  // The entries of `dir`, read through its own descriptor (just opened, so
  // at its start): temporaries to remove and children to walk.
  void list(int dir, const fs::path& dir_path, std::vector<std::string>& temporaries,
            std::vector<std::string>& children) {
    for (;;) {
      const ssize_t got = ::getdents64(dir, entries.data(), entries.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(dir_path, errno);
        return;
      }
      if (got == 0) return;
      for (ssize_t at = 0; at < got;) {
        const char* record = entries.data() + at;
        unsigned short length = 0;
        std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
        const auto type = static_cast<unsigned char>(record[offsetof(dirent64, d_type)]);
        const std::string_view name(record + offsetof(dirent64, d_name));
        if (length == 0) break;
        at += length;
        if (name == "." || name == "..") continue;
        if (is_write_temporary_name(name)) {
          temporaries.emplace_back(name);
        } else if (type == DT_DIR || type == DT_UNKNOWN) {
          children.emplace_back(name);
        }
      }
    }
  }

  void directory(int dir, const fs::path& dir_path, int depth, bool in_meeting_directory) {
    std::vector<std::string> temporaries;
    std::vector<std::string> children;
    list(dir, dir_path, temporaries, children);

    bool removed = false;
    for (const auto& name : temporaries) removed = remove_temporary(dir, dir_path, name) || removed;
    if (removed) {
      if (auto synced = fsx::full_sync(dir); !synced) fail(dir_path, synced.error().value());
    }
    if (depth >= kMaxDepth) return;
    for (const auto& name : children) {
      if (in_meeting_directory && name == "capture") continue;
      auto child = fsx::open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      // A link, a file after all, or a name gone meanwhile: not walked.
      if (!child) continue;
      if (!private_directory(child->get())) continue;
      const bool meeting = depth == 1 && dir_path.filename() == storage::kMeetingsDir;
      directory(child->get(), dir_path / name, depth + 1, meeting);
    }
  }
};

}  // namespace

bool is_write_temporary_name(std::string_view name) {
  // "." + target (at least one byte) + "." + UUID + ".tmp"
  if (name.size() < 1 + 1 + 1 + kUuidLength + kSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::size_t uuid_at = name.size() - kSuffix.size() - kUuidLength;
  if (name[uuid_at - 1] != '.') return false;
  return uuid::is_lower_v4(name.substr(uuid_at, kUuidLength));
}

SweepReport sweep_write_temporaries(const storage::StorageRoot& root) {
  Walk walk;
  auto fd = fsx::open_no_symlinks(AT_FDCWD, root.path().native(), O_RDONLY | O_DIRECTORY);
  if (!fd) {
    walk.fail(root.path(), fd.error().value());
    return std::move(walk.report);
  }
  walk.directory(fd->get(), root.path(), 0, false);
  return std::move(walk.report);
}

}  // namespace session_core::write_temporaries
