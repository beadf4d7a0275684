// The library's read model: one immutable, bounded scan of meetings/ into
// rows, the hits sealed against it, and exact search over it.
//
// A meeting becomes a row only when its record, attempt receipt, transcript
// and note claims verify against each other and stay put while read; any
// other meeting is counted as unreadable and not shown. One rebuild reads at
// most `max_entries` meeting directories and `max_total_bytes` in all, and
// breaking a bound fails it whole: there is no partial library.
//
// What a page may open later is sealed in the projection under a key that
// carries the projection id, with the facts it was derived from (its
// authority). Opening can rescan and re-derive, and refuses with
// SnapshotStale as soon as anything the hit rests on has changed.
//
// Offsets are Unicode scalar offsets, end exclusive. Nothing here writes a
// file, starts a thread or takes a lock: the caller serialises all use of one
// projection (the hit map is a plain member changed through const methods).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture_transcript.hpp"
#include "json.hpp"
#include "library_capacity.hpp"
#include "library_metadata.hpp"
#include "meeting.hpp"
#include "note_projection.hpp"
#include "storage.hpp"

namespace session_core::library_read {

struct RebuildLimits {
  std::uint64_t max_entries = library_capacity::kMaxMeetings;
  std::uint64_t max_total_bytes = 67108864;
  std::uint64_t max_transcript_bytes = 16777216;
  friend bool operator==(const RebuildLimits&, const RebuildLimits&) = default;
};

// The fixed cap of meeting.json and attempt.json.
inline constexpr std::uint64_t kRecordReadCap = 262144;

// In this order.
enum class LibraryReadError : std::uint8_t { CapacityExceeded, SnapshotStale, InvalidRequest, ArtifactUnavailable };
// "rebuild-capacity-exceeded", "rebuild-snapshot-stale", ...
std::string_view diagnostic_code(LibraryReadError error);

template <typename T>
using LibraryResult = std::expected<T, LibraryReadError>;

struct StoredTurn {
  std::optional<std::uint64_t> ordinal;  // among visible turns; none when withheld
  std::string text;
  std::uint32_t source_turn_index = 0;
  bool withheld = false;
  friend bool operator==(const StoredTurn&, const StoredTurn&) = default;
};

struct StoredLocator {
  std::string text_sha256;
  std::uint64_t turn = 0;  // visible ordinal
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t source_turn_index = 0;
  friend bool operator==(const StoredLocator&, const StoredLocator&) = default;
};

struct StoredClaim {
  std::string claim_sha256;
  std::string text;
  std::vector<StoredLocator> locators;
  std::uint64_t claim_ordinal = 0;
  note_projection::ClaimType claim_type = note_projection::ClaimType::Point;
  friend bool operator==(const StoredClaim&, const StoredClaim&) = default;
};

struct DerivedTurn {
  std::optional<std::uint64_t> ordinal;
  std::string_view text;
  std::uint32_t source_turn_index = 0;
  bool withheld = false;
};

// What the corpus index takes of a row: its texts borrowed, numbers copied.
struct DerivedRow {
  std::vector<DerivedTurn> turns;
  std::string_view meeting_id;
  meeting::MeetingLifecycle lifecycle = meeting::MeetingLifecycle::Incomplete;
  std::string_view record_sha256;
  std::string_view attempt_sha256;
  std::uint64_t created_at_epoch_seconds = 0;
  std::optional<std::string_view> transcript_sha256;
  std::optional<std::string_view> transcript_path;
  std::optional<std::string_view> note_sha256;
  std::optional<std::string_view> note_markdown_sha256;
  std::optional<std::string_view> title;  // the custom title only
  std::optional<std::string_view> folder_name;
};

struct LibraryRow {
  std::string meeting_id;
  std::string record_sha256;
  std::vector<StoredTurn> turns;
  std::vector<StoredClaim> claims;
  std::string attempt_sha256;
  std::optional<std::string> transcript_sha256;
  std::optional<std::string> transcript_path;
  std::optional<std::string> note_sha256;
  std::optional<std::string> note_markdown_sha256;
  std::optional<std::string> title;
  std::optional<std::string> folder_name;
  std::optional<std::string> folder_id;
  std::uint64_t created_at_epoch_seconds = 0;
  bool claims_unavailable = false;
  meeting::MeetingLifecycle lifecycle = meeting::MeetingLifecycle::Incomplete;

  DerivedRow derived() const;
  // The first opening label of a visible turn, if any.
  std::optional<std::string> derived_title() const;
};

// Where a rebuild takes the claims of a "ready" meeting: a projector for a new
// projection, or the rows of an earlier one when that one is checked again
// (a check never runs the projector).
struct ClaimSource {
  std::variant<std::shared_ptr<const note_projection::NoteProjector>, const std::vector<LibraryRow>*> source;

  static ClaimSource projector(std::shared_ptr<const note_projection::NoteProjector> projector) {
    return ClaimSource{std::move(projector)};
  }
  static ClaimSource prior_rows(const std::vector<LibraryRow>& rows) { return ClaimSource{&rows}; }
};

// What one scan read of each meeting before taking its claims. A check that
// finds the library changed hands it to the rebuild that follows, which then
// takes each meeting's reads from it instead of reading the same files again:
// that rebuild gives what a rebuild at the moment of the check would have
// given. It is reused only when the rebuild finds the same candidates.
struct ScanReads {
  struct Outcome {
    std::optional<LibraryRow> row;             // a stable row without claims
    std::optional<meeting::MeetingRecord> record;  // the record the row was read under
    std::optional<LibraryReadError> failure;   // the rebuild failed here
    // Neither: the meeting is unreadable.
  };
  std::set<std::string> excluded;
  RebuildLimits limits;
  std::set<std::string> present;
  std::vector<std::string> candidates;  // names in scan order
  std::vector<Outcome> outcomes;        // in the same order; a failure ends them
  bool complete = false;                // every candidate's reads are here
};

// Process-wide count of rebuilds that took their reads from a ScanReads, for
// tests and benchmarks.
std::uint64_t scan_reads_reused();

// ---------------------------------------------------------------------------
// Sealed hits

struct HitAuthority {
  std::string meeting_id;
  std::string record_sha256;
  std::string attempt_sha256;
  std::optional<std::string> transcript_sha256;
  std::optional<std::string> transcript_path;
  std::optional<std::string> note_sha256;
  std::optional<std::string> note_markdown_sha256;
  std::uint64_t created_at_epoch_seconds = 0;
  library_metadata::Identity metadata_identity{};
  meeting::MeetingLifecycle lifecycle = meeting::MeetingLifecycle::Incomplete;
  friend bool operator==(const HitAuthority&, const HitAuthority&) = default;
};

// In result order of kinds.
enum class HitKind : std::uint8_t { Claim, Transcript, Withheld, Meeting };

struct SealedHit {
  HitKind kind = HitKind::Meeting;
  std::string key;  // without the projection id
  HitAuthority authority;
  std::optional<std::u32string> query;  // normalised; a meeting handle has none
  StoredClaim claim;                    // Claim
  std::uint64_t start = 0;              // Transcript
  std::uint64_t end = 0;                // Transcript
  std::uint32_t source_turn_index = 0;  // Transcript, Withheld
};

// What callers keep and pass back unchanged.
struct LibraryHit {
  std::string sealed_key;  // "<projection id>:<key>"
  std::string projection_id;
  friend bool operator==(const LibraryHit&, const LibraryHit&) = default;
};

struct OpenedClaimLocator {
  std::string text_sha256;
  std::uint64_t turn = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t source_turn_index = 0;
  friend bool operator==(const OpenedClaimLocator&, const OpenedClaimLocator&) = default;
};

struct OpenedClaim {
  std::string meeting_id;
  std::string claim_sha256;
  std::string text;
  std::vector<OpenedClaimLocator> locators;
  std::string note_sha256;
  std::string note_markdown_sha256;
  std::string transcript_sha256;
  std::uint64_t claim_ordinal = 0;
  note_projection::ClaimType claim_type = note_projection::ClaimType::Point;
};
struct OpenedTranscript {
  std::string meeting_id;
  std::string excerpt;
  meeting::ArtifactRef transcript;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t source_turn_index = 0;
};
struct OpenedWithheld {
  std::string meeting_id;
  std::uint32_t source_turn_index = 0;
};
struct OpenedMeeting {
  std::string meeting_id;
  std::optional<std::string> title;
  std::optional<std::string> folder_name;
  std::optional<meeting::ArtifactRef> transcript;
};
using OpenedLibraryHit = std::variant<OpenedClaim, OpenedTranscript, OpenedWithheld, OpenedMeeting>;

struct ClaimEvidence {
  std::string meeting_id;
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t source_turn_index = 0;
};

struct LibraryFilter {
  struct AllFolders {};
  struct UnfiledOnly {};
  std::optional<std::variant<AllFolders, UnfiledOnly, std::string>> folder;  // string: one folder id
  std::optional<std::uint64_t> start_epoch_seconds;
  std::optional<std::uint64_t> end_epoch_seconds;
  std::optional<std::string> title_text;

  bool is_empty() const { return !folder && !start_epoch_seconds && !end_epoch_seconds && !title_text; }
};

struct SearchHits {
  std::vector<LibraryHit> hits;  // at most 100, in result order
  std::uint64_t total = 0;       // before the cut
};

inline constexpr std::size_t kMaxSealedSearchHits = 100;

// ---------------------------------------------------------------------------
// The projection

class LibraryProjection {
 public:
  // A new projection whose "ready" meetings get their claims from `projector`.
  static LibraryResult<LibraryProjection> rebuild_with_projector_excluding(
      const storage::StorageRoot& root, const RebuildLimits& limits,
      std::shared_ptr<const note_projection::NoteProjector> projector, const std::set<std::string>& excluded);
  // The scan itself.
  static LibraryResult<LibraryProjection> rebuild_with_claim_source_excluding(
      const storage::StorageRoot& root, const RebuildLimits& limits, const ClaimSource& claims,
      const std::set<std::string>& excluded);
  // The same scan, which also gives its reads to `record` (when not null) and
  // takes them from `reuse` (when not null and it holds the same candidates;
  // its rows are moved out).
  static LibraryResult<LibraryProjection> rebuild_with_claim_source_excluding(
      const storage::StorageRoot& root, const RebuildLimits& limits, const ClaimSource& claims,
      const std::set<std::string>& excluded, ScanReads* record, ScanReads* reuse);

  const std::vector<LibraryRow>& rows() const { return rows_; }
  const library_metadata::MetadataState& metadata() const { return metadata_; }
  const std::set<std::string>& excluded() const { return excluded_; }
  const std::string& projection_id() const { return projection_id_; }
  std::uint64_t unreadable_count() const { return unreadable_count_; }
  const RebuildLimits& limits() const { return limits_; }
  const LibraryRow* row(std::string_view meeting_id) const;

  // --- sealing and opening -------------------------------------------------
  HitAuthority authority(const LibraryRow& row) const;
  // Seals "<id>:o"; replaces an equal key, keeps every other hit.
  LibraryResult<LibraryHit> meeting_handle(std::string_view meeting_id) const;
  // Empties the hit map, then seals one hit per claim of the row, in order.
  LibraryResult<std::vector<LibraryHit>> note_claims(std::string_view meeting_id) const;
  std::vector<const LibraryRow*> filtered_rows(const LibraryFilter& filter) const;
  // The organisation's folders (empty unless Loaded).
  std::vector<library_metadata::Folder> folders() const;

  LibraryResult<OpenedLibraryHit> open_snapshot(const LibraryHit& hit) const;
  // With a root the library is rescanned first and the hit re-derived from it.
  LibraryResult<OpenedLibraryHit> open_inner(const storage::StorageRoot* root, const LibraryHit& hit) const;
  LibraryResult<void> validate_snapshot_excluding(const storage::StorageRoot& root,
                                                  const std::set<std::string>& excluded) const;
  // The same check; the rescan's reads go to `reads`.
  LibraryResult<void> validate_snapshot_excluding(const storage::StorageRoot& root,
                                                  const std::set<std::string>& excluded, ScanReads* reads) const;
  LibraryResult<ClaimEvidence> open_claim_evidence_excluding(const storage::StorageRoot& root,
                                                            const LibraryHit& hit, std::size_t locator_index,
                                                            const std::set<std::string>& excluded) const;

  // --- search ----------------------------------------------------------------
  // Whether claim hits take places among the first 100. A caller that never
  // shows claims leaves them out before the cut, so they cannot crowd out the
  // hits it shows; `total` still counts them.
  enum class SearchClaims : std::uint8_t { Kept, LeftOut };
  LibraryResult<SearchHits> search_filtered_excluding(std::string_view query, const LibraryFilter& filter,
                                                      const std::set<std::string>& excluded,
                                                      SearchClaims claims = SearchClaims::Kept) const;

  std::size_t sealed_hit_count() const { return hits_.size(); }

 private:
  LibraryProjection() = default;
  LibraryHit seal(SealedHit hit) const;
  bool passes(const LibraryRow& row, const LibraryFilter& filter) const;

  std::vector<LibraryRow> rows_;
  library_metadata::MetadataState metadata_;
  std::set<std::string> excluded_;
  std::string projection_id_;
  std::uint64_t unreadable_count_ = 0;
  RebuildLimits limits_;
  mutable std::map<std::string, SealedHit> hits_;
};

// ---------------------------------------------------------------------------
// Pieces of the scan, open for their own tests

// Reads one file: no-follow, a regular 0600 file, at most `cap` bytes, and
// `consumed` + its size within `total` (the size stays counted even when the
// read then fails).
LibraryResult<std::string> bounded_read(const std::filesystem::path& path, std::uint64_t cap,
                                        std::uint64_t& consumed, std::uint64_t total);
// Accounts one file of the meeting directory against the total and drops its bytes.
LibraryResult<void> account_reference(const std::filesystem::path& meeting_dir, std::string_view relative,
                                      std::uint64_t& consumed, std::uint64_t total);

// The parsed transcript document, as the library reads it.
using Turn = capture_transcript::StoredTurnFields;
struct Transcript {
  std::string schema;
  std::string source;
  std::string attribution;
  bool capture_health_is_object = false;
  std::vector<Turn> turns;
};
// The view of a "capture-transcript/1" document (object or array form).
LibraryResult<Transcript> parse_transcript_view(std::string_view bytes);
LibraryResult<Transcript> transcript_from_json(json::Json document);
// The same reading of a plain transcript (not a transcript view) straight from
// its bytes, without a document tree in between. None when the bytes are not
// one this road takes (a view, a refused document, anything unusual): the
// caller then takes the general road, whose answer holds. Whenever it answers,
// it answers what `parse_strict` and `transcript_from_json` give.
std::optional<Transcript> parse_plain_transcript(std::string_view bytes);
LibraryResult<std::vector<StoredTurn>> validate_transcript(Transcript transcript,
                                                          const std::set<std::uint32_t>& restored);
// (relative path, digest) of the row's transcript; SnapshotStale when only one is present.
LibraryResult<std::optional<meeting::ArtifactRef>> transcript_artifact(const LibraryRow& row);

// ---------------------------------------------------------------------------
// Text matching

struct NormalizedText {
  std::u32string scalars;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // cluster range per scalar
};
NormalizedText normalize(std::string_view text);
LibraryResult<std::u32string> normalize_query(std::string_view text);
// Every (start, end) where the query matches, overlaps included, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> normalized_matches(std::string_view text,
                                                                        const std::u32string& query);
bool claim_matches(const std::vector<StoredTurn>& turns, const StoredClaim& claim, const std::u32string& query);
std::strong_ordering hit_order(const SealedHit& a, const SealedHit& b);

bool span_is_valid(std::string_view text, std::uint64_t start, std::uint64_t end);
std::optional<std::string> scalar_slice(std::string_view text, std::uint64_t start, std::uint64_t end);

}  // namespace session_core::library_read
