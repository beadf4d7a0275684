// Writes one verified, transcript-ready meeting into a data directory for the
// reader's browser journeys, so that they open real meetings through the real
// library: two short retained WAV legs with a complete worker receipt, an
// attempt receipt and a transcript holding the turns given on the command line.
//
//   murlo-library-seed DATA_DIR MEETING_ID CREATED_EPOCH_SECONDS TURN_TEXT...
//   murlo-library-seed DATA_DIR MEETING_ID CREATED_EPOCH_SECONDS --channel SPEAKER|TEXT...
// With --channel the transcript is attributed by channel: each turn names its
// speaker, "Me" or "Them", and "Me!" marks a microphone turn the voice check
// withheld. Seeding an existing meeting again replaces its transcript.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace session_core;

// Creates the directory with owner-only access and takes success from the chmod alone, so a
// directory that already exists, as when a meeting is seeded again, still counts. Parents are not
// created, which is why main makes the outer directories before the inner ones.
bool make_private_dir(const fs::path& path) {
  ::mkdir(path.c_str(), 0700);
  return ::chmod(path.c_str(), 0700) == 0;
}

// Truncates and rewrites the file, then narrows it to mode 0600; the result is false when the
// stream fails to flush or the chmod fails.
bool write_private(const fs::path& path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) return false;
  }
  // The stream's scope has already closed the file before its mode is changed.
  return ::chmod(path.c_str(), 0600) == 0;
}

// Builds a PCM WAV with a 44-byte header: mono, 16 bits, 16000 samples a second, so the byte rate
// is 32000 and each block is 2 bytes. For 800 samples the data chunk is 1600 bytes, the RIFF size
// field 1636 and the whole file 1644 bytes, about 0.05 s of audio.
std::string wav_bytes(std::uint32_t samples, std::uint8_t seed) {
  // RIFF fields are little-endian, so the low byte comes first.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
  const std::uint32_t data = samples * 2;
  std::string out = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                    le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  // Each sample is (i * 37 + seed) kept to 16 bits, so the two legs, seeded 3 and 9, hold
  // different bytes and so different digests; with seed 3 the first samples are 3, 40 and 77.
  for (std::uint32_t i = 0; i < samples; ++i) out += le16(static_cast<std::uint16_t>((i * 37 + seed) & 0xFFFF));
  return out;
}

// One entry of the capture receipt's artifact list: the leg's name, its byte count, the SHA-256 of
// exactly the bytes written, and the mode "0600" that write_private gives the file.
json::Json receipt_entry(const std::string& name, const std::string& bytes) {
  json::Json entry = json::Json::object();
  entry["name"] = name;
  entry["bytes"] = bytes.size();
  entry["sha256"] = digest::sha256_hex(bytes);
  entry["mode"] = "0600";
  return entry;
}

// Writes `doc` in the canonical form and returns its reference.
std::optional<meeting::ArtifactRef> store(const fs::path& dir, const std::string& relative, const json::Json& doc) {
  auto bytes = json::write_pretty(doc);
  if (!bytes || !write_private(dir / relative, *bytes)) return std::nullopt;
  // The digest is taken over the same bytes that were written, so the reference matches the file;
  // a failed serialization or write gives no reference.
  return meeting::ArtifactRef{relative, digest::sha256_hex(*bytes)};
}

// The turns of a channel-attributed transcript, from "SPEAKER|TEXT" words;
// none when one of them is malformed.
std::optional<json::Json> channel_turns(char** first, char** last) {
  json::Json turns = json::Json::array();
  // Turns run on a fixed clock: turn n starts at 2n seconds and ends 1.5 s later, so "Me|hi
  // Them|yo" gives turns at 0 to 1.5 and 2 to 3.5.
  double t = 0;
  for (char** word = first; word != last; ++word, t += 2) {
    const std::string value = *word;
    // Only the first bar splits the word, so the text may itself contain bars; a word without any
    // bar rejects the whole list.
    const auto bar = value.find('|');
    if (bar == std::string::npos) return std::nullopt;
    const std::string speaker = value.substr(0, bar);
    // "Me!" is stored as speaker "Me" with the gate fields added below; any speaker other than the
    // three accepted spellings rejects the whole list.
    const bool gated = speaker == "Me!";
    if (!gated && speaker != "Me" && speaker != "Them") return std::nullopt;
    json::Json turn = json::Json::object();
    turn["start"] = t;
    turn["end"] = t + 1.5;
    turn["text"] = value.substr(bar + 1);
    turn["speaker"] = gated ? "Me" : speaker;
    if (gated) {
      turn["gated"] = true;
      turn["gate_score"] = 0.12;
      turn["gate_reason"] = "voiceprint";
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one word must follow the creation time; "--channel" with nothing after it writes a
  // transcript with no turns.
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s DATA_DIR MEETING_ID CREATED_EPOCH_SECONDS TURN_TEXT...\n", argv[0]);
    return 2;
  }
  const fs::path meetings = fs::path(argv[1]) / "meetings";
  const std::string id = argv[2];
  // The creation time feeds both the attempt's timestamp and the retention deadline set below.
  const std::uint64_t created = std::stoull(argv[3]);
  const fs::path dir = meetings / id;
  // The directories are made outermost first because make_private_dir creates only one level at a
  // time.
  if (!make_private_dir(meetings) || !make_private_dir(dir) || !make_private_dir(dir / "capture") ||
      !make_private_dir(dir / "transcript")) {
    std::perror("mkdir");
    return 1;
  }

  meeting::MeetingRecord record;
  record.meeting_id = id;
  record.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  // Audio is to be deleted 604800 s (seven days) after capture. The policy digest is computed from
  // that rule, so the record and the attempt receipt name the same policy.
  record.retention.rule = meeting::AudioRetentionRule::delete_after(604800);
  record.retention.policy_sha256 = meeting::retention_policy_sha256(record.retention.rule);
  // Far enough ahead that start-up's retention pass keeps the audio.
  record.retention.next_deletion_at_epoch_seconds = created + 30ULL * 86400;
  record.retention.state = meeting::AudioState::Retained;

  json::Json attestation = json::Json::object();
  attestation["participantsConsented"] = true;
  attestation["headphones"] = true;
  attestation["operatorAlone"] = true;
  json::Json attempt = json::Json::object();
  attempt["schema"] = "capture-attempt/1";
  attempt["meeting_id"] = id;
  attempt["attempt_id"] = uuid::new_v4();
  attempt["created_at_epoch_seconds"] = created;
  attempt["application_build_sha256"] = std::string(64, 'a');
  attempt["participant_notice_version"] = "internal-transcript-alpha/1";
  attempt["operator_attestation"] = std::move(attestation);
  // Copied from the record, so the attempt and the meeting record carry an identical retention
  // policy digest.
  attempt["retention_policy_sha256"] = record.retention.policy_sha256;
  auto attempt_ref = store(dir, "attempt.json", attempt);
  json::Json ownership = json::Json::object();
  ownership["owner"] = "seed";
  // Its reference is checked only at the end, together with the receipt's, before anything goes
  // into the transcript directory.
  auto ownership_ref = store(dir, "ownership.json", ownership);

  const std::string mic = wav_bytes(800, 3);
  const std::string system = wav_bytes(600, 9);
  // The attempt receipt must exist before any audio is written; the legs skip store because they
  // are not JSON.
  if (!attempt_ref || !write_private(dir / "capture/mic.wav", mic) || !write_private(dir / "capture/system.wav", system)) {
    std::perror("write");
    return 1;
  }
  // The receipt lists both legs with the digests of the bytes just written, so they match the
  // files on disk.
  json::Json legs = json::Json::array();
  legs.push_back(receipt_entry("mic.wav", mic));
  legs.push_back(receipt_entry("system.wav", system));
  json::Json receipt = json::Json::object();
  receipt["schema"] = "capture-session/2";
  receipt["status"] = "complete";
  receipt["started_at"] = "2026-05-01T09:00:00Z";
  receipt["finalized_at"] = "2026-05-01T09:30:00Z";
  receipt["health"] = json::Json::object();
  receipt["reconciliation"] = json::Json::object();
  receipt["artifacts"] = std::move(legs);
  // store writes inside the capture subdirectory, and the record refers to the file by the
  // relative path "capture/session.json".
  auto receipt_ref = store(dir, "capture/session.json", receipt);

  json::Json transcript = json::Json::object();
  transcript["schema"] = "capture-transcript/1";
  transcript["source"] = "fixture";
  // Starts as "none" and becomes "channel" only when the turns were given with --channel.
  transcript["attribution"] = "none";
  transcript["capture_health"] = json::Json::object();
  json::Json turns = json::Json::array();
  double t = 0;
  if (std::string_view(argv[4]) == "--channel") {
    auto channel = channel_turns(argv + 5, argv + argc);
    if (!channel) {
      std::fprintf(stderr, "a --channel turn is SPEAKER|TEXT with SPEAKER Me, Them or Me!\n");
      return 2;
    }
    transcript["attribution"] = "channel";
    turns = std::move(*channel);
  } else {
    // Plain turns start at argv[4] and use the same 2 s spacing and 1.5 s length as the channel
    // form, but carry no speaker field.
    for (int i = 4; i < argc; ++i, t += 2) {
      json::Json turn = json::Json::object();
      turn["start"] = t;
      turn["end"] = t + 1.5;
      turn["text"] = argv[i];
      turns.push_back(std::move(turn));
    }
  }
  transcript["turns"] = std::move(turns);
  auto transcript_bytes = json::write_pretty(transcript);
  // A receipt, ownership or transcript serialization that failed earlier ends the run here with
  // status 1.
  if (!receipt_ref || !ownership_ref || !transcript_bytes) return 1;
  const std::string transcript_sha = digest::sha256_hex(*transcript_bytes);
  // The transcript file is named by its own SHA-256, so seeding again with different turns writes
  // a new file beside the old one, and the record points at the new name.
  if (!write_private(dir / "transcript" / (transcript_sha + ".json"), *transcript_bytes)) return 1;

  record.artifacts.attempt = *attempt_ref;
  record.artifacts.ownership = *ownership_ref;
  record.artifacts.capture_session = *receipt_ref;
  record.artifacts.microphone_audio = meeting::ArtifactRef{"capture/mic.wav", digest::sha256_hex(mic)};
  record.artifacts.system_audio = meeting::ArtifactRef{"capture/system.wav", digest::sha256_hex(system)};
  // Path and digest come from one hash, so the file's name and its contents agree.
  record.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + transcript_sha + ".json", transcript_sha};
  // write_meeting can refuse the record; its error kind is printed as a number together with its
  // text, and the tool exits with 1.
  if (auto written = meeting::write_meeting(dir, record); !written) {
    std::fprintf(stderr, "the meeting record was refused (kind %d): %s\n", static_cast<int>(written.error().kind),
                 written.error().text.c_str());
    return 1;
  }
  return 0;
}
