/*
 * Tests reading a speaker-diarization suggestion set stored beside a meeting and projecting it
 * onto the transcript's microphone turns. Each test builds a JSON set with the helpers below and
 * writes it into the meeting's speaker-suggestions folder, named by the digest of its bytes,
 * through the fixture's put. It then calls read_current with the current transcript and microphone
 * digests and a list of presented turns. The result is compared against none, an unavailable state
 * with a reason, or a review-required list of per-turn clusters. The last tests check the pure
 * helpers, agreement with brute-force clipping on random sets, and processor time on the largest
 * set.
 */
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speaker_suggestion.hpp"
#include "thread_time.hpp"
#include "transcripts_fixture.hpp"

namespace {

using namespace transcripts_test;
namespace ss = desktop::speaker_suggestion;
using ss::PresentedTurnSpan;
using ss::SuggestionsRead;

// These are the digests every read passes as current; kOther matches neither, so a set carrying it
// in its source block is stale rather than wrong.
const std::string kTranscript(64, '1');
const std::string kMic(64, '2');
const std::string kOther(64, '3');

// The cluster number becomes the name "cluster-N"; interval(5, 12, 1) is cluster-1 heard from 5 to
// 12 seconds.
Json interval(double start, double end, int cluster) {
  return Json{{"start", start}, {"end", end}, {"cluster", "cluster-" + std::to_string(cluster)}};
}

Json presence(int cluster, double seconds) {
  return Json{{"cluster", "cluster-" + std::to_string(cluster)}, {"seconds", seconds}};
}

// With no presences given, the entry has an empty speaker_presence array, the shape for a
// microphone turn that no interval reaches.
Json turn_entry(std::uint32_t index, Json presences = Json::array()) {
  return Json{{"source_turn_index", index}, {"speaker_presence", std::move(presences)}};
}

// A review set; keys in declared order.
Json review_set(std::string status, Json intervals, Json turns, std::uint64_t clusters,
                const std::string& transcript = kTranscript, const std::string& mic = kMic) {
  Json set = Json::object();
  set["schema"] = "speaker-diarization-suggestion/1";
  set["status"] = std::move(status);
  // The diarizer digests are never compared with anything here, yet SetRulesTable shows that an
  // upper-case one makes the whole set invalid.
  set["source"] = Json{{"transcript_sha256", transcript},
                       {"microphone_audio_sha256", mic},
                       {"diarizer_executable_sha256", std::string(64, 'e')},
                       {"diarizer_model_sha256", std::string(64, 'f')},
                       {"diarizer_output_sha256", std::string(64, '0')}};
  // Every interval end must fit within this: in SetRulesTable an interval ending at 100 is
  // accepted and one ending at 100.5 is rejected.
  set["duration_seconds"] = 100.0;
  // This must agree with the clusters the intervals name; declaring 3 while only clusters 1 and 2
  // appear, or declaring 9, is rejected.
  set["anonymous_cluster_count"] = clusters;
  set["intervals"] = std::move(intervals);
  set["mic_turn_suggestions"] = std::move(turns);
  return set;
}

// Turn 0: Me 10-20; turn 1: Them 20-30; turn 2: withheld (no source speaker); turn 3: Me 40-50.
std::vector<PresentedTurnSpan> sample_turns() {
  // The fourth field marks a microphone turn; a set must carry exactly one entry for each such
  // turn (here 0 and 3) and none for others, as the table's Them, withheld and missing-entry cases
  // show.
  return {{10, 20, 0, true}, {20, 30, 1, false}, {30, 40, 2, false}, {40, 50, 3, true}};
}

// A good review-required set for sample_turns(): cluster-1 in turn 0, both clusters in turn 3.
Json good_set() {
  // Worked numbers: turn 0 spans 10-20, so cluster-1's 5-12 and 11-15 clip to 10-12 and 11-15,
  // whose union 10-15 is 5 seconds. Turn 3 spans 40-50, where cluster-2 gives 41-44 (3 s) and
  // cluster-1 gives 43-45 (2 s).
  Json intervals = Json::array({interval(5, 12, 1), interval(11, 15, 1), interval(41, 44, 2), interval(43, 45, 1)});
  Json turns = Json::array({turn_entry(0, Json::array({presence(1, 5)})),
                            turn_entry(3, Json::array({presence(2, 3), presence(1, 2)}))});
  return review_set("review-required", intervals, turns, 2);
}

// Each test gets a fresh meeting folder under its own temporary root; the suggestions folder is
// made only on demand.
class SpeakerSuggestions : public ::testing::Test {
 public:
  void SetUp() override { make_dir(meeting_); }
  fs::path dir() const { return meeting_ / "speaker-suggestions"; }
  void make_suggestions_dir() { make_dir(dir()); }

  // Writes the set under its own digest; returns the file name.
  std::string put(const Json& set) { return put_bytes(compact(set)); }
  // The name is the digest of the exact bytes, so appending whitespace to the same JSON yields a
  // second file with a new name, which several tests use to add a copy.
  std::string put_bytes(const std::string& bytes) {
    // The folder is created lazily, so tests can call put again right after remove_all.
    if (!fs::exists(dir())) make_suggestions_dir();
    const std::string name = sha(bytes) + ".json";
    write_file(dir() / name, bytes);
    return name;
  }

  // The current digests are always kTranscript and kMic; only the turn list varies between calls.
  SuggestionsRead read(const std::vector<PresentedTurnSpan>& turns = sample_turns()) {
    return ss::read_current(meeting_, kTranscript, kMic, turns);
  }

  TempRoot root_;
  // root_ is declared before meeting_, so it is already constructed when meeting_dir is called
  // here.
  fs::path meeting_ = root_.meeting_dir("meeting-1");
};

// Every rejected file or set in these tests is expected to compare equal to this single
// unavailable result.
const SuggestionsRead kInvalid = SuggestionsRead::unavailable(ss::kInvalid);

TEST_F(SpeakerSuggestions, NoDirectoryOrNoMatchingSetGivesNone) {
  EXPECT_EQ(read(), SuggestionsRead::none());
  EXPECT_EQ(compact(read().to_json()), R"({"state":"none"})");
  // An empty suggestions folder still reads as none, not as an error.
  make_suggestions_dir();
  EXPECT_EQ(read(), SuggestionsRead::none());
  // Sets whose transcript or microphone digest differs from the current one are stale and are
  // skipped, so the read still gives none.
  Json other_transcript = good_set();
  other_transcript["source"]["transcript_sha256"] = kOther;
  put(other_transcript);
  Json other_mic = good_set();
  other_mic["source"]["microphone_audio_sha256"] = kOther;
  put(other_mic);
  EXPECT_EQ(read(), SuggestionsRead::none());
}

TEST_F(SpeakerSuggestions, GoodSetIsProjectedPerMicrophoneTurn) {
  put(good_set());
  SuggestionsRead result = read();
  // The message is streamed so a failed read shows its reason.
  ASSERT_EQ(result.state, SuggestionsRead::State::ReviewRequired) << result.message;
  ASSERT_EQ(result.suggestion.turns.size(), 2u);
  EXPECT_EQ(result.suggestion.turns[0], (ss::SuggestionTurn{0, {"cluster-1"}, false}));
  // Presence listed 2 then 1 in the file; clusters come sorted. 43-44 overlaps.
  EXPECT_EQ(result.suggestion.turns[1], (ss::SuggestionTurn{3, {"cluster-1", "cluster-2"}, true}));
  EXPECT_EQ(compact(result.to_json()),
            R"({"state":"review-required","suggestion":{"turns":[{"sourceTurnIndex":0,"clusters":["cluster-1"],)"
            R"("hasOverlap":false},{"sourceTurnIndex":3,"clusters":["cluster-1","cluster-2"],"hasOverlap":true}]}})");
}

TEST_F(SpeakerSuggestions, NoSpeakersSetGivesNoneAndItsShapeIsEnforced) {
  Json empty_turns = Json::array({turn_entry(0), turn_entry(3)});
  // A no-speakers set with zero clusters, no intervals and empty entries for both microphone turns
  // reads as none.
  put(review_set("no-speakers", Json::array(), empty_turns, 0));
  EXPECT_EQ(read(), SuggestionsRead::none());

  fs::remove_all(dir());
  // The same empty shape under review-required is invalid.
  put(review_set("review-required", Json::array(), empty_turns, 0));
  EXPECT_EQ(read(), kInvalid);

  fs::remove_all(dir());
  // A no-speakers set may not carry intervals or a nonzero cluster count.
  put(review_set("no-speakers", Json::array({interval(1, 2, 1)}), empty_turns, 1));
  EXPECT_EQ(read(), kInvalid);
}

TEST_F(SpeakerSuggestions, FileRulesApplyToEveryEntryEvenBesideAGoodSet) {
  struct Case {
    const char* name;
    std::function<void(SpeakerSuggestions&)> add;
  };
  const std::vector<Case> cases = {
      {"stray text file", [](SpeakerSuggestions& t) { write_file(t.dir() / "notes.txt", "hello"); }},
      {"upper-case digest name",
       [](SpeakerSuggestions& t) {
         // The trailing space only changes the digest, so the upper-cased name is the single fault
         // in this file.
         const std::string bytes = compact(good_set()) + " ";
         std::string name = sha(bytes);
         for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_file(t.dir() / (name + ".json"), bytes);
       }},
      {"bytes changed after naming",
       [](SpeakerSuggestions& t) {
         // The file is named for content ending in two spaces, then overwritten with different
         // bytes, so its name no longer matches its digest.
         const std::string name = t.put_bytes(compact(good_set()) + "  ");
         write_file(t.dir() / name, compact(good_set()) + " \n");
       }},
      {"file not private", [](SpeakerSuggestions& t) {
         const std::string bytes = compact(good_set()) + "   ";
         // Mode 0644 leaves the file readable by others, and that alone makes the read invalid.
         write_file(t.dir() / (sha(bytes) + ".json"), bytes, 0644);
       }},
      {"sub-directory", [](SpeakerSuggestions& t) { make_dir(t.dir() / (std::string(64, 'a') + ".json")); }},
      {"symbolic link", [](SpeakerSuggestions& t) {
         // The link target need not exist; a link in the folder is itself rejected.
         ASSERT_EQ(::symlink("x", (t.dir() / (std::string(64, 'b') + ".json")).c_str()), 0);
       }},
      {"unparsable stale set", [](SpeakerSuggestions& t) { t.put_bytes(R"({"schema":"x"})"); }},
      {"unknown key in a stale set", [](SpeakerSuggestions& t) {
         Json set = good_set();
         set["source"]["transcript_sha256"] = kOther;
         set["extra"] = 1;
         t.put(set);
       }},
  };
  // Each case starts from a folder holding one good matching set, proving that a single bad entry
  // beside it makes the entire read invalid.
  for (const auto& c : cases) {
    fs::remove_all(dir());
    put(good_set());
    c.add(*this);
    EXPECT_EQ(read(), kInvalid) << c.name;
  }
}

TEST_F(SpeakerSuggestions, DirectoryItselfMustBePrivate) {
  // A suggestions folder with mode 0755 is rejected before any file is considered.
  make_dir(dir(), 0755);
  EXPECT_EQ(read(), kInvalid);
  fs::remove_all(dir());
  make_dir(meeting_ / "elsewhere");
  // A symbolic link standing in for the folder is rejected even though it leads to a real
  // directory.
  ASSERT_EQ(::symlink("elsewhere", dir().c_str()), 0);
  EXPECT_EQ(read(), kInvalid);
}

TEST_F(SpeakerSuggestions, SeventeenEntriesAreTooManyAndTwoMatchingSetsAreAmbiguous) {
  for (int i = 0; i < 17; ++i) {
    Json stale = good_set();
    // Each i picks a different last character, so all 17 stale sets have distinct content and
    // therefore distinct file names.
    stale["source"]["transcript_sha256"] = std::string(63, '4') + "0123456789abcdefg"[i];
    put(stale);
  }
  EXPECT_EQ(read(), SuggestionsRead::unavailable(ss::kTooManyFiles));

  fs::remove_all(dir());
  put(good_set());
  // A newline gives a second file whose source matches the current digests too, so two sets claim
  // the meeting.
  put_bytes(compact(good_set()) + "\n");
  EXPECT_EQ(read(), SuggestionsRead::unavailable(ss::kNeedSingleSet));
}

TEST_F(SpeakerSuggestions, SetRulesTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"clusters 1 and 3 without 2",
       [](Json& s) {
         // intervals[2] is the 41-44 cluster-2 interval and presence [0] of the turn-3 entry is
         // cluster-2, so both agree and only the gap in numbering is the fault.
         s["intervals"][2]["cluster"] = "cluster-3";
         s["mic_turn_suggestions"][1]["speaker_presence"][0]["cluster"] = "cluster-3";
       },
       false},
      {"cluster with a leading zero",
       [](Json& s) {
         for (auto& i : s["intervals"]) {
           if (i["cluster"] == "cluster-1") i["cluster"] = "cluster-01";
         }
       },
       false},
      {"cluster count disagrees", [](Json& s) { s["anonymous_cluster_count"] = 3; }, false},
      {"duration of exactly 86400", [](Json& s) { s["duration_seconds"] = 86400; }, true},
      {"duration 0", [](Json& s) { s["duration_seconds"] = 0; }, false},
      {"duration 86400.5", [](Json& s) { s["duration_seconds"] = 86400.5; }, false},
      {"interval ending at the duration",
       [](Json& s) { s["intervals"].push_back(interval(90, 100, 2)); }, true},
      {"interval past the duration", [](Json& s) { s["intervals"].push_back(interval(90, 100.5, 2)); }, false},
      {"empty interval", [](Json& s) { s["intervals"].push_back(interval(90, 90, 2)); }, false},
      {"presence off by 4e-7", [](Json& s) { s["mic_turn_suggestions"][0]["speaker_presence"][0]["seconds"] = 5 + 4e-7; },
       true},
      {"presence off by 1e-6", [](Json& s) { s["mic_turn_suggestions"][0]["speaker_presence"][0]["seconds"] = 5 + 1e-6; },
       false},
      {"presence of a cluster not heard in the turn",
       [](Json& s) { s["mic_turn_suggestions"][0]["speaker_presence"].push_back(presence(2, 1)); }, false},
      {"heard cluster without presence",
       [](Json& s) { s["mic_turn_suggestions"][1]["speaker_presence"].erase(1); }, false},
      {"repeated presence",
       [](Json& s) { s["mic_turn_suggestions"][0]["speaker_presence"].push_back(presence(1, 5)); }, false},
      {"zero presence seconds",
       [](Json& s) { s["mic_turn_suggestions"][0]["speaker_presence"][0]["seconds"] = 0; }, false},
      {"entry for a Them turn", [](Json& s) { s["mic_turn_suggestions"][0]["source_turn_index"] = 1; }, false},
      {"entry for a withheld turn", [](Json& s) { s["mic_turn_suggestions"][0]["source_turn_index"] = 2; }, false},
      {"missing entry", [](Json& s) { s["mic_turn_suggestions"].erase(1); }, false},
      {"repeated entry", [](Json& s) { s["mic_turn_suggestions"][1] = s["mic_turn_suggestions"][0]; }, false},
      {"unknown status", [](Json& s) { s["status"] = "done"; }, false},
      {"other schema", [](Json& s) { s["schema"] = "speaker-diarization-suggestion/2"; }, false},
      {"upper-case diarizer digest", [](Json& s) { s["source"]["diarizer_model_sha256"] = std::string(64, 'F'); },
       false},
      {"index written as a float",
       [](Json& s) { s["mic_turn_suggestions"][0]["source_turn_index"] = 0.0; }, false},
      {"more than eight clusters declared", [](Json& s) { s["anonymous_cluster_count"] = 9; }, false},
  };
  // Each case edits a fresh good_set; accepted cases must give review-required and all others
  // exactly kInvalid. The presence cases show the tolerance: 5 seconds plus 4e-7 passes, plus 1e-6
  // fails.
  for (const auto& c : cases) {
    fs::remove_all(dir());
    Json set = good_set();
    c.edit(set);
    put(set);
    SuggestionsRead result = read();
    if (c.accepted) {
      EXPECT_EQ(result.state, SuggestionsRead::State::ReviewRequired) << c.name << ": " << result.message;
    } else {
      EXPECT_EQ(result, kInvalid) << c.name;
    }
  }
}

TEST_F(SpeakerSuggestions, TouchingClustersDoNotOverlap) {
  // Cluster-1 covers 10-15 of turn 0 and cluster-2 covers start-18, so its presence is 18 - start.
  // At 15 the ranges only touch; at 14.5 they share 14.5-15.
  auto overlap_with_cluster2 = [&](double start) {
    fs::remove_all(dir());
    Json intervals = Json::array({interval(5, 12, 1), interval(11, 15, 1), interval(start, 18, 2)});
    Json turns = Json::array({turn_entry(0, Json::array({presence(1, 5), presence(2, 18 - start)})),
                              turn_entry(3)});
    put(review_set("review-required", intervals, turns, 2));
    SuggestionsRead result = read();
    EXPECT_EQ(result.state, SuggestionsRead::State::ReviewRequired) << result.message;
    return result.suggestion.turns.at(0).has_overlap;
  };
  EXPECT_FALSE(overlap_with_cluster2(15));
  EXPECT_TRUE(overlap_with_cluster2(14.5));
}

TEST_F(SpeakerSuggestions, MicrophoneTurnsMustBeSoundForASetThatBelongs) {
  put(good_set());
  auto empty_turn = sample_turns();
  // A zero-length microphone turn makes a matching set invalid.
  empty_turn[0].end = empty_turn[0].start;
  EXPECT_EQ(read(empty_turn), kInvalid);
  auto repeated = sample_turns();
  // Two turns with the same source index are invalid as well.
  repeated[3].source_turn_index = 0;
  EXPECT_EQ(read(repeated), kInvalid);

  // A stale set does not look at the turns.
  fs::remove_all(dir());
  Json stale = good_set();
  stale["source"]["microphone_audio_sha256"] = kOther;
  put(stale);
  // A stale set gives none even with the unsound turn list, since the turns are checked only for a
  // set whose digests match.
  EXPECT_EQ(read(empty_turn), SuggestionsRead::none());
}

TEST_F(SpeakerSuggestions, TranscriptWithoutMicrophoneTurnsGivesAnEmptyReviewList) {
  put(review_set("review-required", Json::array({interval(1, 2, 1)}), Json::array(), 1));
  // Both turns are non-microphone turns, so a set with no entries is valid and the review list is
  // empty.
  SuggestionsRead result = read({{0, 5, 0, false}, {5, 9, 1, false}});
  ASSERT_EQ(result.state, SuggestionsRead::State::ReviewRequired) << result.message;
  EXPECT_TRUE(result.suggestion.turns.empty());
}

TEST(SpeakerSuggestionHelpers, UnionOverlapAndClusterNames) {
  EXPECT_EQ(ss::union_seconds({}), 0);
  // 10-12 and 11-15 merge into 10-15, 5 seconds.
  EXPECT_EQ(ss::union_seconds({{10, 12}, {11, 15}}), 5);
  EXPECT_EQ(ss::union_seconds({{3, 4}, {1, 2}, {2, 3}}), 3);  // touching ranges merge
  EXPECT_EQ(ss::union_seconds({{0, 1}, {5, 6}}), 2);

  std::vector<ss::StoredInterval> intervals = {{5, 12, "cluster-1"}, {11, 15, "cluster-1"}, {15, 18, "cluster-2"}};
  // Cluster-1 covers 5-15 and cluster-2 starts at 15; touching ranges are not overlap.
  EXPECT_FALSE(ss::intervals_overlap_in_turn(intervals, 10, 20));
  intervals[2].start = 14.5;
  EXPECT_TRUE(ss::intervals_overlap_in_turn(intervals, 10, 20));
  // Clipped to 0-11, cluster-2's 14.5-18 lies outside the turn.
  EXPECT_FALSE(ss::intervals_overlap_in_turn(intervals, 0, 11));  // clipped away
  intervals.push_back({6, 7, "cluster-1"});
  EXPECT_FALSE(ss::intervals_overlap_in_turn(intervals, 0, 8));  // same cluster never counts

  // valid_cluster takes a number from 1 to 8 after "cluster-", allowing leading zeros and a plus
  // sign; zero, 9, an empty or malformed number, wrong case and an over-long value fail.
  for (const char* good : {"cluster-1", "cluster-8", "cluster-01", "cluster-+3", "cluster-0008"}) {
    EXPECT_TRUE(ss::valid_cluster(good)) << good;
  }
  for (const char* bad : {"cluster-", "cluster-0", "cluster-9", "cluster--1", "cluster-1a", "Cluster-1",
                          "cluster-+", "cluster-99999999999999999999999"}) {
    EXPECT_FALSE(ss::valid_cluster(bad)) << bad;
  }
}

// The per-turn projection works on merged ranges; it must agree with the
// literal clipping of every interval against every turn.
TEST_F(SpeakerSuggestions, ProjectionAgreesWithLiteralClippingOnRandomSets) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 random(20260501);
  for (int round = 0; round < 20; ++round) {
    const int clusters = 1 + static_cast<int>(random() % 8);
    std::uniform_real_distribution<double> position(0, 990);
    // Odd rounds use short intervals and even rounds long ones, so merging is tested at both
    // sparse and dense coverage.
    std::uniform_real_distribution<double> length(0.01, round % 2 ? 2.0 : 40.0);
    std::vector<ss::StoredInterval> intervals;
    Json interval_json = Json::array();
    const int count = 200 + static_cast<int>(random() % 2000);
    for (int i = 0; i < count; ++i) {
      // Cycling i over the clusters puts every cluster in use, keeping the declared count correct.
      const int c = 1 + i % clusters;  // every cluster appears
      const double start = position(random);
      const double end = std::min(1000.0, start + length(random));
      intervals.push_back({start, end, "cluster-" + std::to_string(c)});
      interval_json.push_back(interval(start, end, c));
    }
    std::vector<PresentedTurnSpan> turns;
    Json entries = Json::array();
    std::vector<bool> expected_overlap;
    for (std::uint32_t t = 0; t < 60; ++t) {
      const double start = position(random);
      // Every third turn is 900 seconds long, clipped at 1000, so it crosses many intervals.
      const double end = std::min(1000.0, start + (t % 3 == 0 ? 900.0 : length(random) * 3));
      // Turns with t % 5 == 4 are not microphone turns and get no entry.
      turns.push_back({start, end, t, t % 5 != 4});
      if (t % 5 == 4) continue;
      Json presences = Json::array();
      // Presences are listed from the highest cluster down; the read must still accept them.
      for (int c = clusters; c >= 1; --c) {
        std::vector<std::pair<double, double>> pieces;
        for (const auto& i : intervals) {
          if (i.cluster != "cluster-" + std::to_string(c)) continue;
          const double s = std::max(i.start, start);
          const double e = std::min(i.end, end);
          if (e > s) pieces.emplace_back(s, e);
        }
        // Presence is computed by literal clipping and union, so acceptance shows the read's
        // merged-range figures agree within tolerance.
        if (!pieces.empty()) presences.push_back(presence(c, ss::union_seconds(pieces)));
      }
      entries.push_back(turn_entry(t, presences));
      expected_overlap.push_back(ss::intervals_overlap_in_turn(intervals, start, end));
    }
    Json set = review_set("review-required", interval_json, entries, static_cast<std::uint64_t>(clusters));
    set["duration_seconds"] = 1000.0;
    fs::remove_all(dir());
    put(set);
    SuggestionsRead result = read(turns);
    ASSERT_EQ(result.state, SuggestionsRead::State::ReviewRequired) << "round " << round << ": " << result.message;
    ASSERT_EQ(result.suggestion.turns.size(), expected_overlap.size());
    for (std::size_t i = 0; i < expected_overlap.size(); ++i) {
      EXPECT_EQ(result.suggestion.turns[i].has_overlap, expected_overlap[i]) << "round " << round << " turn " << i;
    }
  }
}

// The largest sets the rules allow: 50000 intervals and 20000 microphone
// turns that all span most of the recording. Clipping every interval against
// every turn would be 10^9 steps; the read must stay fast.
TEST_F(SpeakerSuggestions, LargestSetIsReadInBoundedTime) {
  Json intervals = Json::array();
  for (int i = 0; i < 12500; ++i) {
    // In block i, cluster c spans 6i+c-1 to 6i+c, so the four clusters follow each other touching
    // only at their ends and never overlap; 12500 blocks give 50000 intervals.
    for (int c = 1; c <= 4; ++c) intervals.push_back(interval(6.0 * i + (c - 1), 6.0 * i + c, c));
  }
  std::vector<PresentedTurnSpan> turns;
  Json entries = Json::array();
  for (std::uint32_t t = 0; t < 20000; ++t) {
    // Starting at 0.5 cuts half a second from cluster-1's first interval, hence 12499.5; the last
    // block ends at 74998, inside 80000.
    turns.push_back({0.5, 80000, t, true});
    entries.push_back(turn_entry(
        t, Json::array({presence(1, 12499.5), presence(2, 12500), presence(3, 12500), presence(4, 12500)})));
  }
  Json set = review_set("review-required", intervals, entries, 4);
  // 86400 is the largest duration SetRulesTable accepts.
  set["duration_seconds"] = 86400.0;
  put(set);
  // The reading thread's processor time: other tests on a busy machine do
  // not inflate it as they would the clock's.
  const auto started = session_core::testing::thread_time();
  SuggestionsRead result = read(turns);
  const auto elapsed = session_core::testing::thread_time() - started;
  ASSERT_EQ(result.state, SuggestionsRead::State::ReviewRequired) << result.message;
  EXPECT_EQ(result.suggestion.turns.size(), 20000u);
  EXPECT_FALSE(result.suggestion.turns.back().has_overlap);
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

}  // namespace
