// Test fixtures for the queue and operation tests: a private temporary storage
// root and a captured meeting with real capture files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"

namespace queue_test {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
namespace storage = session_core::storage;

// Writes a 0600 file (parents must exist).
inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline std::string read_file(const fs::path& path) {
  auto bytes = meeting::read_private_bytes(path, 64 * 1024 * 1024);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? *bytes : std::string();
}

inline void make_dir(const fs::path& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
}

// A private storage root in its own temporary directory, removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/murlo-queue-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = fs::canonical(tmpl);
    ::chmod(path_.c_str(), 0700);
    make_dir(path_ / "meetings");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& path() const { return path_; }
  storage::StorageRoot root() const { return storage::StorageRoot::from_canonical(path_); }
  fs::path meeting_dir(std::string_view id) const { return path_ / "meetings" / std::string(id); }

 private:
  fs::path path_;
};

// A "captured" meeting with retained audio whose legs and capture session
// are the given bytes: attempt, ownership, capture session and both legs, each
// a private file bound into meeting.json. `Root` is anything with
// `meeting_dir(id)`.
template <class Root>
meeting::MeetingRecord make_captured_meeting_with(const Root& root, std::string_view id, std::string_view mic_wav,
                                                  std::string_view system_wav, std::string_view capture_session) {
  const fs::path dir = root.meeting_dir(id);
  make_dir(dir);
  make_dir(dir / "capture");
  write_file(dir / "attempt.json", R"({"schema":"capture-attempt/1"})");
  write_file(dir / "ownership.json", R"({"schema":"capture-ownership/1"})");
  write_file(dir / "capture/mic.wav", mic_wav);
  write_file(dir / "capture/system.wav", system_wav);
  write_file(dir / "capture/session.json", capture_session);

  meeting::MeetingRecord record;
  record.meeting_id = std::string(id);
  record.lifecycle = meeting::MeetingLifecycle::Captured;
  record.retention.rule = meeting::AudioRetentionRule::delete_after(7 * 86400);
  record.retention.policy_sha256 = meeting::retention_policy_sha256(record.retention.rule);
  record.retention.next_deletion_at_epoch_seconds = 1'800'000'000;
  record.retention.state = meeting::AudioState::Retained;
  auto ref = [&](std::string_view rel) {
    auto r = meeting::artifact_ref(dir, rel);
    EXPECT_TRUE(r.has_value()) << rel;
    return r ? *r : meeting::ArtifactRef{};
  };
  record.artifacts.attempt = ref("attempt.json");
  record.artifacts.ownership = ref("ownership.json");
  record.artifacts.capture_session = ref("capture/session.json");
  record.artifacts.microphone_audio = ref("capture/mic.wav");
  record.artifacts.system_audio = ref("capture/system.wav");
  auto written = meeting::write_meeting(dir, record);
  EXPECT_TRUE(written.has_value()) << (written ? "" : meeting::display(written.error()));
  return record;
}

// A "captured" meeting with retained audio and small placeholder legs.
inline meeting::MeetingRecord make_captured_meeting(const TempRoot& root, std::string_view id) {
  return make_captured_meeting_with(root, id, std::string(64, 'm') + std::string(id),
                                    std::string(64, 's') + std::string(id),
                                    R"({"schema":"capture-session/2","status":"complete"})");
}

}  // namespace queue_test
