// Writes one verified, transcript-ready meeting into a data directory for the
// reader's browser journeys, so that they open real meetings through the real
// library: two short retained WAV legs with a complete worker receipt, an
// attempt receipt and a transcript holding the turns given on the command line.
//
//   murlo-library-seed [--note NOTE_JSON] [--speakers JSON_ARRAY] [--legs MIC_WAV SYSTEM_WAV]
//                      DATA_DIR MEETING_ID CREATED_EPOCH_SECONDS TURN_TEXT...
//
// --legs takes the two recordings from files (real speech, so that a retry has
// something to decode). Seeding an existing meeting again replaces its
// transcript.
// --note stores NOTE_JSON as the meeting's current note and makes the meeting
// ready; the packaged stand-in note bridge cites the quotes it lists
// ({"claims":[{"type","text","quotes":[...]}]}) in the transcript's turns.
// --speakers gives the turns their channel speakers, in order ("Me", "Them");
// "Me!" is a microphone turn the voice check withheld.
//
//   murlo-library-seed --note-runtime RESOURCE_DIR DATA_DIR
//
// turns a copy of the generated resources (hard links are replaced, never
// written through) into a package that admits the stand-in note bridge: a
// catalog note model, the catalog's pin moved along, the generate manifest
// naming that model's files, and the model installed under DATA_DIR. The
// program that admits it must run from RESOURCE_DIR's parent.
#include <sys/stat.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "digest.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "model_store.hpp"
#include "note_runtime.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace session_core;

bool make_private_dir(const fs::path& path) {
  ::mkdir(path.c_str(), 0700);
  return ::chmod(path.c_str(), 0700) == 0;
}

bool write_private(const fs::path& path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) return false;
  }
  return ::chmod(path.c_str(), 0600) == 0;
}

std::string wav_bytes(std::uint32_t samples, std::uint8_t seed) {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
  const std::uint32_t data = samples * 2;
  std::string out = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                    le32(32000) + le16(2) + le16(16) + "data" + le32(data);
  for (std::uint32_t i = 0; i < samples; ++i) out += le16(static_cast<std::uint16_t>((i * 37 + seed) & 0xFFFF));
  return out;
}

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
  return meeting::ArtifactRef{relative, digest::sha256_hex(*bytes)};
}

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces a file of the copied resources: the old name is unlinked first, so
// a hard link to the build's own resources is never written through.
bool replace_resource(const fs::path& path, const std::string& bytes) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) return false;
  }
  return ::chmod(path.c_str(), 0644) == 0;
}

// The one note model the catalog offers: four tiny files, installed as an
// earlier version would have left them.
model_store::NoteModel seed_note_model() {
  model_store::NoteModel model;
  model.id = "notes-seed";
  model.revision = "0123456789abcdef0123456789abcdef01234567";
  model.title = "Notes";
  model.detail = "A note model for the page tests.";
  using R = model_store::NoteModelFileRole;
  const std::vector<std::pair<R, std::string>> files = {{R::Config, "config.json"},
                                                        {R::Weights, "model-00001-of-00002.safetensors"},
                                                        {R::Weights, "model-00002-of-00002.safetensors"},
                                                        {R::WeightsIndex, "model.safetensors.index.json"}};
  for (const auto& [role, name] : files) {
    model.files.push_back(model_store::NoteModelFile{
        role, name, "https://models.example/" + model.id + "/" + model.revision + "/" + name, name.size(),
        digest::sha256_hex(name)});
    model.download_bytes += name.size();
  }
  model.installed_bytes = model.download_bytes;
  return model;
}

bool install_seed_note_model(const fs::path& data, const model_store::NoteModel& model) {
  const fs::path relative = model_store::note_model_relative_path(model.id, model.revision);
  fs::path dir = data;
  for (const auto& part : relative) {
    dir /= part;
    if (!make_private_dir(dir)) return false;
  }
  json::Json files = json::Json::array();
  for (const auto& file : model.files) {
    // Each file holds its own name, which is what the catalog digests.
    if (!write_private(dir / file.name, file.name)) return false;
    json::Json entry = json::Json::object();
    entry["role"] = std::string(model_store::role_text(file.role));
    entry["name"] = file.name;
    entry["bytes"] = file.bytes;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  json::Json receipt = json::Json::object();
  receipt["schema"] = "murlo-note-model-install/1";
  receipt["id"] = model.id;
  receipt["revision"] = model.revision;
  receipt["files"] = std::move(files);
  auto bytes = json::write_pretty(receipt);
  return bytes && write_private(dir / "model-install.json", *bytes);
}

int prepare_note_runtime(const fs::path& resources, const fs::path& data) {
  namespace npp = session_core::note_projector_process;
  const model_store::NoteModel model = seed_note_model();
  auto catalog_text = read_all(resources / "model-catalog.json");
  auto manifest_text = read_all(resources / "app-runtime.json");
  auto project_text = read_all(resources / std::string(npp::kProjectManifestName));
  auto generator = read_all(resources / "note/generator.placeholder");
  if (!catalog_text || !manifest_text || !project_text || !generator) {
    std::fprintf(stderr, "%s is not a generated resource directory\n", resources.c_str());
    return 1;
  }
  auto catalog = json::parse_strict(*catalog_text);
  auto manifest = json::parse_strict(*manifest_text);
  auto project = json::parse_strict(*project_text);
  if (!catalog || !manifest || !project) return 1;

  json::Json files = json::Json::array();
  for (const auto& file : model.files) {
    json::Json entry = json::Json::object();
    entry["role"] = std::string(model_store::role_text(file.role));
    entry["name"] = file.name;
    entry["url"] = file.url;
    entry["bytes"] = file.bytes;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  json::Json entry = json::Json::object();
  entry["id"] = model.id;
  entry["revision"] = model.revision;
  entry["title"] = model.title;
  entry["detail"] = model.detail;
  entry["downloadBytes"] = model.download_bytes;
  entry["installedBytes"] = model.installed_bytes;
  entry["files"] = std::move(files);
  (*catalog)["note_models"] = json::Json::array({std::move(entry)});
  auto new_catalog = json::write_pretty(*catalog);
  if (!new_catalog) return 1;
  const std::string catalog_bytes = *new_catalog + "\n";
  (*manifest)["model_catalog"]["sha256"] = digest::sha256_hex(catalog_bytes);
  auto new_manifest = json::write_pretty(*manifest);

  auto runtime = npp::parse_resource((*project)["runtime"]);
  auto bridge = npp::parse_resource((*project)["bridge"]);
  auto validator = npp::parse_resource((*project)["validator"]);
  if (!new_manifest || !runtime || !bridge || !validator) return 1;
  std::vector<npp::RuntimeManifestModel> models;
  for (const auto& [id, sha] : npp::note_runtime_models(model.files)) models.push_back({id, sha});
  const std::string generate = npp::canonical_manifest(
      "generate", *runtime, *bridge, *validator,
      npp::RuntimeManifestResource{"note/generator.placeholder", digest::sha256_hex(*generator)}, models);

  if (!replace_resource(resources / "model-catalog.json", catalog_bytes) ||
      !replace_resource(resources / "app-runtime.json", *new_manifest + "\n") ||
      !replace_resource(resources / std::string(npp::kGenerateManifestName), generate) ||
      !install_seed_note_model(data, model)) {
    std::perror("note runtime");
    return 1;
  }
  return 0;
}

// Makes the meeting ready with `note_json` as its current note.
bool store_seed_note(const fs::path& dir, meeting::MeetingRecord& record, const std::string& note_json,
                     const std::string& transcript_sha) {
  const std::string markdown = "# Meeting note\n";
  const std::string json_sha = digest::sha256_hex(note_json);
  const std::string markdown_sha = digest::sha256_hex(markdown);
  if (!make_private_dir(dir / "notes") || !write_private(dir / "notes" / (json_sha + ".json"), note_json) ||
      !write_private(dir / "notes" / (markdown_sha + ".md"), markdown)) {
    return false;
  }
  record.lifecycle = meeting::MeetingLifecycle::Ready;
  record.artifacts.current_note = meeting::NoteRevisionRef{
      meeting::ArtifactRef{"notes/" + json_sha + ".json", json_sha},
      meeting::ArtifactRef{"notes/" + markdown_sha + ".md", markdown_sha}, transcript_sha};
  return true;
}

// A turn's channel speaker; "Me!" marks a microphone turn the voice check
// withheld, as the transcription worker writes one.
void set_speaker(json::Json& turn, const std::string& speaker) {
  if (speaker != "Me!") {
    turn["speaker"] = speaker;
    return;
  }
  turn["speaker"] = "Me";
  turn["gated"] = true;
  turn["gate_score"] = 0.12;
  turn["gate_reason"] = "voiceprint";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--note-runtime") == 0) return prepare_note_runtime(argv[2], argv[3]);
  std::optional<std::string> note_json;
  json::Json speakers = json::Json::array();
  std::optional<std::string> mic_leg;
  std::optional<std::string> system_leg;
  while (argc >= 3 && (std::strcmp(argv[1], "--note") == 0 || std::strcmp(argv[1], "--speakers") == 0 ||
                       std::strcmp(argv[1], "--legs") == 0)) {
    if (std::strcmp(argv[1], "--legs") == 0) {
      if (argc < 4 || !(mic_leg = read_all(argv[2])) || !(system_leg = read_all(argv[3]))) {
        std::fprintf(stderr, "--legs takes two readable WAV files\n");
        return 2;
      }
      argv += 1;
      argc -= 1;
    } else if (std::strcmp(argv[1], "--note") == 0) {
      note_json = argv[2];
    } else {
      auto parsed = json::parse_strict(argv[2]);
      if (!parsed || !parsed->is_array()) {
        std::fprintf(stderr, "--speakers takes a JSON array\n");
        return 2;
      }
      speakers = std::move(*parsed);
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: murlo-library-seed [--note NOTE_JSON] [--speakers JSON_ARRAY] [--legs MIC_WAV SYSTEM_WAV] DATA_DIR "
                 "MEETING_ID "
                 "CREATED_EPOCH_SECONDS TURN_TEXT...\n"
                 "       murlo-library-seed --note-runtime RESOURCE_DIR DATA_DIR\n");
    return 2;
  }
  const fs::path meetings = fs::path(argv[1]) / "meetings";
  const std::string id = argv[2];
  const std::uint64_t created = std::stoull(argv[3]);
  const fs::path dir = meetings / id;
  if (!make_private_dir(meetings) || !make_private_dir(dir) || !make_private_dir(dir / "capture") ||
      !make_private_dir(dir / "transcript")) {
    std::perror("mkdir");
    return 1;
  }

  meeting::MeetingRecord record;
  record.meeting_id = id;
  record.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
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
  attempt["retention_policy_sha256"] = record.retention.policy_sha256;
  auto attempt_ref = store(dir, "attempt.json", attempt);
  json::Json ownership = json::Json::object();
  ownership["owner"] = "seed";
  auto ownership_ref = store(dir, "ownership.json", ownership);

  const std::string mic = mic_leg.value_or(wav_bytes(800, 3));
  const std::string system = system_leg.value_or(wav_bytes(600, 9));
  if (!attempt_ref || !write_private(dir / "capture/mic.wav", mic) || !write_private(dir / "capture/system.wav", system)) {
    std::perror("write");
    return 1;
  }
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
  auto receipt_ref = store(dir, "capture/session.json", receipt);

  json::Json transcript = json::Json::object();
  transcript["schema"] = "capture-transcript/1";
  transcript["source"] = "fixture";
  // Speaker names are trusted only from a channel split ("Me" and "Them").
  transcript["attribution"] = speakers.empty() ? "none" : "channel";
  transcript["capture_health"] = json::Json::object();
  json::Json turns = json::Json::array();
  double t = 0;
  for (int i = 4; i < argc; ++i, t += 2) {
    json::Json turn = json::Json::object();
    turn["start"] = t;
    turn["end"] = t + 1.5;
    turn["text"] = argv[i];
    const auto at = static_cast<std::size_t>(i - 4);
    if (at < speakers.size() && speakers[at].is_string()) set_speaker(turn, speakers[at].get<std::string>());
    turns.push_back(std::move(turn));
  }
  transcript["turns"] = std::move(turns);
  auto transcript_bytes = json::write_pretty(transcript);
  if (!receipt_ref || !ownership_ref || !transcript_bytes) return 1;
  const std::string transcript_sha = digest::sha256_hex(*transcript_bytes);
  if (!write_private(dir / "transcript" / (transcript_sha + ".json"), *transcript_bytes)) return 1;

  record.artifacts.attempt = *attempt_ref;
  record.artifacts.ownership = *ownership_ref;
  record.artifacts.capture_session = *receipt_ref;
  record.artifacts.microphone_audio = meeting::ArtifactRef{"capture/mic.wav", digest::sha256_hex(mic)};
  record.artifacts.system_audio = meeting::ArtifactRef{"capture/system.wav", digest::sha256_hex(system)};
  record.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + transcript_sha + ".json", transcript_sha};
  if (note_json && !store_seed_note(dir, record, *note_json, transcript_sha)) {
    std::perror("note");
    return 1;
  }
  if (auto written = meeting::write_meeting(dir, record); !written) {
    std::fprintf(stderr, "the meeting record was refused (kind %d): %s\n", static_cast<int>(written.error().kind),
                 written.error().text.c_str());
    return 1;
  }
  return 0;
}
