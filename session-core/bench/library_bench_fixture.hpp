// Storage roots of transcript-ready meetings for the library benchmarks:
// private files and directories as the application writes them, and records
// that name every file by its digest, so that a rebuild accepts each meeting.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "transcription_queue.hpp"
#include "uuid.hpp"

namespace library_bench_fixture {

namespace fs = std::filesystem;

// The open mode is cut by the umask and ignored for a file that already exists, so the fchmod
// afterwards brings the file to 0600 either way; a single write that writes fewer bytes than asked
// aborts rather than retrying.
inline void write_private(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fchmod(fd, 0600);
  ::close(fd);
}

// Errors from both calls are ignored, so an existing directory is accepted and set to 0700;
// parents are not created, which is why callers make each level in order, outer first.
inline void make_private_dir(const fs::path& path) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), 0700);
}

// Every artifact reference and receipt digest in the fixture comes from here, so a record's digest
// matches the bytes written beside it.
inline std::string sha(const std::string& bytes) { return session_core::digest::sha256_hex(bytes); }

// A file read whole, as a floor run reads each file the rebuild reads.
inline std::string read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  // The cap is the size fstat reported plus one; a failed open, fstat or read aborts instead of
  // returning partial content.
  auto content = session_core::fsx::read_up_to(fd, static_cast<std::size_t>(st.st_size) + 1);
  ::close(fd);
  if (!content) std::abort();
  return std::move(*content);
}

// The queue receipts a transcribed meeting carries once its request is
// committed and a later start-up has released the claim the commit left:
// request, claim, claim release, result and commit, each as the queue writes
// it. `record` is the committed (transcript-ready) record, already written.
inline void write_committed_queue(const fs::path& dir, const session_core::meeting::MeetingRecord& record,
                                  std::uint64_t at) {
  namespace tq = session_core::transcription_queue;
  // A receipt that has no canonical form aborts before any file is written, so no half-written
  // queue is left.
  auto put = [](const fs::path& path, const auto& receipt) {
    auto bytes = tq::canonical(receipt);
    if (!bytes) std::abort();
    write_private(path, *bytes);
  };
  const auto& a = record.artifacts;
  // The request and result take their digests from these four artifacts, so all four must already
  // be set on the committed record.
  if (!a.capture_session || !a.microphone_audio || !a.system_audio || !a.current_transcript) std::abort();
  tq::TranscriptionRequest request;
  // A fresh id on each call gives each meeting its own request and claim directories.
  request.request_id = tq::new_uuid();
  request.meeting_id = record.meeting_id;
  request.capture_session_sha256 = a.capture_session->sha256;
  request.microphone_audio_sha256 = a.microphone_audio->sha256;
  request.system_audio_sha256 = a.system_audio->sha256;
  request.model_identity = "whisper-base-en@bench";
  request.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{request.model_identity}};
  request.worker_runtime_identity = std::string(64, 'b');
  request.enqueued_at_epoch_seconds = at;
  // The layout is queue/<request id>/request.json, result.json and commit.json, and claims/<claim
  // id>/claim.json and claim-release.json.
  const fs::path queue = dir / std::string(tq::kQueueDirectory);
  const fs::path request_dir = queue / tq::uuid_text(request.request_id);
  // The queue directory comes before the request directory because make_private_dir creates no
  // parents.
  make_private_dir(queue);
  make_private_dir(request_dir);
  put(request_dir / "request.json", request);

  tq::TranscriptionClaim claim;
  claim.request_id = request.request_id;
  claim.claim_id = tq::new_uuid();
  claim.worker_runtime_identity = request.worker_runtime_identity;
  // Timestamps follow the order request, claim, result, commit, release: at, at+1 through at+4;
  // for index 2, at is 1,700,007,200 and the release is at 1,700,007,204.
  claim.claimed_at_epoch_seconds = at + 1;
  const fs::path claim_dir = request_dir / "claims" / tq::uuid_text(claim.claim_id);
  make_private_dir(request_dir / "claims");
  make_private_dir(claim_dir);
  put(claim_dir / "claim.json", claim);

  tq::TranscriptionResult result;
  result.request_id = request.request_id;
  result.meeting_id = record.meeting_id;
  result.transcript = *a.current_transcript;
  // The result's digest is the current transcript's own digest, so the commit below names the same
  // transcript the record does.
  result.result_sha256 = a.current_transcript->sha256;
  result.produced_at_epoch_seconds = at + 2;
  put(request_dir / "result.json", result);

  tq::TranscriptionCommit commit;
  commit.request_id = request.request_id;
  commit.meeting_id = record.meeting_id;
  commit.result_sha256 = result.result_sha256;
  // This hashes meeting.json as it is on disk, so the record must be written before this function
  // runs; make_meeting calls write_meeting first for this reason.
  commit.committed_meeting_sha256 = sha(read_whole(dir / "meeting.json"));
  commit.committed_at_epoch_seconds = at + 3;
  put(request_dir / "commit.json", commit);

  tq::TranscriptionClaimRelease release;
  release.request_id = request.request_id;
  release.claim_id = claim.claim_id;
  release.released_at_epoch_seconds = at + 4;
  // The release goes into the claim's directory after the commit, with the latest timestamp.
  put(claim_dir / "claim-release.json", release);
}

// An audio leg: `head`, then zeros up to `size` bytes, which the file system
// need not store (a one-hour leg of silence costs no disk).
struct AudioLeg {
  // The leading bytes, written as they are; everything past them up to size is zeros.
  std::string head;
  std::uint64_t size = 0;
  // The digest of the whole file of `size` bytes, zeros included, not of `head` alone.
  std::string sha256;

  // Here size equals the head's length, so the truncate in write changes nothing and the digest is
  // taken in memory.
  static AudioLeg whole(std::string bytes) {
    const std::string digest = sha(bytes);
    const std::uint64_t size = bytes.size();
    return AudioLeg{std::move(bytes), size, digest};
  }
  // Hashed once through a scratch file in `scratch_dir`.
  static AudioLeg sparse(std::string head, std::uint64_t size, const fs::path& scratch_dir) {
    // The digest is read back from a real file in chunks, so a large zero tail never sits in
    // memory; the scratch file is removed after hashing.
    AudioLeg leg{std::move(head), size, {}};
    const fs::path scratch = scratch_dir / ".sparse-leg";
    leg.write(scratch);
    int fd = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    auto digest = session_core::digest::sha256_fd_hex(fd, session_core::digest::kMeetingChunk);
    ::close(fd);
    ::unlink(scratch.c_str());
    if (!digest) std::abort();
    leg.sha256 = *digest;
    return leg;
  }
  void write(const fs::path& path) const {
    write_private(path, head);
    // The truncate extends the file with zeros up to size: a 44-byte head with size 1000 gets 956
    // zero bytes; a size below the head's length would cut the head.
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) std::abort();
  }
};

// What each meeting's transcript holds: `turns` turns of `words_per_turn`
// words drawn from `words`, one turn every six seconds.
struct TranscriptShape {
  // Each word of a turn is picked uniformly from this list.
  std::span<const char* const> words;
  int turns = 0;
  int words_per_turn = 0;
};

// One transcript-ready meeting "meeting-<1000 + index>" under `meetings`,
// whose microphone and system legs both hold `audio`. Returns the files a
// library rebuild reads.
inline std::vector<fs::path> make_meeting(const fs::path& meetings, int index, std::mt19937& random,
                                          const TranscriptShape& shape, const AudioLeg& audio) {
  using namespace session_core;
  using json::Json;
  // Index 0 gives "meeting-1000"; the benchmark's 100 meetings run to "meeting-1099".
  const std::string id = "meeting-" + std::to_string(1000 + index);
  const fs::path dir = meetings / id;
  make_private_dir(dir);
  make_private_dir(dir / "capture");
  make_private_dir(dir / "transcript");

  meeting::MeetingRecord record;
  record.meeting_id = id;
  record.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  // 604800 seconds is seven days; the policy digest is derived from this same rule, so the record
  // and the attempt below agree on it.
  record.retention.rule = meeting::AudioRetentionRule::delete_after(604800);
  record.retention.policy_sha256 = meeting::retention_policy_sha256(record.retention.rule);
  record.retention.next_deletion_at_epoch_seconds = 1'900'000'000;
  record.retention.state = meeting::AudioState::Retained;

  Json attestation = Json::object();
  attestation["participantsConsented"] = true;
  attestation["headphones"] = true;
  attestation["operatorAlone"] = true;
  Json attempt = Json::object();
  attempt["schema"] = "capture-attempt/1";
  attempt["meeting_id"] = id;
  attempt["attempt_id"] = uuid::new_v4();
  // Meetings start one hour apart, on the same base and spacing as the queue's timestamps passed
  // below.
  attempt["created_at_epoch_seconds"] = 1'700'000'000 + index * 3600;
  attempt["application_build_sha256"] = std::string(64, 'a');
  attempt["participant_notice_version"] = "internal-transcript-alpha/1";
  attempt["operator_attestation"] = attestation;
  attempt["retention_policy_sha256"] = record.retention.policy_sha256;
  const std::string attempt_bytes = *json::write_pretty(attempt);
  write_private(dir / "attempt.json", attempt_bytes);
  // Each reference pairs the path relative to the meeting directory with the digest of the exact
  // bytes written there.
  record.artifacts.attempt = {"attempt.json", sha(attempt_bytes)};

  const std::string ownership = R"({"owner":"bench"})";
  write_private(dir / "ownership.json", ownership);
  record.artifacts.ownership = meeting::ArtifactRef{"ownership.json", sha(ownership)};
  // Both legs share one AudioLeg, so microphone and system audio carry the same digest.
  audio.write(dir / "capture/mic.wav");
  audio.write(dir / "capture/system.wav");
  const std::string audio_sha = audio.sha256;
  record.artifacts.microphone_audio = meeting::ArtifactRef{"capture/mic.wav", audio_sha};
  record.artifacts.system_audio = meeting::ArtifactRef{"capture/system.wav", audio_sha};
  const std::string session = R"({"schema":"capture-session/2","status":"complete"})";
  write_private(dir / "capture/session.json", session);
  record.artifacts.capture_session = meeting::ArtifactRef{"capture/session.json", sha(session)};

  Json turns = Json::array();
  std::uniform_int_distribution<std::size_t> pick(0, shape.words.size() - 1);
  for (int t = 0; t < shape.turns; ++t) {
    std::string text;
    for (int w = 0; w < shape.words_per_turn; ++w) {
      if (w > 0) text += ' ';
      text += shape.words[pick(random)];
    }
    Json turn = Json::object();
    // Turn t runs from 6t to 6t+5.5 seconds: turn 3 covers 18.0 to 23.5, leaving half a second
    // before turn 4.
    turn["start"] = t * 6.0;
    turn["end"] = t * 6.0 + 5.5;
    // Even turns are "Me" and odd turns "Them".
    turn["speaker"] = (t % 2 == 0) ? "Me" : "Them";
    turn["text"] = text;
    turns.push_back(std::move(turn));
  }
  Json transcript = Json::object();
  transcript["schema"] = "capture-transcript/1";
  transcript["source"] = "bench";
  transcript["attribution"] = "channel";
  transcript["capture_health"] = Json::object();
  transcript["turns"] = std::move(turns);
  const std::string transcript_bytes = *json::write_pretty(transcript);
  const std::string digest = sha(transcript_bytes);
  // The transcript file is named after its own digest, and the record's reference uses that same
  // name.
  write_private(dir / "transcript" / (digest + ".json"), transcript_bytes);
  record.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + digest + ".json", digest};
  // The record is written before the queue because the commit receipt hashes meeting.json.
  if (!meeting::write_meeting(dir, record)) std::abort();
  write_committed_queue(dir, record, 1'700'000'000 + static_cast<std::uint64_t>(index) * 3600);

  // Only these five files are returned; the audio legs and queue receipts written above are left
  // out of the list.
  return {dir / "meeting.json", dir / "attempt.json", dir / "ownership.json", dir / "capture/session.json",
          dir / "transcript" / (digest + ".json")};
}

inline std::vector<fs::path> make_meeting(const fs::path& meetings, int index, std::mt19937& random,
                                          const TranscriptShape& shape, const std::string& audio) {
  // A plain string becomes a whole leg with no zero tail, hashed in memory rather than through a
  // scratch file.
  return make_meeting(meetings, index, random, shape, AudioLeg::whole(audio));
}

}  // namespace library_bench_fixture
