/*
 * Counts the meeting directories that take a place in the library. places_taken opens meetings/
 * without following links and reads every entry, asking takes_a_place whether the library scan
 * would treat it as a candidate. Each such name is added to the arriving set, so every meeting is
 * counted once. A missing meetings/ yields just the arriving set; any other open, read or status
 * failure becomes an I/O error.
 */
#include "library_capacity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "fsx.hpp"
#include "meeting.hpp"

namespace session_core::library_capacity {

std::expected<bool, std::error_code> takes_a_place(int dir_fd, const dirent& entry) {
  if (!meeting::valid_opaque_id(entry.d_name)) return false;
  // When readdir reports a type, that type decides without a stat; a link has type DT_LNK rather
  // than DT_DIR, so a link to a directory takes no place.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  auto st = fsx::status_path_nofollow(dir_fd, entry.d_name);
  if (!st) return std::unexpected(st.error());
  return S_ISDIR(st->mode);
}

storage::IoResult<std::set<std::string>> places_taken(const storage::StorageRoot& root,
                                                      const std::set<std::string>& arriving) {
  std::set<std::string> taken = arriving;
  auto meetings = root.resolve(std::string(storage::kMeetingsDir));
  if (!meetings) return std::unexpected(storage::to_io_error(meetings.error()));
  auto fd = fsx::open_no_symlinks(AT_FDCWD, meetings->native(), O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return taken;
    return std::unexpected(storage::IoError::from_code(fd.error()));
  }
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::unexpected(storage::IoError::last_errno());
  // fdopendir has taken over the descriptor, so releasing it here keeps it from being closed twice
  // once closedir runs.
  fd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: the end of the directory
    // leaves it zero, while a read error sets it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(storage::IoError::last_errno());
      break;
    }
    auto takes = takes_a_place(::dirfd(dir), *entry);
    if (!takes) return std::unexpected(storage::IoError::from_code(takes.error()));
    if (*takes) taken.insert(entry->d_name);
  }
  return taken;
}

}  // namespace session_core::library_capacity
