// Fixtures for the transcript tests: a private temporary storage root, real
// meeting directories with private files, and builders for stored transcripts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "meeting_files.hpp"
#include "queue_fixture.hpp"
#include "storage.hpp"

namespace transcripts_test {

namespace fs = std::filesystem;
using session_core::json::Json;

using queue_test::make_dir;
using queue_test::read_file;

// Writes a file with exactly `mode` (parents must exist), replacing one that is there.
inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  ::unlink(path.c_str());
  queue_test::write_file(path, bytes, mode);
}

inline std::string sha(std::string_view bytes) { return session_core::digest::sha256_hex(bytes); }

inline std::string compact(const Json& value) { return *session_core::json::write_compact(value); }

// A private temporary directory with a 0700 "meetings" directory, removed afterwards.
class TempRoot : public queue_test::TempRoot {
 public:
  TempRoot() : queue_test::TempRoot("murlo-transcripts") {}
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

// A valid "capture-attempt/1" receipt (pretty, as the capture writes it).
inline Json attempt_receipt(const std::string& meeting_id, std::uint64_t created_at) {
  namespace meeting = session_core::meeting;
  Json r = Json::object();
  r["schema"] = "capture-attempt/1";
  r["meeting_id"] = meeting_id;
  r["attempt_id"] = "0b8f2f2e-8c1a-4d3b-9e5f-6a7b8c9d0e1f";
  r["created_at_epoch_seconds"] = created_at;
  r["application_build_sha256"] = std::string(64, 'a');
  r["participant_notice_version"] = "internal-transcript-alpha/1";
  r["operator_attestation"] = Json{{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}};
  r["retention_policy_sha256"] = meeting::retention_policy_sha256(meeting::AudioRetentionRule::delete_after(604800));
  return r;
}

// A real meeting directory with attempt, ownership, capture receipt and both
// audio files; `set_transcript` stores a transcript revision and makes it
// current ("transcript-ready"). The record is written through write_meeting.
class FixtureMeeting {
 public:
  FixtureMeeting(const TempRoot& root, std::string id, std::uint64_t created_at = 1'700'000'000)
      : id_(std::move(id)),
        dir_(root.meeting_dir(id_)),
        record_(queue_test::make_captured_meeting_with(
            root, id_, "RIFF-mic-" + id_, "RIFF-system-" + id_, R"({"schema":"capture-session/2"})",
            *session_core::json::write_pretty(attempt_receipt(id_, created_at)), R"({"owner":"fixture"})")) {
    make_dir(dir_ / "transcript");
  }

  // Writes attempt.json and binds the record to it.
  void set_attempt(const std::string& bytes) {
    write_file(dir_ / "attempt.json", bytes);
    record_.artifacts.attempt = session_core::meeting::ArtifactRef{"attempt.json", sha(bytes)};
  }

  // Stores a revision under its digest (not made current); returns its reference.
  session_core::meeting::ArtifactRef store_revision(const std::string& bytes) {
    const std::string digest = sha(bytes);
    write_file(dir_ / "transcript" / (digest + ".json"), bytes);
    return {"transcript/" + digest + ".json", digest};
  }

  // Stores the revision and makes it the current transcript.
  session_core::meeting::ArtifactRef set_transcript(const std::string& bytes) {
    auto reference = store_revision(bytes);
    record_.artifacts.current_transcript = reference;
    record_.lifecycle = session_core::meeting::MeetingLifecycle::TranscriptReady;
    save();
    return reference;
  }

  // Marks the audio as released under retention (references stay).
  void release_audio() {
    record_.retention.state = session_core::meeting::AudioState::Released;
    record_.retention.deletion_receipt =
        session_core::meeting::ArtifactRef{"deletion/audio-deletion.json", std::string(64, 'd')};
    save();
  }

  void save() {
    auto written = session_core::meeting::write_meeting(dir_, record_);
    ASSERT_TRUE(written) << session_core::meeting::display(written.error());
  }

  const std::string& id() const { return id_; }
  const fs::path& dir() const { return dir_; }
  session_core::meeting::MeetingRecord& record() { return record_; }

 private:
  std::string id_;
  fs::path dir_;
  session_core::meeting::MeetingRecord record_;
};

}  // namespace transcripts_test
