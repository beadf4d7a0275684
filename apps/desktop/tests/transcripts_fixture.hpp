// Fixtures for the transcript tests: a private temporary storage root, real
// meeting directories with private files, and builders for stored transcripts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"

namespace transcripts_test {

namespace fs = std::filesystem;
using session_core::json::Json;

// Writes a file with exactly `mode` (parents must exist), replacing one that is there.
inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline std::string read_file(const fs::path& path) {
  auto bytes = session_core::meeting::read_private_bytes(path, 64 * 1024 * 1024);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? *bytes : std::string();
}

inline void make_dir(const fs::path& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string sha(std::string_view bytes) { return session_core::digest::sha256_hex(bytes); }

inline std::string compact(const Json& value) { return *session_core::json::write_compact(value); }

// A private temporary directory with a 0700 "meetings" directory, removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/murlo-transcripts-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = fs::canonical(tmpl);
    ::chmod(path_.c_str(), 0700);
    make_dir(path_ / "meetings");
  }
  ~TempRoot() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& path() const { return path_; }
  fs::path meeting_dir(std::string_view id) const { return path_ / "meetings" / std::string(id); }

 private:
  fs::path path_;
};

// One stored turn.
inline Json turn(double start, double end, std::optional<std::string> speaker, std::string text,
                 bool gated = false) {
  Json t = Json::object();
  t["start"] = start;
  t["end"] = end;
  t["speaker"] = speaker ? Json(*speaker) : Json(nullptr);
  t["text"] = std::move(text);
  if (gated) {
    t["gated"] = true;
    t["gate_score"] = 0.2;
    t["gate_reason"] = "voice-mismatch";
  }
  return t;
}

// A "capture-transcript/1" document (as a value, so tests can bend it).
inline Json transcript(Json turns, std::string attribution = "channel") {
  Json doc = Json::object();
  doc["schema"] = "capture-transcript/1";
  doc["source"] = "test-worker";
  doc["attribution"] = std::move(attribution);
  doc["bleed"] = nullptr;
  doc["voiceprint"] = nullptr;
  doc["capture_health"] = Json::object();
  doc["turns"] = std::move(turns);
  return doc;
}

// Me / Them / gated Me / Them: a small channel transcript.
inline Json sample_transcript() {
  Json turns = Json::array();
  turns.push_back(turn(0, 2, "Me", "hello there"));
  turns.push_back(turn(2, 4, "Them", "hi"));
  turns.push_back(turn(4, 6, "Me", "secret words", true));
  turns.push_back(turn(6, 9, "Them", "bye"));
  return transcript(std::move(turns));
}

}  // namespace transcripts_test
