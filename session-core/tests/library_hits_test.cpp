// Sealed hits, staleness and exact search over projections of real fixture
// meetings, plus the text rules search rests on.
#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "library_read.hpp"
#include "unicode_text.hpp"

namespace {

using namespace library_test;
using library_read::LibraryFilter;
using library_read::LibraryHit;
using library_read::LibraryProjection;
using library_read::LibraryReadError;

// Dereferences without checking, so only queries that normalize_query accepts may be passed.
std::u32string q(std::string_view text) { return *library_read::normalize_query(text); }

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Spans are half-open scalar ranges into the source text, not byte offsets. In "une école" the é
// is one scalar, so "école" is {4,9]; the decomposed "école" has six scalars, so its match is
// {0,6}.
TEST(LibraryText, NormalisationAndMatching) {
  // Precomposed and decomposed, with scalar ranges of the source text.
  EXPECT_EQ(library_read::normalized_matches("une \u00E9cole", q("\u00C9COLE")), (Spans{{4, 9}}));
  EXPECT_EQ(library_read::normalized_matches("e\u0301cole", q("\u00C9COLE")), (Spans{{0, 6}}));
  // A decomposed query still matches precomposed text; the span counts the text's five scalars.
  EXPECT_EQ(library_read::normalized_matches("\u00E9cole", q("E\u0301COLE")), (Spans{{0, 5}}));
  // Overlapping matches are all reported.
  EXPECT_EQ(library_read::normalized_matches("aaa", q("aa")), (Spans{{0, 2}, {1, 3}}));
  // A capital sigma is always a small sigma, whatever follows.
  EXPECT_EQ(library_read::normalized_matches("ΟΔΟΣ", q("οδοσ")), (Spans{{0, 4}}));
  // The final capital sigma folds to σ, never to final ς, so a query spelled with ς finds nothing.
  EXPECT_TRUE(library_read::normalized_matches("ΟΔΟΣ", q("οδος")).empty());
  // A match inside a cluster widens to the whole cluster; emoji count as scalars.
  EXPECT_EQ(library_read::normalized_matches("x\U0001F600yz", q("yz")), (Spans{{2, 4}}));
  // An empty query matches nowhere rather than at every position.
  EXPECT_TRUE(library_read::normalized_matches("abc", std::u32string()).empty());

  // Half-open scalar range: [1,3) of "héllo" is "él". An empty range or one that runs past the end
  // gives nullopt.
  EXPECT_EQ(library_read::scalar_slice("h\u00E9llo", 1, 3), "\u00E9l");
  EXPECT_EQ(library_read::scalar_slice("abc", 2, 2), std::nullopt);
  EXPECT_EQ(library_read::scalar_slice("abc", 1, 4), std::nullopt);
  EXPECT_TRUE(library_read::span_is_valid("abc", 0, 3));
}

// The quick look without ranges must fold exactly as the full pass does.
TEST(LibraryText, FoldWithoutRangesAgreesWithTheFullPass) {
  // Each text exercises a different folding case, including composition, case mapping and
  // multi-scalar sequences.
  for (std::string_view text :
       {"plain ascii\r\n", "caf\u00E9 na\u00EFve", "cafe\u0301", "\u1100\u1161\u11A8 \uAC00\u11A8",
        "\u0130stanbul \u03A3\u039F\u03A3", "\U0001F469\u200D\U0001F4BB ok", "\u212B \u2126",
        "a\u0323\u0302b", "\uFB01 stra\u00DFe"}) {
    // Only the folded scalars are compared; the pass without ranges records no source positions.
    EXPECT_EQ(session_core::unicode_text::fold(text, false).scalars, session_core::unicode_text::fold(text).scalars)
        << text;
  }
}

TEST(LibraryText, QueryRules) {
  // Refused: a tab, a trailing newline, U+0085 given as its UTF-8 bytes, U+2028, empty and blank
  // input, and 257 characters.
  for (std::string bad : std::initializer_list<std::string>{"a\tb", "ab\n", "a\xC2\x85" "b", "a\u2028b", "", "   ", std::string(257, 'x')}) {
    auto r = library_read::normalize_query(bad);
    EXPECT_FALSE(r) << bad;
  }
  // 256 characters is the longest query accepted.
  EXPECT_TRUE(library_read::normalize_query(std::string(256, 'x')));
  // Surrounding spaces are trimmed and case is folded, so "  Ab " becomes "ab".
  EXPECT_EQ(*library_read::normalize_query("  Ab "), U"ab");
}

class LibraryHitsTest : public ::testing::Test {
 protected:
  // The temporary directory is used directly as an already canonical storage root.
  storage::StorageRoot root() const { return storage::StorageRoot::from_canonical(tmp_.path()); }
  // Builds a projection with the shared fake projector, leaving out the excluded meeting ids.
  LibraryProjection build(const std::set<std::string>& excluded = {}) {
    auto p = LibraryProjection::rebuild_with_projector_excluding(root(), {}, projector_, excluded);
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  // A ready meeting also gets a note, whose text is the meeting id.
  void meeting(const std::string& id, std::uint64_t created, const std::vector<FixtureTurn>& turns, bool ready = false) {
    LibraryMeeting m(tmp_, id, created);
    m.set_turns(turns);
    if (ready) m.make_ready(id);
    m.write();
  }
  // If the result unexpectedly succeeded, this returns InvalidRequest instead of reading error(),
  // so the comparison that follows fails visibly.
  static LibraryReadError error_of(const library_read::LibraryResult<library_read::OpenedLibraryHit>& r) {
    EXPECT_FALSE(r);
    return r ? LibraryReadError::InvalidRequest : r.error();
  }

  TempRoot tmp_;
  // Shared, so a test can fill in claims before build() hands the projector to the projection.
  std::shared_ptr<FakeProjector> projector_ = std::make_shared<FakeProjector>();
};

TEST_F(LibraryHitsTest, MeetingHandlesOpenAndAreReplacedBySealing) {
  meeting("one", 10, {{"first words"}});
  auto p = build();
  auto handle = p.meeting_handle("one");
  ASSERT_TRUE(handle);
  // A meeting handle's key is the projection id, the meeting id and "o", joined by colons.
  EXPECT_EQ(handle->sealed_key, p.projection_id() + ":one:o");
  // Asking again reuses the same sealed key, and the sealed map still holds one hit.
  EXPECT_EQ(p.meeting_handle("one")->sealed_key, handle->sealed_key);
  EXPECT_EQ(p.sealed_hit_count(), 1u);
  EXPECT_EQ(p.meeting_handle("nobody").error(), LibraryReadError::InvalidRequest);
  // With a null root nothing is rescanned, and a handle can be opened any number of times.
  for (int i = 0; i < 2; ++i) {  // not consumed by opening
    auto opened = p.open_inner(nullptr, *handle);
    ASSERT_TRUE(opened);
    const auto& m = std::get<library_read::OpenedMeeting>(*opened);
    EXPECT_EQ(m.meeting_id, "one");
    ASSERT_TRUE(m.transcript);
    EXPECT_EQ(m.transcript->sha256, *p.rows()[0].transcript_sha256);
  }
  const storage::StorageRoot r = root();
  // With a root, open_inner rescans storage before answering.
  auto rescanned = p.open_inner(&r, *handle);
  EXPECT_TRUE(rescanned);

  // A hit is tied to its projection id. A forged id, or a rebuilt projection with a fresh id,
  // reports SnapshotStale.
  LibraryHit foreign = *handle;
  foreign.projection_id = uuid::new_v4();
  EXPECT_EQ(error_of(p.open_snapshot(foreign)), LibraryReadError::SnapshotStale);
  auto other = build();
  EXPECT_EQ(error_of(other.open_snapshot(*handle)), LibraryReadError::SnapshotStale);
}

TEST_F(LibraryHitsTest, NoteClaimsEmptyTheMapAndStaleOtherMeetingsHandles) {
  meeting("a-meeting", 10, {{"alpha text"}});
  meeting("b-meeting", 20, {{"we ship on friday"}}, true);
  // The first locator points at scalars 3 to 7 of turn 0 in "we ship on friday", which is "ship".
  projector_->claims["b-meeting"] = {claim(0, "Ship Friday", {{0, 3, 7, std::string(64, 'e')}}),
                                     claim(1, "Second claim")};
  const storage::StorageRoot r = root();
  auto p = build();
  auto handle_a = *p.meeting_handle("a-meeting");
  auto claims = p.note_claims("b-meeting");
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 2u);
  // A claim key is the projection id, the meeting, "c", the note digest and the claim ordinal.
  EXPECT_EQ((*claims)[0].sealed_key,
            p.projection_id() + ":b-meeting:c:" + *p.row("b-meeting")->note_sha256 + ":0");
  // Listing the claims replaced the sealed map, so the earlier meeting handle is no longer found.
  EXPECT_EQ(error_of(p.open_snapshot(handle_a)), LibraryReadError::SnapshotStale);

  auto opened = p.open_inner(&r, (*claims)[0]);
  ASSERT_TRUE(opened);
  const auto& c = std::get<library_read::OpenedClaim>(*opened);
  EXPECT_EQ(c.text, "Ship Friday");
  ASSERT_EQ(c.locators.size(), 1u);

  auto evidence = p.open_claim_evidence_excluding(r, (*claims)[0], 0, {});
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->text, "ship");
  // The claim has a single locator, so index 1 is refused.
  EXPECT_EQ(p.open_claim_evidence_excluding(r, (*claims)[0], 1, {}).error(), LibraryReadError::InvalidRequest);
  // An exclusion set that differs from the one used to build the projection is treated as stale.
  EXPECT_EQ(p.open_claim_evidence_excluding(r, (*claims)[0], 0, {"x"}).error(), LibraryReadError::SnapshotStale);

  // A search empties the map the other way round.
  ASSERT_TRUE(p.search_filtered_excluding("alpha", {}, {}));
  EXPECT_EQ(error_of(p.open_snapshot((*claims)[0])), LibraryReadError::SnapshotStale);
}

TEST_F(LibraryHitsTest, ATitleChangeMakesEarlierViewsStale) {
  meeting("one", 10, {{"plain words"}});
  const storage::StorageRoot r = root();
  auto p = build();
  // Validation passes only with the same exclusion set used at build time.
  ASSERT_TRUE(p.validate_snapshot_excluding(r, {}));
  auto handle = *p.meeting_handle("one");
  EXPECT_EQ(p.validate_snapshot_excluding(r, {"one"}).error(), LibraryReadError::SnapshotStale);

  // Revision 0, because no metadata file exists yet.
  ASSERT_TRUE(library_metadata::set_meeting_title(r, 0, "one", std::string("Named")));
  EXPECT_EQ(p.validate_snapshot_excluding(r, {}).error(), LibraryReadError::SnapshotStale);
  // Rescanning sees the new title, so the projection no longer matches storage.
  EXPECT_EQ(error_of(p.open_inner(&r, handle)), LibraryReadError::SnapshotStale);
  // open_snapshot does not rescan, so the stored hit still opens.
  EXPECT_TRUE(p.open_snapshot(handle));  // without a rescan nothing has changed
}

TEST_F(LibraryHitsTest, AnUnrelatedUnreadableMeetingStalesTheSnapshotButNotTheHit) {
  meeting("one", 10, {{"plain words"}});
  const storage::StorageRoot r = root();
  auto p = build();
  auto handle = *p.meeting_handle("one");
  // An empty directory with no meeting record in it is enough to make the library scan differ.
  meeting_test::make_dir(tmp_.meetings() / "junk");
  // Opening the hit rechecks only its own meeting, so it still succeeds.
  EXPECT_TRUE(p.open_inner(&r, handle));
  EXPECT_EQ(p.validate_snapshot_excluding(r, {}).error(), LibraryReadError::SnapshotStale);
}

TEST_F(LibraryHitsTest, SearchFindsTurnsWithheldTurnsTitlesAndFolders) {
  // The second turn of "older" is gated, so it is reported as a withheld hit.
  meeting("older", 10, {{"the budget is tight"}, {"budget budget", true}});
  meeting("newer", 20, {{"no match here"}, {"a budget review"}});
  const storage::StorageRoot r = root();
  ASSERT_TRUE(library_metadata::set_meeting_title(r, 0, "newer", std::string("Budget sync")));
  auto p = build();
  // The query is trimmed and folded, so "  BUDGET " searches for "budget".
  auto found = p.search_filtered_excluding("  BUDGET ", {}, {});
  ASSERT_TRUE(found);
  std::vector<std::string> keys;
  for (const auto& hit : found->hits) keys.push_back(hit.sealed_key.substr(p.projection_id().size() + 1));
  // The newer meeting comes first. Its turn-1 hit covers scalars 2–8 and comes before its title
  // hit "m". Then come older's turn-0 hit at 4–10 and a single withheld hit for turn 1, which has
  // no span even though "budget" occurs twice in that turn.
  EXPECT_EQ(keys, (std::vector<std::string>{"newer:t:1:2:8", "newer:m", "older:t:0:4:10", "older:w:1"}));
  EXPECT_EQ(found->total, 4u);

  auto transcript = p.open_snapshot(found->hits[0]);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(std::get<library_read::OpenedTranscript>(*transcript).excerpt, "budget");
  auto withheld = p.open_snapshot(found->hits[3]);
  ASSERT_TRUE(withheld);
  EXPECT_EQ(std::get<library_read::OpenedWithheld>(*withheld).source_turn_index, 1u);

  // A locked meeting yields no hit, whatever matches in it.
  auto locked = p.search_filtered_excluding("budget", {}, {"newer"});
  ASSERT_TRUE(locked);
  // With "newer" excluded, only older's two hits remain in both total and hits.
  EXPECT_EQ(locked->total, 2u);
  for (const auto& hit : locked->hits) EXPECT_EQ(hit.sealed_key.find(":newer:"), std::string::npos);

  // The filter: a title text that cannot be a query is ignored; bounds are inclusive.
  LibraryFilter filter;
  // Both bounds are inclusive: start = end = 20 keeps only the meeting created at 20.
  filter.start_epoch_seconds = 20;
  filter.end_epoch_seconds = 20;
  EXPECT_EQ(p.filtered_rows(filter).size(), 1u);
  // A title filter that could not be a query is ignored rather than matching nothing.
  filter.title_text = "bad\ntitle";
  EXPECT_EQ(p.filtered_rows(filter).size(), 1u);
  filter = {};
  filter.title_text = "sync";
  ASSERT_EQ(p.filtered_rows(filter).size(), 1u);
  // Adding UnfiledOnly still leaves "newer", which has a title but no folder, so its turn hit and
  // title hit count.
  filter.folder = LibraryFilter::UnfiledOnly{};
  EXPECT_EQ(p.search_filtered_excluding("budget", filter, {})->total, 2u);

  // Refused queries leave the map as it was.
  const std::size_t sealed = p.sealed_hit_count();
  // A single-scalar query is refused, including " x " once it is trimmed to "x".
  for (std::string_view bad : {"b", "a\tb", " x "}) {
    EXPECT_EQ(p.search_filtered_excluding(bad, {}, {}).error(), LibraryReadError::InvalidRequest) << bad;
  }
  EXPECT_EQ(p.sealed_hit_count(), sealed);
}

TEST_F(LibraryHitsTest, AMeetingSearchHitGoesStaleWhenItsTitleIsCleared) {
  meeting("one", 10, {{"words"}});
  const storage::StorageRoot r = root();
  ASSERT_TRUE(library_metadata::set_meeting_title(r, 0, "one", std::string("Roadmap")));
  auto p = build();
  auto found = p.search_filtered_excluding("roadmap", {}, {});
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_TRUE(p.open_inner(&r, found->hits[0]));
  // Revision 1, since the title write above produced revision 1; a null title clears it.
  ASSERT_TRUE(library_metadata::set_meeting_title(r, 1, "one", std::nullopt));
  // After a rescan the title hit no longer points at matching text.
  EXPECT_EQ(error_of(p.open_inner(&r, found->hits[0])), LibraryReadError::SnapshotStale);
}

TEST_F(LibraryHitsTest, ManyMatchesAreCountedBeforeTheCut) {
  std::string text;
  // 150 copies of "zz " give 150 matches in one turn.
  for (int i = 0; i < 150; ++i) text += "zz ";
  meeting("many", 10, {{text}});
  auto p = build();
  auto found = p.search_filtered_excluding("zz", {}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 150u);
  // Only 100 hits are returned and sealed, but total counts all 150.
  EXPECT_EQ(found->hits.size(), 100u);
  EXPECT_EQ(p.sealed_hit_count(), 100u);

  auto overlapping = p.search_filtered_excluding("z z", {}, {});
  // "z z" matches only across each gap between neighbouring words, so 150 words give 149 matches.
  EXPECT_EQ(overlapping->total, 149u);
}

TEST_F(LibraryHitsTest, HitOrderPutsTurnTwoBeforeTurnTenAndClaimsFirst) {
  // Eleven turns with "ab" only at turns 2 and 10, and a note, so a claim can also match.
  meeting("m", 10, {{"x"}, {"x"}, {"ab"}, {"x"}, {"x"}, {"x"}, {"x"}, {"x"}, {"x"}, {"x"}, {"ab"}}, true);
  projector_->claims["m"] = {claim(0, "ab", {{2, 0, 2, std::string(64, 'e')}})};
  auto p = build();
  auto found = p.search_filtered_excluding("ab", {}, {});
  std::vector<std::string> keys;
  for (const auto& hit : found->hits) keys.push_back(hit.sealed_key.substr(p.projection_id().size() + 1));
  const std::string note = *p.row("m")->note_sha256;
  // The claim comes first, and turns sort numerically, so turn 2 precedes turn 10.
  EXPECT_EQ(keys, (std::vector<std::string>{"m:c:" + note + ":0", "m:t:2:0:2", "m:t:10:0:2"}));
}

}  // namespace

namespace {

// A stored claim is not a typed query: its length and its characters are the
// note's, and each must still seal and open again, with and without a rescan.
TEST_F(LibraryHitsTest, ClaimsOfAnyLengthSealAndOpen) {
  meeting("m", 10, {{"we ship on friday"}}, true);
  // 257- and 4000-character claims and a claim with a newline would all be refused as queries, yet
  // they must seal as claims.
  const std::vector<std::string> texts = {std::string(256, 'a'), std::string(257, 'b'), std::string(4000, 'c'),
                                          "First line\nsecond line", "  spaced  "};
  std::vector<note_projection::ProjectedClaim> claims;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    claims.push_back(claim(i, texts[i], {{0, 3, 7, std::string(64, 'e')}}));
  }
  projector_->claims["m"] = claims;
  const storage::StorageRoot r = root();
  auto p = build();
  auto sealed = p.note_claims("m");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].size());
    // Each claim is opened once without a rescan and once with one.
    for (const storage::StorageRoot* rescan : {static_cast<const storage::StorageRoot*>(nullptr), &r}) {
      auto opened = p.open_inner(rescan, (*sealed)[i]);
      ASSERT_TRUE(opened);
      EXPECT_EQ(std::get<library_read::OpenedClaim>(*opened).text, texts[i]);
    }
    // The evidence behind locator 0 opens for every claim, whatever its length.
    EXPECT_TRUE(p.open_claim_evidence_excluding(r, (*sealed)[i], 0, {}));
  }
}

// Claims left out before the cut to 100 cannot crowd out what the caller
// shows; the total still counts what was found.
TEST_F(LibraryHitsTest, ClaimsLeftOutBeforeTheCutLeaveRoomForOlderTranscripts) {
  meeting("newer", 20, {{"nothing alike"}}, true);
  meeting("older", 10, {{"the roadmap slipped"}});
  std::vector<note_projection::ProjectedClaim> claims;
  // 101 matching claims on "newer" plus one matching transcript turn on "older" give 102 matches.
  for (std::uint64_t i = 0; i < 101; ++i) claims.push_back(claim(i, "Roadmap item " + std::to_string(i)));
  projector_->claims["newer"] = claims;
  auto p = build();

  auto kept = p.search_filtered_excluding("roadmap", {}, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->total, 102u);
  ASSERT_EQ(kept->hits.size(), 100u);
  // In the default mode the 100 hits kept are all claims, which crowds out the older transcript
  // turn.
  for (const auto& hit : kept->hits) EXPECT_NE(hit.sealed_key.find(":newer:c:"), std::string::npos);

  // LeftOut leaves claims out of the hits. Total still counts them, and only older's turn, at
  // scalars 4–11, is returned and sealed.
  auto left_out = p.search_filtered_excluding("roadmap", {}, {}, LibraryProjection::SearchClaims::LeftOut);
  ASSERT_TRUE(left_out);
  EXPECT_EQ(left_out->total, 102u);
  ASSERT_EQ(left_out->hits.size(), 1u);
  EXPECT_EQ(left_out->hits[0].sealed_key, p.projection_id() + ":older:t:0:4:11");
  EXPECT_EQ(p.sealed_hit_count(), 1u);
  EXPECT_TRUE(p.open_snapshot(left_out->hits[0]));
}

}  // namespace
