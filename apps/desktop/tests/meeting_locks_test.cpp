// The lock commands through the real dispatcher on a temporary storage root,
// with a scripted device-owner check in place of polkit.
#include <gtest/gtest.h>

#include "locks_export_fixture.hpp"
#include "meeting_locks.hpp"

namespace desktop {
namespace {

using library_test_support::LockingApp;
using library_test_support::ScriptedConfirmation;
namespace fs = std::filesystem;

// Exact bytes of a lock file with the lock on; the checks compare the whole file, so key order and
// the lack of spaces matter, and the 41-byte size is asserted as well.
constexpr std::string_view kLockedBytes = R"({"schema":"meeting-lock/1","locked":true})";
// Same shape with false in place of true, which makes it 42 bytes, one more than the locked form.
constexpr std::string_view kUnlockedBytes = R"({"schema":"meeting-lock/1","locked":false})";
// Message for the Unavailable confirmation outcome; an unlock or authorize keeps the meeting
// locked.
constexpr std::string_view kUnavailableSentence =
    "This Mac cannot confirm it's you (no Touch ID or password available). The lock stays on.";
// Message for the Declined outcome; it also leaves the lock on.
constexpr std::string_view kDeclinedSentence = "Murlo could not confirm it's you. This meeting stays locked.";
// Message for any handle the current reader does not hold, whether lock and unlock return it as an
// error or authorize returns it as a state.
constexpr std::string_view kStaleSentence = "That view is no longer current. Reopen it and try again.";

// Spends a token directly on the shared authority, with no command in between. It returns the
// meeting id the token was issued for, or nullopt once the token is revoked, already spent or of
// another kind.
std::optional<std::string> spend(LockingApp& app, const std::string& token, LockedActionKind kind) {
  // The authority sits behind a mutex, so the lock is taken for this one call only.
  return (*app.shell.state.locked_action_authority.lock())->consume(token, kind);
}

TEST(MeetingLocks, LockingWritesTheCompactFlagRevokesEveryTokenAndStalesEveryHandle) {
  LockingApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  // m2 is locked first because authorize on an unlocked meeting answers "not-locked" and issues no
  // token.
  ASSERT_TRUE(app.lock(app.row("m2")).ok);
  // One outstanding token of every kind, all for the other meeting.
  std::vector<std::pair<std::string, LockedActionKind>> tokens;
  // One token of each of the three kinds, all for m2, so the test can show that locking m1 revokes
  // tokens it does not own.
  for (auto [word, kind] : {std::pair{"open", LockedActionKind::Open}, std::pair{"export", LockedActionKind::Export},
                            std::pair{"playback", LockedActionKind::Playback}}) {
    auto granted = app.authorize(app.row("m2"), word);
    ASSERT_TRUE(granted.ok) << granted.error_text();
    ASSERT_EQ(granted.value["state"], "authorized");
    tokens.emplace_back(granted.value["token"], kind);
  }

  // Both handles come from this one snapshot, so after the next lock the other handle can be shown
  // to be stale.
  auto snapshot = app.snapshot();
  std::string h1, h2;
  // Rows other than m1 go to h2; with two meetings that is m2's handle.
  for (const auto& r : snapshot.value["rows"]) (r["meetingId"] == "m1" ? h1 : h2) = r["handle"];
  auto locked = app.lock(h1);
  ASSERT_TRUE(locked.ok) << locked.error_text();
  EXPECT_EQ(locked.text,
            R"({"state":"locked","lock":{"locked":true,"unreadable":false},"message":"This meeting is locked on this Mac."})");
  // Locking writes the compact flag file on disk, not only in memory.
  EXPECT_EQ(meeting_test::read_file(app.lock_file("m1")), kLockedBytes);
  EXPECT_EQ(kLockedBytes.size(), 41u);
  // The three reasons all come from the three authorize calls above; the lock added none.
  EXPECT_EQ(app.confirmation->reasons().size(), 3u) << "locking asks nothing";
  // Each of the three tokens is revoked, even though they were issued for m2 and the lock was on
  // m1.
  for (const auto& [token, kind] : tokens) EXPECT_EQ(spend(app, token, kind), std::nullopt);
  // The reader was dropped: the other row's handle of the same snapshot is stale.
  auto stale = app.lock(h2);
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value, (Json{{"code", "view-stale"}, {"message", kStaleSentence}}));
  // Locking again writes the same and answers the same.
  auto again = app.lock(app.row("m1"));
  EXPECT_EQ(again.text, locked.text);
}

TEST(MeetingLocks, ATokenOpensOnlyItsKindOnItsMeeting) {
  LockingApp app;
  app.meeting("a", 100);
  app.meeting("b", 200);
  // Both meetings are locked so that open_note needs a token for each.
  ASSERT_TRUE(app.lock(app.row("a")).ok);
  ASSERT_TRUE(app.lock(app.row("b")).ok);

  // An "export" token does not open the note.
  auto exporting = app.authorize(app.row("a"), "export");
  ASSERT_EQ(exporting.value["state"], "authorized");
  // A token of the wrong kind is refused as though there were none: the state stays "locked" and
  // no claims come out.
  auto refused = app.open_note(app.row("a"), exporting.value["token"]);
  EXPECT_EQ(refused.value["state"], "locked");
  EXPECT_EQ(refused.value["claims"], Json::array());

  // Authorizing "open" for A and then for B leaves only B's token.
  auto for_a = app.authorize(app.row("a"), "open");
  auto for_b = app.authorize(app.row("b"), "open");
  ASSERT_EQ(for_a.value["state"], "authorized");
  ASSERT_EQ(for_b.value["state"], "authorized");
  EXPECT_NE(for_a.value["token"], for_b.value["token"]);
  EXPECT_EQ(app.open_note(app.row("a"), for_a.value["token"]).value["state"], "locked");
  auto opened_b = app.open_note(app.row("b"), for_b.value["token"]);
  EXPECT_EQ(opened_b.value["state"], "transcript-only");
  EXPECT_EQ(opened_b.value["meetingId"], "b");

  // An "open" token does not export: the export is refused with the lock
  // sentence, writes nothing, and the token is spent all the same.
  auto open_a = app.authorize(app.row("a"), "open");
  auto view = app.open_note(app.row("a"), open_a.value["token"]);
  ASSERT_EQ(view.value["state"], "transcript-only");
  // The transcript handle from the opened view is another handle the commands accept.
  auto reopen = app.authorize(view.value["transcriptHandle"], "open");
  ASSERT_EQ(reopen.value["state"], "authorized");
  // An open token passed to export is refused with the lock message and a null code.
  auto exported = app.export_meeting(view.value["transcriptHandle"], reopen.value["token"]);
  ASSERT_FALSE(exported.ok);
  EXPECT_EQ(exported.value,
            (Json{{"code", nullptr}, {"message", "This meeting is locked on this Mac. Confirm it's you to continue."}}));
  // The refused export leaves no export directory in the meeting folder.
  EXPECT_FALSE(fs::exists(app.dir("a") / "export"));
  // The export token issued first is still the outstanding one of its kind.
  EXPECT_EQ(spend(app, exporting.value["token"], LockedActionKind::Export), "a");
}

TEST(MeetingLocks, ActionWordsOtherThanTheThreeAreRefusedBeforeAnyPrompt) {
  LockingApp app;
  app.meeting("m1", 100);
  ASSERT_TRUE(app.lock(app.row("m1")).ok);
  // Matching is exact: a capitalised word, an unknown word, the empty string and a trailing space
  // are all refused.
  for (const char* word : {"Open", "delete", "", "export "}) {
    auto refused = app.authorize(app.row("m1"), word);
    ASSERT_FALSE(refused.ok) << word;
    EXPECT_EQ(refused.value, (Json{{"code", nullptr}, {"message", "That action cannot be confirmed."}})) << word;
  }
  // No refused word reached the confirmation prompt.
  EXPECT_TRUE(app.confirmation->reasons().empty());
}

TEST(MeetingLocks, UnconfirmedAnswersLeaveTheLockAndIssueNoToken) {
  struct Case {
    ConfirmationOutcome answer;
    std::string state;
    std::string_view message;
  };
  // Each case uses a new app, so the reasons recorded for one outcome do not carry over into the
  // next.
  for (const Case& c : {Case{ConfirmationOutcome::Unavailable, "unavailable", kUnavailableSentence},
                        Case{ConfirmationOutcome::Declined, "declined", kDeclinedSentence}}) {
    LockingApp app;
    app.meeting("m1", 100);
    ASSERT_TRUE(app.lock(app.row("m1")).ok);
    app.confirmation->answer = c.answer;

    // An unconfirmed unlock still returns ok; the outcome is reported in "state", and the lock
    // stays on.
    auto unlock = app.unlock(app.row("m1"));
    ASSERT_TRUE(unlock.ok) << unlock.error_text();
    EXPECT_EQ(unlock.value,
              (Json{{"state", c.state}, {"lock", {{"locked", true}, {"unreadable", false}}}, {"message", c.message}}));
    // The file on disk is untouched, byte for byte.
    EXPECT_EQ(meeting_test::read_file(app.lock_file("m1")), kLockedBytes);

    auto authorize = app.authorize(app.row("m1"), "playback");
    ASSERT_TRUE(authorize.ok);
    // Authorize also returns ok with a null token and the same state and message.
    EXPECT_EQ(authorize.value, (Json{{"state", c.state}, {"token", nullptr}, {"message", c.message}}));
    // One prompt per call, in call order; each reason names the action it is for.
    EXPECT_EQ(app.confirmation->reasons(),
              (std::vector<std::string>{"remove the lock from a meeting on this Mac",
                                        "play a locked meeting's saved audio on this Mac"}));
  }
}

TEST(MeetingLocks, AMeetingThatIsNotLockedAsksNothing) {
  LockingApp app;
  app.meeting("m1", 100);
  // Without a lock there is nothing to remove, so the unlock answers "unlocked" with no prompt.
  auto unlock = app.unlock(app.row("m1"));
  EXPECT_EQ(unlock.text,
            R"({"state":"unlocked","lock":{"locked":false,"unreadable":false},"message":"This meeting is not locked."})");
  auto authorize = app.authorize(app.row("m1"), "open");
  EXPECT_EQ(authorize.text, R"({"state":"not-locked","token":null,"message":"This meeting is not locked."})");
  EXPECT_TRUE(app.confirmation->reasons().empty());
  // Neither call creates a lock file for a meeting that never had one.
  EXPECT_FALSE(fs::exists(app.lock_file("m1")));
}

TEST(MeetingLocks, AConfirmedUnlockWritesTheUnlockedFlagWithNoLockHeldDuringThePrompt) {
  LockingApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  ASSERT_TRUE(app.lock(app.row("m1")).ok);
  const std::string handle = app.row("m1");
  // While the prompt is up, the library and the command lock are free: a
  // snapshot and a lock of another meeting both go through.
  bool others_ran = false;
  // This hook runs while the prompt is open. A snapshot and a lock of m2 only succeed if neither
  // the library nor the command lock is held during the prompt.
  app.confirmation->while_prompting = [&] {
    auto other = app.row("m2");
    // A blocked snapshot or lock would deadlock here rather than return false.
    others_ran = app.lock(other).ok;
  };
  auto unlock = app.unlock(handle);
  ASSERT_TRUE(unlock.ok) << unlock.error_text();
  EXPECT_TRUE(others_ran);
  EXPECT_EQ(unlock.text,
            R"({"state":"unlocked","lock":{"locked":false,"unreadable":false},"message":"This meeting is no longer locked."})");
  // A confirmed unlock rewrites the file with the flag off; it does not delete it.
  EXPECT_EQ(meeting_test::read_file(app.lock_file("m1")), kUnlockedBytes);
  EXPECT_EQ(kUnlockedBytes.size(), 42u);
}

TEST(MeetingLocks, AnUnreadableLockCountsAsLockedAndAConfirmedUnlockReplacesIt) {
  LockingApp app;
  app.meeting("m1", 100);
  // Content that is not JSON puts the lock in the unreadable state.
  meeting_test::write_file(app.lock_file("m1"), "{not json");
  const std::string handle = app.row("m1");
  app.confirmation->answer = ConfirmationOutcome::Declined;
  auto declined = app.unlock(handle);
  // An unreadable lock is treated as locked, so an unlock still has to be confirmed.
  EXPECT_EQ(declined.value["lock"], (Json{{"locked", true}, {"unreadable", true}}));
  app.confirmation->answer = ConfirmationOutcome::Confirmed;
  auto unlocked = app.unlock(handle);
  EXPECT_EQ(unlocked.value["state"], "unlocked");
  // A confirmed unlock replaces the unreadable file with the standard unlocked bytes.
  EXPECT_EQ(meeting_test::read_file(app.lock_file("m1")), kUnlockedBytes);
}

TEST(MeetingLocks, AnUnlockConfirmedAfterTheMeetingMovedAwayRecreatesNothing) {
  LockingApp app;
  app.meeting("m1", 100);
  ASSERT_TRUE(app.lock(app.row("m1")).ok);
  const fs::path moved = app.tmp.path() / "moved-away";
  // As a move to the Trash would, while the owner is still at the prompt.
  app.confirmation->while_prompting = [&] { fs::rename(app.dir("m1"), moved); };
  auto unlock = app.unlock(app.row("m1"));
  ASSERT_FALSE(unlock.ok);
  // The unlock then fails because the flag cannot be written at the old path.
  EXPECT_EQ(unlock.value, (Json{{"code", nullptr}, {"message", "That lock could not be saved."}}));
  // The write does not recreate the folder at its old path.
  EXPECT_FALSE(fs::exists(app.dir("m1")));
  // The moved copy still has the locked flag, so the lock went with the folder.
  EXPECT_EQ(meeting_test::read_file(moved / "meeting-lock.json"), kLockedBytes);
}

TEST(MeetingLocks, HandlesThatAreNotHeldAreStale) {
  LockingApp app;
  app.meeting("m1", 100);
  // A well-formed handle that no snapshot ever issued.
  const std::string unknown = "6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6";
  // Before any snapshot there is no reader at all.
  EXPECT_EQ(app.lock(unknown).value, (Json{{"code", "view-stale"}, {"message", kStaleSentence}}));
  (void)app.snapshot();
  // Even after a snapshot there is a reader, but it does not hold this handle.
  EXPECT_EQ(app.lock(unknown).value, (Json{{"code", "view-stale"}, {"message", kStaleSentence}}));
  EXPECT_EQ(app.unlock(unknown).value, (Json{{"code", "view-stale"}, {"message", kStaleSentence}}));
  auto authorize = app.authorize(unknown, "open");
  // Authorize reports staleness as a successful result with state "stale", while lock and unlock
  // report it as an error.
  ASSERT_TRUE(authorize.ok);
  EXPECT_EQ(authorize.value, (Json{{"state", "stale"}, {"token", nullptr}, {"message", kStaleSentence}}));
  // A lookup leaves the row handle usable: the same handle still opens the note.
  const std::string row = app.row("m1");
  // Looking up an unknown handle did not drop the reader, so a handle from the latest snapshot
  // still works for authorize and for opening the note.
  EXPECT_EQ(app.authorize(row, "open").value["state"], "not-locked");
  EXPECT_EQ(app.open_note(row).value["state"], "transcript-only");
}

TEST(MeetingLocks, TheLockCheckLetsOnlyTheAuthorizedMeetingThrough) {
  LockingApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  const fs::path root = app.tmp.path();
  // A meeting without a lock file passes, even with no authorized id.
  EXPECT_EQ(refuse_locked_meeting(root, "m1", std::nullopt), std::nullopt);
  ASSERT_TRUE(app.lock(app.row("m1")).ok);
  EXPECT_EQ(refuse_locked_meeting(root, "m1", std::nullopt), std::string(kLockedRefusal));
  // An authorization for a different meeting does not let this one through.
  EXPECT_EQ(refuse_locked_meeting(root, "m1", std::string("m2")), std::string(kLockedRefusal));
  // Only an authorization naming this same meeting lifts the refusal.
  EXPECT_EQ(refuse_locked_meeting(root, "m1", std::string("m1")), std::nullopt);
  // A meeting that cannot be resolved is left to the caller's own read.
  EXPECT_EQ(refuse_locked_meeting(root, "../m1", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace desktop
