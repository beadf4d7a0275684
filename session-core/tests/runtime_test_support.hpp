// Fixtures for the runtime, model store and ownership tests: a private
// temporary directory and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace runtime_test {

namespace fs = std::filesystem;

// A fresh private directory removed at the end of the test.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("murlo-runtime") {}
};

// Writes `bytes` to `path` (parents created), mode 0600 unless given.
inline void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

using test_support::read_file;

// Flips the lowest bit of the byte at `offset` in place.
inline void flip_byte(const fs::path& path, std::size_t offset = 0) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x01));
}

}  // namespace runtime_test
