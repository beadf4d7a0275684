// Fixtures for the meeting-record tests: a private temporary storage root and
// a meeting directory filled with real files (WAV audio, receipts) whose
// references are built from their actual digests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "temp_dir.hpp"

namespace meeting_test {

namespace fs = std::filesystem;
using namespace session_core;
using meeting::ArtifactRef;
using meeting::MeetingRecord;

// A fresh private storage root with a 0700 "meetings" directory, removed at
// the end of the test.
class TempRoot {
 public:
  TempRoot() {
    ::mkdir(meetings().c_str(), 0700);
    ::chmod(meetings().c_str(), 0700);
  }

  const fs::path& path() const { return dir_.path(); }
  fs::path meetings() const { return dir_.path() / "meetings"; }

 private:
  test_support::TempDir dir_{"murlo-meeting"};
};

inline void make_dir(const fs::path& path, mode_t mode = 0700) {
  ::mkdir(path.c_str(), mode);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

using test_support::read_file;
using test_support::write_file;

inline std::string sha(const std::string& bytes) { return digest::sha256_hex(bytes); }

// A mono 16-bit 16 kHz WAV file with `samples` samples of a simple pattern.
inline std::string wav_bytes(std::uint32_t samples, std::uint8_t seed = 1) {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  auto le16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  const std::uint32_t data = samples * 2;
  std::string out = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) +
                    le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  for (std::uint32_t i = 0; i < samples; ++i) {
    out += le16(static_cast<std::uint16_t>((i * 37 + seed) & 0xFFFF));
  }
  return out;
}

inline std::string policy_7_days() { return meeting::retention_policy_sha256(meeting::AudioRetentionRule::delete_after(604800)); }

// An "incomplete" record that names only its attempt file.
inline MeetingRecord incomplete_record(const std::string& id, const std::string& attempt_sha) {
  MeetingRecord record;
  record.meeting_id = id;
  record.lifecycle = meeting::MeetingLifecycle::Incomplete;
  record.retention.rule = meeting::AudioRetentionRule::delete_after(604800);
  record.retention.policy_sha256 = policy_7_days();
  record.retention.next_deletion_at_epoch_seconds = 1'800'000'000;
  record.retention.state = meeting::AudioState::NeverCreated;
  record.artifacts.attempt = ArtifactRef{"attempt.json", attempt_sha};
  return record;
}

// A complete worker receipt for the given audio entries.
inline json::Json worker_receipt(const json::Json& artifacts) {
  json::Json receipt = json::Json::object();
  receipt["schema"] = "capture-session/2";
  receipt["status"] = "complete";
  receipt["started_at"] = "2026-05-01T09:00:00Z";
  receipt["finalized_at"] = "2026-05-01T09:30:00Z";
  receipt["health"] = json::Json::object();
  receipt["reconciliation"] = json::Json::object();
  receipt["artifacts"] = artifacts;
  return receipt;
}

inline json::Json receipt_entry(const std::string& name, const std::string& bytes) {
  json::Json entry = json::Json::object();
  entry["name"] = name;
  entry["bytes"] = bytes.size();
  entry["sha256"] = sha(bytes);
  entry["mode"] = "0600";
  return entry;
}

// A real meeting directory: attempt.json, ownership.json and, for a captured
// meeting, two WAV files and a worker receipt, with the record written to
// meeting.json through the canonical text.
class FixtureMeeting {
 public:
  FixtureMeeting(const TempRoot& root, std::string id) : id_(std::move(id)) {
    dir_ = root.meetings() / id_;
    make_dir(dir_);
    write_file(dir_ / "attempt.json", R"({"attempt":1})");
    write_file(dir_ / "ownership.json", R"({"owner":"fixture"})");
    record_ = incomplete_record(id_, sha(read_file(dir_ / "attempt.json")));
    record_.artifacts.ownership = ArtifactRef{"ownership.json", sha(read_file(dir_ / "ownership.json"))};
  }

  // Promotes the meeting to "captured" with final WAV files and a worker
  // receipt; `receipt` replaces the default complete one when given.
  void capture(std::uint32_t mic_samples = 800, std::uint32_t system_samples = 600,
               std::optional<json::Json> receipt = std::nullopt) {
    mic_ = wav_bytes(mic_samples, 3);
    system_ = wav_bytes(system_samples, 9);
    make_dir(dir_ / "capture");
    write_file(dir_ / "capture/mic.wav", mic_);
    write_file(dir_ / "capture/system.wav", system_);
    json::Json list = json::Json::array();
    list.push_back(receipt_entry("mic.wav", mic_));
    list.push_back(receipt_entry("system.wav", system_));
    set_receipt(receipt ? *receipt : worker_receipt(list));
    record_.lifecycle = meeting::MeetingLifecycle::Captured;
    record_.artifacts.microphone_audio = ArtifactRef{"capture/mic.wav", sha(mic_)};
    record_.artifacts.system_audio = ArtifactRef{"capture/system.wav", sha(system_)};
    record_.retention.state = meeting::AudioState::Retained;
  }

  // Makes the meeting "recovered-interrupted" with retained audio kept under
  // the partial names; the interruption receipt is left to the caller.
  void interrupt(const std::string& mic, const std::string& system) {
    make_dir(dir_ / "capture");
    write_file(dir_ / "capture/.mic.wav.partial", mic);
    write_file(dir_ / "capture/.system.wav.partial", system);
    record_.lifecycle = meeting::MeetingLifecycle::RecoveredInterrupted;
    record_.retention.state = meeting::AudioState::Retained;
    record_.artifacts.microphone_audio = ArtifactRef{"capture/.mic.wav.partial", sha(mic)};
    record_.artifacts.system_audio = ArtifactRef{"capture/.system.wav.partial", sha(system)};
  }

  // Writes `receipt` (pretty) as capture/session.json and references it.
  void set_receipt(const json::Json& receipt) { set_receipt_bytes(*json::write_pretty(receipt)); }
  void set_receipt_bytes(const std::string& bytes) {
    write_file(dir_ / "capture/session.json", bytes);
    record_.artifacts.capture_session = ArtifactRef{"capture/session.json", sha(bytes)};
  }

  const fs::path& dir() const { return dir_; }
  const std::string& id() const { return id_; }
  MeetingRecord& record() { return record_; }
  const std::string& mic() const { return mic_; }
  const std::string& system() const { return system_; }

 private:
  std::string id_;
  fs::path dir_;
  MeetingRecord record_;
  std::string mic_;
  std::string system_;
};

// Flips one byte of a file in place (mode and inode kept).
inline void flip_byte(const fs::path& path, std::size_t offset) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
  c = static_cast<char>(c ^ 0x5A);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

inline std::int64_t coarse_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A recording's verification is remembered only once its time stamps lie well
// before the read (a write in the same tick could otherwise go unseen): wait
// for the clock to pass that point for every file under `dir`.
inline void wait_until_settled(const fs::path& dir) {
  using namespace std::chrono_literals;
  std::int64_t latest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    for (const timespec& t : {st.st_mtim, st.st_ctim}) {
      latest = std::max<std::int64_t>(latest, static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
    }
  }
  // Whole-second file systems need two seconds; the others ten milliseconds.
  const std::int64_t margin = latest % 1'000'000'000 == 0 ? 2'100'000'000LL : 30'000'000LL;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (coarse_now_ns() <= latest + margin) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace meeting_test
