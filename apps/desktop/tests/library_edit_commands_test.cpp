/*
 * Drives the library title commands and the live meeting's note and context commands through the
 * app's command dispatcher, using a LibraryApp fixture that holds a temporary library, the shell
 * state and a cached library reader. The title tests follow the metadata revision. A real change
 * bumps the revision and drops the cached reader, while refusals and no-op renames leave the
 * revision, the reader and the metadata file bytes as they were. The operator-note save in the
 * library works on single-use handles, and each successful save returns the next one. The tests
 * reach the unavailable paths by clearing parts of shell state: the sitting task, storage
 * coordination, the storage context and the reader.
 */
#include <gtest/gtest.h>

#include "library_views_fixture.hpp"

namespace desktop {
namespace {

using library_test_support::LibraryApp;
namespace fs = std::filesystem;

const std::string kSpoken = "We should plan the launch for the spring season together.";

// Request body for library_set_meeting_title. expectedRevision must equal the library's current
// metadata revision, and a null title clears the stored name.
Json title_body(std::uint64_t revision, const std::string& id, const Json& title) {
  return Json{{"expectedRevision", revision}, {"meetingId", id}, {"title", title}};
}

// Raw bytes of the library metadata file, compared before and after refused commands to show that
// nothing was written.
std::string metadata_bytes(const LibraryApp& app) {
  return meeting_test::read_file(app.tmp.path() / "library/metadata.json");
}

TEST(LibraryMeetingTitle, SetClearAndUnchangedTitlesThroughTheDispatcher) {
  LibraryApp app;
  app.meeting("m1", 100, kSpoken);
  // The snapshot builds the cached reader that a successful rename is expected to drop.
  ASSERT_TRUE(app.snapshot().ok);
  ASSERT_TRUE(app.reader());

  // Surrounding spaces are trimmed, so "  Launch plan " is stored as "Launch plan", and the
  // revision moves from 0 to 1.
  auto set = app.invoke("library_set_meeting_title", title_body(0, "m1", "  Launch plan "));
  ASSERT_TRUE(set.ok) << set.error_text();
  EXPECT_EQ(set.value.dump(),
            R"({"state":"ok","revision":1,"changed":true,"folderId":null,"currentRevision":null,"message":""})");
  EXPECT_FALSE(app.reader());  // dropped: the next snapshot shows the new title
  EXPECT_EQ(app.snapshot().value["rows"][0]["label"], "Launch plan");
  EXPECT_EQ(app.snapshot().value["metadataRevision"], 1);

  // The same trimmed title at revision 1 changes nothing. The reply keeps revision 1, reports
  // changed as false with an explanatory message, and the cached reader survives.
  auto same = app.invoke("library_set_meeting_title", title_body(1, "m1", "Launch plan"));
  EXPECT_EQ(same.value.dump(),
            R"({"state":"ok","revision":1,"changed":false,"folderId":null,"currentRevision":null,)"
            R"("message":"That was already the name."})");
  EXPECT_TRUE(app.reader());  // nothing changed: the cached reader stays

  // A null title removes the stored name, so the row falls back to a label derived from the
  // transcript, with labelSource "derived".
  auto cleared = app.invoke("library_set_meeting_title", title_body(1, "m1", nullptr));
  EXPECT_EQ(cleared.value["state"], "ok");
  EXPECT_EQ(cleared.value["changed"], true);
  EXPECT_EQ(cleared.value["message"], "");
  const Json row = app.snapshot().value["rows"][0];
  EXPECT_EQ(row["labelSource"], "derived");
  EXPECT_EQ(row["label"], "We should plan the launch for the spring season together");
}

TEST(LibraryMeetingTitle, RefusalsLeaveTheMetadataFileUnchanged) {
  LibraryApp app;
  app.meeting("m1", 100);
  // A first title sets the revision to 1, which makes an expectedRevision of 0 one revision
  // behind.
  ASSERT_EQ(app.invoke("library_set_meeting_title", title_body(0, "m1", "First")).value["revision"], 1);
  const std::string before = metadata_bytes(app);

  struct Case {
    std::string name;
    Json body;
    std::string state;
    std::string message;
  };
  const std::string naming =
      "That name cannot be used. Names are up to 120 characters and cannot contain slashes or line breaks.";
  // Each case must come back as a refusal state rather than a dispatcher failure, with no revision
  // and the file unchanged. Only the revision conflict reports currentRevision (1). The
  // 121-character title is one past the 120 stated in the message, and an unknown meeting id gets
  // the same naming sentence.
  const std::vector<Case> cases = {
      {"one revision behind", title_body(0, "m1", "Second"), "revision-conflict",
       "Your folders changed somewhere else. Reload Meetings and try again."},
      {"121 characters", title_body(1, "m1", std::string(121, 'x')), "invalid-request", naming},
      {"a slash", title_body(1, "m1", "a/b"), "invalid-request", naming},
      {"no such meeting", title_body(1, "m9", "Other"), "invalid-request", naming},
  };
  for (const auto& c : cases) {
    auto answer = app.invoke("library_set_meeting_title", c.body);
    ASSERT_TRUE(answer.ok) << c.name;
    EXPECT_EQ(answer.value["state"], c.state) << c.name;
    EXPECT_EQ(answer.value["message"], c.message) << c.name;
    EXPECT_EQ(answer.value["changed"], false) << c.name;
    EXPECT_EQ(answer.value["revision"], nullptr) << c.name;
    EXPECT_EQ(answer.value["currentRevision"], c.state == "revision-conflict" ? Json(1) : Json(nullptr)) << c.name;
    EXPECT_EQ(metadata_bytes(app), before) << c.name;
  }

  // A negative expectedRevision is rejected by the dispatcher itself (ok is false), unlike the
  // refusal states above.
  Json negative_body = title_body(0, "m1", "x");
  negative_body["expectedRevision"] = -1;
  auto negative = app.invoke("library_set_meeting_title", negative_body);
  EXPECT_FALSE(negative.ok);

  // A setup recording refuses every rename, even one that would change nothing.
  **app.shell.state.sitting_task.lock() = SittingTaskControl{};
  // "First" is already the name, yet the setup refusal still applies, so this check comes before
  // the unchanged-title check.
  auto during_setup = app.invoke("library_set_meeting_title", title_body(1, "m1", "First"));
  EXPECT_EQ(during_setup.value["state"], "unavailable");
  EXPECT_EQ(during_setup.value["message"], "Finish the setup recording before changing folders or titles.");
  // Clearing the sitting task again lets the next case reach the storage check instead of the
  // setup refusal.
  app.shell.state.sitting_task.lock().value()->reset();

  // Emptying storage coordination leaves no writer, so the rename is reported as unavailable and
  // the file stays as before.
  app.shell.state.storage_coordination->lock().value()->reset();
  auto no_writer = app.invoke("library_set_meeting_title", title_body(1, "m1", "Third"));
  EXPECT_EQ(no_writer.value["state"], "unavailable");
  EXPECT_EQ(no_writer.value["message"], "Renaming is unavailable. Reopen the app and try again.");
  EXPECT_EQ(metadata_bytes(app), before);
}

TEST(LiveMeetingDocuments, SaveAndReadTheOpenMeetingsNoteAndContext) {
  LibraryApp app;
  // With no meeting open in the model, both reads fail with the same sentence.
  for (const char* command : {"operator_note", "meeting_context"}) {
    auto none = app.invoke(command);
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.error_text(), "There is no meeting open.");
  }
  app.meeting("m1", 100);
  // The live note and context commands act on the model's meeting_id, so setting it opens m1 for
  // them.
  lock_or_panic(app.shell.state.model)->meeting_id = "m1";

  auto note = app.invoke("save_operator_note", Json{{"text", "Ask about the budget"}});
  ASSERT_TRUE(note.ok) << note.error_text();
  EXPECT_EQ(note.value.dump(), R"({"text":"Ask about the budget","unreadable":false})");
  // On disk the note holds only a schema tag and the text. The unreadable flag exists only in the
  // reply.
  EXPECT_EQ(meeting_test::read_file(app.dir("m1") / "operator-note.json"),
            R"({"schema":"operator-note/1","text":"Ask about the budget"})");
  EXPECT_EQ(app.invoke("operator_note").value.dump(), R"({"text":"Ask about the budget","unreadable":false})");

  auto context = app.invoke("save_meeting_context", Json{{"text", "Quarterly review"}});
  ASSERT_TRUE(context.ok) << context.error_text();
  EXPECT_EQ(app.invoke("meeting_context").value.dump(), R"({"text":"Quarterly review","unreadable":false})");
  // A context of 16385 characters is refused with its own sentence, and the saved context stays
  // "Quarterly review".
  auto too_long = app.invoke("save_meeting_context", Json{{"text", std::string(16385, 'x')}});
  ASSERT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.error_text(), "That context is too long to save.");
  EXPECT_EQ(app.invoke("meeting_context").value["text"], "Quarterly review");

  // The meeting left for the Trash: a late save is refused and brings nothing back.
  fs::rename(app.dir("m1"), app.tmp.path() / "moved-away");
  auto late = app.invoke("save_operator_note", Json{{"text", "late"}});
  ASSERT_FALSE(late.ok);
  EXPECT_EQ(late.error_text(), "That note could not be saved.");
  auto late_context = app.invoke("save_meeting_context", Json{{"text", "late"}});
  EXPECT_EQ(late_context.error_text(), "That context could not be saved.");
  EXPECT_FALSE(fs::exists(app.dir("m1")));

  // Without a storage context, the read fails with the storage sentence, not the no-meeting one.
  app.shell.state.storage_context->lock().value()->reset();
  EXPECT_EQ(app.invoke("operator_note").error_text(), "Local storage is unavailable.");
}

TEST(LibraryOperatorNote, EachSaveSpendsItsHandleAndHandsBackTheNext) {
  LibraryApp app;
  app.meeting("m1", 100);
  ASSERT_TRUE(app.snapshot().ok);
  // Asks the cached reader for a note handle for m1 without opening the note view.
  const std::string first = *app.reader()->retain_operator_note_handle("m1");

  auto saved = app.invoke("library_save_operator_note", Json{{"handle", first}, {"text", "one"}});
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(saved.value["operatorNote"].dump(), R"({"text":"one","unreadable":false})");
  EXPECT_EQ(saved.value["message"], "Your notes were saved on this Mac.");
  const std::string second = saved.value["operatorNoteHandle"];
  EXPECT_NE(second, first);

  auto again = app.invoke("library_save_operator_note", Json{{"handle", second}, {"text", "two"}});
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.value["operatorNote"]["text"], "two");

  // The spent handle is refused and nothing is written.
  auto spent = app.invoke("library_save_operator_note", Json{{"handle", second}, {"text", "three"}});
  // Reusing a spent handle fails with the registered meeting-changed-unavailable code and
  // sentence, and the file still holds "two".
  ASSERT_FALSE(spent.ok);
  EXPECT_EQ(spent.value.dump(),
            R"({"code":"meeting-changed-unavailable","message":"This meeting changed or is no longer available. )"
            R"(Reopen it and try again."})");
  EXPECT_EQ(meeting_test::read_file(app.dir("m1") / "operator-note.json"), R"({"schema":"operator-note/1","text":"two"})");

  // A later snapshot voids the handle the last save returned.
  const std::string third = again.value["operatorNoteHandle"];
  // A new snapshot voids every earlier handle, including the one the last save returned.
  ASSERT_TRUE(app.snapshot().ok);
  EXPECT_FALSE(app.invoke("library_save_operator_note", Json{{"handle", third}, {"text", "four"}}).ok);

  // Too long: the write's sentence, with no code.
  const std::string fourth = *app.reader()->retain_operator_note_handle("m1");
  // 262145 characters is refused with the write's plain sentence and a null code, unlike handle
  // failures, which carry a registered code.
  auto too_long = app.invoke("library_save_operator_note", Json{{"handle", fourth}, {"text", std::string(262145, 'x')}});
  ASSERT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.value["message"], "That note is too long to save.");
  EXPECT_EQ(too_long.value["code"], nullptr);

  // Without a reader the library is unavailable.
  app.shell.state.library_reader.lock().value()->reset();
  auto no_reader = app.invoke("library_save_operator_note", Json{{"handle", fourth}, {"text", "x"}});
  // With the reader cleared, the failure carries the meeting-library-unavailable code.
  EXPECT_EQ(no_reader.value["code"], "meeting-library-unavailable");
}

}  // namespace
}  // namespace desktop
