// Small fixtures for the storage tests: a private temporary directory and
// helpers that make real files with given modes, links and attributes.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace storage_test {

namespace fs = std::filesystem;

// A fresh private directory, removed (immutable files included) at the end of the test.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("murlo-storage") {}
};

using test_support::read_file;
using test_support::write_file;

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Sets FS_IMMUTABLE_FL; false where the file system or the process cannot.
inline bool set_immutable(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags |= FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Names of temporary siblings a durable write could have left behind.
inline int temp_siblings(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) ++n;
  }
  return n;
}

}  // namespace storage_test
