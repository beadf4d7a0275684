// Sealing, opening and checking hits against a projection, and exact search.
#include <algorithm>

#include "library_read.hpp"
#include "unicode_text.hpp"

namespace session_core::library_read {

namespace {

std::unexpected<LibraryReadError> fail(LibraryReadError error) { return std::unexpected(error); }

// Refuses C0 and C1 control characters and the Unicode line and paragraph separators in typed
// queries.
bool is_bad_query_scalar(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Turns are usually stored at their own index, so row.turns[i] is tried first. When that slot
// holds another index, the list is searched linearly. Returns null when no turn has that index.
const StoredTurn* turn_at(const LibraryRow& row, std::uint32_t source_turn_index) {
  if (source_turn_index < row.turns.size() && row.turns[source_turn_index].source_turn_index == source_turn_index) {
    return &row.turns[source_turn_index];
  }
  for (const StoredTurn& turn : row.turns) {
    if (turn.source_turn_index == source_turn_index) return &turn;
  }
  return nullptr;
}

bool has_match(std::string_view text, const std::u32string& query) {
  return !normalized_matches(text, query).empty();
}

// Two projections show the same library: rows, turns, claims, unreadable
// count and organisation state all equal (the projection id aside).
bool same_library(const LibraryProjection& a, const LibraryProjection& b) {
  // Rows are compared by position, so the same rows in a different order count as a different
  // library.
  if (a.rows().size() != b.rows().size() || a.unreadable_count() != b.unreadable_count()) return false;
  if (!(a.metadata() == b.metadata())) return false;
  for (std::size_t i = 0; i < a.rows().size(); ++i) {
    const LibraryRow& x = a.rows()[i];
    const LibraryRow& y = b.rows()[i];
    if (x.created_at_epoch_seconds != y.created_at_epoch_seconds || x.claims_unavailable != y.claims_unavailable ||
        x.meeting_id != y.meeting_id || x.transcript_sha256 != y.transcript_sha256 ||
        x.transcript_path != y.transcript_path || x.lifecycle != y.lifecycle || x.record_sha256 != y.record_sha256 ||
        x.attempt_sha256 != y.attempt_sha256 || x.note_sha256 != y.note_sha256 ||
        x.note_markdown_sha256 != y.note_markdown_sha256 || x.title != y.title || x.folder_name != y.folder_name ||
        x.folder_id != y.folder_id || x.turns != y.turns || x.claims != y.claims) {
      return false;
    }
  }
  return true;
}

struct Position {
  std::optional<std::uint64_t> turn;
  std::optional<std::uint64_t> start;
};

// Where a hit sorts within its meeting. A claim sits at its first locator's turn and start, or
// nowhere if it has no locators. A transcript match sits at its turn and start, a withheld turn at
// its turn only, and a meeting hit nowhere. Missing positions sort after present ones.
Position position_of(const SealedHit& hit) {
  switch (hit.kind) {
    case HitKind::Claim:
      if (hit.claim.locators.empty()) return {};
      return {hit.claim.locators.front().turn, hit.claim.locators.front().start};
    case HitKind::Transcript: return {hit.source_turn_index, hit.start};
    case HitKind::Withheld: return {hit.source_turn_index, std::nullopt};
    case HitKind::Meeting: return {};
  }
  return {};
}

// Present values first, ascending; a missing one after every present one.
std::strong_ordering compare_present_first(const std::optional<std::uint64_t>& a,
                                           const std::optional<std::uint64_t>& b) {
  if (a && b) return *a <=> *b;
  if (a) return std::strong_ordering::less;
  if (b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text

NormalizedText normalize(std::string_view text) {
  // fold yields the folded scalars together with, for each one, the range of source positions it
  // came from; normalized_matches uses these ranges to report spans in the original text.
  auto folded = unicode_text::fold(text);
  return NormalizedText{std::move(folded.scalars), std::move(folded.ranges)};
}

LibraryResult<std::u32string> normalize_query(std::string_view text) {
  // Control characters are checked on the raw text before trimming, so a leading or trailing tab
  // is still refused.
  const std::u32string raw = unicode_text::scalars(text);
  if (std::any_of(raw.begin(), raw.end(), is_bad_query_scalar)) return fail(LibraryReadError::InvalidRequest);
  const std::string trimmed = unicode_text::trim_white_space(text);
  const std::size_t count = unicode_text::scalar_count(trimmed);
  // Length is counted in scalars after white space is trimmed and must be 1 to 256, so a query of
  // only spaces is refused.
  if (count < 1 || count > 256) return fail(LibraryReadError::InvalidRequest);
  return unicode_text::fold(trimmed).scalars;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> normalized_matches(std::string_view text,
                                                                        const std::u32string& query) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (query.empty()) return out;
  // Most texts do not match: look first without the ranges.
  if (std::u32string_view(unicode_text::fold(text, false).scalars).find(query) == std::u32string_view::npos) {
    return out;
  }
  const unicode_text::FoldedText folded = unicode_text::fold(text);
  const std::u32string_view haystack(folded.scalars);
  // The search restarts one scalar after each match, so overlapping matches are all reported. For
  // example, if each folded scalar maps to one source scalar, "aa" in "aaa" gives the spans (0,2)
  // and (1,3). A span runs from the first matched scalar's source start to the last one's source
  // end.
  for (std::size_t at = haystack.find(query); at != std::u32string_view::npos; at = haystack.find(query, at + 1)) {
    out.emplace_back(folded.ranges[at].first, folded.ranges[at + query.size() - 1].second);
  }
  return out;
}

bool span_is_valid(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // Start and end count scalars, not bytes; a valid span is non-empty and ends within the text.
  return start < end && unicode_text::scalar_count(text) >= end;
}

std::optional<std::string> scalar_slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (!span_is_valid(text, start, end)) return std::nullopt;
  const std::u32string scalars = unicode_text::scalars(text);
  return unicode_text::to_utf8(std::u32string_view(scalars).substr(start, end - start));
}

// A claim matches on its own text, or on the transcript slice of any locator whose turn is present
// and not withheld. Locators whose turn or span cannot be read are skipped rather than failing the
// claim.
bool claim_matches(const std::vector<StoredTurn>& turns, const StoredClaim& claim, const std::u32string& query) {
  if (has_match(claim.text, query)) return true;
  for (const StoredLocator& locator : claim.locators) {
    const auto turn = std::find_if(turns.begin(), turns.end(), [&](const StoredTurn& t) {
      return !t.withheld && t.source_turn_index == locator.source_turn_index;
    });
    if (turn == turns.end()) continue;
    auto slice = scalar_slice(turn->text, locator.start, locator.end);
    if (slice && has_match(*slice, query)) return true;
  }
  return false;
}

// Newest meeting first, then meeting id, then position within the meeting, then kind; claims then
// compare by hash and ordinal. The key decides last, so distinct keys never tie.
std::strong_ordering hit_order(const SealedHit& a, const SealedHit& b) {
  if (auto c = b.authority.created_at_epoch_seconds <=> a.authority.created_at_epoch_seconds; c != 0) return c;
  if (auto c = a.authority.meeting_id <=> b.authority.meeting_id; c != 0) return c;
  const Position pa = position_of(a);
  const Position pb = position_of(b);
  if (auto c = compare_present_first(pa.turn, pb.turn); c != 0) return c;
  if (auto c = compare_present_first(pa.start, pb.start); c != 0) return c;
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  if (a.kind == HitKind::Claim) {
    if (auto c = a.claim.claim_sha256 <=> b.claim.claim_sha256; c != 0) return c;
    if (auto c = a.claim.claim_ordinal <=> b.claim.claim_ordinal; c != 0) return c;
  }
  return a.key <=> b.key;
}

// ---------------------------------------------------------------------------
// Sealing

HitAuthority LibraryProjection::authority(const LibraryRow& row) const {
  // Everything a hit depends on. A hit opens only while its row still yields an equal authority,
  // so a change to the meeting's record, attempt, transcript, note, creation time, lifecycle or
  // the organisation identity makes it stale.
  return HitAuthority{row.meeting_id,        row.record_sha256,
                      row.attempt_sha256,    row.transcript_sha256,
                      row.transcript_path,   row.note_sha256,
                      row.note_markdown_sha256, row.created_at_epoch_seconds,
                      metadata_.identity(),  row.lifecycle};
}

LibraryHit LibraryProjection::seal(SealedHit hit) const {
  // The sealed key is the projection id, a colon and the hit key, so a handle from another
  // projection finds nothing here. Sealing the same key again replaces the earlier entry.
  LibraryHit out{projection_id_ + ":" + hit.key, projection_id_};
  hits_.insert_or_assign(out.sealed_key, std::move(hit));
  return out;
}

LibraryResult<LibraryHit> LibraryProjection::meeting_handle(std::string_view meeting_id) const {
  const LibraryRow* r = row(meeting_id);
  if (r == nullptr) return fail(LibraryReadError::InvalidRequest);
  SealedHit hit;
  hit.kind = HitKind::Meeting;
  // Meeting handles carry no query, so opening one checks only the authority and skips the title
  // and folder match.
  hit.key = r->meeting_id + ":o";
  hit.authority = authority(*r);
  return seal(std::move(hit));
}

LibraryResult<std::vector<LibraryHit>> LibraryProjection::note_claims(std::string_view meeting_id) const {
  const LibraryRow* r = row(meeting_id);
  if (r == nullptr) return fail(LibraryReadError::InvalidRequest);
  // Clears every hit sealed before, including search results, so earlier handles stop opening.
  hits_.clear();
  std::vector<LibraryHit> out;
  for (const StoredClaim& claim : r->claims) {
    // The claim's own text is not a typed query: the query rules (no control
    // characters, at most 256 characters) would refuse a stored claim the
    // note allows, and make its meeting's note view stale for good. It only
    // has to find itself again when the hit is opened.
    std::u32string query = unicode_text::fold(claim.text, false).scalars;
    SealedHit hit;
    hit.kind = HitKind::Claim;
    // Uses the same key shape as search does for claims, so one claim has one key from either
    // path; a missing note hash leaves that part of the key empty.
    hit.key = r->meeting_id + ":c:" + r->note_sha256.value_or("") + ":" + std::to_string(claim.claim_ordinal);
    hit.authority = authority(*r);
    hit.query = std::move(query);
    hit.claim = claim;
    out.push_back(seal(std::move(hit)));
  }
  return out;
}

bool LibraryProjection::passes(const LibraryRow& r, const LibraryFilter& filter) const {
  if (filter.folder) {
    // UnfiledOnly keeps only rows without a folder; a folder id keeps only rows in exactly that
    // folder.
    if (std::holds_alternative<LibraryFilter::UnfiledOnly>(*filter.folder) && r.folder_id) return false;
    if (const auto* id = std::get_if<std::string>(&*filter.folder); id && r.folder_id != *id) return false;
  }
  // Both date bounds are inclusive.
  if (filter.start_epoch_seconds && r.created_at_epoch_seconds < *filter.start_epoch_seconds) return false;
  if (filter.end_epoch_seconds && r.created_at_epoch_seconds > *filter.end_epoch_seconds) return false;
  if (filter.title_text) {
    auto query = normalize_query(*filter.title_text);
    if (!query) return true;  // an unusable title text is ignored
    // The text matched is the stored title, else the derived title, else an empty text.
    const std::string shown = r.title ? *r.title : r.derived_title().value_or("");
    return has_match(shown, *query);
  }
  return true;
}

std::vector<const LibraryRow*> LibraryProjection::filtered_rows(const LibraryFilter& filter) const {
  std::vector<const LibraryRow*> out;
  for (const LibraryRow& r : rows_) {
    if (passes(r, filter)) out.push_back(&r);
  }
  return out;
}

std::vector<library_metadata::Folder> LibraryProjection::folders() const {
  // Folders are listed only when the organisation file loaded; in any other metadata state there
  // are none.
  if (metadata_.kind() != library_metadata::MetadataState::Kind::Loaded) return {};
  return metadata_.document()->folders;
}

// ---------------------------------------------------------------------------
// Opening

LibraryResult<OpenedLibraryHit> LibraryProjection::open_snapshot(const LibraryHit& hit) const {
  // With no root, the hit is checked against this projection alone, with no rescan.
  return open_inner(nullptr, hit);
}

LibraryResult<OpenedLibraryHit> LibraryProjection::open_inner(const storage::StorageRoot* root,
                                                              const LibraryHit& hit) const {
  const auto stale = fail(LibraryReadError::SnapshotStale);
  if (hit.projection_id != projection_id_) return stale;
  const auto found = hits_.find(hit.sealed_key);
  if (found == hits_.end()) return stale;
  const SealedHit sealed = found->second;

  std::optional<LibraryProjection> rescanned;
  if (root != nullptr) {
    // With a root, the library is rebuilt and the hit is checked against what is on disk now; any
    // rebuild failure reads as stale.
    auto rebuilt = rebuild_with_claim_source_excluding(*root, limits_, ClaimSource::prior_rows(rows_), excluded_);
    if (!rebuilt) return stale;
    rescanned = std::move(*rebuilt);
  }
  const LibraryProjection& current = rescanned ? *rescanned : *this;
  const LibraryRow* r = current.row(sealed.authority.meeting_id);
  if (r == nullptr) return stale;
  // A differing authority means something the hit was sealed against has changed since.
  if (!(current.authority(*r) == sealed.authority)) return stale;

  switch (sealed.kind) {
    case HitKind::Claim: {
      // A claim opens only while the row still has note, note markdown and transcript hashes, and
      // while the hit carries its query.
      if (!r->note_sha256 || !r->note_markdown_sha256 || !r->transcript_sha256 || !sealed.query) return stale;
      const auto claim = std::find_if(r->claims.begin(), r->claims.end(), [&](const StoredClaim& c) {
        // Claims are matched by value and by ordinal, so an edited or renumbered claim no longer
        // opens.
        return c == sealed.claim && c.claim_ordinal == sealed.claim.claim_ordinal;
      });
      if (claim == r->claims.end() || !claim_matches(r->turns, *claim, *sealed.query)) return stale;
      OpenedClaim out{r->meeting_id, claim->claim_sha256, claim->text, {}, *r->note_sha256,
                      *r->note_markdown_sha256, *r->transcript_sha256, claim->claim_ordinal, claim->claim_type};
      for (const StoredLocator& l : claim->locators) {
        out.locators.push_back(OpenedClaimLocator{l.text_sha256, l.turn, l.start, l.end, l.source_turn_index});
      }
      return OpenedLibraryHit(std::move(out));
    }
    case HitKind::Transcript: {
      const StoredTurn* turn = turn_at(*r, sealed.source_turn_index);
      if (turn == nullptr || turn->withheld || !sealed.query) return stale;
      // The exact sealed span must still be one of the query's matches, not just lie inside some
      // match, so an edited or shifted turn invalidates the hit.
      if (!span_is_valid(turn->text, sealed.start, sealed.end)) return stale;
      const auto matches = normalized_matches(turn->text, *sealed.query);
      if (std::find(matches.begin(), matches.end(), std::pair{sealed.start, sealed.end}) == matches.end()) return stale;
      auto excerpt = scalar_slice(turn->text, sealed.start, sealed.end);
      auto artifact = transcript_artifact(*r);
      // A failed transcript_artifact call, or one that yields no artifact, makes a transcript hit
      // stale.
      if (!excerpt || !artifact || !*artifact) return stale;
      return OpenedLibraryHit(OpenedTranscript{r->meeting_id, std::move(*excerpt), std::move(**artifact), sealed.start,
                                               sealed.end, sealed.source_turn_index});
    }
    case HitKind::Withheld: {
      const StoredTurn* turn = turn_at(*r, sealed.source_turn_index);
      if (turn == nullptr || !turn->withheld || !sealed.query || !has_match(turn->text, *sealed.query)) return stale;
      return OpenedLibraryHit(OpenedWithheld{r->meeting_id, sealed.source_turn_index});
    }
    case HitKind::Meeting: {
      if (sealed.query) {
        const bool title_matches = r->title && has_match(*r->title, *sealed.query);
        const bool folder_matches = r->folder_name && has_match(*r->folder_name, *sealed.query);
        if (!title_matches && !folder_matches) return stale;
      }
      auto artifact = transcript_artifact(*r);
      // Unlike the other kinds, a meeting hit passes on the artifact's own error, and it still
      // opens when no artifact exists.
      if (!artifact) return fail(artifact.error());
      return OpenedLibraryHit(OpenedMeeting{r->meeting_id, r->title, r->folder_name, std::move(*artifact)});
    }
  }
  return stale;
}

LibraryResult<void> LibraryProjection::validate_snapshot_excluding(const storage::StorageRoot& root,
                                                                   const std::set<std::string>& excluded) const {
  return validate_snapshot_excluding(root, excluded, nullptr);
}

LibraryResult<void> LibraryProjection::validate_snapshot_excluding(const storage::StorageRoot& root,
                                                                   const std::set<std::string>& excluded,
                                                                   ScanReads* reads) const {
  // A different exclusion set could never agree, so it is refused as stale before anything is
  // read.
  if (excluded != excluded_) return fail(LibraryReadError::SnapshotStale);
  auto rebuilt =
      rebuild_with_claim_source_excluding(root, limits_, ClaimSource::prior_rows(rows_), excluded, reads, nullptr);
  if (!rebuilt) return fail(rebuilt.error());
  // Only a library equal in every compared field counts as current; the projection id is not part
  // of the comparison.
  if (!same_library(*this, *rebuilt)) return fail(LibraryReadError::SnapshotStale);
  return {};
}

LibraryResult<ClaimEvidence> LibraryProjection::open_claim_evidence_excluding(
    const storage::StorageRoot& root, const LibraryHit& hit, std::size_t locator_index,
    const std::set<std::string>& excluded) const {
  const auto stale = fail(LibraryReadError::SnapshotStale);
  if (excluded != excluded_) return stale;
  // The hit is first opened against a fresh rescan. The library is then rebuilt again, and its
  // note, markdown and transcript hashes must still equal the opened claim's, which covers a
  // change between the two reads.
  auto opened = open_inner(&root, hit);
  if (!opened) return fail(opened.error());
  const auto* claim = std::get_if<OpenedClaim>(&*opened);
  // A hit of another kind, or a locator index past the end, is a bad request rather than
  // staleness.
  if (claim == nullptr || locator_index >= claim->locators.size()) return fail(LibraryReadError::InvalidRequest);
  auto rebuilt = rebuild_with_claim_source_excluding(root, limits_, ClaimSource::prior_rows(rows_), excluded);
  if (!rebuilt) return stale;
  const LibraryRow* r = rebuilt->row(claim->meeting_id);
  if (r == nullptr || r->note_sha256 != claim->note_sha256 || r->note_markdown_sha256 != claim->note_markdown_sha256 ||
      r->transcript_sha256 != claim->transcript_sha256) {
    return stale;
  }
  const OpenedClaimLocator& locator = claim->locators[locator_index];
  const StoredTurn* turn = turn_at(*r, locator.source_turn_index);
  if (turn == nullptr || turn->withheld) return stale;
  auto text = scalar_slice(turn->text, locator.start, locator.end);
  if (!text) return stale;
  return ClaimEvidence{claim->meeting_id, std::move(*text), locator.start, locator.end, locator.source_turn_index};
}

// ---------------------------------------------------------------------------
// Search

LibraryResult<SearchHits> LibraryProjection::search_filtered_excluding(std::string_view query_text,
                                                                       const LibraryFilter& filter,
                                                                       const std::set<std::string>& excluded,
                                                                       SearchClaims claims) const {
  auto normalized = normalize_query(query_text);
  if (!normalized) return fail(normalized.error());
  // Search needs at least two folded scalars, on top of normalize_query's limit of 1 to 256.
  if (normalized->size() < 2) return fail(LibraryReadError::InvalidRequest);
  const std::u32string& query = *normalized;

  std::vector<SealedHit> found;
  for (const LibraryRow& r : rows_) {
    const HitAuthority row_authority = authority(r);
    // Every hit of one row carries the row's authority and the folded query, which opening checks
    // again.
    auto make = [&](HitKind kind, std::string key) {
      SealedHit hit;
      hit.kind = kind;
      hit.key = std::move(key);
      hit.authority = row_authority;
      hit.query = query;
      return hit;
    };
    for (const StoredClaim& claim : r.claims) {
      if (!claim_matches(r.turns, claim, query)) continue;
      SealedHit hit = make(HitKind::Claim, r.meeting_id + ":c:" + r.note_sha256.value_or("") + ":" + std::to_string(claim.claim_ordinal));
      hit.claim = claim;
      found.push_back(std::move(hit));
    }
    for (const StoredTurn& turn : r.turns) {
      for (const auto& [start, end] : normalized_matches(turn.text, query)) {
        // Every match inside one withheld turn builds the same key, so all of them collapse to a
        // single hit in the unique pass below.
        if (turn.withheld) {
          SealedHit hit = make(HitKind::Withheld, r.meeting_id + ":w:" + std::to_string(turn.source_turn_index));
          hit.source_turn_index = turn.source_turn_index;
          found.push_back(std::move(hit));
        } else {
          // Transcript keys name the turn and the span; for example, "m1:t:3:5:9" is scalars 5 to
          // 9 of turn 3.
          SealedHit hit = make(HitKind::Transcript, r.meeting_id + ":t:" + std::to_string(turn.source_turn_index) + ":" +
                                                                std::to_string(start) + ":" + std::to_string(end));
          hit.source_turn_index = turn.source_turn_index;
          hit.start = start;
          hit.end = end;
          found.push_back(std::move(hit));
        }
      }
    }
    if ((r.title && has_match(*r.title, query)) || (r.folder_name && has_match(*r.folder_name, query))) {
      found.push_back(make(HitKind::Meeting, r.meeting_id + ":m"));
    }
  }

  std::stable_sort(found.begin(), found.end(), [](const SealedHit& a, const SealedHit& b) { return hit_order(a, b) < 0; });
  // unique drops a hit whose key equals the one just before it. The repeated withheld hits of one
  // turn have identical sort fields, so they lie next to each other and only the first is kept.
  found.erase(std::unique(found.begin(), found.end(), [](const SealedHit& a, const SealedHit& b) { return a.key == b.key; }),
              found.end());
  // Exclusion and the filter are applied before counting, so the total covers only meetings the
  // caller may see.
  if (!excluded.empty()) {
    std::erase_if(found, [&](const SealedHit& h) { return excluded.contains(h.authority.meeting_id); });
  }
  if (!filter.is_empty()) {
    std::erase_if(found, [&](const SealedHit& h) {
      const LibraryRow* r = row(h.authority.meeting_id);
      return r == nullptr || !passes(*r, filter);
    });
  }

  SearchHits out;
  // The total is taken before claims are left out and before the cap, so it can exceed the number
  // of hits returned.
  out.total = found.size();
  if (claims == SearchClaims::LeftOut) {
    std::erase_if(found, [](const SealedHit& h) { return h.kind == HitKind::Claim; });
  }
  if (found.size() > kMaxSealedSearchHits) found.resize(kMaxSealedSearchHits);
  // Each search replaces every sealed hit, so only the handles it returns can be opened
  // afterwards.
  hits_.clear();
  out.hits.reserve(found.size());
  for (SealedHit& hit : found) out.hits.push_back(seal(std::move(hit)));
  return out;
}

}  // namespace session_core::library_read
