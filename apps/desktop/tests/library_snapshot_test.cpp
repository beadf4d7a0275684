/*
 * Exercises the library_snapshot command end to end through the LibraryApp harness: each test
 * builds meetings, metadata, locks or marker files in a temporary data directory, calls
 * app.snapshot with a request body, and checks the JSON answer, the cached reader in the shell
 * state and any diagnostics written. A rebuild from nothing is the reference that cached and
 * incremental answers must equal. It is obtained by dropping the cached reader with
 * drop_library_reader, sometimes after deleting the corpus index. The process-wide counters
 * scan_reads_reused and row_fact_reads show whether a snapshot reused earlier reads. The
 * row-details tests call the reader's helpers for recording duration, note preview and turn
 * citations directly.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "library_commands.hpp"
#include "library_views_fixture.hpp"

namespace desktop {
namespace {

using library_test_support::keys_of;
using library_test_support::LibraryApp;
using ::library_test::FakeProjector;
using ::library_test::LibraryMeeting;
namespace fs = std::filesystem;

// A fixed folder id in canonical UUID form, used in the written metadata and in the folder filters
// so that the two match.
const std::string kFolder = "0b7c5f0e-3a1d-4c2e-9f00-1a2b3c4d5e6f";

// Writes library/metadata.json at revision 3 with the single folder "Work"; `meetings` is pasted
// in as the body of the meetings array, so callers pass comma-separated JSON objects.
void write_metadata(const LibraryApp& app, const std::string& meetings) {
  meeting_test::make_dir(app.tmp.path() / "library");
  meeting_test::write_file(app.tmp.path() / "library/metadata.json",
                           R"({"schema":"library-metadata/1","revision":3,"folders":[{"id":")" + kFolder +
                               R"(","name":"Work"}],"meetings":[)" + meetings + "]}");
}

TEST(LibrarySnapshot, StatesAndMessagesOfTheFourLibraryShapes) {
  // One expected shape: make builds the library in a fresh app, body is the request, and the
  // remaining fields are what the snapshot must answer.
  struct Case {
    std::string name;
    std::function<void(LibraryApp&)> make;
    Json body;
    std::string state, message;
    std::uint64_t total, shown, unavailable;
    bool filter_active;
  };
  const std::vector<Case> cases = {
      {"empty library", [](LibraryApp&) {}, Json::object(), "empty", "No retained meetings are available.", 0, 0, 0,
       false},
      {"three rows, a title matching none",
       [](LibraryApp& a) {
         // Meetings m0 to m2 are created at 10, 11 and 12; the title filter matches none of them,
         // so total stays 3 while shown is 0 and the filter counts as active.
         for (int i = 0; i < 3; ++i) a.meeting("m" + std::to_string(i), 10 + i);
       },
       Json{{"filter", Json{{"title", "nothing like this"}}}}, "empty",
       "No meeting matches this filter. 3 are retained.", 3, 0, 0, true},
      {"none readable, two unreadable",
       [](LibraryApp& a) {
         // An empty meeting directory counts as unreadable; with no readable meeting at all the
         // state is "incomplete" rather than "empty".
         meeting_test::make_dir(a.dir("broken1"));
         meeting_test::make_dir(a.dir("broken2"));
       },
       Json{{"filter", nullptr}}, "incomplete", "2 retained meeting(s) could not be read.", 0, 0, 2, false},
      {"five rows, a folder filter matching two, one unreadable",
       [](LibraryApp& a) {
         // Of five meetings, only m1 and m3 are filed in kFolder, so the folder filter shows 2 of
         // 5; the extra broken directory turns the state into populated-incomplete.
         for (int i = 0; i < 5; ++i) a.meeting("m" + std::to_string(i), 10 + i);
         meeting_test::make_dir(a.dir("broken"));
         write_metadata(a, R"({"meeting_id":"m1","title":null,"folder_id":")" + kFolder +
                               R"("},{"meeting_id":"m3","title":"Planning","folder_id":")" + kFolder + R"("})");
       },
       Json{{"filter", Json{{"folderId", kFolder}}}}, "populated-incomplete", "Showing 2 of 5 retained meetings.", 5,
       2, 1, true},
      {"rows and no filter", [](LibraryApp& a) { a.meeting("m0", 10); }, Json{{"filter", Json{{"title", "   "}}}},
       "populated", "Retained meetings are available.", 1, 1, 0, false},
      {"rows, no filter, one unreadable",
       [](LibraryApp& a) {
         // With a readable row present, one unreadable directory only adds "1 could not be read."
         // to the populated message.
         a.meeting("m0", 10);
         meeting_test::make_dir(a.dir("broken"));
       },
       Json::object(), "populated-incomplete", "Retained meetings are available. 1 could not be read.", 1, 1, 1,
       false},
  };
  // Each case gets its own app so that nothing carries over; the fifth case shows that a title of
  // only spaces leaves filterActive false.
  for (const auto& c : cases) {
    LibraryApp app;
    c.make(app);
    auto answer = app.snapshot(c.body);
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.error_text();
    const Json& s = answer.value;
    // keys_of keeps the keys in order, so this fixes both the set of the snapshot's fields and
    // their order.
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"state", "rows", "unavailableCount", "metadataRevision", "folders",
                                                     "total", "shown", "filterActive", "message",
                                                     "searchProbeEnabled", "firstRunSheetSeen"}))
        << c.name;
    EXPECT_EQ(s["state"], c.state) << c.name;
    EXPECT_EQ(s["message"], c.message) << c.name;
    EXPECT_EQ(s["total"], c.total) << c.name;
    EXPECT_EQ(s["shown"], c.shown) << c.name;
    EXPECT_EQ(s["rows"].size(), c.shown) << c.name;
    EXPECT_EQ(s["unavailableCount"], c.unavailable) << c.name;
    EXPECT_EQ(s["filterActive"], c.filter_active) << c.name;
    EXPECT_EQ(s["searchProbeEnabled"], false) << c.name;
    EXPECT_EQ(s["firstRunSheetSeen"], false) << c.name;
    // No case here, not even one with unreadable meetings, may write a diagnostic.
    EXPECT_TRUE(app.diagnostics().empty()) << c.name;
  }
}

TEST(LibrarySnapshot, RowsCarryTheirValuesAndFoldersAndRevision) {
  LibraryApp app;
  app.meeting("m1", 100, "We should plan the launch for the spring season together.");
  app.meeting("m2", 200);
  write_metadata(app, R"({"meeting_id":"m1","title":"Launch","folder_id":")" + kFolder + R"("})");
  // m2 is locked, and since the metadata does not list it, it is the only unfiled meeting.
  ASSERT_TRUE(meeting_lock::write(app.dir("m2"), true));

  // The filter asks for both unfiled meetings and a folder; the answer holds only m2, so the
  // unfiled flag decides.
  auto answer = app.snapshot(Json{{"filter", Json{{"unfiled", true}, {"folderId", kFolder}}}});
  ASSERT_TRUE(answer.ok) << answer.error_text();
  const Json& s = answer.value;
  EXPECT_EQ(s["metadataRevision"], 3);
  EXPECT_EQ(s["folders"].dump(), Json::array({Json{{"id", kFolder}, {"name", "Work"}}}).dump());
  ASSERT_EQ(s["rows"].size(), 1u);  // unfiled wins over the folder id
  const Json& locked = s["rows"][0];
  EXPECT_EQ(keys_of(locked), (std::vector<std::string>{"handle", "meetingId", "label", "labelSource", "folderId",
                                                        "createdAtEpochSeconds", "transcriptAvailable", "notePreview",
                                                        "locked", "durationSeconds", "recovery"}));
  EXPECT_EQ(locked["meetingId"], "m2");
  EXPECT_EQ(locked["label"], nullptr);  // one short turn: no derived title
  EXPECT_EQ(locked["labelSource"], "date");
  EXPECT_EQ(locked["locked"], true);
  EXPECT_EQ(locked["notePreview"], nullptr);
  EXPECT_EQ(locked["durationSeconds"], 0);  // the fixture's WAV legs are shorter than a second
  EXPECT_EQ(locked["transcriptAvailable"], true);
  EXPECT_EQ(locked["recovery"], nullptr);
  // Handles are canonical UUIDs, issued anew by each snapshot.
  EXPECT_TRUE(session_core::library_metadata::canonical_uuid(locked["handle"].get<std::string>()));
  // The build brought the derived corpus index up to date.
  EXPECT_TRUE(fs::is_regular_file(app.tmp.path() / "library" / "corpus.sqlite3"));

  auto all = app.snapshot();
  ASSERT_EQ(all.value["rows"].size(), 2u);
  // Row order is not relied on; m1's row is picked by its id.
  const Json& titled = all.value["rows"][0]["meetingId"] == "m1" ? all.value["rows"][0] : all.value["rows"][1];
  EXPECT_EQ(titled["label"], "Launch");
  // A title from the metadata gives the label source "operator", whereas m2, with no title, falls
  // back to "date".
  EXPECT_EQ(titled["labelSource"], "operator");
  EXPECT_EQ(titled["folderId"], kFolder);
  EXPECT_EQ(titled["locked"], false);
}

// Every row of the corpus index's tables, in key order.
std::string index_rows(const fs::path& root) {
  sqlite3* db = nullptr;
  const std::string path = (root / "library" / "corpus.sqlite3").string();
  // A failed open still yields a handle that must be closed; "unopenable" then makes any
  // comparison with a real dump fail.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "unopenable";
  }
  std::string out;
  // Each table is read in key order so that two indexes with equal content give equal text;
  // index_identity is read through its three named columns only.
  for (const char* query :
       {"SELECT * FROM meeting ORDER BY meeting_id", "SELECT * FROM turn ORDER BY meeting_id, turn_index",
        "SELECT * FROM corpus_window ORDER BY meeting_id, window_index",
        "SELECT * FROM corpus_window_segment ORDER BY meeting_id, window_index, segment_index",
        "SELECT schema, applied_migration, corpus_digest FROM index_identity"}) {
    sqlite3_stmt* stmt = nullptr;
    // A missing table leaves a marker instead of stopping the dump, so the text still differs from
    // one where the table exists.
    if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) != SQLITE_OK) {
      out += "unpreparable ";
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        // SQL NULL is written as "NULL" and every value is followed by '|'; each row ends in a
        // newline and each table in "--".
        out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
    out += "--\n";
  }
  sqlite3_close(db);
  return out;
}

// The rows a snapshot shows, without their handles (new at every snapshot).
Json rows_without_handles(Json snapshot) {
  // The snapshot is taken by value, so erasing the handles leaves the caller's answer untouched.
  for (auto& row : snapshot["rows"]) row.erase("handle");
  return snapshot;
}

// After a change, the snapshot that finds it rebuilds from what its own
// current-view check just read; the rows it shows and the corpus index it
// writes equal those of a rebuild from nothing.
TEST(LibrarySnapshot, ARebuildFromTheChecksReadsEqualsAFreshOneIndexIncluded) {
  LibraryApp app;
  std::string long_turn;
  // The turn has 700 words, and every seventh is "café" plus a number, with é as two UTF-8 bytes,
  // so the text is long and not only ASCII.
  for (int w = 0; w < 700; ++w) long_turn += (w ? " " : "") + std::string(w % 7 == 0 ? "caf\xC3\xA9" : "word") + std::to_string(w);
  // Each of the four meetings ends its text with its own id, so their transcripts and digests
  // differ.
  for (int i = 0; i < 4; ++i) app.meeting("m" + std::to_string(i), 10 + i, long_turn + " m" + std::to_string(i));
  // Builds the cached reader and the corpus index that every change below is applied to.
  ASSERT_TRUE(app.snapshot().ok);

  struct Change {
    std::string name;
    std::function<void()> make;
  };
  // The changes run in order and build on each other: m1 is moved out and then back, m3's
  // attempt.json is given mode 0644, which makes m3 unreadable here, and m0 receives a title.
  const std::vector<Change> changes = {
      {"a meeting appears", [&] { app.meeting("m9", 50, "a new meeting with a few words"); }},
      {"a meeting goes", [&] { fs::rename(app.dir("m1"), app.tmp.path() / "m1-elsewhere"); }},
      {"a meeting comes back", [&] { fs::rename(app.tmp.path() / "m1-elsewhere", app.dir("m1")); }},
      {"a transcript changes", [&] { app.meeting("m2", 12, "other words now"); }},
      {"a meeting becomes unreadable", [&] { ASSERT_EQ(::chmod((app.dir("m3") / "attempt.json").c_str(), 0644), 0); }},
      {"a title is given", [&] { write_metadata(app, R"({"meeting_id":"m0","title":"Launch","folder_id":null})"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    // The counter is process-wide, so each change is measured against its value just before the
    // snapshot.
    const std::uint64_t reused = session_core::library_read::scan_reads_reused();
    auto incremental = app.snapshot();
    ASSERT_TRUE(incremental.ok) << incremental.error_text();
    // Exactly one reuse: the snapshot that found the change rebuilt from the reads its currency
    // check had already made.
    EXPECT_EQ(session_core::library_read::scan_reads_reused(), reused + 1) << "the check's reads were not used";
    const std::string incremental_index = index_rows(app.tmp.path());

    // Dropping the reader and deleting the index make the next snapshot rebuild both from nothing,
    // and that rebuild must not count a reuse.
    drop_library_reader(app.shell.state);
    fs::remove(app.tmp.path() / "library" / "corpus.sqlite3");
    auto fresh = app.snapshot();
    ASSERT_TRUE(fresh.ok) << fresh.error_text();
    EXPECT_EQ(session_core::library_read::scan_reads_reused(), reused + 1);
    EXPECT_EQ(rows_without_handles(incremental.value).dump(), rows_without_handles(fresh.value).dump());
    EXPECT_EQ(incremental_index, index_rows(app.tmp.path()));
    // The dump includes the index identity's schema, so this confirms the incrementally written
    // index carries corpus-index/2.
    EXPECT_NE(incremental_index.find("corpus-index/2"), std::string::npos);
  }
}

TEST(LibrarySnapshot, EverySnapshotVoidsTheHandlesOfTheLastOne) {
  LibraryApp app;
  app.meeting("m1", 100);
  auto first = app.snapshot();
  ASSERT_TRUE(first.ok);
  // The first snapshot registers each row's handle in the reader's open handles.
  const std::string handle = first.value["rows"][0]["handle"];
  auto reader = app.reader();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->open_handles.contains(handle));

  auto second = app.snapshot();  // nothing changed in between: the cached reader answers
  ASSERT_TRUE(second.ok);
  // Same reader object: an unchanged library keeps the cached reader instead of building a new
  // one.
  EXPECT_EQ(app.reader(), reader);
  EXPECT_FALSE(reader->open_handles.contains(handle));
  EXPECT_NE(second.value["rows"][0]["handle"], handle);
  // Only the single handle of the second answer remains.
  EXPECT_EQ(reader->handle_count(), 1u);
}

TEST(LibrarySnapshot, AMeetingThatBecomesActiveMakesTheCachedReaderStaleAndIsReplacedInTheSameCall) {
  LibraryApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  ASSERT_TRUE(app.snapshot().ok);
  auto old_reader = app.reader();
  ASSERT_TRUE(old_reader);

  // Holding a coordination lease on m2 makes it an active meeting.
  auto lease = app.coordination()->acquire("m2");
  ASSERT_TRUE(lease);
  // The old reader answers every request stale now, and voids its handles.
  const library_reader::ActiveIds active{"m2"};
  // A handle retained just before the stale answer is voided too, so handle_count drops to 0.
  old_reader->retain_handle(*old_reader->projection().meeting_handle("m1"));
  EXPECT_EQ(old_reader->snapshot_filtered(active, {}).state, "stale");
  EXPECT_EQ(old_reader->handle_count(), 0u);
  EXPECT_FALSE(old_reader->is_current(active));

  // This one call finds the reader stale, builds a replacement and answers from it, leaving out
  // the active m2.
  auto answer = app.snapshot();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["state"], "populated");
  ASSERT_EQ(answer.value["rows"].size(), 1u);
  EXPECT_EQ(answer.value["rows"][0]["meetingId"], "m1");
  EXPECT_NE(app.reader(), old_reader);
  EXPECT_TRUE(app.diagnostics().empty());
}

TEST(LibrarySnapshot, BeforeTheStorageContextExistsTheLibraryIsUnavailableWithoutADiagnostic) {
  int written = 0;
  // No storage context is set up, and the diagnostic writer only counts its calls, so the test can
  // show that nothing is written.
  testing::ShellHarness shell(wired_handlers(), true,
                              [&](const fs::path&, std::string_view, std::string_view) { ++written; });
  auto answer = shell.invoke("library_snapshot", Json{{"filter", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value["state"], "unavailable");
  EXPECT_EQ(answer.value["message"], "The local library is unavailable. Reopen the app and try again.");
  EXPECT_EQ(answer.value["rows"], Json::array());
  EXPECT_EQ(answer.value["metadataRevision"], nullptr);
  EXPECT_EQ(answer.value["searchProbeEnabled"], false);
  // Unlike the other answers checked in this file, this unavailable answer reports the first-run
  // sheet as seen.
  EXPECT_EQ(answer.value["firstRunSheetSeen"], true);
  EXPECT_EQ(written, 0);
}

TEST(LibrarySnapshot, AFailedRebuildAnswersUnavailableAndRecordsItsReason) {
  LibraryApp app;
  // 101 empty meeting directories exceed the rebuild capacity; the command itself still succeeds
  // and answers "unavailable".
  for (int i = 0; i < 101; ++i) meeting_test::make_dir(app.dir("m" + std::to_string(1000 + i)));
  auto answer = app.snapshot();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["state"], "unavailable");
  // A failed rebuild leaves no cached reader behind.
  EXPECT_FALSE(app.reader());
  auto files = app.diagnostics();
  ASSERT_EQ(files.size(), 1u);
  // The diagnostic carries the code, the reason and whether the refresh was ordinary or explicit.
  EXPECT_NE(files[0].find("code=library_unavailable\ndetail=rebuild-capacity-exceeded ordinary-refresh\n"),
            std::string::npos)
      << files[0];

  // An explicit rebuild fails in the same way and is recorded with the explicit-refresh detail;
  // its answer is not checked.
  app.snapshot(Json{{"rebuild", true}});
  bool explicit_seen = false;
  for (const auto& text : app.diagnostics()) {
    explicit_seen |= text.find("detail=rebuild-capacity-exceeded explicit-refresh\n") != std::string::npos;
  }
  EXPECT_TRUE(explicit_seen);
}

TEST(LibrarySnapshot, APoisonedReaderIsRecoveredOnlyByAnExplicitRebuild) {
  LibraryApp app;
  app.meeting("m1", 100);
  ASSERT_TRUE(app.snapshot().ok);
  try {
    // Throwing while the guard is held poisons the reader's lock as the guard unwinds, which the
    // next assertion confirms.
    auto guard = app.shell.state.library_reader.lock();
    throw std::runtime_error("failed while holding the reader");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app.shell.state.library_reader.is_poisoned());

  // An ordinary snapshot does not use a poisoned reader; it answers unavailable and records
  // cache-lock-poisoned.
  auto refused = app.snapshot();
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.value["state"], "unavailable");
  ASSERT_EQ(app.diagnostics().size(), 1u);
  EXPECT_NE(app.diagnostics()[0].find("detail=cache-lock-poisoned ordinary-refresh"), std::string::npos);

  // Only a snapshot with rebuild true clears the poison; ordinary snapshots work again afterwards.
  auto rebuilt = app.snapshot(Json{{"rebuild", true}});
  ASSERT_TRUE(rebuilt.ok);
  EXPECT_EQ(rebuilt.value["state"], "populated");
  EXPECT_FALSE(app.shell.state.library_reader.is_poisoned());
  EXPECT_EQ(app.snapshot().value["state"], "populated");
}

TEST(LibrarySnapshot, MarkerFilesFollowSymbolicLinks) {
  LibraryApp app;
  meeting_test::write_file(app.tmp.path() / "elsewhere", "");
  // A symbolic link to a regular file counts as the search-probe marker.
  fs::create_symlink(app.tmp.path() / "elsewhere", app.tmp.path() / "search-probe.flag");
  fs::create_directory(app.tmp.path() / "first-run-seen.flag");  // a directory is no marker
  auto answer = app.snapshot();
  EXPECT_EQ(answer.value["searchProbeEnabled"], true);
  EXPECT_EQ(answer.value["firstRunSheetSeen"], false);
}

TEST(LibrarySnapshot, ArgumentsOfTheWrongShapeAreRefusedByTheDispatcher) {
  LibraryApp app;
  // The dispatcher checks the request's shape before the handler runs: rebuild must be a boolean,
  // and both an unknown filter key and a negative start time are refused.
  EXPECT_FALSE(app.snapshot(Json{{"rebuild", "yes"}}).ok);
  EXPECT_FALSE(app.snapshot(Json{{"filter", Json{{"colour", "red"}}}}).ok);
  EXPECT_FALSE(app.snapshot(Json{{"filter", Json{{"startEpochSeconds", -1}}}}).ok);
  // The filter may also be a five-element array; with its second element true the filter counts as
  // active.
  auto array_form = app.snapshot(Json{{"filter", Json::array({nullptr, true, nullptr, nullptr, nullptr})}});
  ASSERT_TRUE(array_form.ok) << array_form.error_text();
  EXPECT_EQ(array_form.value["filterActive"], true);
}

// --- row details ------------------------------------------------------------

TEST(LibraryRowDetails, DurationsComeFromTheWavHeadersAndFileSizes) {
  LibraryApp app;
  app.meeting("m1", 100);
  const fs::path capture = app.dir("m1") / "capture";
  // Overwrites one of m1's legs with the given bytes.
  auto write_leg = [&](const char* name, const std::string& bytes) { meeting_test::write_file(capture / name, bytes); };

  write_leg("mic.wav", meeting_test::wav_bytes(160000));     // 320,044 bytes: 10 s
  write_leg("system.wav", meeting_test::wav_bytes(240000));  // 480,044 bytes: 15 s
  // The longer leg decides: legs of 10 s and 15 s give 15.
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "m1"), 15u);

  const std::string header = meeting_test::wav_bytes(0);
  ASSERT_EQ(header.size(), 44u);
  // A 43-byte system leg, one byte short of a header, is skipped, and the mic's 10 s remain.
  write_leg("system.wav", header.substr(0, 43));
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "m1"), 10u);
  write_leg("mic.wav", header);
  // A header with no samples is a readable leg of 0 s; only when neither leg is readable is there
  // no duration at all.
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "m1"), 0u);
  write_leg("mic.wav", header.substr(0, 43));
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "m1"), std::nullopt);

  // A rate of 2^30 with 4-byte frames: in 32 bits the divisor wraps to zero.
  std::string wide = meeting_test::wav_bytes(8);
  // Bytes 24 to 27 hold the sample rate in little-endian order, so this sets it to 0x40000000.
  wide[24] = 0, wide[25] = 0, wide[26] = 0, wide[27] = 0x40;  // sample rate
  wide[22] = 2, wide[23] = 0;                                 // two channels of 16 bits
  write_leg("mic.wav", wide);
  // The wrapped divisor gives 0 instead of a division by zero.
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "m1"), 0u);

  std::string no_data = meeting_test::wav_bytes(8);
  // Byte 36 starts the "data" chunk's id; changing it leaves no data chunk to find, and with the
  // system leg still truncated no duration is known.
  no_data[36] = 'L';
  write_leg("mic.wav", no_data);
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "m1"), std::nullopt);
  EXPECT_EQ(library_reader::recording_duration_seconds(app.tmp.path(), "missing"), std::nullopt);
}

TEST(LibraryRowDetails, NotePreviewIsTheFirstSentenceCutTo140Characters) {
  const std::string a140(140, 'a');
  // A sentence ends at '.', '?' or '!' followed by whitespace, so "2.5" does not end one, and
  // leading spaces are dropped. Text longer than 140 characters is cut at the last space before
  // the limit, or at 140 when there is none, and U+2026 is appended. Characters are counted rather
  // than bytes, so 139 e's plus é make exactly 140.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  First one. Second one.", "First one."},
      {"Version 2.5 shipped", "Version 2.5 shipped"},
      {"Really? Yes.", "Really?"},
      {"Done!\tNext", "Done!"},
      {a140, a140},
      {std::string(150, 'b'), std::string(140, 'b') + "\xE2\x80\xA6"},
      {std::string(100, 'c') + " " + std::string(60, 'd'), std::string(100, 'c') + "\xE2\x80\xA6"},
      {std::string(139, 'e') + "\xC3\xA9" + "ffff", std::string(139, 'e') + "\xC3\xA9\xE2\x80\xA6"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(library_reader::preview_text(input), expected) << input;
}

TEST(LibraryRowDetails, TurnCitationsGroupSortAndDeduplicate) {
  // Pairs are grouped by their first value in ascending order; each group's second values are
  // sorted and duplicates dropped, so {3,2} given twice yields a single 2.
  auto cited = library_reader::turns_cited({{3, 2}, {1, 5}, {3, 1}, {3, 2}, {0, 9}});
  EXPECT_EQ(cited, (std::vector<library_reader::TurnCitation>{{0, {9}}, {1, {5}}, {3, {1, 2}}}));
}

TEST(LibraryRowDetails, ASummaryClaimOfTheCachedProjectorGivesTheRowItsPreview) {
  LibraryApp app;
  // The meeting is built by hand so that its single turn can be set before it is made ready and
  // written.
  LibraryMeeting m(app.tmp, "m1", 100);
  m.set_turns({{"We agreed to ship on Friday."}});
  m.make_ready();
  m.write();
  auto projector = std::make_shared<FakeProjector>();
  const std::string text = "Ship on Friday. Then rest.";
  // The claim carries its text's own digest; the first sentence of that text becomes the row's
  // note preview.
  projector->claims["m1"] = {session_core::note_projection::ProjectedClaim{
      1, meeting_test::sha(text), session_core::note_projection::ClaimType::Summary, text, {}}};
  **app.shell.state.note_projector.lock() = projector;
  auto answer = app.snapshot();
  ASSERT_TRUE(answer.ok);
  ASSERT_EQ(answer.value["rows"].size(), 1u);
  EXPECT_EQ(answer.value["rows"][0]["notePreview"], "Ship on Friday.");
  // The snapshot must have asked the projector at least once.
  EXPECT_GE(projector->calls, 1);
}

// --- row facts remembered by the cached reader --------------------------------

// A snapshot without its handles, which are fresh in every answer.
Json without_handles(Json answer) {
  // The answer is taken by value, so only the copy loses its handles.
  for (auto& row : answer["rows"]) row.erase("handle");
  return answer;
}

// Writes `bytes` over the start of `path` in place and puts its access and
// modification times back: only the change time tells.
void overwrite_keeping_times(const fs::path& path, const std::string& bytes) {
  // lstat describes a link itself rather than its target, in line with AT_SYMLINK_NOFOLLOW below.
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  // Writing at offset 0 without truncating keeps the file's size whenever the new bytes are no
  // longer than the file.
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // The write still advances the change time, which cannot be set back, so only the change time
  // reveals the edit.
  const timespec both[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LibraryRowFacts, TheCachedReaderAnswersEveryEditAsAFreshRebuildAndRereadsNothingUntouched) {
  // Two lock records of one size, so a flip can keep size and times.
  const std::string kLockedSameSize = R"({"schema":"meeting-lock/1","locked":true })";
  // The trailing space pads the locked record to the length of serialize(false), as this assertion
  // checks.
  ASSERT_EQ(kLockedSameSize.size(), meeting_lock::serialize(false).size());
  // Three fixed seeds make the random sequence of edits repeatable.
  for (std::uint32_t seed : {3u, 271u, 8191u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LibraryApp app;
    const std::vector<std::string> ids = {"m-a", "m-b", "m-c"};
    for (std::size_t i = 0; i < ids.size(); ++i) app.meeting(ids[i], 100 + i);
    // m-b starts with an unlocked record, so a size-keeping flip has a lock record to work on from
    // the first step.
    ASSERT_TRUE(meeting_lock::write(app.dir("m-b"), false));
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    int edits_seen = 0;

    for (int step = 0; step < 12; ++step) {
      // Waits on the meetings directory before each step; a fatal failure inside the wait ends the
      // test.
      meeting_test::wait_until_settled(app.tmp.path() / "meetings");
      if (HasFatalFailure()) return;
      drop_library_reader(app.shell.state);
      auto built = app.snapshot();  // a rebuild: every row's facts read
      ASSERT_TRUE(built.ok) << built.error_text();
      const auto reads_before = library_reader::row_fact_reads();
      auto cached = app.snapshot();  // nothing changed: every fact remembered
      ASSERT_TRUE(cached.ok);
      // row_fact_reads must not move between the rebuild and the cached answer.
      EXPECT_EQ(library_reader::row_fact_reads(), reads_before);
      EXPECT_EQ(without_handles(cached.value), without_handles(built.value));

      const std::string id = ids[pick(ids.size())];
      const fs::path dir = app.dir(id);
      const fs::path leg = dir / (pick(2) == 0 ? "capture/mic.wav" : "capture/system.wav");
      const fs::path lock = dir / std::string(meeting_lock::kFileName);
      // One of eight edits is chosen; an edit whose leg or lock file is missing does nothing.
      const int edit = static_cast<int>(pick(8));
      SCOPED_TRACE("step " + std::to_string(step) + " edit " + std::to_string(edit) + " of " + id);
      switch (edit) {
        case 0: break;  // nothing
        case 1: {       // the leg's sample rate, at its size with its times put back
          if (!fs::exists(leg)) break;
          // The first 28 bytes reach through the sample-rate field at bytes 24 to 27.
          std::string header = meeting_test::read_file(leg).substr(0, 28);
          // pick(4) gives 0 to 3, so the rate's low byte becomes 1 to 4; writing the 28 bytes back
          // keeps the leg's size.
          const char rate = static_cast<char>(1 + pick(4));
          header.replace(24, 4, std::string{rate, 0, 0, 0});
          overwrite_keeping_times(leg, header);
          break;
        }
        case 2:  // the lock flipped at its size with its times put back
          if (!fs::exists(lock)) break;
          overwrite_keeping_times(lock, meeting_test::read_file(lock).find("true") != std::string::npos
                                            ? meeting_lock::serialize(false)
                                            : kLockedSameSize);
          break;
        case 3:  // locked or unlocked the ordinary way
          ASSERT_TRUE(meeting_lock::write(dir, pick(2) == 0));
          break;
        case 4:  // the lock record taken away
          fs::remove(lock);
          break;
        case 5:  // the leg grown by a second of silence
          if (!fs::exists(leg)) break;
          // 32000 zero bytes are one second at the rate the duration test shows, 320,000 data
          // bytes for 10 s.
          meeting_test::write_file(leg, meeting_test::read_file(leg) + std::string(32000, '\0'));
          break;
        case 6:  // the leg made unsafe to open
          if (!fs::exists(leg)) break;
          // The mode is either 0644 or 0600, so the edit may or may not change the leg's mode; in
          // both cases the cache must answer as a rebuild does.
          ASSERT_EQ(::chmod(leg.c_str(), pick(2) == 0 ? 0644 : 0600), 0);
          break;
        case 7:  // the leg taken away
          fs::remove(leg);
          break;
      }
      auto after_edit = app.snapshot();  // the cached reader, or its rebuild when stale
      ASSERT_TRUE(after_edit.ok);
      // The reference answer comes from a reader built from nothing.
      drop_library_reader(app.shell.state);
      auto fresh = app.snapshot();
      ASSERT_TRUE(fresh.ok);
      EXPECT_EQ(without_handles(after_edit.value), without_handles(fresh.value));
      // Counts the steps whose edit changed what the snapshot shows.
      if (without_handles(after_edit.value) != without_handles(cached.value)) ++edits_seen;
    }
    // The sequence did change what rows show, so the equality above was tested.
    EXPECT_GT(edits_seen, 0);
  }
}

}  // namespace
}  // namespace desktop
