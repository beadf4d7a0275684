// The Linux file-system layer: the few calls the storage rules are written
// against, each with the Linux mechanism behind it.
//  - a full flush to permanent storage is fsync(2), retried on EINTR;
//  - an open that follows no symbolic link anywhere in the path is openat2(2)
//    with RESOLVE_NO_SYMLINKS (a per-component O_NOFOLLOW walk where the
//    kernel lacks openat2);
//  - "refuse a file with more than one hard link" is a link-count check on the
//    opened descriptor;
//  - birth time and the immutable/append flags come from statx(2);
//  - the generation number is FS_IOC_GETVERSION (0 where the file system has none);
//  - extended ACL entries are the system.posix_acl_access/default attributes.
// Every descriptor is opened close-on-exec. Errors are errno values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace session_core::fsx {

using Result = std::expected<void, std::error_code>;

std::error_code errno_code(int err);
std::error_code last_error();  // from errno

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2)/openat(2) with O_CLOEXEC added, retried on EINTR.
std::expected<UniqueFd, std::error_code> open_at(int dirfd, const std::string& path, int flags,
                                                 unsigned mode = 0);
// Opens `path` (absolute, or relative to dirfd) following no symbolic link in
// any component; a link anywhere gives ELOOP.
std::expected<UniqueFd, std::error_code> open_no_symlinks(int dirfd, const std::string& path,
                                                          int flags, unsigned mode = 0);

// A full flush of a file or directory descriptor, retried on EINTR.
Result full_sync(int fd);
// Opens a directory read-only and flushes it.
Result sync_directory_path(const std::string& path);

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct FileStatus {
  std::uint64_t device = 0;  // makedev(major, minor)
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint32_t links = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  Timestamp modified;
  Timestamp changed;
  std::optional<Timestamp> birth;  // absent where the file system keeps none
  bool immutable = false;
  bool append_only = false;
};

std::expected<FileStatus, std::error_code> status_fd(int fd);
// Status of a name without following a final symbolic link.
std::expected<FileStatus, std::error_code> status_path_nofollow(int dirfd, const std::string& path);

// The names in the directory open on `fd` ("." and ".." left out), in the
// order the directory gives them, read from the descriptor's current offset
// to the end, retrying on EINTR.
std::expected<std::vector<std::string>, std::error_code> list_names(int fd);

// FS_IOC_GETVERSION; 0 where the file system does not support it.
std::uint32_t generation(int fd);

// Names of the extended attributes on an open object.
std::expected<std::vector<std::string>, std::error_code> list_xattrs(int fd);
// True when a POSIX ACL attribute (access or default) is present.
std::expected<bool, std::error_code> has_posix_acl(int fd);

// Reads from the current offset until end of file or `max_bytes` bytes,
// whichever comes first, retrying on EINTR. `known_size` is the size a status
// of this regular file gave: a short read that brings what was read to at
// least that size is its end, and no further read is made to find it. Only a
// file that grows between those two reads is read differently, and a caller
// that must see that checks the file's status again afterwards.
std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t max_bytes,
                                                       std::optional<std::uint64_t> known_size = std::nullopt);
// Writes everything, retrying on EINTR and short writes.
Result write_all(int fd, std::string_view bytes);

}  // namespace session_core::fsx
