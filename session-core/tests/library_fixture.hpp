// Library fixtures: real meeting directories on a temporary storage root whose
// records, attempt receipts, transcripts and notes all verify, plus a fake
// note projector with canned claims.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "library_read.hpp"
#include "meeting_fixture.hpp"
#include "transcript_restoration.hpp"
#include "uuid.hpp"

namespace library_test {

using namespace session_core;
using meeting_test::FixtureMeeting;
using meeting_test::TempRoot;
using meeting_test::sha;
namespace fs = std::filesystem;

// One turn to write into a fixture transcript; gated turns are the ones search later reports as
// withheld hits rather than transcript hits.
struct FixtureTurn {
  std::string text;
  bool gated = false;
};

// Turns go on a fixed timeline: turn i starts at 2*i seconds and ends 1.5 seconds later. Three
// turns therefore span 0–1.5, 2–3.5 and 4–5.5. capture_health is always an empty object.
inline json::Json transcript_json(const std::vector<FixtureTurn>& turns, const std::string& attribution = "none") {
  json::Json doc = json::Json::object();
  doc["schema"] = "capture-transcript/1";
  doc["source"] = "fixture";
  doc["attribution"] = attribution;
  doc["capture_health"] = json::Json::object();
  json::Json list = json::Json::array();
  double t = 0;
  for (const FixtureTurn& wanted : turns) {
    json::Json turn = json::Json::object();
    turn["start"] = t;
    turn["end"] = t + 1.5;
    turn["text"] = wanted.text;
    // The three gate fields are written together or not at all; an ungated turn has no gated key
    // rather than gated=false.
    if (wanted.gated) {
      turn["gated"] = true;
      turn["gate_score"] = 0.2;
      turn["gate_reason"] = "voice-mismatch";
    }
    list.push_back(std::move(turn));
    t += 2;
  }
  doc["turns"] = std::move(list);
  return doc;
}

// Every call gives a fresh v4 attempt_id, so two receipts for the same meeting never share bytes
// or digest. The constructor passes the record's own retention policy digest as policy.
inline json::Json attempt_json(const std::string& id, std::uint64_t created, const std::string& policy) {
  json::Json attestation = json::Json::object();
  attestation["participantsConsented"] = true;
  attestation["headphones"] = true;
  attestation["operatorAlone"] = true;
  json::Json doc = json::Json::object();
  doc["schema"] = "capture-attempt/1";
  doc["meeting_id"] = id;
  doc["attempt_id"] = uuid::new_v4();
  doc["created_at_epoch_seconds"] = created;
  doc["application_build_sha256"] = std::string(64, 'a');
  doc["participant_notice_version"] = "internal-transcript-alpha/1";
  doc["operator_attestation"] = std::move(attestation);
  doc["retention_policy_sha256"] = policy;
  return doc;
}

// One meeting directory. Call a lifecycle step, then write().
class LibraryMeeting {
 public:
  // The receipt is written and referenced before capture() runs, so the record already names
  // attempt.json and its digest at that step.
  LibraryMeeting(const TempRoot& root, std::string id, std::uint64_t created) : m_(root, std::move(id)) {
    set_attempt(attempt_json(m_.id(), created, m_.record().retention.policy_sha256));
    m_.capture();
  }

  void set_attempt(const json::Json& attempt) { set_attempt_bytes(*json::write_pretty(attempt)); }
  // Writes the bytes exactly as given and references them by their SHA-256, so a test can store a
  // malformed receipt whose reference still matches the file.
  void set_attempt_bytes(const std::string& bytes) {
    meeting_test::write_file(m_.dir() / "attempt.json", bytes);
    m_.record().artifacts.attempt = meeting::ArtifactRef{"attempt.json", sha(bytes)};
  }

  // Stores a transcript revision and returns its digest.
  std::string store_revision(const std::string& bytes) {
    // Revisions are content-addressed by the digest of their bytes, so storing identical bytes
    // again targets the same file and returns the same digest.
    meeting_test::make_dir(m_.dir() / "transcript");
    const std::string digest = sha(bytes);
    meeting_test::write_file(m_.dir() / "transcript" / (digest + ".json"), bytes);
    return digest;
  }
  void set_transcript(const json::Json& transcript) { set_current(store_revision(*json::write_pretty(transcript))); }
  // Does not check that transcript/<digest>.json exists; only digests returned by store_revision
  // name a stored file.
  void set_current(const std::string& digest) {
    m_.record().lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    m_.record().artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + digest + ".json", digest};
  }
  void set_turns(const std::vector<FixtureTurn>& turns) { set_transcript(transcript_json(turns)); }

  // Must follow set_turns, set_transcript or set_current, because the note reference reads
  // current_transcript's digest without checking that it is set.
  void make_ready(const std::string& note_text = "note") {
    meeting_test::make_dir(m_.dir() / "notes");
    // note_text is spliced into JSON unescaped, so it must not contain quotes or backslashes; the
    // hits fixture passes the meeting id.
    const std::string json_bytes = R"({"note":")" + note_text + R"("})";
    const std::string md_bytes = "# " + note_text + "\n";
    meeting_test::write_file(m_.dir() / "notes" / (sha(json_bytes) + ".json"), json_bytes);
    meeting_test::write_file(m_.dir() / "notes" / (sha(md_bytes) + ".md"), md_bytes);
    m_.record().lifecycle = meeting::MeetingLifecycle::Ready;
    m_.record().artifacts.current_note = meeting::NoteRevisionRef{
        meeting::ArtifactRef{"notes/" + sha(json_bytes) + ".json", sha(json_bytes)},
        meeting::ArtifactRef{"notes/" + sha(md_bytes) + ".md", sha(md_bytes)},
        m_.record().artifacts.current_transcript->sha256};
  }

  // On failure ASSERT_TRUE returns only from write(), not from the calling test, and prints the
  // meeting id.
  void write() { ASSERT_TRUE(meeting::write_meeting(m_.dir(), m_.record())) << m_.id(); }

  const std::string& id() const { return m_.id(); }
  const fs::path& dir() const { return m_.dir(); }
  meeting::MeetingRecord& record() { return m_.record(); }

 private:
  // All setters edit this in-memory record; nothing in meeting form is persisted until write()
  // calls write_meeting.
  FixtureMeeting m_;
};

// Canned claims per meeting id; every call is counted.
class FakeProjector final : public note_projection::NoteProjector {
 public:
  bool admitted() const override { return admitted_; }
  std::expected<std::vector<note_projection::ProjectedClaim>, note_projection::NoteProjectionError> project(
      const note_projection::ProjectRequest& request, std::span<const std::string> texts) const override {
    // The call is counted and its inputs recorded before the error check, so a failing projection
    // is still observable through calls, last_texts and last_request.
    ++calls;
    last_texts.assign(texts.begin(), texts.end());
    last_request = request;
    if (error) return std::unexpected(*error);
    auto it = claims.find(request.meeting_id);
    // An id with no canned claims yields an empty list, not an error.
    if (it == claims.end()) return std::vector<note_projection::ProjectedClaim>{};
    return it->second;
  }

  // Tests set this to false to make the projector report that it is not admitted.
  bool admitted_ = true;
  std::map<std::string, std::vector<note_projection::ProjectedClaim>> claims;
  std::optional<note_projection::NoteProjectionError> error;
  // Mutable because project() is const yet must record every call.
  mutable int calls = 0;
  mutable std::vector<std::string> last_texts;
  mutable note_projection::ProjectRequest last_request;
};

// Every claim built here is a Decision whose digest is the SHA-256 of its text; locators default
// to none.
inline note_projection::ProjectedClaim claim(std::uint64_t ordinal, const std::string& text,
                                             std::vector<note_projection::ProjectedLocator> locators = {}) {
  return note_projection::ProjectedClaim{ordinal, sha(text), note_projection::ClaimType::Decision, text,
                                         std::move(locators)};
}

}  // namespace library_test
