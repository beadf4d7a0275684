#include "library_capacity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "fsx.hpp"
#include "meeting.hpp"

namespace session_core::library_capacity {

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
  fd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(storage::IoError::last_errno());
      break;
    }
    const std::string name = entry->d_name;
    if (!meeting::valid_opaque_id(name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      auto st = fsx::status_path_nofollow(::dirfd(dir), name);
      if (!st) return std::unexpected(storage::IoError::from_code(st.error()));
      is_dir = S_ISDIR(st->mode);
    }
    if (is_dir) taken.insert(name);
  }
  return taken;
}

}  // namespace session_core::library_capacity
