// A private scratch directory for targets whose reader takes a path: the
// input is stored where the reader looks for it, as a private regular file,
// and the whole directory goes when the process ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace murlo_fuzz {

struct Scratch {
  std::filesystem::path root;
  explicit Scratch(std::string_view tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("murlo-fuzz-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // A 0700 directory under the root (and its parents).
  std::filesystem::path dir(const std::filesystem::path& relative) const {
    std::filesystem::path at = root;
    for (const auto& part : relative) {
      at /= part;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    }
    return at;
  }
};

// Replaces `path` with a fresh 0600 file holding `bytes`.
inline void store(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace murlo_fuzz
