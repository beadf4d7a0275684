#include "meeting_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "digest.hpp"

namespace session_core::meeting {

namespace {

std::unexpected<MeetingError> io_failure(std::error_code code) {
  return std::unexpected(MeetingError::from_io(storage::IoError::from_code(code)));
}

std::unexpected<MeetingError> invalid() { return std::unexpected(MeetingError::invalid_storage()); }

// As open_private_file, handing back the status it checked.
std::expected<fsx::UniqueFd, MeetingError> open_private(const std::filesystem::path& path, fsx::FileStatus* status) {
  // O_NONBLOCK: a FIFO planted in a meeting directory must not stall the open;
  // it is refused below as not a regular file. Regular files ignore the flag.
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return io_failure(fd.error());
  auto st = fsx::status_fd(fd->get());
  if (!st) return io_failure(st.error());
  if (!S_ISREG(st->mode) || (st->mode & 0777) != 0600) return invalid();
  *status = *st;
  return std::move(*fd);
}

// Opens the file and reads it under the cap. The size is checked from the
// status first; then at most cap+1 bytes are read, so a file that grew after
// the check is refused instead of being read past its cap.
std::expected<std::string, MeetingError> read_capped(const std::filesystem::path& path, std::uint64_t cap,
                                                     const ReadSteps& steps) {
  fsx::FileStatus status;
  auto fd = open_private(path, &status);
  if (!fd) return std::unexpected(fd.error());
  if (status.size < 0 || static_cast<std::uint64_t>(status.size) > cap) return invalid();
  if (steps.after_size_check) steps.after_size_check();
  const std::uint64_t limit =
      cap >= std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max() : cap + 1;
  auto bytes = fsx::read_up_to(fd->get(), static_cast<std::size_t>(limit), static_cast<std::uint64_t>(status.size));
  if (!bytes) return io_failure(bytes.error());
  if (bytes->size() > cap) return invalid();
  return std::move(*bytes);
}

}  // namespace

std::expected<fsx::UniqueFd, MeetingError> open_private_file(const std::filesystem::path& path) {
  fsx::FileStatus status;
  return open_private(path, &status);
}

std::expected<fsx::UniqueFd, MeetingError> open_private_file(const std::filesystem::path& path,
                                                             fsx::FileStatus* status) {
  return open_private(path, status);
}

std::expected<std::string, MeetingError> read_private_bytes(const std::filesystem::path& path,
                                                            std::uint64_t cap) {
  return read_capped(path, cap, ReadSteps{});
}

std::expected<std::string, MeetingError> read_private_bytes(const std::filesystem::path& path,
                                                            std::uint64_t cap, const ReadSteps& steps) {
  return read_capped(path, cap, steps);
}

std::expected<HashedBytes, MeetingError> read_private_bytes_hashed(const std::filesystem::path& path,
                                                                   std::uint64_t cap) {
  auto bytes = read_capped(path, cap, ReadSteps{});
  if (!bytes) return std::unexpected(bytes.error());
  HashedBytes out;
  out.sha256 = digest::sha256_hex(*bytes);
  out.bytes = std::move(*bytes);
  return out;
}

std::expected<std::string, MeetingError> hash_private_file(const std::filesystem::path& path) {
  auto fd = open_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  auto hex = digest::sha256_fd_hex(fd->get(), digest::kMeetingChunk);
  if (!hex) return io_failure(hex.error());
  return std::move(*hex);
}

std::expected<void, MeetingError> require_private_directory(const std::filesystem::path& path) {
  auto st = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (!st) return io_failure(st.error());
  return require_private_directory(*st);
}

std::expected<void, MeetingError> require_private_directory(const fsx::FileStatus& status) {
  if (!S_ISDIR(status.mode) || (status.mode & 0777) != 0700) return invalid();
  return {};
}

}  // namespace session_core::meeting
