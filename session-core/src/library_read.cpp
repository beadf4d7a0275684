#include "library_read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "meeting_title.hpp"
#include "transcript_revision_chain.hpp"
#include "utf8_text.hpp"
#include "uuid.hpp"

namespace session_core::library_read {

namespace fs = std::filesystem;
using meeting::MeetingLifecycle;
using meeting::MeetingRecord;

namespace {

std::atomic<std::uint64_t> g_reads_reused{0};

std::unexpected<LibraryReadError> fail(LibraryReadError error) { return std::unexpected(error); }

// ---------------------------------------------------------------------------
// Stored-file views: every key listed, required ones present, no other key
// (a repeated key is already refused by the strict parser). An array gives
// the members in the listed order, one element each.

struct Field {
  std::string_view key;
  bool required;
};

template <std::size_t N>
std::optional<std::array<const json::Json*, N>> view_members(const json::Json& value,
                                                            const std::array<Field, N>& fields) {
  std::array<const json::Json*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (it.key() == fields[i].key) {
        out[i] = &it.value();
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && out[i] == nullptr) return std::nullopt;
  }
  return out;
}

bool is_number(const json::Json* v) { return v != nullptr && v->is_number(); }

// The outcome of inspecting one candidate: a row, unreadable, or a failure
// of the whole rebuild.
struct Unreadable {};
using Inspection = std::variant<LibraryRow, Unreadable, LibraryReadError>;

// A bounded read's capacity failure ends the rebuild; any other makes the meeting unreadable.
Inspection from_read_error(LibraryReadError error) {
  if (error == LibraryReadError::CapacityExceeded) return error;
  return Unreadable{};
}

struct ScanState {
  const RebuildLimits& limits;
  const ClaimSource& claims;
  std::uint64_t consumed = 0;
};

// A claim of the projector becomes a stored claim; locators get the source
// index of the visible turn they name.
std::optional<StoredClaim> stored_claim(const note_projection::ProjectedClaim& claim,
                                        const std::vector<std::uint32_t>& visible_source_index) {
  StoredClaim out{claim.claim_sha256, claim.text, {}, claim.claim_ordinal, claim.claim_type};
  for (const auto& locator : claim.locators) {
    if (locator.turn >= visible_source_index.size()) return std::nullopt;
    out.locators.push_back(StoredLocator{locator.text_sha256, locator.turn, locator.start, locator.end,
                                         visible_source_index[locator.turn]});
  }
  return out;
}

// What the stability check compares against: the facts the reads rested on.
struct ReadFacts {
  MeetingRecord record;
  meeting::ArtifactRef record_ref;
  meeting::ArtifactRef attempt_ref;
};

// A step of the inspection either goes on (its value) or ends the candidate
// with the outcome it gives: unreadable, or a failure of the rebuild.
template <class T>
using Step = std::expected<T, Inspection>;
std::unexpected<Inspection> stop(Inspection outcome) { return std::unexpected(std::move(outcome)); }

// One file of the meeting as its single read found it: opened without
// following a link, its size taken from the open file, the whole of it hashed
// and at most `keep` of its bytes kept. Every check of the inspection asks
// this read in the order it has always run, so each gives the outcome its own
// read would have given; only a file changed between two of those reads could
// answer differently, and the stability check still reads afresh.
struct OnceRead {
  bool resolved = false;   // the path passed resolve_artifact (or was not asked to)
  bool opened = false;     // a regular 0600 file, opened
  bool read_ok = false;    // read to its end without an error
  std::uint64_t size = 0;  // as the open file's status gave it
  std::uint64_t hashed = 0;
  std::uint64_t keep = 0;
  std::string sha256;
  std::string kept;  // the first `keep` bytes

  bool digest_ok() const { return resolved && opened && read_ok; }
};

class MeetingReads {
 public:
  explicit MeetingReads(const fs::path& dir) : dir_(dir) {}

  // `relative` read once; asked again with a larger `keep` than an earlier
  // read kept, it is read again (only a record naming one file for two roles
  // gets there).
  const OnceRead& file(std::string_view relative, std::uint64_t keep, bool resolve = true) {
    auto it = files_.find(relative);
    if (it != files_.end() && (it->second.keep >= keep || it->second.kept.size() == it->second.hashed)) {
      if (resolve && !it->second.resolved) it->second.resolved = meeting::resolve_artifact(dir_, relative).has_value();
      return it->second;
    }
    OnceRead read = read_once(relative, keep, resolve);
    return files_.insert_or_assign(std::string(relative), std::move(read)).first->second;
  }

 private:
  OnceRead read_once(std::string_view relative, std::uint64_t keep, bool resolve) const {
    OnceRead out;
    out.keep = keep;
    fs::path path = dir_ / relative;
    if (resolve) {
      auto resolved = meeting::resolve_artifact(dir_, relative);
      if (!resolved) return out;
      path = std::move(*resolved);
    }
    out.resolved = true;
    auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return out;
    auto status = fsx::status_fd(fd->get());
    if (!status || !S_ISREG(status->mode) || (status->mode & 0777) != 0600 || status->size < 0) return out;
    out.opened = true;
    out.size = static_cast<std::uint64_t>(status->size);
    digest::Sha256 hasher;
    // A file within `keep` comes in one read (and the one that finds its end).
    const std::uint64_t first = std::min(out.size, keep) + 1;
    auto head = fsx::read_up_to(fd->get(), static_cast<std::size_t>(first), out.size);
    if (!head) return out;
    hasher.update(*head);
    out.hashed = head->size();
    if (head->size() > keep) head->resize(static_cast<std::size_t>(keep));
    out.kept = std::move(*head);
    if (out.hashed == first) {
      for (;;) {
        auto chunk = fsx::read_up_to(fd->get(), digest::kMeetingChunk,
                                     out.size > out.hashed ? out.size - out.hashed : 0);
        if (!chunk) return out;
        if (chunk->empty()) break;
        hasher.update(*chunk);
        out.hashed += chunk->size();
      }
    }
    out.sha256 = hasher.finish_hex();
    out.read_ok = true;
    return out;
  }

  fs::path dir_;
  std::map<std::string, OnceRead, std::less<>> files_;
};

// What artifact_ref gives for the file.
std::optional<meeting::ArtifactRef> ref_of(const OnceRead& read, std::string_view relative) {
  if (!read.digest_ok()) return std::nullopt;
  return meeting::ArtifactRef{std::string(relative), read.sha256};
}

bool verifies(MeetingReads& reads, const meeting::ArtifactRef& reference, std::uint64_t keep) {
  const OnceRead& read = reads.file(reference.relative_path, keep);
  return read.digest_ok() && read.sha256 == reference.sha256;
}

// What bounded_read checks, in its order: the open, the cap and the byte
// total (on the size the open file's status gave), then a whole read.
LibraryResult<void> bounded_check(const OnceRead& read, std::uint64_t cap, std::uint64_t& consumed,
                                  std::uint64_t total) {
  if (!read.resolved || !read.opened) return fail(LibraryReadError::ArtifactUnavailable);
  if (read.size > cap) return fail(LibraryReadError::CapacityExceeded);
  if (consumed > std::numeric_limits<std::uint64_t>::max() - read.size) return fail(LibraryReadError::CapacityExceeded);
  consumed += read.size;
  if (consumed > total) return fail(LibraryReadError::CapacityExceeded);
  if (!read.read_ok || read.hashed != read.size) return fail(LibraryReadError::ArtifactUnavailable);
  return {};
}

// bounded_read's bytes; the read must have kept at least `cap` bytes.
LibraryResult<std::string_view> bounded_bytes(const OnceRead& read, std::uint64_t cap, std::uint64_t& consumed,
                                              std::uint64_t total) {
  if (auto ok = bounded_check(read, cap, consumed, total); !ok) return fail(ok.error());
  if (read.kept.size() != read.size) return fail(LibraryReadError::ArtifactUnavailable);
  return std::string_view(read.kept);
}

// verify_record_static_artifacts on the single reads, in its order. A
// "recovered-interrupted" record's receipt check has reads of its own and
// keeps them.
bool static_artifacts_verify(const fs::path& dir, const MeetingRecord& record, MeetingReads& reads,
                             const RebuildLimits& limits) {
  if (record.lifecycle == MeetingLifecycle::RecoveredInterrupted) {
    return meeting::verify_record_static_artifacts(dir, record).has_value();
  }
  const auto& a = record.artifacts;
  if (!verifies(reads, a.attempt, kRecordReadCap)) return false;
  if (a.ownership && !verifies(reads, *a.ownership, 0)) return false;
  if (a.capture_session && !verifies(reads, *a.capture_session, 0)) return false;
  if (a.current_transcript && !verifies(reads, *a.current_transcript, limits.max_transcript_bytes)) return false;
  if (a.current_note) {
    if (!verifies(reads, a.current_note->json, 0) || !verifies(reads, a.current_note->markdown, 0)) return false;
  }
  return true;
}

// The record, loaded and checked against its files, with the files it names
// besides the attempt, the transcript and the audio accounted.
Step<MeetingRecord> read_record(const fs::path& dir, ScanState& scan, MeetingReads& reads) {
  const std::uint64_t total = scan.limits.max_total_bytes;
  const OnceRead& record_read = reads.file(meeting::kMeetingFileName, kRecordReadCap, /*resolve=*/false);
  auto bytes = bounded_bytes(record_read, kRecordReadCap, scan.consumed, total);
  if (!bytes) return stop(from_read_error(bytes.error()));
  auto record = meeting::load_meeting_from_bytes(dir, *bytes);
  if (!record) return stop(Unreadable{});
  // Under the sequence lock a transcript deletion is never seen half done: a
  // record that still names one is a deletion that could not be finished.
  if (record->pending_storage_operation == meeting::PendingStorageOperation::TranscriptDeletion) {
    return stop(Unreadable{});
  }
  if (!static_artifacts_verify(dir, *record, reads, scan.limits)) return stop(Unreadable{});
  if (const auto& receipt = record->retention.deletion_receipt) {
    if (!verifies(reads, *receipt, 0)) return stop(Unreadable{});
    if (auto r = bounded_check(reads.file(receipt->relative_path, 0), total, scan.consumed, total); !r) {
      return stop(from_read_error(r.error()));
    }
  }
  std::vector<const meeting::ArtifactRef*> accounted;
  const auto& artifacts = record->artifacts;
  if (artifacts.ownership) accounted.push_back(&*artifacts.ownership);
  if (artifacts.capture_session) accounted.push_back(&*artifacts.capture_session);
  if (artifacts.current_note) {
    accounted.push_back(&artifacts.current_note->json);
    accounted.push_back(&artifacts.current_note->markdown);
  }
  for (const meeting::ArtifactRef* reference : accounted) {
    if (auto r = bounded_check(reads.file(reference->relative_path, 0), total, scan.consumed, total); !r) {
      return stop(from_read_error(r.error()));
    }
  }
  return std::move(*record);
}

// The attempt receipt: its reference must be the record's, and its content
// must match the meeting. The row gets its digest and the creation time; the
// reference is returned for the stability check.
Step<meeting::ArtifactRef> read_attempt(const MeetingRecord& record, ScanState& scan, MeetingReads& reads,
                                        LibraryRow& row) {
  const std::uint64_t total = scan.limits.max_total_bytes;
  const OnceRead& attempt_read = reads.file(meeting::kAttemptPath, kRecordReadCap);
  auto attempt_ref = ref_of(attempt_read, meeting::kAttemptPath);
  if (!attempt_ref || *attempt_ref != record.artifacts.attempt) return stop(Unreadable{});
  row.attempt_sha256 = attempt_ref->sha256;
  auto attempt_bytes = bounded_bytes(attempt_read, kRecordReadCap, scan.consumed, total);
  if (!attempt_bytes) return stop(from_read_error(attempt_bytes.error()));
  auto attempt = meeting::parse_capture_attempt(*attempt_bytes, meeting::AttemptForms::ObjectsOrArrays);
  if (!attempt || !meeting::attempt_matches_meeting(*attempt, record.meeting_id, record.retention.policy_sha256)) {
    return stop(Unreadable{});
  }
  row.created_at_epoch_seconds = attempt->created_at_epoch_seconds;
  return std::move(*attempt_ref);
}

// A restored view followed down to its base transcript. Earlier revisions
// come off a per-meeting budget of twice the transcript cap; the current one
// is the bytes already read.
Step<transcript_restoration::ResolvedStoredTranscript> resolve_restored_view(const fs::path& dir,
                                                                             const MeetingRecord& record,
                                                                             const meeting::ArtifactRef& current,
                                                                             const std::string& current_bytes,
                                                                             ScanState& scan) {
  const std::uint64_t total = scan.limits.max_total_bytes;
  auto meeting_uuid = uuid::parse(record.meeting_id);
  if (!meeting_uuid) return stop(Unreadable{});
  std::uint64_t budget = 2 * scan.limits.max_transcript_bytes;
  bool primed = false;
  bool capacity = false;
  auto reader = [&](std::string_view digest) -> std::expected<std::string, transcript_restoration::TranscriptArtifactError> {
    using E = transcript_restoration::TranscriptArtifactError;
    if (!primed && digest == current.sha256) {
      primed = true;
      return current_bytes;
    }
    if (budget == 0 || !digest::is_lower_hex64(digest)) return std::unexpected(E::UnsafeOrChanged);
    const std::uint64_t cap = std::min(scan.limits.max_transcript_bytes, budget);
    const fs::path path = dir / meeting::kTranscriptDirectory / (std::string(digest) + ".json");
    auto revision = bounded_read(path, cap, scan.consumed, total);
    if (!revision) {
      if (revision.error() == LibraryReadError::CapacityExceeded) capacity = true;
      return std::unexpected(E::UnsafeOrChanged);
    }
    budget -= revision->size();
    return std::move(*revision);
  };
  auto resolved = transcript_restoration::resolve_stored_transcript_with(reader, *meeting_uuid, current.sha256);
  if (capacity) return stop(LibraryReadError::CapacityExceeded);
  if (!resolved) return stop(Unreadable{});
  return std::move(*resolved);
}

// The current transcript, plain or a restored view, validated into the row's
// turns.
Step<void> load_transcript(const fs::path& dir, const MeetingRecord& record, ScanState& scan, MeetingReads& reads,
                           LibraryRow& row) {
  const std::uint64_t total = scan.limits.max_total_bytes;
  const auto& artifacts = record.artifacts;
  if (!artifacts.current_transcript) return stop(Unreadable{});
  const meeting::ArtifactRef& current = *artifacts.current_transcript;
  const OnceRead& transcript_read = reads.file(current.relative_path, scan.limits.max_transcript_bytes);
  auto ref = ref_of(transcript_read, current.relative_path);
  if (!ref || *ref != current) return stop(Unreadable{});
  auto bytes = bounded_bytes(transcript_read, scan.limits.max_transcript_bytes, scan.consumed, total);
  if (!bytes) return stop(from_read_error(bytes.error()));
  // A plain transcript is read straight into its turns; a view, or anything
  // that road does not take, is parsed into a document first.
  std::optional<Transcript> plain = parse_plain_transcript(*bytes);
  std::optional<json::Json> parsed;
  bool is_view = false;
  if (!plain) {
    auto tree = json::parse_strict(*bytes);
    if (!tree) return stop(Unreadable{});
    is_view = tree->is_object() && tree->contains("schema") && (*tree)["schema"].is_string() &&
              (*tree)["schema"].get<std::string>() == operations::kTranscriptViewSchema;
    parsed = std::move(*tree);
  }
  std::set<std::uint32_t> restored;
  LibraryResult<Transcript> transcript = fail(LibraryReadError::ArtifactUnavailable);
  if (is_view) {
    auto resolved = resolve_restored_view(dir, record, current, std::string(*bytes), scan);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    restored.insert(resolved->revision.restored_source_turn_indices.begin(),
                    resolved->revision.restored_source_turn_indices.end());
    transcript = parse_transcript_view(resolved->base_transcript_bytes);
  } else {
    // The bytes are the whole file the digest above was taken over.
    if (transcript_read.sha256 != current.sha256) return stop(Unreadable{});
    // The document is already parsed; it is not parsed a second time.
    transcript = plain ? LibraryResult<Transcript>(std::move(*plain)) : transcript_from_json(std::move(*parsed));
  }
  if (!transcript) return stop(Unreadable{});
  auto turns = validate_transcript(std::move(*transcript), restored);
  if (!turns) return stop(Unreadable{});
  row.turns = std::move(*turns);
  row.transcript_sha256 = current.sha256;
  row.transcript_path = current.relative_path;
  return {};
}

// Every read of the meeting's files: the record, its digest, the attempt and
// the transcript. A row comes back without claims, with the facts its
// stability check needs.
Inspection read_meeting(const fs::path& dir, ScanState& scan, std::optional<ReadFacts>& facts) {
  MeetingReads reads(dir);
  auto record = read_record(dir, scan, reads);
  if (!record) return std::move(record.error());

  LibraryRow row;
  row.meeting_id = record->meeting_id;
  row.lifecycle = record->lifecycle;
  auto record_ref = ref_of(reads.file(meeting::kMeetingFileName, kRecordReadCap, /*resolve=*/false),
                           meeting::kMeetingFileName);
  if (!record_ref) return Unreadable{};
  row.record_sha256 = record_ref->sha256;
  auto attempt_ref = read_attempt(*record, scan, reads, row);
  if (!attempt_ref) return std::move(attempt_ref.error());

  if (meeting::bears_transcript(record->lifecycle)) {
    if (auto loaded = load_transcript(dir, *record, scan, reads, row); !loaded) return std::move(loaded.error());
  }

  facts = ReadFacts{std::move(*record), std::move(*record_ref), std::move(*attempt_ref)};
  return row;
}

// A new projection's claims: the projector's claims on the visible turns, or
// none (marked unavailable) when no projector is admitted.
Step<void> project_row_claims(LibraryRow& row, const std::shared_ptr<const note_projection::NoteProjector>& projector) {
  if (!projector || !projector->admitted()) {
    row.claims_unavailable = true;
    return {};
  }
  std::vector<std::string> texts;
  std::vector<std::uint32_t> source_index;
  for (const StoredTurn& turn : row.turns) {
    if (turn.withheld) continue;
    texts.push_back(turn.text);
    source_index.push_back(turn.source_turn_index);
  }
  const auto request = note_projection::ProjectRequest::make(row.meeting_id, *row.note_sha256,
                                                             *row.note_markdown_sha256,
                                                             row.transcript_sha256.value_or(""));
  auto claims = note_projection::project_claims(*projector, request, texts);
  if (!claims) {
    using K = note_projection::NoteProjectionError::Kind;
    switch (claims.error().kind) {
      case K::ProjectionCapacityExceeded: return stop(LibraryReadError::CapacityExceeded);
      case K::Invalid: return stop(LibraryReadError::ArtifactUnavailable);
      default: return stop(Unreadable{});
    }
  }
  for (const auto& claim : *claims) {
    auto stored = stored_claim(claim, source_index);
    if (!stored) return stop(LibraryReadError::ArtifactUnavailable);
    row.claims.push_back(std::move(*stored));
  }
  return {};
}

// A check of an earlier projection: the claims of its row with the same
// meeting, note and transcript digests, never the projector's.
Step<void> copy_prior_claims(LibraryRow& row, const std::vector<LibraryRow>& prior) {
  const LibraryRow* match = nullptr;
  for (const LibraryRow& earlier : prior) {
    if (earlier.meeting_id == row.meeting_id && earlier.note_sha256 && earlier.note_sha256 == row.note_sha256 &&
        earlier.note_markdown_sha256 && earlier.note_markdown_sha256 == row.note_markdown_sha256 &&
        earlier.transcript_sha256 && earlier.transcript_sha256 == row.transcript_sha256) {
      match = &earlier;
      break;
    }
  }
  if (match == nullptr) return stop(LibraryReadError::ArtifactUnavailable);
  row.claims = match->claims;
  row.claims_unavailable = match->claims_unavailable;
  return {};
}

// The claims of a "ready" row, from the scan's claim source.
Inspection add_claims(LibraryRow row, const MeetingRecord& record, const ClaimSource& source) {
  const auto& artifacts = record.artifacts;
  if (record.lifecycle == MeetingLifecycle::Ready) {
    if (!artifacts.current_note) return Unreadable{};
    row.note_sha256 = artifacts.current_note->json.sha256;
    row.note_markdown_sha256 = artifacts.current_note->markdown.sha256;
    if (const auto* projector = std::get_if<std::shared_ptr<const note_projection::NoteProjector>>(&source.source)) {
      if (auto claimed = project_row_claims(row, *projector); !claimed) return std::move(claimed.error());
    } else {
      const auto* prior = std::get<const std::vector<LibraryRow>*>(source.source);
      if (auto claimed = copy_prior_claims(row, *prior); !claimed) return std::move(claimed.error());
    }
  }

  return row;
}

// Nothing the row was built from may have moved while it was read.
bool stable(const fs::path& dir, const std::optional<std::string>& transcript_path, const ReadFacts& facts) {
  const auto& artifacts = facts.record.artifacts;
  // A real second read, one for both the record and its digest.
  auto record_bytes = meeting::read_private_bytes(dir / meeting::kMeetingFileName, meeting::kMeetingRecordCap);
  if (!record_bytes) return false;
  auto again = meeting::load_meeting_from_bytes(dir, *record_bytes);
  if (!again || *again != facts.record) return false;
  if (digest::sha256_hex(*record_bytes) != facts.record_ref.sha256) return false;
  auto attempt_again = meeting::artifact_ref(dir, meeting::kAttemptPath);
  if (!attempt_again || *attempt_again != facts.attempt_ref) return false;
  if (transcript_path) {
    auto transcript_again = meeting::artifact_ref(dir, *transcript_path);
    if (!transcript_again || *transcript_again != *artifacts.current_transcript) return false;
  }
  if (artifacts.current_note) {
    if (!meeting::verify_artifact_ref(dir, artifacts.current_note->json) ||
        !meeting::verify_artifact_ref(dir, artifacts.current_note->markdown)) {
      return false;
    }
  }
  return true;
}

// One candidate whole: its reads, its claims, then the stability check.
// `read` receives what the reads gave (a stable row without claims,
// unreadable, or a failure of the rebuild) for a later scan to reuse; a claims
// failure is then not returned at once but after the stability check, so the
// reads are complete.
Inspection inspect(const fs::path& dir, ScanState& scan, ScanReads::Outcome* read) {
  std::optional<ReadFacts> facts;
  Inspection outcome = read_meeting(dir, scan, facts);
  if (!std::holds_alternative<LibraryRow>(outcome)) {
    if (read != nullptr) {
      if (auto* error = std::get_if<LibraryReadError>(&outcome)) read->failure = *error;
    }
    return outcome;
  }
  LibraryRow& bare = std::get<LibraryRow>(outcome);
  const std::optional<std::string> transcript_path = bare.transcript_path;
  Inspection claimed = add_claims(read != nullptr ? LibraryRow(bare) : std::move(bare), facts->record, scan.claims);
  if (read == nullptr && !std::holds_alternative<LibraryRow>(claimed)) return claimed;
  const bool steady = stable(dir, transcript_path, *facts);
  if (read != nullptr && steady) {
    read->row = std::move(std::get<LibraryRow>(outcome));
    read->record = std::move(facts->record);
  }
  if (!std::holds_alternative<LibraryRow>(claimed)) return claimed;
  if (!steady) return Unreadable{};
  return claimed;
}

struct Candidate {
  std::string name;
  fs::path path;
};

}  // namespace

std::uint64_t scan_reads_reused() { return g_reads_reused.load(std::memory_order_relaxed); }

std::string_view diagnostic_code(LibraryReadError error) {
  switch (error) {
    case LibraryReadError::CapacityExceeded: return "rebuild-capacity-exceeded";
    case LibraryReadError::SnapshotStale: return "rebuild-snapshot-stale";
    case LibraryReadError::InvalidRequest: return "rebuild-invalid-request";
    case LibraryReadError::ArtifactUnavailable: return "rebuild-artifact-unavailable";
  }
  return "rebuild-artifact-unavailable";
}

LibraryResult<std::string> bounded_read(const fs::path& path, std::uint64_t cap, std::uint64_t& consumed,
                                        std::uint64_t total) {
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(LibraryReadError::ArtifactUnavailable);
  auto status = fsx::status_fd(fd->get());
  if (!status || !S_ISREG(status->mode) || (status->mode & 0777) != 0600 || status->size < 0) {
    return fail(LibraryReadError::ArtifactUnavailable);
  }
  const auto size = static_cast<std::uint64_t>(status->size);
  if (size > cap) return fail(LibraryReadError::CapacityExceeded);
  if (consumed > std::numeric_limits<std::uint64_t>::max() - size) return fail(LibraryReadError::CapacityExceeded);
  consumed += size;
  if (consumed > total) return fail(LibraryReadError::CapacityExceeded);
  auto bytes = fsx::read_up_to(fd->get(), static_cast<std::size_t>(size) + 1, size);
  if (!bytes || bytes->size() != size) return fail(LibraryReadError::ArtifactUnavailable);
  return std::move(*bytes);
}

LibraryResult<void> account_reference(const fs::path& meeting_dir, std::string_view relative,
                                      std::uint64_t& consumed, std::uint64_t total) {
  auto path = meeting::resolve_artifact(meeting_dir, relative);
  if (!path) return fail(LibraryReadError::ArtifactUnavailable);
  auto bytes = bounded_read(*path, total, consumed, total);
  if (!bytes) return fail(bytes.error());
  return {};
}

LibraryResult<Transcript> parse_transcript_view(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return fail(LibraryReadError::ArtifactUnavailable);
  return transcript_from_json(std::move(*value));
}

LibraryResult<Transcript> transcript_from_json(json::Json document) {
  const json::Json* value = &document;
  static constexpr std::array<Field, 7> kFields = {{{"schema", true},
                                                    {"source", true},
                                                    {"attribution", true},
                                                    {"bleed", false},
                                                    {"voiceprint", false},
                                                    {"capture_health", true},
                                                    {"turns", true}}};
  auto m = view_members(*value, kFields);
  if (!m) return fail(LibraryReadError::ArtifactUnavailable);
  for (std::size_t i : {0u, 1u, 2u}) {
    if (!(*m)[i]->is_string()) return fail(LibraryReadError::ArtifactUnavailable);
  }
  if (!(*m)[6]->is_array()) return fail(LibraryReadError::ArtifactUnavailable);
  Transcript out{(*m)[0]->get<std::string>(), (*m)[1]->get<std::string>(), (*m)[2]->get<std::string>(),
                 (*m)[5]->is_object(), {}};
  static constexpr std::array<Field, 7> kTurn = {{{"start", true},
                                                  {"end", true},
                                                  {"speaker", false},
                                                  {"text", true},
                                                  {"gated", false},
                                                  {"gate_score", false},
                                                  {"gate_reason", false}}};
  out.turns.reserve((*m)[6]->size());
  for (const json::Json& item : *(*m)[6]) {
    auto t = view_members(item, kTurn);
    if (!t) return fail(LibraryReadError::ArtifactUnavailable);
    const auto& f = *t;
    auto absent = [](const json::Json* v) { return v == nullptr || v->is_null(); };
    if (!is_number(f[0]) || !is_number(f[1]) || !f[3]->is_string()) return fail(LibraryReadError::ArtifactUnavailable);
    if (!absent(f[2]) && !f[2]->is_string()) return fail(LibraryReadError::ArtifactUnavailable);
    if (!absent(f[4]) && !f[4]->is_boolean()) return fail(LibraryReadError::ArtifactUnavailable);
    if (!absent(f[5]) && !f[5]->is_number()) return fail(LibraryReadError::ArtifactUnavailable);
    if (!absent(f[6]) && !f[6]->is_string()) return fail(LibraryReadError::ArtifactUnavailable);
    Turn turn;
    turn.start = f[0]->get<double>();
    turn.end = f[1]->get<double>();
    if (!absent(f[2])) turn.speaker = f[2]->get<std::string>();
    // The document is this function's own copy: the text is moved out, not copied.
    turn.text = std::move(const_cast<json::Json*>(f[3])->get_ref<std::string&>());
    if (!absent(f[4])) turn.gated = f[4]->get<bool>();
    if (!absent(f[5])) turn.gate_score = f[5]->get<double>();
    if (!absent(f[6])) turn.gate_reason = f[6]->get<std::string>();
    out.turns.push_back(std::move(turn));
  }
  return out;
}

namespace {

// Reads a plain transcript event by event into its turns. It gives up (and the
// caller parses a document tree instead) at the first thing the tree road
// would refuse or treat otherwise, so it never accepts more than that road:
// the same lexer in strict mode, no repeated key in any object at any depth,
// at most 64 open containers, the same members with the same types.
class PlainTranscriptReader final : public nlohmann::json_sax<json::Json> {
 public:
  Transcript out;

  bool null() override { return scalar(Value::Null); }
  bool boolean(bool v) override {
    flag_ = v;
    return scalar(Value::Bool);
  }
  bool number_integer(number_integer_t v) override {
    number_ = static_cast<double>(v);
    return scalar(Value::Number);
  }
  bool number_unsigned(number_unsigned_t v) override {
    number_ = static_cast<double>(v);
    return scalar(Value::Number);
  }
  bool number_float(number_float_t v, const string_t&) override {
    number_ = v;
    return scalar(Value::Number);
  }
  bool string(string_t& v) override {
    text_ = &v;
    return scalar(Value::String);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& frame = stack_.back();
    if (frame.kind == Kind::Free) return free_keys_[frame.keys].insert(k).second;
    const auto& names = frame.kind == Kind::Top ? kTopNames : kTurnNames;
    const auto found = std::find(names.begin(), names.end(), std::string_view(k));
    if (found == names.end()) return false;
    const auto index = static_cast<std::size_t>(found - names.begin());
    if (frame.seen & (1u << index)) return false;
    frame.seen |= 1u << index;
    frame.member = index;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool finished() const { return done_; }

 private:
  enum class Kind : std::uint8_t { Top, Turns, Turn, Free };
  enum class Value : std::uint8_t { Null, Bool, Number, String, Object, Array };
  struct Frame {
    Kind kind;
    bool is_array;
    std::size_t member = 0;  // the slot of the next value (objects: set by its key)
    std::uint32_t seen = 0;  // slots given so far (objects)
    std::size_t keys = 0;    // Free objects: their keys in `free_keys_`
  };
  static constexpr std::array<std::string_view, 7> kTopNames = {"schema",     "source",         "attribution", "bleed",
                                                                "voiceprint", "capture_health", "turns"};
  static constexpr std::array<std::string_view, 7> kTurnNames = {"start", "end",        "speaker",    "text",
                                                                 "gated", "gate_score", "gate_reason"};
  static constexpr std::uint32_t kTopRequired = 0b1100111;  // schema, source, attribution, capture_health, turns
  static constexpr std::uint32_t kTurnRequired = 0b0001011;  // start, end, text
  static constexpr std::size_t kMaxDepth = 64;

  // The slot the value now arriving fills in its (Top or Turn) parent.
  std::optional<std::size_t> slot() {
    Frame& parent = stack_.back();
    if (!parent.is_array) return parent.member;
    if (parent.member >= 7) return std::nullopt;
    return parent.member++;
  }

  bool scalar(Value type) {
    if (stack_.empty()) return false;
    switch (stack_.back().kind) {
      case Kind::Free: return true;
      case Kind::Turns: return false;
      case Kind::Top: {
        auto at = slot();
        if (!at) return false;
        if (*at <= 2) {
          if (type != Value::String) return false;
          std::string& field = *at == 0 ? out.schema : *at == 1 ? out.source : out.attribution;
          field = std::move(*text_);
          return true;
        }
        return *at == 3 || *at == 4 || *at == 5;  // any value; capture_health is not an object
      }
      case Kind::Turn: {
        auto at = slot();
        if (!at) return false;
        Turn& turn = out.turns.back();
        switch (*at) {
          case 0:
          case 1:
            if (type != Value::Number) return false;
            (*at == 0 ? turn.start : turn.end) = number_;
            return true;
          case 3:
            if (type != Value::String) return false;
            turn.text = std::move(*text_);
            return true;
          case 2:
          case 6: {
            if (type == Value::Null) return true;
            if (type != Value::String) return false;
            (*at == 2 ? turn.speaker : turn.gate_reason) = std::move(*text_);
            return true;
          }
          case 4:
            if (type == Value::Null) return true;
            if (type != Value::Bool) return false;
            turn.gated = flag_;
            return true;
          case 5:
            if (type == Value::Null) return true;
            if (type != Value::Number) return false;
            turn.gate_score = number_;
            return true;
          default: return false;
        }
      }
    }
    return false;
  }

  bool open(bool is_array) {
    if (stack_.size() >= kMaxDepth) return false;
    Kind kind = Kind::Top;
    if (!stack_.empty()) {
      switch (stack_.back().kind) {
        case Kind::Free: kind = Kind::Free; break;
        case Kind::Turn: return false;
        case Kind::Turns:
          kind = Kind::Turn;
          out.turns.emplace_back();
          break;
        case Kind::Top: {
          auto at = slot();
          if (!at) return false;
          if (*at <= 2) return false;
          if (*at == 6) {
            if (!is_array) return false;
            kind = Kind::Turns;
          } else {
            if (*at == 5) out.capture_health_is_object = !is_array;
            kind = Kind::Free;
          }
          break;
        }
      }
    } else if (started_) {
      return false;
    }
    started_ = true;
    std::size_t keys = 0;
    if (kind == Kind::Free && !is_array) {
      keys = free_keys_.size();
      free_keys_.emplace_back();
    }
    stack_.push_back(Frame{kind, is_array, 0, 0, keys});
    return true;
  }

  bool close() {
    const Frame& frame = stack_.back();
    if (frame.kind == Kind::Top || frame.kind == Kind::Turn) {
      const std::uint32_t required = frame.kind == Kind::Top ? kTopRequired : kTurnRequired;
      if (frame.is_array ? frame.member != 7 : (frame.seen & required) != required) return false;
    }
    const bool top = frame.kind == Kind::Top;
    if (frame.kind == Kind::Free && !frame.is_array) free_keys_.pop_back();
    stack_.pop_back();
    if (top) done_ = true;
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<std::unordered_set<std::string>> free_keys_;  // one per open Free object
  bool started_ = false;
  bool done_ = false;
  bool flag_ = false;
  double number_ = 0;
  string_t* text_ = nullptr;
};

}  // namespace

std::optional<Transcript> parse_plain_transcript(std::string_view bytes) {
  PlainTranscriptReader reader;
  if (!json::sax_parse_strict(bytes, reader) || !reader.finished()) return std::nullopt;
  // A view is read through its revisions, never as a plain transcript.
  if (reader.out.schema == operations::kTranscriptViewSchema) return std::nullopt;
  return std::move(reader.out);
}

LibraryResult<std::vector<StoredTurn>> validate_transcript(Transcript transcript,
                                                          const std::set<std::uint32_t>& restored) {
  const auto bad = fail(LibraryReadError::ArtifactUnavailable);
  if (transcript.schema != capture_transcript::kSchema || transcript.source.empty()) return bad;
  if (transcript.attribution != "none" && transcript.attribution != "channel") return bad;
  if (!transcript.capture_health_is_object || transcript.turns.size() > capture_transcript::kMaxTurns) return bad;
  const bool channel = transcript.attribution == "channel";
  std::vector<StoredTurn> out;
  out.reserve(transcript.turns.size());
  std::uint64_t next_ordinal = 0;
  for (std::size_t i = 0; i < transcript.turns.size(); ++i) {
    Turn& turn = transcript.turns[i];
    if (!capture_transcript::turn_is_valid(turn, channel)) return bad;
    const bool gated = turn.gated.value_or(false);
    const auto index = static_cast<std::uint32_t>(i);
    const bool is_restored = restored.contains(index);
    if (is_restored && !gated) return bad;
    StoredTurn stored{std::nullopt, std::move(turn.text), index, gated && !is_restored};
    if (!stored.withheld) stored.ordinal = next_ordinal++;
    out.push_back(std::move(stored));
  }
  // A restored index past the end names no turn.
  if (!restored.empty() && *restored.rbegin() >= transcript.turns.size()) return bad;
  return out;
}

LibraryResult<std::optional<meeting::ArtifactRef>> transcript_artifact(const LibraryRow& row) {
  if (row.transcript_path.has_value() != row.transcript_sha256.has_value()) return fail(LibraryReadError::SnapshotStale);
  if (!row.transcript_path) return std::optional<meeting::ArtifactRef>();
  return std::optional<meeting::ArtifactRef>(meeting::ArtifactRef{*row.transcript_path, *row.transcript_sha256});
}

DerivedRow LibraryRow::derived() const {
  DerivedRow out;
  out.turns.reserve(turns.size());
  for (const StoredTurn& t : turns) out.turns.push_back(DerivedTurn{t.ordinal, t.text, t.source_turn_index, t.withheld});
  out.meeting_id = meeting_id;
  out.lifecycle = lifecycle;
  out.record_sha256 = record_sha256;
  out.attempt_sha256 = attempt_sha256;
  out.created_at_epoch_seconds = created_at_epoch_seconds;
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  out.transcript_sha256 = view(transcript_sha256);
  out.transcript_path = view(transcript_path);
  out.note_sha256 = view(note_sha256);
  out.note_markdown_sha256 = view(note_markdown_sha256);
  out.title = view(title);
  out.folder_name = view(folder_name);
  return out;
}

std::optional<std::string> LibraryRow::derived_title() const {
  for (const StoredTurn& turn : turns) {
    if (turn.withheld) continue;
    if (auto label = meeting_title::opening_label(turn.text)) return label;
  }
  return std::nullopt;
}

const LibraryRow* LibraryProjection::row(std::string_view meeting_id) const {
  for (const LibraryRow& r : rows_) {
    if (r.meeting_id == meeting_id) return &r;
  }
  return nullptr;
}

LibraryResult<LibraryProjection> LibraryProjection::rebuild_with_projector_excluding(
    const storage::StorageRoot& root, const RebuildLimits& limits,
    std::shared_ptr<const note_projection::NoteProjector> projector, const std::set<std::string>& excluded) {
  return rebuild_with_claim_source_excluding(root, limits, ClaimSource::projector(std::move(projector)), excluded);
}

LibraryResult<LibraryProjection> LibraryProjection::rebuild_with_claim_source_excluding(
    const storage::StorageRoot& root, const RebuildLimits& limits, const ClaimSource& claims,
    const std::set<std::string>& excluded) {
  return rebuild_with_claim_source_excluding(root, limits, claims, excluded, nullptr, nullptr);
}

LibraryResult<LibraryProjection> LibraryProjection::rebuild_with_claim_source_excluding(
    const storage::StorageRoot& root, const RebuildLimits& limits, const ClaimSource& claims,
    const std::set<std::string>& excluded, ScanReads* record, ScanReads* reuse) {
  if (record != nullptr) *record = ScanReads{};
  if (limits.max_entries == 0 || limits.max_total_bytes == 0 || limits.max_transcript_bytes == 0) {
    return fail(LibraryReadError::CapacityExceeded);
  }
  auto meetings = root.resolve(std::string(storage::kMeetingsDir));
  if (!meetings) return fail(LibraryReadError::ArtifactUnavailable);
  auto status = fsx::status_path_nofollow(AT_FDCWD, meetings->native());
  if (!status || !S_ISDIR(status->mode) || (status->mode & 0777) != 0700) {
    return fail(LibraryReadError::ArtifactUnavailable);
  }

  std::set<std::string> present;
  std::vector<Candidate> candidates;
  {
    auto fd = fsx::open_at(AT_FDCWD, meetings->native(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    if (!fd) return fail(LibraryReadError::ArtifactUnavailable);
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return fail(LibraryReadError::ArtifactUnavailable);
    fd->release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return fail(LibraryReadError::ArtifactUnavailable);
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!utf8_text::is_valid(name)) continue;
      present.insert(name);
      if (excluded.contains(name)) continue;
      auto takes = library_capacity::takes_a_place(::dirfd(dir), *entry);
      if (!takes) return fail(LibraryReadError::ArtifactUnavailable);
      if (*takes) candidates.push_back(Candidate{name, *meetings / name});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  if (candidates.size() > limits.max_entries) return fail(LibraryReadError::CapacityExceeded);

  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const Candidate& candidate : candidates) names.push_back(candidate.name);
  if (reuse != nullptr && !(reuse->complete && reuse->excluded == excluded && reuse->limits == limits &&
                            reuse->present == present && reuse->candidates == names)) {
    reuse = nullptr;
  }
  if (reuse != nullptr) g_reads_reused.fetch_add(1, std::memory_order_relaxed);
  if (record != nullptr) {
    record->excluded = excluded;
    record->limits = limits;
    record->present = present;
    record->candidates = names;
  }

  LibraryProjection projection;
  ScanState scan{limits, claims};
  // With a record, a failure of the claims leaves the reads going to the end
  // (or to a failure of the reads) and is returned then: it came first.
  std::optional<LibraryReadError> first_failure;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Inspection outcome = Unreadable{};
    if (reuse != nullptr) {
      if (i >= reuse->outcomes.size()) return fail(LibraryReadError::ArtifactUnavailable);
      ScanReads::Outcome& read = reuse->outcomes[i];
      if (read.failure) {
        outcome = *read.failure;
      } else if (read.row && read.record) {
        outcome = add_claims(std::move(*read.row), *read.record, claims);
      }
    } else if (record != nullptr) {
      ScanReads::Outcome read;
      outcome = inspect(candidates[i].path, scan, &read);
      const bool reads_failed = read.failure.has_value();
      record->outcomes.push_back(std::move(read));
      if (reads_failed) {
        if (!first_failure) first_failure = std::get<LibraryReadError>(outcome);
        break;
      }
      if (first_failure) continue;
      if (auto* error = std::get_if<LibraryReadError>(&outcome)) {
        first_failure = *error;
        continue;
      }
    } else {
      outcome = inspect(candidates[i].path, scan, nullptr);
    }
    if (auto* error = std::get_if<LibraryReadError>(&outcome)) return fail(*error);
    if (std::holds_alternative<Unreadable>(outcome)) {
      ++projection.unreadable_count_;
      continue;
    }
    projection.rows_.push_back(std::move(std::get<LibraryRow>(outcome)));
  }
  if (record != nullptr) {
    record->complete = record->outcomes.size() == candidates.size() ||
                       (!record->outcomes.empty() && record->outcomes.back().failure.has_value());
  }
  if (first_failure) return fail(*first_failure);
  std::sort(projection.rows_.begin(), projection.rows_.end(), [](const LibraryRow& a, const LibraryRow& b) {
    if (a.created_at_epoch_seconds != b.created_at_epoch_seconds) {
      return a.created_at_epoch_seconds > b.created_at_epoch_seconds;
    }
    return a.meeting_id < b.meeting_id;
  });

  projection.metadata_ = library_metadata::read_library_metadata(root);
  if (projection.metadata_.kind() == library_metadata::MetadataState::Kind::Loaded) {
    const auto& document = *projection.metadata_.document();
    const bool accounted = std::all_of(document.meetings.begin(), document.meetings.end(), [&](const auto& entry) {
      return excluded.contains(entry.meeting_id) || !present.contains(entry.meeting_id) ||
             projection.row(entry.meeting_id) != nullptr;
    });
    if (!accounted) {
      projection.metadata_ = projection.metadata_.unavailable_after_relative_validation();
    } else {
      for (const auto& entry : document.meetings) {
        auto it = std::find_if(projection.rows_.begin(), projection.rows_.end(),
                               [&](const LibraryRow& r) { return r.meeting_id == entry.meeting_id; });
        if (it == projection.rows_.end()) continue;
        it->title = entry.title;
        it->folder_id = entry.folder_id;
        if (entry.folder_id) {
          for (const auto& folder : document.folders) {
            if (folder.id == *entry.folder_id) it->folder_name = folder.name;
          }
        }
      }
    }
  }
  projection.projection_id_ = uuid::new_v4();
  projection.excluded_ = excluded;
  projection.limits_ = limits;
  return projection;
}

}  // namespace session_core::library_read
