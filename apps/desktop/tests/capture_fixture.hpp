// Test support for the recording road: a private storage root, and a
// captured meeting built through the capture files' own functions, with a
// well-formed capture receipt and two small WAV files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_model.hpp"
#include "capture_files.hpp"
#include "capture_receipts.hpp"
#include "common/testing/process_fixture.hpp"
#include "digest.hpp"
#include "meeting.hpp"
#include "storage.hpp"
#include "transcription_queue.hpp"
#include "uuid.hpp"

namespace desktop::testing {

// Reads the whole file as raw bytes. If the file cannot be opened, the stream iterator starts at
// its end and the result is an empty string.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A storage root with its standard directories in a private temporary directory.
class StorageFixture {
 public:
  // Creates the private temporary directory first and keeps it in `temp_`, so it lives as long as
  // the fixture. It then makes the `resources` directory and creates the storage root under `data`
  // beside it. Failures are reported with EXPECT, so the constructor still runs to its end.
  StorageFixture() {
    auto dir = capture_common::testing::TempDir::create("capture-storage");
    EXPECT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    const std::filesystem::path base(temp_->path());
    std::filesystem::create_directories(base / "resources");
    auto root = session_core::storage::StorageRoot::create(base / "data", base / "resources");
    EXPECT_TRUE(root);
    context = StorageContext::from(root->path(), base / "resources");
  }
  // Built from the path that the created root reports, so later helpers address the same data and
  // resources directories.
  StorageContext context;

 private:
  // Optional because the directory is emplaced only after `TempDir::create` returns it; destroying
  // the fixture releases the directory.
  std::optional<capture_common::testing::TempDir> temp_;
};

// A "captured" meeting with retained audio; returns the meeting directory.
inline std::filesystem::path make_captured_meeting(const StorageContext& storage, const std::string& id) {
  namespace meeting = session_core::meeting;
  // Builds the meeting in the order the capture code uses: an attempt for `id` with a fresh
  // identifier, then an ownership file recorded in the meeting record with lifecycle `Incomplete`,
  // then the capture files, then the commit.
  auto attempt = create_attempt(storage, id, session_core::uuid::new_v4(), 7, StartAttestation{true, true, true});
  EXPECT_TRUE(attempt) << attempt.error();
  const std::filesystem::path dir = attempt->meeting_dir;
  EXPECT_TRUE(session_core::storage::durable_create_new(dir / "ownership.json", "{}"));
  auto record = meeting::load_meeting(dir);
  record->artifacts.ownership = *meeting::artifact_ref(dir, "ownership.json");
  record->lifecycle = meeting::MeetingLifecycle::Incomplete;
  EXPECT_TRUE(meeting::write_meeting(dir, *record));
  Json artifacts = Json::array();
  DigestMap digests;
  // Each leg gets a small file under `capture/` whose bytes end with its own file name, so the two
  // files and their SHA-256 digests differ. The digest is stored under the key the commit reads
  // for that leg and is repeated in the receipt's artifact list with size and mode.
  for (auto [name, digest_name] : {std::pair{"mic.wav", "capture-mic"}, std::pair{"system.wav", "capture-system"}}) {
    const std::string wav = "RIFF\x24\0\0\0WAVEfmt " + std::string(200, '\0') + name;
    EXPECT_TRUE(session_core::storage::durable_create_new(dir / "capture" / name, wav));
    const std::string sha = session_core::digest::sha256_hex(wav);
    digests[digest_name] = sha;
    artifacts.push_back({{"name", name}, {"bytes", wav.size()}, {"sha256", sha}, {"mode", "0600"}});
  }
  Json receipt = {{"schema", "capture-session/2"}, {"status", "complete"},
                  {"started_at", "2026-01-01T00:00:00Z"}, {"finalized_at", "2026-01-01T00:01:00Z"},
                  {"health", Json::object()}, {"reconciliation", Json::object()}, {"artifacts", artifacts}};
  // The digest is taken over exactly the text written to disk, so the stored receipt and the
  // digest passed to the commit agree byte for byte.
  const std::string text = receipt.dump(2);
  EXPECT_TRUE(session_core::storage::durable_create_new(dir / "capture/session.json", text));
  digests["capture-session"] = session_core::digest::sha256_hex(text);
  // The commit receives all three digests: both audio legs and the receipt.
  auto committed = commit_captured_meeting(dir, digests);
  EXPECT_TRUE(committed) << committed.error();
  return dir;
}

// Queues the captured meeting `id` for transcription.
inline void enqueue_meeting(const StorageContext& storage, const std::string& id) {
  namespace tq = session_core::transcription_queue;
  // Reads the record from `meetings/<id>` under the storage root, so the meeting must already be
  // committed, for example by `make_captured_meeting`, or the artifact references below are empty.
  auto record = session_core::meeting::load_meeting(storage.storage_root / "meetings" / id);
  ASSERT_TRUE(record);
  tq::TranscriptionRequest request;
  // A fresh v4 identifier in string form, parsed back into the request's identifier type.
  request.request_id = *session_core::uuid::parse(session_core::uuid::new_v4());
  request.meeting_id = id;
  // The three digests are copied from the committed record, so the request names exactly the
  // artifacts that were stored.
  request.capture_session_sha256 = record->artifacts.capture_session->sha256;
  request.microphone_audio_sha256 = record->artifacts.microphone_audio->sha256;
  request.system_audio_sha256 = record->artifacts.system_audio->sha256;
  request.model_identity = "model";
  request.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{"model"}};
  // A fixed 64-character value.
  request.worker_runtime_identity = std::string(64, 'a');
  request.enqueued_at_epoch_seconds = 1;
  // The queue is opened over the same canonical root the meeting lives in.
  tq::TranscriptionQueue queue(session_core::storage::StorageRoot::from_canonical(storage.storage_root));
  auto queued = queue.enqueue(request);
  ASSERT_TRUE(queued) << tq::display(queued.error());
}

}  // namespace desktop::testing
