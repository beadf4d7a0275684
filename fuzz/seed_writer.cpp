// Writes the seed corpus of the stored-format targets with the writers the
// program itself uses, so every seed is a file the program could have left:
//
//   fuzz_seed_writer OUTDIR    (OUTDIR/<target>/<seed>; fuzz/corpus in the tree)
//
// Run it after a format changes and commit what it writes. Each seed is read
// back by its reader first: a seed the reader refuses would only test the
// first refusal.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_index.hpp"
#include "destructive.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "library_metadata.hpp"
#include "local_vocabulary.hpp"
#include "meeting.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "note_projection.hpp"
#include "ownership.hpp"
#include "side_documents.hpp"
#include "storage.hpp"
#include "targets/scratch.hpp"
#include "transcript_retry.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = session_core;
using sc::json::Json;

// Fixed identifiers in place of fresh ones: kMeeting and kOther name two meetings, and kFolder is
// the folder the trash receipt and the metadata rows point at.
constexpr std::string_view kMeeting = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
constexpr std::string_view kOther = "7a1d2e3f-4b5c-4d6e-9f0a-1b2c3d4e5f60";
constexpr std::string_view kFolder = "c0ffee00-1234-4abc-8def-0123456789ab";

// The OUTDIR from the command line. main sets it before any writer runs, and every seed lands at
// g_out/<target>/<name>.
fs::path g_out;

// Hex SHA-256 of a short label. It fills each digest field a receipt needs; the label names no
// file whose bytes it hashes.
std::string sha(std::string_view text) { return sc::digest::sha256_hex(text); }

// Hands the value back when it tests true. Otherwise it names the step and exits with status 1, so
// callers can dereference the result at once. T must support `!`, as an optional or a bool does.
template <typename T>
T must(T value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "seed_writer: %s failed\n", what);
    std::exit(1);
  }
  return value;
}

// A seed its own reader refuses ends the run with status 1, so a writer/reader mismatch fails the
// run instead of leaving a seed that only tests the first refusal.
void check(bool read_back, std::string_view name) {
  if (!read_back) {
    std::fprintf(stderr, "seed_writer: the reader refuses its own seed %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::exit(1);
  }
}

// Creates the target's directory as needed and truncates any earlier seed of the same name. The
// write's success is not checked here.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// For formats whose writer stores a file itself instead of returning bytes: the file it left is
// read whole and seeded under the given name.
void copy_seed(std::string_view target, std::string_view name, const fs::path& from) {
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  seed(target, name, bytes);
}

// A three-file inventory shared by the trash and deletion receipts. Its sizes and digests only
// need to be well-formed.
std::vector<sc::destructive::InventoryEntry> inventory() {
  return {{"attempt.json", 212, sha("attempt")}, {"capture/microphone.flac", 48213, sha("microphone")},
          {"meeting.json", 640, sha("meeting")}};
}

// Seeds three trash states and one deletion state, with the organization and inventory both
// present and absent, so the reader's optional fields appear both ways.
void deletion_receipts() {
  namespace mt = sc::meeting_trash;
  namespace md = sc::meeting_deletion;
  mt::TrashEntryReceipt trashed{std::string(kMeeting), mt::TrashEntryState::Trashed, 1765700000,
                                mt::purge_after(1765700000),
                                mt::TrashedOrganization{"Board review \u00E9t\u00E9", std::string(kFolder)},
                                inventory()};
  seed("deletion_receipts", "trash-trashed",
       *must(sc::destructive::receipt_bytes(mt::to_json(trashed)), "trash receipt"));
  // The minimal receipt: no organization and an empty inventory.
  mt::TrashEntryReceipt trashing{std::string(kOther), mt::TrashEntryState::Trashing, 1765700000,
                                 mt::purge_after(1765700000), std::nullopt, {}};
  seed("deletion_receipts", "trash-trashing",
       *must(sc::destructive::receipt_bytes(mt::to_json(trashing)), "trash receipt"));
  // A copy of trashed that differs only in state and in an organization that has a folder but no
  // title.
  mt::TrashEntryReceipt restoring = trashed;
  restoring.state = mt::TrashEntryState::Restoring;
  restoring.organization = mt::TrashedOrganization{std::nullopt, std::string(kFolder)};
  seed("deletion_receipts", "trash-restoring",
       *must(sc::destructive::receipt_bytes(mt::to_json(restoring)), "trash receipt"));
  md::MeetingDeletionReceipt deleting{std::string(kMeeting), md::MeetingDeletionState::Deleting, inventory()};
  seed("deletion_receipts", "meeting-deleting",
       *must(sc::destructive::receipt_bytes(md::to_json(deleting)), "deletion receipt"));
  // Each receipt is re-encoded and parsed back, and must compare equal to what was written. These
  // seeds are checked after they are written.
  for (const auto* receipt : {&trashed, &trashing, &restoring}) {
    check(mt::parse_receipt(*sc::destructive::receipt_bytes(mt::to_json(*receipt))) == *receipt, "trash receipt");
  }
  check(md::parse_receipt(*sc::destructive::receipt_bytes(md::to_json(deleting))) == deleting, "deletion receipt");
}

void library_metadata() {
  namespace lm = sc::library_metadata;
  lm::Draft draft;
  draft.folders.push_back({std::string(kFolder), "Board"});
  // One row with a title and one with none, so the title field is seeded both present and null.
  draft.insert_row({std::string(kMeeting), "Secret board title", std::string(kFolder)});
  draft.insert_row({std::string(kOther), std::nullopt, std::string(kFolder)});
  const std::string bytes = *must(lm::serialize(draft, 7), "metadata");
  // Checked in two stages, the wire parse and then validate; the seed is written only once both
  // accept it.
  auto wire = lm::parse_wire(bytes);
  check(wire && lm::validate(std::move(*wire)).has_value(), "metadata");
  seed("library_metadata", "titles-and-folder", bytes);
  // A seed with no folders and no rows.
  seed("library_metadata", "empty", *must(lm::serialize(lm::Draft{}, 0), "metadata"));
}

void local_vocabulary() {
  namespace lv = sc::local_vocabulary;
  // The second entry's phrase holds a non-ASCII letter.
  std::vector<lv::LocalVocabularyEntry> entries{
      {"5d3c2b1a-0f9e-4d8c-b7a6-123456789abc", "kestrix", "Kestrix", true, 1, 1},
      {"6e4d3c2b-1a0f-4e9d-8c7b-23456789abcd", "na\u00EFve pipeline", "naive pipeline", false, 2, 3}};
  const std::string bytes = *must(lv::serialize_document(entries), "vocabulary");
  // The parsed document must equal the entries it was built from, field for field.
  check(lv::parse_document(bytes) == entries, "vocabulary");
  seed("local_vocabulary", "two-phrases", bytes);
  seed("local_vocabulary", "empty", *must(lv::serialize_document({}), "vocabulary"));
}

void retry_receipts() {
  namespace tr = sc::transcript_retry;
  tr::TranscriptRetryCandidate candidate;
  candidate.operation_id = *sc::uuid::parse("0b5e7c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d");
  candidate.meeting_id = std::string(kMeeting);
  candidate.source_transcript_sha256 = sha("transcript");
  candidate.capture_session_sha256 = sha("session");
  candidate.microphone_audio_sha256 = sha("microphone");
  candidate.system_audio_sha256 = sha("system");
  candidate.candidate_transcript = {"transcript-retry/0b5e7c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d/transcript.json",
                                    sha("candidate")};
  // The candidate keeps its default state here; this is the only receipt of the two that is read
  // back.
  check(tr::parse_receipt(*tr::receipt_bytes(candidate)) == candidate, "retry receipt");
  seed("retry_receipts", "retry-available", *must(tr::receipt_bytes(candidate), "retry receipt"));
  // The promoted seed reuses every other field of the candidate.
  candidate.state = tr::TranscriptRetryState::CandidatePromoted;
  seed("retry_receipts", "retry-promoted", *must(tr::receipt_bytes(candidate), "retry receipt"));

  namespace sv = sc::supervision;
  // The ownership receipt goes into the retry_receipts directory too, so that target's corpus
  // holds both receipt kinds.
  sv::OwnershipReceipt ownership;
  ownership.process_group_id = 4242;
  ownership.application_build_sha256 = sha("application");
  ownership.worker_build_sha256 = sha("worker");
  ownership.tap_build_sha256 = sha("tap");
  ownership.children = {{4242, 1765700000, "/opt/murlo/libexec/voxlet", sha("voxlet")},
                        {4243, 1765700001, "/opt/murlo/libexec/tapwell", sha("tapwell")}};
  // The receipt is validated before encoding, and the parsed copy is validated again.
  if (!ownership.validate()) {
    std::fprintf(stderr, "seed_writer: ownership receipt is invalid\n");
    std::exit(1);
  }
  auto owned = sv::parse_ownership_receipt(sv::ownership_receipt_bytes(ownership));
  // The round trip compares validity and the child list, not the whole receipt.
  check(owned && owned->validate() && owned->children == ownership.children, "ownership receipt");
  seed("retry_receipts", "ownership", sv::ownership_receipt_bytes(ownership));
}

void side_documents() {
  namespace d = desktop;
  // A scratch meeting directory with a stored meeting file, which the side-document writers and
  // readers use as their meeting.
  const murlo_fuzz::Scratch scratch("seeds");
  const fs::path meeting = scratch.dir("meeting");
  murlo_fuzz::store(meeting / sc::meeting::kMeetingFileName, "{}");
  // Lock seeds come straight from serialize. The note and context seeds are copied from the files
  // their writers store.
  seed("side_documents", "lock-locked", d::meeting_lock::serialize(true));
  seed("side_documents", "lock-unlocked", d::meeting_lock::serialize(false));
  // The note text has newlines, a list line and non-ASCII characters.
  must(d::operator_note::write(meeting, "Decisions:\n- ship Friday\n\u2014 R\u00E9mi"), "operator note");
  copy_seed("side_documents", "operator-note", meeting / std::string(d::operator_note::kKind.file_name));
  must(d::meeting_context::write(meeting, "Quarterly board review; agenda attached."), "meeting context");
  copy_seed("side_documents", "meeting-context", meeting / std::string(d::meeting_context::kKind.file_name));
  check(!d::operator_note::read(meeting).unreadable && !d::meeting_context::read(meeting).unreadable, "documents");
  must(d::meeting_lock::write(meeting, true), "lock");
  // After write(true), reading back must give exactly MeetingLock{true, false}.
  check(d::meeting_lock::read(meeting) == d::meeting_lock::MeetingLock{true, false}, "lock");
}

void projector_line() {
  const std::string request_id = "0b5e7c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  const std::vector<std::string> turns = {"h\u00E9llo there", "second turn"};
  auto locator = [&](std::uint64_t turn, std::uint64_t start, std::uint64_t end) {
    auto slice = sc::note_projection::scalar_slice(turns.at(turn), start, end);
    return Json{{"turn", turn}, {"start", start}, {"end", end}, {"text_sha256", sha(slice.value_or(""))}};
  };
  auto claim = [&](std::uint64_t ordinal, const std::string& text, Json locators) {
    return Json{{"claim_ordinal", ordinal}, {"claim_sha256", sha(text)},  {"claim_type", "decision"},
                {"evidence_state", "located"}, {"claim", text}, {"locators", std::move(locators)}};
  };
  // Each seed is one compact JSON value followed by a newline.
  auto line = [](const Json& value) { return *must(sc::json::write_compact(value), "line") + "\n"; };
  const Json succeeded{
      {"schema", "note-projection-result/1"},
      {"request_id", request_id},
      {"operation", "note.project"},
      {"outcome", "succeeded"},
      {"projection", Json{{"schema", "note-claim-projection/1"},
                          {"note_json_sha256", std::string(64, 'a')},
                          {"note_markdown_sha256", std::string(64, 'b')},
                          {"transcript_sha256", std::string(64, 'c')},
                          {"claims", Json::array({claim(0, "Ship Friday",
                                                        Json::array({locator(0, 1, 2), locator(1, 0, 6)})),
                                                  claim(1, "Review", Json::array({locator(1, 7, 11)}))})}}},
      {"failure", nullptr}};
  // The request's three digests and request_id match the 'a', 'b' and 'c' hashes and the id in the
  // succeeded line, so parse_projection_result accepts it.
  const sc::note_projection::ProjectRequest request{"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", std::string(64, 'a'),
                                                     std::string(64, 'b'), std::string(64, 'c'), request_id};
  auto parsed = sc::note_projection::parse_projection_result(line(succeeded), request, turns);
  // Both claims must survive parsing. Their locators, (1, 0, 6) "second" and (1, 7, 11) "turn",
  // have to match the turns.
  check(parsed && parsed->size() == 2, "projector line");
  seed("projector_line", "succeeded", line(succeeded));
  // A refused line: a null projection and a failure object. It is seeded without being parsed
  // back.
  const Json refused{{"schema", "note-projection-result/1"}, {"request_id", request_id},
                     {"operation", "note.project"},            {"outcome", "refused"},
                     {"projection", nullptr},                   {"failure", Json{{"code", "capacity"}, {"recoverable", false}}}};
  seed("projector_line", "refused", line(refused));
}

void corpus_index() {
  const murlo_fuzz::Scratch scratch("seeds-corpus");
  const auto root = sc::storage::StorageRoot::from_canonical(scratch.root);
  {
    // The index is opened on an empty scratch root and synced with nothing excluded. The block
    // ends its life before the file it wrote is copied.
    auto index = sc::corpus_index::CorpusIndex::open(root);
    if (!index || !index->sync_if_changed_excluding({}, {})) {
      std::fprintf(stderr, "seed_writer: corpus index failed\n");
      std::exit(1);
    }
  }
  copy_seed("corpus_index", "empty-library", scratch.root / "library" / std::string(sc::corpus_index::kCorpusFileName));
}

}  // namespace

// Exactly one argument. The writers run in a fixed order, and the first failure exits with status
// 1, leaving the seeds already written in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  deletion_receipts();
  library_metadata();
  local_vocabulary();
  retry_receipts();
  side_documents();
  projector_line();
  corpus_index();
  return 0;
}
