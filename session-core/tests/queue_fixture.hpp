// Test fixtures for the queue and operation tests: a private temporary storage
// root and a captured meeting with real capture files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"
#include "transcription_queue_receipts.hpp"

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

inline void make_dir(const fs::path& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Reaps a crash-test child: killed by SIGKILL when `killed`, otherwise ended
// with exit status 0.
inline void reap_child(pid_t child, bool killed) {
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (killed) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A private storage root (its own temporary directory, named after `prefix`,
// with a 0700 "meetings" directory), removed afterwards.
class TempRoot {
 public:
  explicit TempRoot(std::string_view prefix = "murlo-queue") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = fs::canonical(tmpl);
    ::chmod(path_.c_str(), 0700);
    make_dir(path_ / "meetings");
  }
  ~TempRoot() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal succeeds
    // (links are not followed: they may point out of the root).
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::directory) ::chmod(it->path().c_str(), 0700);
    }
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

// A "captured" meeting with retained audio whose legs, capture session,
// attempt and ownership are the given bytes, each a private file bound into
// meeting.json. `Root` is anything with `meeting_dir(id)`.
template <class Root>
meeting::MeetingRecord make_captured_meeting_with(const Root& root, std::string_view id, std::string_view mic_wav,
                                                  std::string_view system_wav, std::string_view capture_session,
                                                  std::string_view attempt = R"({"schema":"capture-attempt/1"})",
                                                  std::string_view ownership = R"({"schema":"capture-ownership/1"})") {
  const fs::path dir = root.meeting_dir(id);
  make_dir(dir);
  make_dir(dir / "capture");
  write_file(dir / "attempt.json", attempt);
  write_file(dir / "ownership.json", ownership);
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

// A transcription request over the meeting's capture for the "ggml-base.en"
// Whisper model, queued by `worker` at `at`.
inline session_core::transcription_queue::TranscriptionRequest transcription_request(
    const meeting::MeetingRecord& record, std::string_view request_id, std::string_view worker,
    std::uint64_t at) {
  namespace tq = session_core::transcription_queue;
  tq::TranscriptionRequest r;
  r.request_id = *tq::parse_uuid(request_id);
  r.meeting_id = record.meeting_id;
  r.capture_session_sha256 = record.artifacts.capture_session->sha256;
  r.microphone_audio_sha256 = record.artifacts.microphone_audio->sha256;
  r.system_audio_sha256 = record.artifacts.system_audio->sha256;
  r.model_identity = "ggml-base.en";
  r.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{"ggml-base.en"}};
  r.worker_runtime_identity = std::string(worker);
  r.enqueued_at_epoch_seconds = at;
  return r;
}

}  // namespace queue_test
