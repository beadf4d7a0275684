/*
 * Tests the desktop transcript loaders against real meeting directories built by the fixture. The
 * loaders covered are: one referenced transcript with or without speaker corrections; the library
 * preview, which also reads diarization suggestions; the start-up restore, which picks one
 * transcript among several meetings; and applying a restored projection to a model through the
 * reducer. Each test builds files under a fresh TempRoot, calls a loader, then checks the
 * projected turns and warnings or the exact error text. Faults are made by rewriting files after
 * the meeting record has bound their digests, or by loosening file modes. Warnings are compared as
 * whole ordered vectors, so their order is part of what is tested.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reducer.hpp"
#include "speaker_correction.hpp"
#include "transcript_projection.hpp"
#include "transcript_restoration.hpp"
#include "transcripts_fixture.hpp"
#include "uuid.hpp"

namespace {

using namespace transcripts_test;
namespace sc = desktop::speaker_correction;
namespace meeting = session_core::meeting;
using desktop::load_transcript_projection_with_corrections;

// The three ids differ only in their first hex digit, so as strings A ("3f…") < C ("5f…") < B
// ("9f…"); the same-second tie-break test relies on that order.
const std::string kMeetingA = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kMeetingB = "9f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kMeetingC = "5f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

// Exact text of the withheld-turn warning; sample_transcript() has one gated microphone turn, so
// its projections expect withheld_warning(1).
std::string withheld_warning(int count) {
  return "The voice check withheld " + std::to_string(count) +
         " microphone segment(s); review the retained capture if words appear missing.";
}

// Stores a correction for one transcript digest under a fresh random v4 id with a fixed timestamp.
// The meeting id is dereferenced after parsing, so it must be a UUID. A failed append stops only
// this helper through ASSERT_TRUE; the failure is still recorded against the test.
void add_correction(const FixtureMeeting& m, sc::SourceSpeaker speaker, std::string name, const std::string& digest) {
  auto added = sc::append(m.dir(), *session_core::uuid::parse(m.id()),
                          sc::StoredCorrection{*session_core::uuid::parse(session_core::uuid::new_v4()), digest,
                                               std::move(speaker), std::move(name), 1'700'000'000});
  ASSERT_TRUE(added) << added.error();
}

// A base with two gated microphone turns (1 and 3) and a view restoring turn 1.
std::string two_gated_base() {
  // Turns 1 and 3 are gated and start withheld, and turn 2 is an ungated microphone turn; the view
  // tests restore index 1 and try index 2 to hit the not-withheld refusal.
  Json turns = Json::array();
  turns.push_back(turn(0, 1, "Them", "hello"));
  turns.push_back(turn(1, 2, "Me", "first hidden", true));
  turns.push_back(turn(2, 3, "Me", "visible"));
  turns.push_back(turn(3, 4, "Me", "second hidden", true));
  return compact(transcript(turns));
}

// Builds a restoration view from the meeting id, base digest, parent digest and indices into the
// base's turns. canonical_bytes gives the same bytes for the same inputs, so storing a view always
// yields the same digest.
std::string view_of(const std::string& meeting_id, const std::string& base, const std::string& parent,
                    std::vector<std::uint32_t> indices) {
  session_core::operations::TranscriptView view{*session_core::uuid::parse(meeting_id), base, parent,
                                                std::move(indices)};
  return *session_core::operations::canonical_bytes(view);
}

// Every test owns a fresh TempRoot, so meetings and files never carry over between tests.
class TranscriptLoading : public ::testing::Test {
 protected:
  TempRoot root_;
};

// Sample turns are 0 Me, 1 Them, 2 gated Me and 3 Them. The Bob correction carries the current
// digest and renames both Them turns. The Ann correction names a digest no file has, so turn 0
// keeps "Me".
TEST_F(TranscriptLoading, CorrectionsRenameNonWithheldTurnsOfTheirDigest) {
  FixtureMeeting m(root_, kMeetingA);
  const auto ref = m.set_transcript(compact(sample_transcript()));
  add_correction(m, "Them", "Bob", ref.sha256);
  add_correction(m, "Me", "Ann", std::string(64, 'f'));  // another revision: not applied

  // The last argument turns corrections on; the same reference loaded with false at the end shows
  // the stored speaker "Them" again.
  auto projection = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, true);
  ASSERT_TRUE(projection) << projection.error();
  const auto& t = projection->turns;
  EXPECT_EQ(t[1].speaker, "Bob");
  EXPECT_EQ(t[1].source_speaker, "Them");
  EXPECT_TRUE(t[1].speaker_corrected);
  EXPECT_EQ(t[3].speaker, "Bob");
  EXPECT_EQ(t[0].speaker, "Me");
  EXPECT_FALSE(t[0].speaker_corrected);
  // The gated turn is projected as withheld with no speaker, and it alone produces the single
  // withheld warning.
  EXPECT_TRUE(t[2].withheld);
  EXPECT_EQ(t[2].speaker, std::nullopt);
  EXPECT_FALSE(t[2].speaker_corrected);
  EXPECT_EQ(projection->warnings, std::vector<std::string>{withheld_warning(1)});

  auto uncorrected = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, false);
  ASSERT_TRUE(uncorrected);
  EXPECT_EQ(uncorrected->turns[1].speaker, "Them");
}

TEST_F(TranscriptLoading, UnattributedGroupCorrectionReachesTurnsWithoutSpeaker) {
  FixtureMeeting m(root_, kMeetingA);
  Json doc = sample_transcript();
  // Erasing the key, rather than storing null, gives a turn with no speaker; a correction whose
  // source speaker is nullopt is the one that reaches such turns.
  doc["turns"][3].erase("speaker");
  const auto ref = m.set_transcript(compact(doc));
  add_correction(m, std::nullopt, "Guest", ref.sha256);
  auto projection = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, true);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_EQ(projection->turns[3].speaker, "Guest");
  EXPECT_EQ(projection->turns[3].source_speaker, std::nullopt);
  EXPECT_FALSE(projection->turns[2].speaker_corrected);  // withheld stays uncorrected
}

TEST_F(TranscriptLoading, UnreadableCorrectionsWarnLastOnlyWhenRequested) {
  FixtureMeeting m(root_, kMeetingA);
  const auto ref = m.set_transcript(compact(sample_transcript()));
  // A damaged corrections file does not fail the load: turns keep their stored speakers, and the
  // unreadable warning is appended after the withheld warning. With corrections off at 272, the
  // file is not consulted and that warning does not appear.
  write_file(m.dir() / "speaker-corrections.json", "{damaged");
  auto projection = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, true);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_EQ(projection->warnings,
            (std::vector<std::string>{withheld_warning(1), std::string(desktop::kCorrectionsUnreadableWarning)}));
  EXPECT_EQ(projection->turns[1].speaker, "Them");

  auto candidate = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, false);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->warnings, std::vector<std::string>{withheld_warning(1)});
}

// The steps run in order on one file: a trailing space breaks the digest; the exact bytes with
// mode 0644 break the privacy check (write_file unlinks first, so the mode is exactly 0644);
// unlinking makes the file missing.
TEST_F(TranscriptLoading, ChangedOrUnsafeFilesAreRefused) {
  FixtureMeeting m(root_, kMeetingA);
  const auto ref = m.set_transcript(compact(sample_transcript()));
  const fs::path file = m.dir() / ref.relative_path;

  write_file(file, compact(sample_transcript()) + " ");
  auto rewritten = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, true);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error(), "retained transcript no longer matches its meeting record");

  write_file(file, compact(sample_transcript()), 0644);
  auto loose = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, true);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error(), "private meeting storage is invalid");

  ::unlink(file.c_str());
  auto missing = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, true);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());

  // A document that hashes right but breaks the document rules passes its own text on.
  Json bad = sample_transcript();
  // set_transcript records this document's own digest, so the digest check passes and the refusal
  // comes from turn validation of the lower-case speaker.
  bad["turns"][0]["speaker"] = "me";
  const auto bad_ref = m.set_transcript(compact(bad));
  auto refused = load_transcript_projection_with_corrections(m.dir(), m.id(), bad_ref, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transcript turn is invalid");
}

TEST_F(TranscriptLoading, RestorationViewProjectsItsBaseWithRestoredTurns) {
  FixtureMeeting m(root_, kMeetingA);
  // The base is stored but never made current; only the view becomes the record's current
  // transcript.
  const auto base = m.store_revision(two_gated_base());
  const auto view = m.set_transcript(view_of(m.id(), base.sha256, base.sha256, {1}));
  add_correction(m, "Me", "Ann", view.sha256);

  auto projection = load_transcript_projection_with_corrections(m.dir(), m.id(), view, true);
  ASSERT_TRUE(projection) << projection.error();
  const auto& t = projection->turns;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_FALSE(t[1].withheld);
  EXPECT_EQ(t[1].text, "first hidden");
  EXPECT_EQ(t[1].speaker, "Ann");  // corrections bind to the view's own digest
  // Turn 3 was not listed in the view, so it stays withheld and its text is projected empty rather
  // than leaking the gated words.
  EXPECT_TRUE(t[3].withheld);
  EXPECT_EQ(t[3].text, "");
  EXPECT_EQ(projection->warnings, std::vector<std::string>{withheld_warning(1)});

  // A view whose chain breaks gives the chain's own text.
  const auto bad_view = m.set_transcript(view_of(m.id(), base.sha256, base.sha256, {2}));
  auto refused = load_transcript_projection_with_corrections(m.dir(), m.id(), bad_view, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transcript view restores a turn that was not withheld");

  ::unlink((m.dir() / base.relative_path).c_str());
  auto missing_base = load_transcript_projection_with_corrections(m.dir(), m.id(), view, true);
  ASSERT_FALSE(missing_base);
  EXPECT_EQ(missing_base.error(), "transcript artifact is missing");
}

TEST_F(TranscriptLoading, MeetingIdMustBeAUuid) {
  // The fixture accepts any directory name, so this refusal comes from the loader's own id check.
  FixtureMeeting m(root_, "meeting-1");
  const auto ref = m.set_transcript(compact(sample_transcript()));
  auto refused = load_transcript_projection_with_corrections(m.dir(), m.id(), ref, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "meeting id is not a UUID");
}

// --- the library view -------------------------------------------------------

Json suggestion_set(const std::string& transcript_sha, const std::string& mic_sha) {
  // A suggestion set is bound to both a transcript digest and a microphone audio digest; the
  // loader uses these to decide whether the set still applies.
  Json set = Json::object();
  set["schema"] = "speaker-diarization-suggestion/1";
  set["status"] = "review-required";
  set["source"] = Json{{"transcript_sha256", transcript_sha},
                       {"microphone_audio_sha256", mic_sha},
                       {"diarizer_executable_sha256", std::string(64, 'e')},
                       {"diarizer_model_sha256", std::string(64, 'e')},
                       {"diarizer_output_sha256", std::string(64, 'e')}};
  set["duration_seconds"] = 60.0;
  set["anonymous_cluster_count"] = 1;
  set["intervals"] = Json::array({Json{{"start", 0.5}, {"end", 1.5}, {"cluster", "cluster-1"}}});
  // Microphone turns of sample_transcript(): only turn 0 (turn 2 is withheld).
  set["mic_turn_suggestions"] = Json::array(
      {Json{{"source_turn_index", 0}, {"speaker_presence", Json::array({Json{{"cluster", "cluster-1"}, {"seconds", 1.0}}})}}});
  return set;
}

TEST_F(TranscriptLoading, LibraryViewAddsSuggestionsForTheRetainedMicrophone) {
  FixtureMeeting m(root_, kMeetingA);
  const auto ref = m.set_transcript(compact(sample_transcript()));
  make_dir(m.dir() / "speaker-suggestions");
  // The set is bound to the record's own microphone digest and stored under the digest of its own
  // bytes.
  const std::string set = compact(suggestion_set(ref.sha256, m.record().artifacts.microphone_audio->sha256));
  write_file(m.dir() / "speaker-suggestions" / (sha(set) + ".json"), set);

  // The preview loader takes the storage root and a meeting id rather than a meeting directory,
  // and returns the turns together with a suggestions state.
  auto view = desktop::load_bound_preview_transcript_projection(root_.root(), m.id(), ref);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->turns.size(), 4u);
  EXPECT_EQ(compact(view->speaker_suggestions.to_json()),
            R"({"state":"review-required","suggestion":{"turns":[{"sourceTurnIndex":0,"clusters":["cluster-1"],"hasOverlap":false}]}})");

  // Changing the microphone file's bytes turns the suggestions into unavailable with the
  // microphone-changed message, while the transcript itself still loads.
  write_file(m.dir() / "capture/mic.wav", "changed audio");
  view = desktop::load_bound_preview_transcript_projection(root_.root(), m.id(), ref);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->speaker_suggestions,
            desktop::speaker_suggestion::SuggestionsRead::unavailable(desktop::kMicrophoneChangedMessage));
}

TEST_F(TranscriptLoading, LibraryViewRefusesAStalePointerAndWarnsAfterRelease) {
  FixtureMeeting m(root_, kMeetingA);
  // The second set_transcript moves the record's current pointer to new_ref. The old revision file
  // stays on disk, but previewing it is refused as a changed pointer.
  const auto old_ref = m.set_transcript(compact(sample_transcript()));
  Json newer = sample_transcript();
  newer["source"] = "retry";
  const auto new_ref = m.set_transcript(compact(newer));

  auto stale = desktop::load_bound_preview_transcript_projection(root_.root(), m.id(), old_ref);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "the selected transcript pointer changed");

  // An empty JSON array in the corrections file still yields the unreadable warning. After
  // release_audio, suggestions read as none and the audio-released warning comes last.
  write_file(m.dir() / "speaker-corrections.json", "[]");
  m.release_audio();
  auto view = desktop::load_bound_preview_transcript_projection(root_.root(), m.id(), new_ref);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->speaker_suggestions, desktop::speaker_suggestion::SuggestionsRead::none());
  EXPECT_EQ(view->warnings, (std::vector<std::string>{withheld_warning(1),
                                                      std::string(desktop::kCorrectionsUnreadableWarning),
                                                      std::string(desktop::kAudioReleasedWarning)}));

  // Appending a newline changes the bytes while the pointer stays the same, so this error differs
  // from the stale-pointer error above.
  write_file(m.dir() / new_ref.relative_path, compact(newer) + "\n");
  auto changed = desktop::load_bound_preview_transcript_projection(root_.root(), m.id(), new_ref);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "the selected transcript bytes changed");
}

// --- start-up ---------------------------------------------------------------

class StartupRestore : public TranscriptLoading {
 protected:
  // The restore returns an expected of an optional projection: an empty optional means nothing to
  // restore, not a failure.
  auto restore(const std::vector<std::string>& ids) {
    return desktop::load_latest_transcript_projection(root_.root(), ids);
  }
};

TEST_F(StartupRestore, NothingToRestoreGivesNothing) {
  auto none = restore({});
  ASSERT_TRUE(none);
  // An empty id list succeeds with no projection.
  EXPECT_FALSE(*none);

  FixtureMeeting captured(root_, kMeetingA);
  // A meeting without a transcript is skipped before its attempt is read.
  write_file(captured.dir() / "attempt.json", "not even json");
  none = restore({kMeetingA});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

// A and B share a creation second, so B wins on its greater id, and C is older. Both id orders are
// tried, so the choice must not depend on input order.
TEST_F(StartupRestore, SameSecondPicksTheGreaterIdAndNewerWins) {
  FixtureMeeting a(root_, kMeetingA, 1'700'000'000);
  FixtureMeeting b(root_, kMeetingB, 1'700'000'000);
  FixtureMeeting c(root_, kMeetingC, 1'600'000'000);
  a.set_transcript(compact(sample_transcript()));
  const auto b_ref = b.set_transcript(compact(transcript(Json::array({turn(0, 1, "Them", "from b")}))));
  c.set_transcript(compact(sample_transcript()));
  for (const auto& order : {std::vector<std::string>{kMeetingA, kMeetingB, kMeetingC},
                            std::vector<std::string>{kMeetingC, kMeetingB, kMeetingA}}) {
    auto restored = restore(order);
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(*restored);
    EXPECT_EQ((*restored)->meeting_id, kMeetingB);
    EXPECT_EQ((*restored)->current_transcript_sha256, b_ref.sha256);
    ASSERT_EQ((*restored)->turns.size(), 1u);
    EXPECT_EQ((*restored)->turns[0].text, "from b");
  }

  // The "0f…" id is smaller than all the others but one second newer, so creation time outranks
  // the id. Released audio adds its warning and does not block the restore.
  FixtureMeeting newest(root_, "0f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", 1'700'000'001);
  newest.set_transcript(compact(sample_transcript()));
  newest.release_audio();
  auto restored = restore({kMeetingA, kMeetingB, newest.id()});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)->meeting_id, newest.id());
  EXPECT_EQ((*restored)->warnings,
            (std::vector<std::string>{withheld_warning(1), std::string(desktop::kAudioReleasedWarning)}));
}

TEST_F(StartupRestore, OneDamagedTranscriptBearingMeetingFailsTheRestore) {
  struct Case {
    const char* name;
    std::function<void(FixtureMeeting&)> damage;
    std::string expected;
  };
  // The first five cases rewrite attempt.json through set_attempt and save, so the record binds
  // the damaged bytes and the error comes from validating their content. The last two rewrite a
  // file behind the record, so the digest check fails instead.
  const std::vector<Case> cases = {
      {"upper-case build digest",
       [](FixtureMeeting& m) {
         // These receipts also drop created_at to 1, so the damaged meeting is older than B, yet
         // its error still fails the whole restore.
         Json r = attempt_receipt(m.id(), 1);
         r["application_build_sha256"] = std::string(64, 'A');
         m.set_attempt(*session_core::json::write_pretty(r));
         m.save();
       },
       "capture attempt metadata is invalid"},
      {"attestation not given",
       [](FixtureMeeting& m) {
         Json r = attempt_receipt(m.id(), 1);
         r["operator_attestation"]["headphones"] = false;
         m.set_attempt(*session_core::json::write_pretty(r));
         m.save();
       },
       "capture attempt metadata is invalid"},
      {"another policy",
       [](FixtureMeeting& m) {
         Json r = attempt_receipt(m.id(), 1);
         r["retention_policy_sha256"] = std::string(64, 'b');
         m.set_attempt(*session_core::json::write_pretty(r));
         m.save();
       },
       "capture attempt metadata is invalid"},
      {"receipt with an extra key",
       [](FixtureMeeting& m) {
         Json r = attempt_receipt(m.id(), 1);
         r["extra"] = 1;
         m.set_attempt(*session_core::json::write_pretty(r));
         m.save();
       },
       "unknown key \"extra\""},
      {"receipt over its cap, as the record names it",
       [](FixtureMeeting& m) {
         // The record binds this oversized receipt by digest, and the size check reports invalid
         // storage rather than a parse error.
         m.set_attempt(std::string(262'145, ' '));
         m.save();
       },
       "private meeting storage is invalid"},
      {"receipt changed after the record",
       [](FixtureMeeting& m) {
         write_file(m.dir() / "attempt.json", *session_core::json::write_pretty(attempt_receipt(m.id(), 2)));
       },
       "capture attempt no longer matches its meeting record"},
      {"transcript changed after the record",
       [](FixtureMeeting& m) {
         write_file(m.dir() / m.record().artifacts.current_transcript->relative_path, "{}");
       },
       "retained transcript no longer matches its meeting record"},
  };
  for (const auto& c : cases) {
    // A fresh root per case keeps one case's damage from reaching the next.
    TempRoot root;
    FixtureMeeting newer(root, kMeetingB, 1'700'000'000);
    newer.set_transcript(compact(sample_transcript()));
    // The damaged meeting is the newest only in the last case.
    FixtureMeeting damaged(root, kMeetingA, 1'800'000'000);
    damaged.set_transcript(compact(sample_transcript()));
    c.damage(damaged);
    std::vector<std::string> ids = {kMeetingB, kMeetingA};
    auto restored = desktop::load_latest_transcript_projection(root.root(), ids);
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(), c.expected) << c.name;
  }
}

// --- putting it into the model ------------------------------------------------

// The model fields the restore touches, as the application model has them.
struct Model {
  // These fields are the shape apply_restored_transcript_projection reads and writes; turns are
  // held as JSON objects with camelCase keys such as sourceSpeaker.
  session_core::reducer::ReducerState reducer;
  std::optional<std::string> meeting_id;
  std::vector<Json> turns;
  std::optional<std::string> current_transcript_sha256;
  std::vector<std::string> warnings;
};

desktop::RestoredTranscriptProjection restored_sample() {
  // Parsed without corrections; the 64-character digest is an arbitrary value checked to reach the
  // model unchanged.
  auto projection = desktop::parse_transcript_projection_with(compact(sample_transcript()), std::nullopt);
  return {kMeetingA, projection->turns, std::string(64, 'c'), projection->warnings};
}

TEST(ApplyRestoredTranscript, CheckingIdleModelShowsTheTranscript) {
  using session_core::reducer::CaptureState;
  using session_core::reducer::StartupState;
  Model model;
  model.reducer.startup = StartupState::Checking;
  // The old warning is replaced, not kept, so the model ends with only the projection's warnings.
  model.warnings = {"old"};
  ASSERT_TRUE(desktop::apply_restored_transcript_projection(model, restored_sample()));
  EXPECT_EQ(model.reducer.capture, CaptureState::TranscriptReady);
  EXPECT_EQ(model.meeting_id, kMeetingA);
  ASSERT_EQ(model.turns.size(), 4u);
  EXPECT_EQ(model.turns[0]["sourceSpeaker"], "Me");
  EXPECT_EQ(model.current_transcript_sha256, std::string(64, 'c'));
  EXPECT_EQ(model.warnings, std::vector<std::string>{withheld_warning(1)});
}

TEST(ApplyRestoredTranscript, RefusedTransitionsLeaveTheModelUnchanged) {
  using session_core::reducer::CaptureState;
  using session_core::reducer::StartupState;
  struct Case {
    StartupState startup;
    CaptureState capture;
    bool allowed;
  };
  // Recording capture, Ready startup, and Checking with a transcript already showing are refused.
  // Retrying is allowed from Idle and from TranscriptReady.
  const std::vector<Case> cases = {
      {StartupState::Checking, CaptureState::Recording, false},
      {StartupState::Ready, CaptureState::Idle, false},
      {StartupState::Retrying, CaptureState::TranscriptReady, true},
      {StartupState::Checking, CaptureState::TranscriptReady, false},
      {StartupState::Retrying, CaptureState::Idle, true},
  };
  for (const auto& c : cases) {
    Model model;
    model.reducer.startup = c.startup;
    model.reducer.capture = c.capture;
    model.warnings = {"kept"};
    auto result = desktop::apply_restored_transcript_projection(model, restored_sample());
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!c.allowed) {
      // The error names the current capture state, e.g. "invalid capture transition from Recording
      // to TranscriptReady".
      EXPECT_EQ(result.error(), "invalid capture transition from " +
                                    std::string(session_core::reducer::display_name(c.capture)) +
                                    " to TranscriptReady");
      // A refusal must leave capture, warnings and meeting id as they were, so the transition must
      // be checked before any field is written.
      EXPECT_EQ(model.reducer.capture, c.capture);
      EXPECT_EQ(model.warnings, std::vector<std::string>{"kept"});
      EXPECT_FALSE(model.meeting_id);
    }
  }
  Model busy;
  busy.reducer.startup = StartupState::Checking;
  // A startup transition holding the exclusive operation also makes the apply fail.
  busy.reducer.exclusive_operation = session_core::reducer::ExclusiveOperation::StartupTransition;
  EXPECT_FALSE(desktop::apply_restored_transcript_projection(busy, restored_sample()));
}

}  // namespace
