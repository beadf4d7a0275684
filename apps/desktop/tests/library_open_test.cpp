// The transcript, evidence and search views and the commands that open them,
// through the real dispatcher on a temporary storage root. The default
// opener is replaced by a recording one; the real opener's child handling has
// its own tests (default_opener_test.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "dispatcher.hpp"
#include "fsx.hpp"
#include "library_open.hpp"
#include "library_views_fixture.hpp"

namespace desktop {
namespace {

using library_test_support::keys_of;
using library_test_support::LibraryApp;
using ::library_test::FakeProjector;
using ::library_test::FixtureTurn;
using ::library_test::LibraryMeeting;
namespace fs = std::filesystem;
namespace np = session_core::note_projection;
using namespace std::chrono_literals;

// Meeting ids are UUIDs: the transcript loader refuses any other id.
const std::string M1 = "11111111-1111-4111-8111-111111111111";
const std::string M2 = "22222222-2222-4222-8222-222222222222";
const std::string M3 = "33333333-3333-4333-8333-333333333333";

// Every stale answer below expects this exact sentence, whether it comes back in a view's message
// or in a file command's error value.
constexpr std::string_view kStale = "That view is no longer current. Reopen it and try again.";

// Records every path it is asked to open; answers `result`. With `hold` set
// it blocks inside open() until released, like an opener whose viewer stays
// in the foreground.
class RecordingOpener final : public Opener {
 public:
  // Records the path and sets entered_ before waiting, so wait_entered returns as soon as the call
  // begins, even while the call is held. The wait gives up the mutex, so calls() and release() can
  // run from the test thread meanwhile. With hold false the predicate is already true and open()
  // returns at once.
  bool open(const fs::path& path) override {
    std::unique_lock lock(mutex_);
    opened.push_back(path);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold || released_; });
    return result;
  }
  // Returns false only if no open() began within the bound. entered_ is never reset, so a given
  // opener reports true for good after its first call; the loop test installs a fresh opener for
  // each case.
  bool wait_entered(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return entered_; });
  }
  // released_ stays set, so any later open() on this opener returns without waiting even with hold
  // set.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while another thread is
  // inside open().
  std::vector<fs::path> calls() {
    std::lock_guard lock(mutex_);
    return opened;
  }

  // Read inside open() under the mutex; tests set result and hold before the call that reaches the
  // opener.
  bool result = true;
  bool hold = false;
  // Public, but tests read it through calls() so the read is locked.
  std::vector<fs::path> opened;

 private:
  // Guards opened, entered_ and released_. The one condition variable signals both that a call
  // began and that it was released.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Passes the row handle for the meeting and, by default, a JSON null lock token. EXPECT rather
// than ASSERT lets the caller keep going with whatever value came back.
Json open_note(LibraryApp& app, const std::string& id, const Json& token = nullptr) {
  auto view = app.invoke("library_open_note", Json{{"handle", app.row_handle(id)}, {"lockToken", token}});
  EXPECT_TRUE(view.ok) << view.error_text();
  return view.value;
}

// Returns the whole answer, ok flag included, so tests can tell a view state apart from an error.
// The handle is passed through as given, which lets tests send made-up handles.
testing::Answer open_transcript(LibraryApp& app, const Json& handle) {
  return app.invoke("library_open_transcript", Json{{"handle", handle}});
}
// The lock token defaults to JSON null, which the locked-meeting test treats as the "no token"
// case.
testing::Answer open_file(LibraryApp& app, const Json& handle, const Json& token = nullptr) {
  return app.invoke("library_open_transcript_file", Json{{"handle", handle}, {"lockToken", token}});
}
testing::Answer search(LibraryApp& app, const std::string& query) {
  return app.invoke("preview_library_search", Json{{"query", query}});
}

// Replaces the shell's default opener and hands back the shared pointer, so the test can read what
// was opened. Installing again gives a fresh, empty record.
std::shared_ptr<RecordingOpener> install_opener(LibraryApp& app) {
  auto opener = std::make_shared<RecordingOpener>();
  app.shell.state.default_opener = opener;
  return opener;
}

// The marker is an empty regular file at the storage root; a directory of the same name does not
// enable search.
void enable_search(LibraryApp& app) { meeting_test::write_file(app.tmp.path() / "search-probe.flag", ""); }

// A missing log yields an empty vector, because a stream that fails to open reads no lines.
std::vector<std::string> log_lines(LibraryApp& app) {
  std::vector<std::string> lines;
  std::ifstream in(app.tmp.path() / "search-probe-log.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A "ready" meeting whose one claim cites "ship" in the first turn.
void ready_meeting_with_claim(LibraryApp& app, const std::string& id) {
  // LibraryMeeting builds the meeting files under the temporary root; make_ready and write must
  // both come before the projector is installed for the note view to show claims.
  LibraryMeeting m(app.tmp, id, 100);
  m.set_turns({{"We ship on Friday."}, {"Bob will write the notes."}});
  m.make_ready();
  m.write();
  auto projector = std::make_shared<FakeProjector>();
  const std::string summary = "Quarterly shipping is on Friday.";
  // The locator picks turn 0, characters [3, 7) of "We ship on Friday.": W=0, e=1, space=2, then
  // s=3 through p=6, so the cited text is "ship". The claim's second field is the sha of its own
  // text. The word "Quarterly" in this summary is what the claims search test looks for.
  projector->claims[id] = {np::ProjectedClaim{1, meeting_test::sha(summary), np::ClaimType::Summary, summary,
                                              {np::ProjectedLocator{0, 3, 7, std::string(64, 'a')}}}};
  **app.shell.state.note_projector.lock() = projector;
}

// The note view hands out a transcript handle. That handle opens the in-app view once, and the
// view in turn hands out a separate file handle.
TEST(LibraryTranscriptView, OpensOnceWithItsTurnsAndAFileHandle) {
  LibraryApp app;
  app.meeting(M1, 100, "hello there");
  const Json note = open_note(app, M1);
  ASSERT_TRUE(note["transcriptHandle"].is_string());

  auto view = open_transcript(app, note["transcriptHandle"]);
  ASSERT_TRUE(view.ok) << view.error_text();
  const Json& v = view.value;
  // The exact key set is compared, so adding or dropping a field in the transcript view breaks
  // this check.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"state", "meetingId", "transcriptFileHandle",
                                                   "currentTranscriptSha256", "turns", "speakerSuggestions",
                                                   "warnings", "message"}));
  EXPECT_EQ(v["state"], "transcript");
  EXPECT_EQ(v["message"], "Retained transcript from this Preview meeting.");
  EXPECT_EQ(v["meetingId"], M1);
  // The transcript view and the note view name the same transcript digest.
  EXPECT_EQ(v["currentTranscriptSha256"], note["regenerationSourceSha256"]);
  ASSERT_EQ(v["turns"].size(), 1u);
  EXPECT_EQ(v["turns"][0]["text"], "hello there");
  EXPECT_EQ(v["turns"][0]["sourceTurnIndex"], 0);
  EXPECT_EQ(v["speakerSuggestions"].dump(), R"({"state":"none"})");
  EXPECT_TRUE(v["transcriptFileHandle"].is_string());

  // The same handle twice: the in-app view answers stale, the file view
  // refuses with "view-stale"; neither opens anything.
  auto opener = install_opener(app);
  // A spent handle is still answered with ok and a stale view, not with an error; every meeting
  // field is emptied.
  auto again = open_transcript(app, note["transcriptHandle"]);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["state"], "stale");
  EXPECT_EQ(again.value["message"], kStale);
  EXPECT_EQ(again.value["meetingId"], nullptr);
  EXPECT_EQ(again.value["turns"], Json::array());
  // The file command, given an already spent transcript handle, fails with an error value carrying
  // the view-stale code rather than a view.
  auto file_again = open_file(app, note["transcriptHandle"]);
  ASSERT_FALSE(file_again.ok);
  EXPECT_EQ(file_again.value.dump(), R"({"code":"view-stale","message":")" + std::string(kStale) + R"("})");
  EXPECT_TRUE(opener->calls().empty());
}

TEST(LibraryTranscriptView, AMeetingThatStartsRecordingRefusesItsTranscript) {
  LibraryApp app;
  app.meeting(M1, 100);
  const Json note = open_note(app, M1);
  // The lease is held until the end of the test. It is taken after the note view was issued, so a
  // handle issued before recording began no longer opens.
  auto lease = app.coordination()->acquire(M1);
  ASSERT_TRUE(lease);
  auto view = open_transcript(app, note["transcriptHandle"]);
  EXPECT_EQ(view.value["state"], "stale");
}

TEST(LibraryTranscriptView, WithoutAReaderItIsUnavailable) {
  LibraryApp app;
  // No meeting or snapshot has been made in this app. All three commands then answer
  // "unavailable", each in its own form: a view state, a full evidence object with null fields,
  // and an error code. The evidence message says "local library", while the transcript message
  // says "local Preview library".
  auto view = open_transcript(app, "00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.value["state"], "unavailable");
  EXPECT_EQ(view.value["message"], "The local Preview library is unavailable. Reopen the app and try again.");
  auto evidence = app.invoke("preview_library_open_evidence", Json{{"handle", "x"}, {"locatorOrdinal", 0}});
  EXPECT_EQ(evidence.value.dump(),
            R"({"state":"unavailable","transcriptHandle":null,"meetingId":null,"sourceTurnIndex":null,"start":null,)"
            R"("end":null,"text":null,"message":"The local library is unavailable. Reopen the app and try again."})");
  auto file = open_file(app, "x");
  EXPECT_EQ(file.value["code"], "meeting-library-unavailable");
}

TEST(LibraryEvidenceView, CitesTheExactTextAndVoidsOnlyTheOpenHandles) {
  LibraryApp app;
  ready_meeting_with_claim(app, M1);
  const Json note = open_note(app, M1);
  ASSERT_EQ(note["state"], "note");
  const std::string claim = note["claims"][0]["handle"];

  // One locator: ordinal 1 does not exist, and the claim handle is spent by the try.
  auto view = app.invoke("preview_library_open_evidence", Json{{"handle", claim}, {"locatorOrdinal", 0}});
  ASSERT_TRUE(view.ok) << view.error_text();
  const Json& v = view.value;
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"state", "transcriptHandle", "meetingId", "sourceTurnIndex",
                                                   "start", "end", "text", "message"}));
  EXPECT_EQ(v["state"], "evidence");
  EXPECT_EQ(v["message"], "Exact text from the retained transcript locator.");
  EXPECT_EQ(v["meetingId"], M1);
  EXPECT_EQ(v["sourceTurnIndex"], 0);
  EXPECT_EQ(v["start"], 3);
  EXPECT_EQ(v["end"], 7);
  // The span 3..7 matches the locator written by ready_meeting_with_claim.
  EXPECT_EQ(v["text"], "ship");
  // The evidence view hands out its own transcript handle, separate from the note view's.
  ASSERT_TRUE(v["transcriptHandle"].is_string());

  // The note view's operator-note handle still saves.
  auto saved = app.invoke("library_save_operator_note",
                          Json{{"handle", note["operatorNoteHandle"]}, {"text", "after the evidence"}});
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(saved.value["operatorNote"]["text"], "after the evidence");
  // Its transcript handle lived in the map the evidence view voided. (A
  // handle not held voids every map, so this comes after the save.)
  auto reader = app.reader();
  EXPECT_FALSE(reader->open_handles.contains(note["transcriptHandle"].get<std::string>()));
  // The handle just issued by the evidence view is still held, so it is the only open transcript
  // handle checked here to survive.
  EXPECT_TRUE(reader->open_handles.contains(v["transcriptHandle"].get<std::string>()));
  EXPECT_EQ(open_transcript(app, note["transcriptHandle"]).value["state"], "stale");

  // A locator that does not exist, and a spent handle, answer stale with every key null.
  const Json again = open_note(app, M1);
  // The claim has exactly one locator, so ordinal 1 is out of range.
  auto missing = app.invoke("preview_library_open_evidence",
                            Json{{"handle", again["claims"][0]["handle"]}, {"locatorOrdinal", 1}});
  EXPECT_EQ(missing.value.dump(),
            R"({"state":"stale","transcriptHandle":null,"meetingId":null,"sourceTurnIndex":null,"start":null,)"
            R"("end":null,"text":null,"message":")" + std::string(kStale) + R"("})");
  auto spent = app.invoke("preview_library_open_evidence", Json{{"handle", claim}, {"locatorOrdinal", 0}});
  EXPECT_EQ(spent.value["state"], "stale");
}

TEST(LibrarySearch, WithoutTheMarkerNothingIsSearchedOrLogged) {
  LibraryApp app;
  app.meeting(M1, 100, "hello there");
  (void)app.snapshot();
  auto found = search(app, "hello");
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value.dump(),
            R"({"state":"probe-disabled","results":[],"totalMatches":0,"unavailableCount":0,)"
            R"("message":"Search across meetings is not enabled."})");
  // Opening a result is refused in the same way, whatever the handle, and neither call creates the
  // log.
  auto opened = app.invoke("preview_library_open_search_result", Json{{"handle", "x"}});
  EXPECT_EQ(opened.value["state"], "probe-disabled");
  EXPECT_EQ(opened.value["message"], "Search across meetings is not enabled.");
  EXPECT_FALSE(fs::exists(app.tmp.path() / "search-probe-log.jsonl"));
  // A directory of that name is not a marker either.
  fs::create_directory(app.tmp.path() / "search-probe.flag");
  EXPECT_EQ(search(app, "hello").value["state"], "probe-disabled");
  EXPECT_FALSE(fs::exists(app.tmp.path() / "search-probe-log.jsonl"));
}

TEST(LibrarySearch, EachCallLogsOneLineAndTheResultsOpen) {
  LibraryApp app;
  enable_search(app);
  // M1's only turn contains "hello" in lowercase.
  app.meeting(M1, 100, "hello there");
  {
    LibraryMeeting m(app.tmp, M2, 200);
    // The second field marks this turn. Its "Hello" matches the lowercase query later, so matching
    // ignores case, and the result comes back as kind "withheld".
    m.set_turns({{"Hello from a voice that was not ours.", true}});
    m.write();
  }
  (void)app.snapshot();

  // One character: invalid, with its sentence; logged all the same.
  auto invalid = search(app, "h");
  ASSERT_TRUE(invalid.ok);
  EXPECT_EQ(invalid.value.dump(),
            R"({"state":"invalid","results":[],"totalMatches":0,"unavailableCount":0,)"
            R"("message":"Enter at least two characters to search retained text."})");
  ASSERT_EQ(log_lines(app).size(), 1u);
  // The whole line must match: a positive millisecond timestamp with no leading zero, then event
  // "invoked", with the keys in that order.
  EXPECT_TRUE(std::regex_match(log_lines(app)[0], std::regex(R"(\{"ts_epoch_ms":[1-9][0-9]*,"event":"invoked"\})")))
      << log_lines(app)[0];
  struct stat st {};
  ASSERT_EQ(::stat((app.tmp.path() / "search-probe-log.jsonl").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. With the common
  // mask 022, the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);  // the process's ordinary mode, not private

  (void)app.snapshot();  // the failed search voided nothing new, but start from a fresh view
  auto found = search(app, "hello");
  ASSERT_TRUE(found.ok);
  const Json& f = found.value;
  EXPECT_EQ(f["state"], "results");
  EXPECT_EQ(f["message"], "Exact results from the current library snapshot.");
  // One result is M1's transcript match; the other is M2's withheld turn.
  ASSERT_EQ(f["results"].size(), 2u);
  const Json* transcript = nullptr;
  const Json* withheld = nullptr;
  for (const auto& r : f["results"]) {
    // Every result carries the same nine keys, whatever its kind.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"handle", "kind", "meetingId", "text", "sourceTurnIndex", "start",
                                                     "end", "claimOrdinal", "transcriptAvailable"}));
    if (r["kind"] == "transcript") transcript = &r;
    if (r["kind"] == "withheld") withheld = &r;
  }
  ASSERT_NE(transcript, nullptr);
  ASSERT_NE(withheld, nullptr);
  EXPECT_EQ((*transcript)["meetingId"], M1);
  EXPECT_EQ((*transcript)["text"], "hello");
  // "hello" occupies [0, 5) of "hello there".
  EXPECT_EQ((*transcript)["start"], 0);
  EXPECT_EQ((*transcript)["end"], 5);
  EXPECT_EQ((*transcript)["transcriptAvailable"], true);
  EXPECT_EQ((*withheld)["meetingId"], M2);
  // A withheld match never carries its text to the page.
  EXPECT_EQ((*withheld)["text"], nullptr);
  EXPECT_EQ((*withheld)["transcriptAvailable"], false);
  // The invalid search logged one line and this search logs a second; the checks on the results
  // write nothing.
  EXPECT_EQ(log_lines(app).size(), 2u);

  // Opening the withheld result answers withheld; its handle opens no text.
  const std::string withheld_handle = (*withheld)["handle"];
  const std::string transcript_handle = (*transcript)["handle"];
  // Opening a withheld result still hands back a transcript handle, and opening that handle also
  // answers "withheld", with a different sentence.
  auto w = app.invoke("preview_library_open_search_result", Json{{"handle", withheld_handle}});
  EXPECT_EQ(w.value["state"], "withheld");
  EXPECT_EQ(w.value["message"], "A voice check withheld this matching turn. It is not shown as transcript text.");
  auto refused = open_transcript(app, w.value["transcriptHandle"]);
  EXPECT_EQ(refused.value["state"], "withheld");
  EXPECT_EQ(refused.value["message"], "A voice check withheld that matching turn from transcript text.");
  // Opening the handle in the transcript view adds no log line. Only the search-result open
  // logged, as "opened".
  EXPECT_EQ(log_lines(app).size(), 3u);
  EXPECT_TRUE(log_lines(app)[2].ends_with(R"(,"event":"opened"})"));

  // Opening a result voided every other handle of the search.
  auto gone = app.invoke("preview_library_open_search_result", Json{{"handle", transcript_handle}});
  // The search-result stale answer has no "text" key, unlike the evidence view's stale answer.
  EXPECT_EQ(gone.value.dump(), R"({"state":"stale","transcriptHandle":null,"meetingId":null,"sourceTurnIndex":null,)"
                               R"("start":null,"end":null,"message":")" + std::string(kStale) + R"("})");
  // A stale open is still logged.
  EXPECT_EQ(log_lines(app).size(), 4u);

  // From a fresh search, the transcript result opens at its place.
  auto fresh = search(app, "there");
  ASSERT_EQ(fresh.value["results"].size(), 1u);
  auto t = app.invoke("preview_library_open_search_result", Json{{"handle", fresh.value["results"][0]["handle"]}});
  EXPECT_EQ(t.value["state"], "transcript");
  EXPECT_EQ(t.value["message"], "Opening the exact retained transcript turn that matched.");
  EXPECT_EQ(t.value["sourceTurnIndex"], 0);
  EXPECT_EQ(t.value["start"], 6);
  EXPECT_EQ(t.value["end"], 11);
  // The handle from a search result opens the whole meeting in the transcript view.
  auto shown = open_transcript(app, t.value["transcriptHandle"]);
  EXPECT_EQ(shown.value["state"], "transcript");
  EXPECT_EQ(shown.value["meetingId"], M1);
  // Six lines: the invalid search, "hello", the withheld open, the stale open, "there", and this
  // open. The transcript-view calls logged nothing.
  EXPECT_EQ(log_lines(app).size(), 6u);
}

TEST(LibrarySearch, ClaimsAndLockedMeetingsNeverReachThePage) {
  LibraryApp app;
  enable_search(app);
  ready_meeting_with_claim(app, M1);  // only its claim says "quarterly"
  app.meeting(M2, 200, "quarterly numbers");
  // M2 is locked after it is written, so its matching turn is never searched.
  ASSERT_TRUE(meeting_lock::write(app.dir(M2), true));
  (void)app.snapshot();

  auto found = search(app, "quarterly");
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value["state"], "no-results");
  EXPECT_EQ(found.value["message"], "No retained transcript, title, or folder matched that search.");
  EXPECT_EQ(found.value["results"], Json::array());
  // The count is 1, so the locked meeting's "quarterly numbers" was not counted at all; the claim
  // is counted but not listed.
  EXPECT_EQ(found.value["totalMatches"], 1);  // the claim, as the search counted it

  // With an unreadable meeting the same search is incomplete.
  fs::create_directories(app.tmp.meetings() / M3);
  // A meeting.json of just "{" does not parse, so M3 cannot be read.
  meeting_test::write_file(app.tmp.meetings() / M3 / "meeting.json", "{");
  (void)app.invoke("library_snapshot", Json{{"rebuild", true}});
  auto incomplete = search(app, "quarterly");
  EXPECT_EQ(incomplete.value["state"], "incomplete");
  EXPECT_EQ(incomplete.value["message"],
            "No retained transcript, title, or folder match was found among readable meetings. 1 could not be "
            "searched.");
  // With no match counted, the incomplete message drops the transcript, title and folder wording.
  auto none = search(app, "zebra");
  EXPECT_EQ(none.value["state"], "incomplete");
  EXPECT_EQ(none.value["message"], "No match was found among readable meetings. 1 could not be searched.");
}

TEST(LibrarySearch, MeetingResultsOpenByWhetherTheyHaveATranscript) {
  LibraryApp app;
  enable_search(app);
  {
    LibraryMeeting captured(app.tmp, M1, 100);  // no transcript
    captured.write();
  }
  app.meeting(M2, 200, "nothing to see");
  (void)app.snapshot();
  // The helper asserts inside a void lambda, which gtest allows. M2's first title is set against
  // revision 1, right after M1's set at 0, so the expected revision advances across meetings
  // rather than per meeting.
  auto title = [&](std::uint64_t revision, const std::string& id, const std::string& text) {
    auto set = app.invoke("library_set_meeting_title",
                          Json{{"expectedRevision", revision}, {"meetingId", id}, {"title", text}});
    ASSERT_TRUE(set.ok) << set.error_text();
  };
  title(0, M1, "Budget review");
  title(1, M2, "Budget follow-up");
  (void)app.snapshot();

  // Both titles match the lowercase query. Only M2, which has a transcript, reports
  // transcriptAvailable.
  auto found = search(app, "budget");
  ASSERT_EQ(found.value["state"], "results");
  ASSERT_EQ(found.value["results"].size(), 2u);
  for (const auto& r : found.value["results"]) {
    EXPECT_EQ(r["kind"], "meeting");
    EXPECT_EQ(r["text"], r["meetingId"] == M1 ? "Budget review" : "Budget follow-up");
    EXPECT_EQ(r["transcriptAvailable"], r["meetingId"] == M2);
  }
  // Copied rather than referenced, because found is reassigned below. The index is chosen because
  // the result order is not assumed.
  const Json without = found.value["results"][found.value["results"][0]["meetingId"] == M1 ? 0 : 1];
  // A meeting with no transcript opens as "metadata-only": the meeting id is given, but no
  // transcript handle.
  auto metadata_only = app.invoke("preview_library_open_search_result", Json{{"handle", without["handle"]}});
  EXPECT_EQ(metadata_only.value.dump(),
            R"({"state":"metadata-only","transcriptHandle":null,"meetingId":")" + M1 +
                R"(","sourceTurnIndex":null,"start":null,"end":null,)"
                R"("message":"No transcript was created for this retained meeting."})");

  // "follow" matches only M2's title "Budget follow-up".
  found = search(app, "follow");
  ASSERT_EQ(found.value["results"].size(), 1u);
  auto meeting = app.invoke("preview_library_open_search_result", Json{{"handle", found.value["results"][0]["handle"]}});
  EXPECT_EQ(meeting.value["state"], "meeting");
  EXPECT_EQ(meeting.value["message"], "Opening this retained meeting's canonical transcript.");
  // The handle from a meeting result opens that meeting's transcript, whose first turn is the text
  // written for M2.
  EXPECT_EQ(open_transcript(app, meeting.value["transcriptHandle"]).value["turns"][0]["text"], "nothing to see");

  // A result whose meeting was locked after the search opens as stale.
  found = search(app, "follow");
  ASSERT_TRUE(meeting_lock::write(app.dir(M2), true));
  auto locked = app.invoke("preview_library_open_search_result", Json{{"handle", found.value["results"][0]["handle"]}});
  EXPECT_EQ(locked.value["state"], "stale");
}

TEST(LibrarySearch, AClaimHandleDoesNotOpenAsASearchResult) {
  LibraryApp app;
  enable_search(app);
  ready_meeting_with_claim(app, M1);
  const Json note = open_note(app, M1);
  // A claim handle from the note view is not accepted by the search-result command. It answers
  // stale and hands out no transcript handle.
  auto opened = app.invoke("preview_library_open_search_result", Json{{"handle", note["claims"][0]["handle"]}});
  EXPECT_EQ(opened.value["state"], "stale");
  EXPECT_EQ(opened.value["transcriptHandle"], nullptr);
}

// Whatever stands at the log's path that is not a regular file gets no line,
// and the search answers at once all the same: it runs on the main thread,
// where an open that waits (a FIFO with no reader) would hang the window.
TEST(LibrarySearch, TheLogIsWrittenOnlyToARegularFileAndNeverHoldsTheSearch) {
  // Each kind puts something other than a regular file at the log's path before the search.
  enum class Kind { LinkToFile, DanglingLink, FifoWithoutReader, FifoWithReader, Directory };
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case& c : {Case{"a link to a file", Kind::LinkToFile}, Case{"a dangling link", Kind::DanglingLink},
                        Case{"a FIFO nobody reads", Kind::FifoWithoutReader},
                        Case{"a FIFO with a reader", Kind::FifoWithReader}, Case{"a directory", Kind::Directory}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app and temporary root, so nothing left at the log path carries over.
    LibraryApp app;
    enable_search(app);
    app.meeting(M1, 100, "hello there");
    const fs::path log = app.tmp.path() / "search-probe-log.jsonl";
    const fs::path elsewhere = app.tmp.path() / "elsewhere.txt";
    // Holds the FIFO's read end in the reader case, and is reused to unblock a hung writer in the
    // other FIFO case.
    session_core::fsx::UniqueFd reader;
    switch (c.kind) {
      case Kind::LinkToFile:
        meeting_test::write_file(elsewhere, "kept");
        // After the search the target must still read "kept", so nothing was written through the
        // link.
        fs::create_symlink(elsewhere, log);
        break;
      // After the search the link's target must still not exist, so the search created nothing
      // through it.
      case Kind::DanglingLink: fs::create_symlink(elsewhere, log); break;
      case Kind::FifoWithoutReader: ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); break;
      case Kind::FifoWithReader:
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        // POSIX lets a non-blocking open of a FIFO's read end return at once, even with no writer.
        reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        break;
      case Kind::Directory: fs::create_directory(log); break;
    }
    (void)app.snapshot();

    // Runs on another thread so that a hang shows up as a timeout instead of stopping the whole
    // run.
    auto pending = std::async(std::launch::async, [&] { return search(app, "hello"); });
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the search did not answer";
      // Let the blocked open through, so the test can end.
      if (!reader) reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // If the search was stuck opening the FIFO, it finishes once the read end opened above exists.
    auto found = pending.get();
    ASSERT_TRUE(found.ok) << found.error_text();
    EXPECT_EQ(found.value["state"], "results");
    EXPECT_EQ(found.value["results"].size(), 1u);
    // The window still answers.
    EXPECT_TRUE(app.invoke("app_snapshot").ok);

    switch (c.kind) {
      case Kind::LinkToFile: EXPECT_EQ(meeting_test::read_file(elsewhere), "kept"); break;
      case Kind::DanglingLink: EXPECT_FALSE(fs::exists(elsewhere)); break;
      case Kind::FifoWithReader: {
        // No writer is left: end of file, with nothing before it.
        char byte = 0;
        // A non-blocking read on an empty FIFO with no writer returns 0. Any byte written by the
        // search would be read here first.
        EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "a line reached the FIFO";
        break;
      }
      // The FIFO is left in place, not replaced with a regular log file.
      case Kind::FifoWithoutReader: EXPECT_TRUE(fs::is_fifo(log)); break;
      // Nothing was created inside the directory.
      case Kind::Directory: EXPECT_TRUE(fs::is_empty(log)); break;
    }
  }
}

TEST(LibraryTranscriptFile, OpensTheVerifiedFileAfterItsChecks) {
  LibraryApp app;
  app.meeting(M1, 100);
  auto opener = install_opener(app);
  const Json note = open_note(app, M1);
  auto view = open_transcript(app, note["transcriptHandle"]);
  // Kept so the exact path handed to the opener can be checked against it.
  const std::string digest = view.value["currentTranscriptSha256"];

  auto opened = open_file(app, view.value["transcriptFileHandle"]);
  ASSERT_TRUE(opened.ok) << opened.error_text();
  // A successful open answers with only a new file handle.
  EXPECT_EQ(keys_of(opened.value), std::vector<std::string>{"transcriptFileHandle"});
  ASSERT_TRUE(opened.value["transcriptFileHandle"].is_string());
  ASSERT_EQ(opener->calls().size(), 1u);
  // The opener gets the file named by the digest inside the meeting's transcript directory.
  EXPECT_EQ(opener->calls()[0], app.dir(M1) / "transcript" / (digest + ".json"));

  // The fresh handle works once more; an opener that fails gives its sentence.
  opener->result = false;
  auto failed = open_file(app, opened.value["transcriptFileHandle"]);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.dump(), R"({"code":null,"message":"Murlo could not open this transcript file."})");
  EXPECT_EQ(opener->calls().size(), 2u);
}

TEST(LibraryTranscriptFile, ALockedMeetingNeedsAnExportToken) {
  LibraryApp app;
  app.meeting(M1, 100);
  auto opener = install_opener(app);
  ASSERT_TRUE(meeting_lock::write(app.dir(M1), true));
  auto& authority = app.shell.state.locked_action_authority;
  // Each case needs its own file handle. Reaching one for a locked meeting takes an Open token for
  // the note view, which the helper mints first.
  auto file_handle = [&] {
    const std::string token = authority.lock().value()->mint(M1, LockedActionKind::Open);
    const Json note = open_note(app, M1, token);
    return open_transcript(app, note["transcriptHandle"]).value["transcriptFileHandle"];
  };

  struct Case {
    const char* name;
    std::optional<LockedActionKind> kind;
    bool opens;
  };
  // Only an Export token lets the file open; an Open token, good enough for the note view, is
  // refused like no token.
  for (const Case& c : {Case{"no token", std::nullopt, false}, Case{"an open token", LockedActionKind::Open, false},
                        Case{"an export token", LockedActionKind::Export, true}}) {
    SCOPED_TRACE(c.name);
    const Json handle = file_handle();
    ASSERT_TRUE(handle.is_string());
    Json token = nullptr;
    if (c.kind) token = authority.lock().value()->mint(M1, *c.kind);
    const std::size_t before = opener->calls().size();
    auto answer = open_file(app, handle, token);
    EXPECT_EQ(answer.ok, c.opens) << answer.error_text();
    if (!c.opens) {
      EXPECT_EQ(answer.value.dump(),
                R"({"code":null,"message":"This meeting is locked on this Mac. Confirm it's you to continue."})");
    }
    // The opener is called only in the case that succeeds.
    EXPECT_EQ(opener->calls().size(), before + (c.opens ? 1 : 0));
  }
}

TEST(CurrentTranscriptFile, OpensOnlyTheTranscriptThePageShows) {
  LibraryApp app;
  LibraryMeeting m(app.tmp, M1, 100);
  m.set_turns({{"hello there"}});
  m.write();
  // The digest the meeting record names for its current transcript.
  const std::string digest = m.record().artifacts.current_transcript->sha256;
  auto opener = install_opener(app);
  // Writes the page state straight into the model under its lock, and the lock is released when
  // the lambda returns.
  auto show = [&](std::optional<std::string> sha, session_core::reducer::CaptureState capture) {
    auto model = app.shell.state.model.lock().value();
    model->reducer.capture = capture;
    model->meeting_id = M1;
    model->current_transcript_sha256 = std::move(sha);
  };
  auto open_current = [&] { return app.invoke("open_current_transcript_file"); };
  using session_core::reducer::CaptureState;

  // Even with the right digest, a page that is not in TranscriptReady opens nothing.
  show(digest, CaptureState::Idle);
  EXPECT_EQ(open_current().value.dump(), R"({"code":null,"message":"There is no finished transcript open."})");

  show(digest, CaptureState::TranscriptReady);
  auto opened = open_current();
  ASSERT_TRUE(opened.ok) << opened.error_text();
  // Success answers with a JSON null.
  EXPECT_EQ(opened.value, nullptr);
  ASSERT_EQ(opener->calls().size(), 1u);
  EXPECT_EQ(opener->calls()[0], m.dir() / "transcript" / (digest + ".json"));

  const std::string changed = R"({"code":"transcript-changed","message":"That transcript changed. Reopen the meeting and try again."})";
  // The page shows another transcript than the record names.
  show(std::string(64, 'f'), CaptureState::TranscriptReady);
  EXPECT_EQ(open_current().value.dump(), changed);
  // The file's bytes no longer hash to the recorded digest.
  show(digest, CaptureState::TranscriptReady);
  // The digest still matches the record, but the file's bytes now hash to something else.
  meeting_test::write_file(m.dir() / "transcript" / (digest + ".json"), R"({"schema":"tampered"})");
  EXPECT_EQ(open_current().value.dump(), changed);
  EXPECT_EQ(opener->calls().size(), 1u);  // neither change reached the opener
}

// Runs one call through the dispatcher from this thread (not the main
// executor, which the blocked command occupies), waiting at most `bound`.
std::optional<testing::Answer> dispatch_here(LibraryApp& app, const std::string& name, const Json& body,
                                             std::chrono::seconds bound) {
  // The promise is shared by both responder callbacks and lives in them, so an answer that arrives
  // after the bound still has somewhere to go.
  auto promise = std::make_shared<std::promise<testing::Answer>>();
  auto future = promise->get_future();
  // The first callback takes a success body as text and parses it; the second takes an error
  // value.
  Call call{name, Body::json(body), "main",
            Responder([promise](std::string text) { promise->set_value({true, text, Json::parse(text)}); },
                      [promise](Json value) { promise->set_value({false, "", std::move(value)}); })};
  // The dispatcher reports whether it took the call; the answer itself comes through the
  // responder.
  EXPECT_TRUE(dispatch_command(call, app.shell.app, app.shell.shell.handlers()));
  // A timeout gives nullopt, which the caller reports as the library having waited on the opener.
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(LibraryTranscriptFile, AnOpenerThatDoesNotReturnHoldsNoLibraryLock) {
  LibraryApp app;
  app.meeting(M1, 100);
  const Json note = open_note(app, M1);
  const Json shown = open_transcript(app, note["transcriptHandle"]).value;
  {
    auto model = app.shell.state.model.lock().value();
    model->reducer.capture = session_core::reducer::CaptureState::TranscriptReady;
    model->meeting_id = M1;
    model->current_transcript_sha256 = shown["currentTranscriptSha256"];
  }
  struct Case {
    const char* command;
    Json body;
  };
  for (const Case& c : {Case{"library_open_transcript_file", Json{{"handle", shown["transcriptFileHandle"]}}},
                        Case{"open_current_transcript_file", Json::object()}}) {
    SCOPED_TRACE(c.command);
    // A fresh opener that blocks inside open() until released.
    auto opener = install_opener(app);
    opener->hold = true;
    auto pending = std::async(std::launch::async, [&] { return app.invoke(c.command, c.body); });
    // The snapshot is dispatched only once the command is known to sit inside the opener.
    const bool entered = opener->wait_entered(60s);
    // The opener is running; the library must still answer.
    std::optional<testing::Answer> snapshot;
    if (entered) snapshot = dispatch_here(app, "library_snapshot", Json::object(), 60s);
    // Released before any assertion, because a failed ASSERT would return while the destructor of
    // the async future waits for the blocked command.
    opener->release();
    ASSERT_TRUE(entered);
    ASSERT_TRUE(snapshot.has_value()) << "library_snapshot waited on the opener";
    // The library answers normally while the command is still inside the opener.
    EXPECT_EQ(snapshot->value["state"], "populated");
    auto opened = pending.get();
    EXPECT_TRUE(opened.ok) << opened.error_text();
  }
}

// The product's opener logic against a program that keeps running: the
// command answers at the bound, and the library answers at once after it.
TEST(LibraryTranscriptFile, ARealOpenerStillRunningAtTheBoundAnswersOpened) {
  LibraryApp app;
  const fs::path script = app.tmp.path() / "opener";
  const fs::path pid_file = app.tmp.path() / "opener.pid";
  // The shell records its pid and then becomes sleep through exec, so the recorded pid is the
  // long-running process. Its output goes to /dev/null.
  meeting_test::write_file(script, "#!/bin/sh\nexec >/dev/null 2>&1\necho $$ > " + pid_file.string() +
                                       "\nexec sleep 30\n");
  // Owner read, write and execute, so the script can be run as a program.
  fs::permissions(script, fs::perms::owner_all);
  class ScriptOpener final : public Opener {
   public:
    explicit ScriptOpener(fs::path program) : program_(std::move(program)) {}
    // Goes through open_with_program with a 300 ms bound, against a program that runs for 30 s.
    bool open(const fs::path& path) override { return open_with_program(program_, path, 300ms); }

   private:
    fs::path program_;
  };
  app.shell.state.default_opener = std::make_shared<ScriptOpener>(script);
  app.meeting(M1, 100);
  const Json note = open_note(app, M1);
  const Json file_handle = open_transcript(app, note["transcriptHandle"]).value["transcriptFileHandle"];

  const auto began = std::chrono::steady_clock::now();
  auto opened = open_file(app, file_handle);
  EXPECT_TRUE(opened.ok) << opened.error_text();
  // Well under the script's 30 s sleep, so the command did not wait for the program to exit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  // The library answers straight after the command returns.
  EXPECT_EQ(app.snapshot().value["state"], "populated");
  // Ends the stand-in viewer; the opener's reaper collects it.
  if (fs::exists(pid_file)) ::kill(std::stoi(meeting_test::read_file(pid_file)), SIGKILL);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Claims never reach the page, so they take none of the 100 places: a newer
// meeting's 101 matching claims leave room for an older transcript that
// matches, and totalMatches still counts everything the search found.
TEST(LibrarySearch, ClaimsOfNewerMeetingsDoNotCrowdOutAnOlderTranscript) {
  LibraryApp app;
  enable_search(app);
  {
    LibraryMeeting newer(app.tmp, M1, 200);
    newer.set_turns({{"Nothing alike here."}});
    newer.make_ready();
    newer.write();
  }
  auto projector = std::make_shared<FakeProjector>();
  // 101 claims, each with the capitalised "Roadmap" and no locators, all in the newer meeting.
  for (std::uint64_t i = 0; i < 101; ++i) {
    const std::string text = "Roadmap item " + std::to_string(i);
    projector->claims[M1].push_back(np::ProjectedClaim{i, meeting_test::sha(text), np::ClaimType::Point, text, {}});
  }
  **app.shell.state.note_projector.lock() = projector;
  // The older meeting's single transcript turn contains "roadmap" in lowercase.
  app.meeting(M2, 100, "the roadmap slipped");
  (void)app.snapshot();

  auto found = search(app, "roadmap");
  ASSERT_TRUE(found.ok);
  const Json& f = found.value;
  EXPECT_EQ(f["state"], "results") << f["message"];
  EXPECT_EQ(f["message"], "Exact results from the current library snapshot.");
  // 101 claims plus the one transcript match.
  EXPECT_EQ(f["totalMatches"], 102);
  // None of the 101 claims is listed, so the transcript match is the only result.
  ASSERT_EQ(f["results"].size(), 1u);
  EXPECT_EQ(f["results"][0]["kind"], "transcript");
  EXPECT_EQ(f["results"][0]["meetingId"], M2);
  EXPECT_EQ(f["results"][0]["text"], "roadmap");
  auto opened = app.invoke("preview_library_open_search_result", Json{{"handle", f["results"][0]["handle"]}});
  EXPECT_EQ(opened.value["state"], "transcript");
}

}  // namespace
}  // namespace desktop
