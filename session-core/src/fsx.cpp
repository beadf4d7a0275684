/*
 * Linux file-system helpers that return errno-based error codes through std::expected. UniqueFd
 * owns each descriptor that open_at and open_no_symlinks hand back. open_no_symlinks tries openat2
 * first and falls back to a walk that opens one path component at a time. Status comes from statx,
 * directory names from getdents64 and ACL presence from the xattr name list. Reads are bounded and
 * writes are completed in a loop.
 */
#include "fsx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace session_core::fsx {

std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }
std::error_code last_error() { return errno_code(errno); }

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Ownership moves over, and reset closes whatever this object held before.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // A negative value leaves the object empty, so operator bool then reports false.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, std::error_code> open_at(int dirfd, const std::string& path, int flags,
                                                 unsigned mode) {
  for (;;) {
    // O_CLOEXEC is always added, so no descriptor opened here stays open across an exec.
    int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

namespace {

// openat2 is missing on kernels before 5.6 and inside some seccomp profiles.
std::expected<UniqueFd, std::error_code> walk_no_symlinks(int dirfd, const std::string& path, int flags,
                                                          unsigned mode) {
  UniqueFd owned;
  // A relative path starts from the caller's dirfd, which is borrowed and never closed here; only
  // descriptors held in owned are closed.
  int current = dirfd;
  std::size_t pos = 0;
  // An absolute path starts from a fresh descriptor on "/" and skips the leading slash. For
  // "/a//b/c" the walk opens "a", then "b", then opens "c" with the caller's flags.
  if (!path.empty() && path[0] == '/') {
    auto root = open_at(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root) return std::unexpected(root.error());
    owned = std::move(*root);
    current = owned.get();
    pos = 1;
  }
  for (;;) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    std::size_t end = path.find('/', pos);
    std::string component = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // next steps past every slash after the component, so "a//b" yields "a" then "b". A trailing
    // slash, as in "a/", makes "a" the last component rather than adding an empty step.
    std::size_t next = end == std::string::npos ? path.size() : end;
    while (next < path.size() && path[next] == '/') ++next;
    const bool last = next >= path.size();
    // An empty component appears only for "" or "/", and it opens the starting directory itself.
    if (component.empty()) component = ".";
    if (last) {
      // The caller's flags apply only to the final component, and O_NOFOLLOW makes a link there
      // fail in the kernel.
      return open_at(current, component, flags | O_NOFOLLOW, mode);
    }
    auto step = open_at(current, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!step) {
      // O_NOFOLLOW on a directory component that is a link reports ENOTDIR.
      if (step.error().value() == ENOTDIR) {
        // A status that does not follow links separates a real non-directory, which keeps ENOTDIR,
        // from a link, which is reported as ELOOP to match openat2.
        auto st = status_path_nofollow(current, component);
        if (st && S_ISLNK(st->mode)) return std::unexpected(errno_code(ELOOP));
      }
      return std::unexpected(step.error());
    }
    // Replacing owned closes the previous intermediate directory, so the walk holds at most one
    // descriptor of its own at a time.
    owned = std::move(*step);
    current = owned.get();
    pos = next;
  }
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_no_symlinks(int dirfd, const std::string& path, int flags,
                                                          unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a nonzero mode unless O_CREAT or O_TMPFILE is set, so mode is passed only
  // then.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR) continue;
    // ENOSYS means the kernel lacks openat2 and EPERM means a filter denied it; both switch to the
    // walk, while every other error is returned unchanged.
    if (errno == ENOSYS || errno == EPERM) return walk_no_symlinks(dirfd, path, flags, mode);
    return std::unexpected(last_error());
  }
}

Result full_sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

Result sync_directory_path(const std::string& path) {
  // O_DIRECTORY makes a non-directory path fail. The descriptor is closed when fd goes out of
  // scope after the flush.
  auto fd = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return full_sync(fd->get());
}

namespace {

FileStatus from_statx(const struct statx& sx) {
  FileStatus s;
  s.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.inode = sx.stx_ino;
  s.mode = sx.stx_mode;
  s.links = sx.stx_nlink;
  s.uid = sx.stx_uid;
  s.gid = sx.stx_gid;
  s.size = static_cast<std::int64_t>(sx.stx_size);
  s.modified = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  s.changed = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  // Birth time is set only when the kernel's result mask says it was filled in; otherwise it stays
  // absent.
  if (sx.stx_mask & STATX_BTIME) s.birth = Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  // Each flag is read only where attributes_mask shows the file system reports it, so false covers
  // both "not set" and "not reported".
  if (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) {
    s.immutable = (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  }
  if (sx.stx_attributes_mask & STATX_ATTR_APPEND) {
    s.append_only = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
  return s;
}

std::expected<FileStatus, std::error_code> do_statx(int dirfd, const char* path, int flags) {
  struct statx sx {};
  for (;;) {
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) return from_statx(sx);
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<FileStatus, std::error_code> status_fd(int fd) {
  // An empty path with AT_EMPTY_PATH gives the status of the descriptor itself.
  return do_statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
}

std::expected<FileStatus, std::error_code> status_path_nofollow(int dirfd, const std::string& path) {
  return do_statx(dirfd, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::expected<std::vector<std::string>, std::error_code> list_names(int fd) {
  // getdents64 straight on the descriptor: a DIR stream over it would first
  // take its status and flags again, calls a caller that opened it just now
  // has no use for.
  std::vector<std::string> names;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return names;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // A zero record length would never advance at, so the batch is abandoned and the next
      // getdents64 call is made.
      if (entry->d_reclen == 0) break;
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
}

std::uint32_t generation(int fd) {
  int version = 0;
  // Every ioctl failure returns 0, so 0 cannot be told apart from a real generation of 0.
  if (::ioctl(fd, FS_IOC_GETVERSION, &version) != 0) return 0;
  return static_cast<std::uint32_t>(version);
}

std::expected<std::vector<std::string>, std::error_code> list_xattrs(int fd) {
  // The size is queried first and the list filled second. If the list grew in between, ERANGE
  // retries up to 8 times and is then returned.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      // A file system without extended attributes reads as having none.
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(last_error());
    }
    if (size == 0) return std::vector<std::string>{};
    std::string buffer(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew between the two calls
      return std::unexpected(last_error());
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      if (buffer[i] == '\0') {
        // Names arrive separated by NUL bytes, and empty pieces are skipped; "a\0b\0" gives {"a",
        // "b"}.
        if (i > start) names.emplace_back(buffer.data() + start, i - start);
        start = i + 1;
      }
    }
    return names;
  }
  return std::unexpected(errno_code(ERANGE));
}

std::expected<bool, std::error_code> has_posix_acl(int fd) {
  auto names = list_xattrs(fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (n == "system.posix_acl_access" || n == "system.posix_acl_default") return true;
  }
  return false;
}

std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t max_bytes,
                                                       std::optional<std::uint64_t> known_size) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  while (out.size() < max_bytes) {
    // The read size is the smaller of a 64 KiB chunk and the room left; with max_bytes 100000 the
    // reads ask for 65536 bytes, then 34464.
    const std::size_t want = std::min(chunk, max_bytes - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      // On error the string shrinks back, so it holds only bytes actually read.
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    // With known_size 1000, a read that returns 1000 of the 65536 asked for ends the loop without
    // a further read to confirm the end of the file.
    if (known_size && static_cast<std::size_t>(n) < want && out.size() >= *known_size) break;
  }
  return out;
}

Result write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A short write drops the bytes already written, and the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace session_core::fsx
