/*
 * Checks the library_open_note command: the fixed shape of its reply, the state it reports for
 * each lifecycle and lock, and the single-use handles it hands out for follow-up actions. Row
 * handles come from a snapshot of the cached reader. Opening one row spends it and makes the rest
 * of that snapshot stale, while the open view registers fresh handles in the reader for the
 * transcript, playback, deletion and operator note. A locked meeting opens only with a token
 * minted for that meeting by locked_action_authority, and each successful open hands back a new
 * token. A FakeProjector placed in shell state supplies claims, whose locators become transcript
 * spans and per-turn citations.
 */
#include <gtest/gtest.h>

#include "library_views_fixture.hpp"

namespace desktop {
namespace {

using library_test_support::keys_of;
using library_test_support::LibraryApp;
using ::library_test::FakeProjector;
using ::library_test::LibraryMeeting;
namespace fs = std::filesystem;
namespace np = session_core::note_projection;

// Every reply compared with keys_of below must list exactly these keys in this order, whether the
// state is open, stale, locked or unavailable.
const std::vector<std::string> kNoteKeys = {
    "state", "transcriptHandle", "operatorNoteHandle", "audioDeletionHandle", "microphonePlaybackHandle",
    "systemPlaybackHandle", "transcriptDeletionHandle", "meetingDeletionHandle", "meetingId",
    "regenerationSourceSha256", "noteGenerationAvailable", "noteGenerationUnavailableReason", "claims",
    "audioRetention", "capturePauses", "operatorNote", "meetingContext", "turnsCited", "lock", "lockToken",
    "canConfirmOperator", "message"};
// The handle fields. A stale reply sets all of them to null, and a locked reply without a token
// keeps only meetingDeletionHandle.
const std::vector<std::string> kHandleKeys = {"transcriptHandle",         "operatorNoteHandle",
                                              "audioDeletionHandle",      "microphonePlaybackHandle",
                                              "systemPlaybackHandle",     "transcriptDeletionHandle",
                                              "meetingDeletionHandle"};

// A null lockToken means no token is offered.
testing::Answer open_note(LibraryApp& app, const std::string& handle, const Json& token = nullptr) {
  return app.invoke("library_open_note", Json{{"handle", handle}, {"lockToken", token}});
}

TEST(LibraryNoteView, ATranscriptReadyMeetingOpensOnceWithItsFollowUpHandles) {
  LibraryApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  auto snapshot = app.snapshot();
  const std::string h1 = snapshot.value["rows"][0]["handle"];
  const std::string h2 = snapshot.value["rows"][1]["handle"];

  auto view = open_note(app, h1);
  ASSERT_TRUE(view.ok) << view.error_text();
  const Json& v = view.value;
  EXPECT_EQ(keys_of(v), kNoteKeys);
  // The fixture meeting has a transcript but no note, so the state is transcript-only and note
  // generation is reported unavailable.
  EXPECT_EQ(v["state"], "transcript-only");
  EXPECT_EQ(v["message"], "No admitted note is available. Retained transcript text remains available.");
  const std::string id = v["meetingId"];
  EXPECT_EQ(v["noteGenerationAvailable"], false);
  EXPECT_EQ(v["noteGenerationUnavailableReason"], "Automatic note generation is no longer available.");
  EXPECT_EQ(v["canConfirmOperator"], false);
  EXPECT_EQ(v["lockToken"], nullptr);
  EXPECT_EQ(v["lock"].dump(), R"({"locked":false,"unreadable":false})");
  EXPECT_TRUE(v["regenerationSourceSha256"].is_string());
  EXPECT_EQ(v["audioRetention"]["state"], "retained");
  EXPECT_EQ(v["audioRetention"]["policy"], "scheduled");
  // retainedBytes is the sum of the sizes of the two capture files, mic.wav and system.wav.
  EXPECT_EQ(v["audioRetention"]["retainedBytes"],
            fs::file_size(app.dir(id) / "capture/mic.wav") + fs::file_size(app.dir(id) / "capture/system.wav"));
  for (const auto& key : kHandleKeys) EXPECT_TRUE(v[key].is_string()) << key;
  EXPECT_EQ(v["operatorNote"].dump(), R"({"text":"","unreadable":false})");
  EXPECT_EQ(v["claims"], Json::array());

  auto reader = app.reader();
  // Without claims, this one open leaves one open handle (the transcript's), two playback handles
  // (microphone and system) and one meeting deletion handle.
  EXPECT_EQ(reader->open_handles.size(), 1u);  // the transcript handle
  EXPECT_EQ(reader->playback_handles.size(), 2u);
  EXPECT_EQ(reader->meeting_deletion_handles.size(), 1u);

  // The spent row handle, and the other rows of the same snapshot, are stale now.
  for (const auto& handle : {h1, h2}) {
    // h1 was spent and h2 came from the same snapshot, so both now give a stale reply with an
    // empty meeting id and null handles.
    auto again = open_note(app, handle);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["state"], "stale");
    EXPECT_EQ(again.value["meetingId"], "");
    EXPECT_EQ(again.value["message"], "That view is no longer current. Reopen it and try again.");
    for (const auto& key : kHandleKeys) EXPECT_EQ(again.value[key], nullptr) << key;
    EXPECT_EQ(again.value["audioRetention"]["message"],
              "Audio retention details are unavailable. Reopen Library and try again.");
  }
  // After the stale opens the reader holds no handles, so the four handles from the first open are
  // gone as well.
  EXPECT_EQ(reader->handle_count(), 0u);
}

TEST(LibraryNoteView, ALockedMeetingOpensOnlyWithItsOpenToken) {
  LibraryApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  // The note is written first so the locked reply can show that none of it is read.
  ASSERT_TRUE(operator_note::write(app.dir("m1"), "private words"));
  ASSERT_TRUE(meeting_lock::write(app.dir("m1"), true));

  // Opened without a token, the locked meeting shows only its lock state and a deletion handle.
  auto locked = open_note(app, app.row_handle("m1"));
  ASSERT_TRUE(locked.ok);
  EXPECT_EQ(keys_of(locked.value), kNoteKeys);
  EXPECT_EQ(locked.value["state"], "locked");
  EXPECT_EQ(locked.value["message"], "This meeting is locked on this Mac.");
  EXPECT_EQ(locked.value["meetingId"], "m1");
  for (const auto& key : kHandleKeys) {
    EXPECT_EQ(locked.value[key].is_string(), key == "meetingDeletionHandle") << key;
  }
  EXPECT_EQ(locked.value["operatorNote"]["text"], "");  // nothing of the content is read
  EXPECT_EQ(locked.value["lock"].dump(), R"({"locked":true,"unreadable":false})");
  EXPECT_EQ(locked.value["lockToken"], nullptr);

  // A token issued for another meeting does not open it (and is spent).
  const std::string other = app.shell.state.locked_action_authority.lock().value()->mint("m2", LockedActionKind::Open);
  EXPECT_EQ(open_note(app, app.row_handle("m1"), other).value["state"], "locked");

  const std::string token = app.shell.state.locked_action_authority.lock().value()->mint("m1", LockedActionKind::Open);
  // The matching token opens the content. The reply carries a new token, different from the one
  // just spent.
  auto opened = open_note(app, app.row_handle("m1"), token);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.value["state"], "transcript-only");
  EXPECT_EQ(opened.value["operatorNote"]["text"], "private words");
  EXPECT_EQ(opened.value["lock"]["locked"], true);
  ASSERT_TRUE(opened.value["lockToken"].is_string());
  EXPECT_NE(opened.value["lockToken"], token);

  // The spent token works no more; the fresh one does, once.
  EXPECT_EQ(open_note(app, app.row_handle("m1"), token).value["state"], "locked");
  auto refreshed = open_note(app, app.row_handle("m1"), opened.value["lockToken"]);
  EXPECT_EQ(refreshed.value["state"], "transcript-only");

  // An unreadable lock file counts as a lock.
  meeting_test::write_file(app.dir("m2") / "meeting-lock.json", "{}");
  // "{}" parses as JSON but is not a valid lock record, so the meeting counts as locked and the
  // lock is flagged unreadable.
  auto unreadable = open_note(app, app.row_handle("m2"));
  EXPECT_EQ(unreadable.value["state"], "locked");
  EXPECT_EQ(unreadable.value["lock"].dump(), R"({"locked":true,"unreadable":true})");
}

TEST(LibraryNoteView, SideDocumentsAndTheChainedOperatorNoteHandle) {
  LibraryApp app;
  app.meeting("m1", 100);
  // The context is written straight to disk before the open, and the view reads it back.
  ASSERT_TRUE(meeting_context::write(app.dir("m1"), "agenda"));
  auto view = open_note(app, app.row_handle("m1"));
  EXPECT_EQ(view.value["meetingContext"].dump(), R"({"text":"agenda","unreadable":false})");
  const std::string note_handle = view.value["operatorNoteHandle"];

  // This save spends the handle from the view, so the second save must use the handle the first
  // one returned.
  auto saved = app.invoke("library_save_operator_note", Json{{"handle", note_handle}, {"text", "follow up"}});
  ASSERT_TRUE(saved.ok) << saved.error_text();
  auto chained = app.invoke("library_save_operator_note",
                            Json{{"handle", saved.value["operatorNoteHandle"]}, {"text", "follow up twice"}});
  ASSERT_TRUE(chained.ok) << chained.error_text();
  EXPECT_EQ(open_note(app, app.row_handle("m1")).value["operatorNote"]["text"], "follow up twice");

  // An unreadable note: shown as such, with no handle to save over it.
  meeting_test::write_file(app.dir("m1") / "operator-note.json", "not json");
  // "not json" cannot be parsed. The note is flagged unreadable and no note handle is issued, so
  // nothing can overwrite it, but the transcript handle is still given.
  auto unreadable = open_note(app, app.row_handle("m1"));
  EXPECT_EQ(unreadable.value["state"], "transcript-only");
  EXPECT_EQ(unreadable.value["operatorNote"].dump(), R"({"text":"","unreadable":true})");
  EXPECT_EQ(unreadable.value["operatorNoteHandle"], nullptr);
  EXPECT_TRUE(unreadable.value["transcriptHandle"].is_string());
}

TEST(LibraryNoteView, AReadyMeetingShowsItsClaimsWithSpansAndCitedTurns) {
  LibraryApp app;
  LibraryMeeting m(app.tmp, "m1", 100);
  m.set_turns({{"We ship on Friday."}, {"Bob will write the notes."}});
  m.make_ready();
  m.write();
  auto projector = std::make_shared<FakeProjector>();
  const std::string summary = "Shipping is on Friday.";
  const std::string action = "Bob writes notes.";
  // Claim 1 cites turn 0 characters 3 to 7 ("ship" in "We ship on Friday.") and turn 1 characters
  // 0 to 3 ("Bob"). Claim 2 cites turn 1 characters 4 to 8 ("will").
  projector->claims["m1"] = {
      np::ProjectedClaim{1, meeting_test::sha(summary), np::ClaimType::Summary, summary,
                         {np::ProjectedLocator{0, 3, 7, std::string(64, 'a')},
                          np::ProjectedLocator{1, 0, 3, std::string(64, 'b')}}},
      np::ProjectedClaim{2, meeting_test::sha(action), np::ClaimType::Action, action,
                         {np::ProjectedLocator{1, 4, 8, std::string(64, 'c')}}},
  };
  **app.shell.state.note_projector.lock() = projector;

  // A ready meeting with projected claims opens in the note state.
  auto view = open_note(app, app.row_handle("m1"));
  ASSERT_TRUE(view.ok);
  const Json& v = view.value;
  EXPECT_EQ(v["state"], "note");
  EXPECT_EQ(v["message"], "Claim words can be opened against their exact transcript locators.");
  ASSERT_EQ(v["claims"].size(), 2u);
  const Json& first = v["claims"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"handle", "ordinal", "claimType", "claim", "evidenceState",
                                                       "locatorCount", "spans"}));
  EXPECT_EQ(first["claimType"], "summary");
  EXPECT_EQ(first["evidenceState"], "located");
  EXPECT_EQ(first["locatorCount"], 2);
  EXPECT_EQ(first["spans"].dump(),
            R"([{"sourceTurnIndex":0,"start":3,"end":7,"text":"ship"},{"sourceTurnIndex":1,"start":0,"end":3,"text":"Bob"}])");
  EXPECT_EQ(v["claims"][1]["claimType"], "action");
  EXPECT_EQ(v["claims"][1]["spans"][0]["text"], "will");
  // turnsCited inverts the locators: turn 0 is cited by claim 1 only, and turn 1 by claims 1 and
  // 2, with ordinals in ascending order.
  EXPECT_EQ(v["turnsCited"].dump(), R"([{"turn":0,"claimOrdinals":[1]},{"turn":1,"claimOrdinals":[1,2]}])");
  EXPECT_TRUE(v["transcriptHandle"].is_string());
  // The transcript handle was sealed after the claims: every handle of the view is live.
  auto reader = app.reader();
  // Both the transcript handle and the claim handle are in open_handles, so minting the transcript
  // handle did not void the claim handles.
  EXPECT_TRUE(reader->open_handles.contains(v["transcriptHandle"].get<std::string>()));
  EXPECT_TRUE(reader->open_handles.contains(first["handle"].get<std::string>()));
}

TEST(LibraryNoteView, TheStateFollowsTheLifecycle) {
  LibraryApp app;
  {
    // This meeting has no transcript, which selects the "No transcript was created" message and
    // null transcript fields.
    LibraryMeeting captured(app.tmp, "captured", 100);  // no transcript
    captured.write();
    LibraryMeeting failed(app.tmp, "failed", 200);
    failed.set_turns({{"hello there"}});
    // The SummaryFailed lifecycle gives both the row's recovery value and the view's state as
    // "summary-failed".
    failed.record().lifecycle = session_core::meeting::MeetingLifecycle::SummaryFailed;
    failed.write();
  }
  const auto listed = app.snapshot();
  for (const auto& row : listed.value["rows"]) {
    // Only the failed meeting's row carries a recovery value. The captured one has null.
    EXPECT_EQ(row["recovery"], row["meetingId"] == "failed" ? Json("summary-failed") : Json(nullptr));
  }
  auto captured = open_note(app, app.row_handle("captured"));
  ASSERT_TRUE(captured.ok);
  EXPECT_EQ(captured.value["state"], "transcript-only");
  EXPECT_EQ(captured.value["message"], "No transcript was created for this retained meeting.");
  // Without a transcript there is no transcript handle, no transcript deletion handle and no
  // source hash.
  EXPECT_EQ(captured.value["transcriptHandle"], nullptr);
  EXPECT_EQ(captured.value["transcriptDeletionHandle"], nullptr);
  EXPECT_EQ(captured.value["regenerationSourceSha256"], nullptr);

  auto failed = open_note(app, app.row_handle("failed"));
  EXPECT_EQ(failed.value["state"], "summary-failed");
  EXPECT_EQ(failed.value["message"], "A note was not produced. Retained transcript text remains available.");
  EXPECT_TRUE(failed.value["transcriptHandle"].is_string());
  EXPECT_TRUE(failed.value["regenerationSourceSha256"].is_string());
  EXPECT_EQ(failed.value["claims"], Json::array());
}

TEST(LibraryNoteView, WithoutAReaderTheViewIsUnavailable) {
  LibraryApp app;
  // No snapshot was taken, so there is no reader. Any handle gets an unavailable reply that still
  // has the full key set.
  auto view = open_note(app, "6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.value["state"], "unavailable");
  EXPECT_EQ(view.value["message"], "The local library is unavailable. Reopen the app and try again.");
  EXPECT_EQ(view.value["noteGenerationUnavailableReason"], "Automatic note generation is no longer available.");
  EXPECT_EQ(keys_of(view.value), kNoteKeys);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// A claim's length is the note's: a claim of any length (or one that holds a
// line break) is shown and its evidence opens; none makes the view stale.
TEST(LibraryNoteView, ClaimsOfAnyLengthAreShownAndTheirEvidenceOpens) {
  // Every claim cites the same locator, and each one must appear intact and open its evidence.
  LibraryApp app;
  LibraryMeeting m(app.tmp, "m1", 100);
  m.set_turns({{"We ship on Friday."}});
  m.make_ready();
  m.write();
  // Lengths of 256, 257 and 4000 characters, plus a text with a line break. None may be cut short
  // or make the view stale.
  const std::vector<std::string> texts = {std::string(256, 'a'), std::string(257, 'b'), std::string(4000, 'c'),
                                          "Two lines:\nthe second one."};
  auto projector = std::make_shared<FakeProjector>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each claim's single locator is turn 0, characters 3 to 7, the word "ship".
    const np::ProjectedLocator ship{0, 3, 7, std::string(64, 'a')};
    // Claim ordinals start at 1, so claim i gets ordinal i + 1.
    projector->claims["m1"].push_back(
        np::ProjectedClaim{i + 1, meeting_test::sha(texts[i]), np::ClaimType::Point, texts[i], {ship}});
  }
  **app.shell.state.note_projector.lock() = projector;

  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].size());
    // The note is reopened on every pass, so each evidence request uses a claim handle from a
    // fresh view.
    auto view = open_note(app, app.row_handle("m1"));
    ASSERT_TRUE(view.ok);
    ASSERT_EQ(view.value["state"], "note") << view.value["message"];
    ASSERT_EQ(view.value["claims"].size(), texts.size());
    EXPECT_EQ(view.value["claims"][i]["claim"], texts[i]);
    EXPECT_EQ(view.value["claims"][i]["spans"][0]["text"], "ship");
    // locatorOrdinal 0 opens the claim's first and only locator, so the evidence text is "ship".
    auto evidence = app.invoke("preview_library_open_evidence",
                               Json{{"handle", view.value["claims"][i]["handle"]}, {"locatorOrdinal", 0}});
    ASSERT_TRUE(evidence.ok);
    EXPECT_EQ(evidence.value["state"], "evidence");
    EXPECT_EQ(evidence.value["text"], "ship");
  }
}

}  // namespace
}  // namespace desktop
