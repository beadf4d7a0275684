// The meeting export through the real dispatcher on a temporary storage root:
// the files, the sentences for what is left out, the archive bytes, the lock
// check and the refusal of a view that changed.
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "locks_export_fixture.hpp"
#include "meeting_export.hpp"
#include "side_documents.hpp"

namespace desktop {
namespace {

using library_test_support::LockingApp;
using ::library_test::FakeProjector;
using ::library_test::LibraryMeeting;
namespace fs = std::filesystem;
namespace np = session_core::note_projection;

// Meeting ids are UUIDs, as the transcript loader requires.
const std::string kA = "6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6";
const std::string kB = "0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";
constexpr std::uint64_t kMarch9 = 1773070200;  // 2026-03-09 15:30:00 UTC
// README.txt begins with this text. When something is withheld, the export appends a blank line,
// "Not exported:", and one "- " line per withheld sentence, in the same order as the reply's
// "withheld" array.
constexpr std::string_view kReadme =
    "This folder was created on this Mac by Murlo.\n"
    "note.md is the generated meeting note; transcript.md is the full retained record.\n"
    "your-notes.txt and context.txt, if present, are what you personally wrote.\n"
    "receipts/ holds plain records of what happened during capture.\n"
    "These are ordinary text files you own. Nothing here needs Murlo to be read.\n";
// The withheld sentences are full strings and are compared exactly, so any change to the export's
// wording must be made here too.
constexpr std::string_view kNoTranscript = "transcript.md was not included: this meeting has no retained transcript.";
constexpr std::string_view kNoNote = "note.md was not included: no generated note exists for this meeting.";

// lstat reads the link itself rather than its target. Masking with 07777 drops the file-type bits
// and keeps permissions plus setuid, setgid and sticky. For example, a directory whose st_mode is
// 040700 yields 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every regular file under `folder`, by its path relative to it.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  // A std::map keeps the relative paths sorted, so EXPECT_EQ against an expected map compares
  // names and contents and ignores walk order.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only regular files are read. Directories such as receipts/ appear only through the paths of
    // the files inside them.
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = meeting_test::read_file(entry.path());
  }
  return out;
}

// ZIP integers are little-endian. Bytes 0x50 then 0x4b at `at` give 0x4b50. Each byte goes through
// unsigned char first so a high byte such as 0xff is not sign-extended.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// A 32-bit field is two little-endian 16-bit halves, with the later pair as the high half.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16); }

// What the central directory says of one entry.
struct Entry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t external = 0;
  std::uint16_t extra = 0;  // bytes of extra fields (a time stamp would hide here)
};

// Reads the central directory by hand rather than through libzip, so the test can check raw header
// fields that libzip does not expose directly.
std::vector<Entry> central_directory(const std::string& zip) {
  // No archive comment: the end record is the last 22 bytes.
  EXPECT_GE(zip.size(), 22u);
  // The end record starts with its signature. Offset 10 holds the total entry count and offset 16
  // holds the byte offset where the central directory starts.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(u32(zip, end), 0x06054b50u);
  const std::uint16_t count = u16(zip, end + 10);
  std::size_t at = u32(zip, end + 16);
  std::vector<Entry> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each central directory header has a fixed 46-byte part. Within it, 4 is version made by, 10
    // is method, 12 and 14 are DOS time and date, 28, 30 and 32 are the name, extra and comment
    // lengths, and 38 is the external attributes.
    EXPECT_EQ(u32(zip, at), 0x02014b50u);
    Entry e;
    e.made_by = u16(zip, at + 4);
    e.method = u16(zip, at + 10);
    e.time = u16(zip, at + 12);
    e.date = u16(zip, at + 14);
    e.external = u32(zip, at + 38);
    e.extra = u16(zip, at + 30);
    const std::uint16_t name_length = u16(zip, at + 28);
    e.name = zip.substr(at + 46, name_length);
    out.push_back(e);
    // The next header follows the variable name, extra field and comment. An entry named
    // "README.txt" (10 bytes) with no extra field or comment moves `at` forward by 56.
    at += 46 + name_length + u16(zip, at + 30) + u16(zip, at + 32);
  }
  return out;
}

// The archive's entries read back through libzip, in archive order.
std::vector<std::pair<std::string, std::string>> unzip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // Passing 0 as the free flag means libzip does not free `bytes`, so the string must outlive the
  // archive, which is discarded before this function returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  std::vector<std::pair<std::string, std::string>> out;
  // A failed open has already been reported through EXPECT_NE, so an empty list lets the caller's
  // comparison fail without reading through a null archive.
  if (archive == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    EXPECT_EQ(zip_fread(file, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    // The pair keeps the stored entry name, including any "receipts/" prefix, so archive order and
    // folder paths can be compared directly.
    out.emplace_back(st.name, std::move(data));
  }
  // The archive was opened read-only, so discarding it closes it without writing anything back.
  zip_discard(archive);
  return out;
}

// The meeting is only captured: it has no transcript and no note. Both sentences are withheld in
// that order, and only the operator's note and the two receipts are exported.
TEST(MeetingExport, AMeetingWithNeitherTranscriptNorNoteExportsItsReceiptsAndTheOperatorsWords) {
  LockingApp app;
  {
    LibraryMeeting m(app.tmp, kA, kMarch9);  // captured, no transcript
    m.write();
  }
  ASSERT_TRUE(operator_note::write(app.dir(kA), "  my own words\n"));
  // A context that is only whitespace gives no context.txt and no withheld sentence. The expected
  // "withheld" array and file map below both confirm that.
  ASSERT_TRUE(meeting_context::write(app.dir(kA), " \n\t "));  // blank: neither file nor sentence

  auto exported = app.export_meeting(app.row(kA));
  ASSERT_TRUE(exported.ok) << exported.error_text();
  // "transcriptFileHandle" is null because no transcript.md was written. In other tests, when it
  // is present, it is a handle the next export can use.
  EXPECT_EQ(exported.value, (Json{{"state", "exported"},
                                  {"withheld", {kNoTranscript, kNoNote}},
                                  {"transcriptFileHandle", nullptr},
                                  {"message", "Exported to a folder next to this meeting on this Mac."}}));

  const fs::path folder = app.dir(kA) / "export";
  const auto files = files_in(folder);
  // The README lists the two withheld sentences in the same order as the reply's "withheld" array.
  const std::string readme =
      std::string(kReadme) + "\nNot exported:\n- " + std::string(kNoTranscript) + "\n- " + std::string(kNoNote) + "\n";
  const std::map<std::string, std::string> expected = {
      {"your-notes.txt", "Written by the operator; not generated.\n\n  my own words\n"},
      {"receipts/capture-attempt.json", meeting_test::read_file(app.dir(kA) / "attempt.json")},
      {"receipts/capture-session.json", meeting_test::read_file(app.dir(kA) / "capture/session.json")},
      {"README.txt", readme},
      {"meeting-2026-03-09.zip", files.contains("meeting-2026-03-09.zip") ? files.at("meeting-2026-03-09.zip") : ""},
  };
  EXPECT_EQ(files, expected);
  // The export directories are owner-only (0700) and every file, the archive included, is 0600.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "receipts"), 0700u);
  for (const auto& [name, bytes] : files) EXPECT_EQ(mode_of(folder / name), 0600u) << name;

  // The archive holds the same files in the export's fixed order.
  std::vector<std::pair<std::string, std::string>> in_order;
  // The archive does not contain itself, and its order is fixed rather than the sorted order of
  // files_in.
  for (const char* name : {"your-notes.txt", "receipts/capture-attempt.json", "receipts/capture-session.json",
                           "README.txt"}) {
    in_order.emplace_back(name, expected.at(name));
  }
  EXPECT_EQ(unzip(files.at("meeting-2026-03-09.zip")), in_order);
  // Shown once the export was done.
  EXPECT_EQ(app.opener->paths(), (std::vector<fs::path>{folder}));
}

// The name is built from the title's ASCII letters and digits, lowercased. Every run of other
// characters, including non-ASCII ones, becomes one hyphen, and hyphens at either end are dropped.
// If nothing is left, the name uses the creation date instead.
TEST(MeetingExport, TheArchiveIsNamedAfterTheTitlesAsciiLettersAndDigitsElseTheCreationDate) {
  struct Case {
    std::optional<std::string> title;
    std::uint64_t created;
    std::string name;
  };
  const Case cases[] = {
      {"Q3 Planning \u2014 Budget & Hiring!", kMarch9, "q3-planning-budget-hiring.zip"},
      {"\u9031\u6b21\u4f1a\u8b70\u306e\u8a18\u9332", kMarch9, "meeting-2026-03-09.zip"},
      {"!!! ... ???", kMarch9, "meeting-2026-03-09.zip"},
      {std::nullopt, kMarch9, "meeting-2026-03-09.zip"},
      {"", 0, "meeting-1970-01-01.zip"},
      {"  Hello   World  ", 0, "hello-world.zip"},
      {"\u00c9mile's plan 2", 0, "mile-s-plan-2.zip"},
      {"caf\u00e9 au lait", 0, "caf-au-lait.zip"},
      {"A-B", 0, "a-b.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_export::archive_name(c.title, c.created), c.name) << c.title.value_or("<none>");
  }
}

TEST(MeetingExport, TheUsersTitleNamesTheArchiveThroughTheDispatcher) {
  LockingApp app;
  app.meeting(kA, kMarch9);
  app.meeting(kB, kMarch9);
  // ASSERT_EQ inside a lambda returns only from the lambda, so a failed title set does not stop
  // the test. The export checks below still run.
  auto title = [&](std::uint64_t revision, const std::string& id, const std::string& text) {
    auto set = app.invoke("library_set_meeting_title",
                          Json{{"expectedRevision", revision}, {"meetingId", id}, {"title", text}});
    ASSERT_EQ(set.value["state"], "ok") << set.text;
  };
  title(0, kA, "Q3 Planning \u2014 Budget & Hiring!");
  // The second set names another meeting yet passes revision 1. The first set, made at revision 0,
  // must have advanced the revision this call expects.
  title(1, kB, "\u9031\u6b21\u4f1a\u8b70");
  ASSERT_TRUE(app.export_meeting(app.row(kA)).ok);
  ASSERT_TRUE(app.export_meeting(app.row(kB)).ok);
  EXPECT_TRUE(fs::is_regular_file(app.dir(kA) / "export" / "q3-planning-budget-hiring.zip"));
  EXPECT_TRUE(fs::is_regular_file(app.dir(kB) / "export" / "meeting-2026-03-09.zip"));
}

TEST(MeetingExport, TwoExportsOfAnUnchangedMeetingAreTheSameBytesAndTheSecondReplacesTheFirst) {
  LockingApp app;
  {
    LibraryMeeting m(app.tmp, kA, kMarch9);
    // Two turns give a transcript.md with two entries, so the folder holds five files: transcript,
    // two receipts, README and the archive.
    m.set_turns({{"hello there everyone"}, {"second turn"}});
    m.write();
  }
  auto first = app.export_meeting(app.row(kA));
  ASSERT_TRUE(first.ok) << first.error_text();
  ASSERT_TRUE(first.value["transcriptFileHandle"].is_string());
  const fs::path folder = app.dir(kA) / "export";
  const auto before = files_in(folder);
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before.at("transcript.md"),
            "# Meeting transcript\n\nThe complete retained record from this Mac. A turn a voice check withheld is "
            "marked withheld here, never guessed or left out.\n\n[T0] 00:00 Unattributed: hello there everyone\n\n"
            "[T1] 00:02 Unattributed: second turn\n\n");
  std::string archive_name;
  for (const auto& [name, bytes] : before) {
    // The archive's name depends on the title and date, so it is found as the single file ending
    // in ".zip".
    if (name.ends_with(".zip")) archive_name = name;
  }
  ASSERT_FALSE(archive_name.empty());
  const std::string archive = before.at(archive_name);

  // Every entry: DEFLATE, 1980-01-01 00:00, a Unix regular file 0644, in order.
  const auto entries = central_directory(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // The high byte of "version made by" names the host system. The value 3 is Unix, which the ZIP
    // format requires before external attributes hold a Unix mode.
    EXPECT_EQ(e.made_by >> 8, 3) << e.name;
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.time, 0x0000) << e.name;
    // A DOS date packs (year-1980)<<9 | month<<5 | day. For 1980-01-01 that is 0<<9 | 1<<5 | 1,
    // which is 0x0021. A time of 0 is 00:00:00.
    EXPECT_EQ(e.date, 0x0021) << e.name;
    // For Unix-made entries the upper 16 bits of the external attributes hold st_mode. 0100644 is
    // a regular file with mode 0644.
    EXPECT_EQ(e.external, 0100644u << 16) << e.name;
    // No extra fields means no per-entry timestamps or owner ids. Together with the fixed date,
    // that is why two exports can match byte for byte.
    EXPECT_EQ(e.extra, 0) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"transcript.md", "receipts/capture-attempt.json",
                                             "receipts/capture-session.json", "README.txt"}));

  // A file left in the old export must vanish, which shows the folder is replaced as a whole
  // rather than merged into.
  meeting_test::write_file(folder / "stray.txt", "left from before");
  // The handle from the first export's reply serves as the row handle here. The row handle itself
  // is spent by an export, as a later test shows.
  auto second = app.export_meeting(first.value["transcriptFileHandle"]);
  ASSERT_TRUE(second.ok) << second.error_text();
  // Each export calls the opener, so the count is two.
  EXPECT_EQ(files_in(folder), before);  // the stray file is gone, the archive the same bytes
  EXPECT_EQ(app.opener->paths().size(), 2u);
}

TEST(MeetingExport, AReceiptThatCannotBeReadWithinItsCapIsLeftOutWithItsSentence) {
  LockingApp app;
  {
    LibraryMeeting m(app.tmp, kA, kMarch9);
    m.set_turns({{"hello there"}});
    // The library reads it whole; the export takes receipts up to 256 KiB.
    session_core::json::Json receipt = session_core::json::Json::object();
    // 300000 bytes is more than the export's 256 KiB cap (262144 bytes). The library still accepts
    // the receipt because it reads it whole.
    receipt["padding"] = std::string(300000, 'x');
    meeting_test::write_file(m.dir() / "capture/session.json", receipt.dump());
    // The record's hash is updated to match the padded file, so the library's own check passes and
    // only the export's cap rejects the receipt.
    m.record().artifacts.capture_session =
        session_core::meeting::ArtifactRef{"capture/session.json", meeting_test::sha(receipt.dump())};
    m.write();
  }
  auto exported = app.export_meeting(app.row(kA));
  ASSERT_TRUE(exported.ok) << exported.error_text();
  const std::string sentence = "receipts/capture-session.json was not included: it failed verification.";
  // The transcript exists, so only the note sentence and the receipt sentence are withheld. The
  // note comes first.
  EXPECT_EQ(exported.value["withheld"], (Json{kNoNote, sentence}));
  const auto files = files_in(app.dir(kA) / "export");
  EXPECT_FALSE(files.contains("receipts/capture-session.json"));
  EXPECT_TRUE(files.contains("receipts/capture-attempt.json"));
  EXPECT_TRUE(files.contains("transcript.md"));
  EXPECT_TRUE(files.at("README.txt").ends_with("\nNot exported:\n- " + std::string(kNoNote) + "\n- " + sentence + "\n"));
}

TEST(MeetingExport, ATamperedReceiptIsLeftOutWithItsSentence) {
  LockingApp app;
  {
    LibraryMeeting m(app.tmp, kA, kMarch9);
    m.set_turns({{"hello there"}});
    m.write();
  }
  const std::string handle = app.row(kA);
  // The handle is taken before the receipt changes, so the dispatcher sees a meeting that no
  // longer matches the snapshot it listed.
  meeting_test::write_file(app.dir(kA) / "capture/session.json", R"({"tampered":true})");
  // Through the library the meeting no longer matches what the view showed:
  // the whole export is refused and nothing is written.
  auto refused = app.export_meeting(handle);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "meeting-changed-unavailable");
  EXPECT_FALSE(fs::exists(app.dir(kA) / "export"));
  // The export itself, handed that meeting, leaves the receipt out and names it.
  meeting_export::ExportInput input;
  input.root = app.tmp.path();
  input.meeting_id = kA;
  input.created_at_epoch_seconds = kMarch9;
  auto exported = meeting_export::export_meeting(input);
  ASSERT_TRUE(exported) << exported.error();
  const std::string sentence = "receipts/capture-session.json was not included: it failed verification.";
  // No claims_unavailable is set and no note exists, so the note sentence is the plain "no
  // generated note" one.
  EXPECT_EQ(exported->withheld, (std::vector<std::string>{std::string(kNoNote), sentence}));
  const auto files = files_in(app.dir(kA) / "export");
  EXPECT_FALSE(files.contains("receipts/capture-session.json"));
  EXPECT_TRUE(files.contains("meeting-2026-03-09.zip"));
  EXPECT_TRUE(files.at("README.txt").ends_with("- " + sentence + "\n"));
}

TEST(MeetingExport, ALockedMeetingNeedsAnExportTokenForItself) {
  LockingApp app;
  app.meeting(kA, 100);
  app.meeting(kB, 200);
  ASSERT_TRUE(app.lock(app.row(kA)).ok);
  ASSERT_TRUE(app.lock(app.row(kB)).ok);
  // A lock refusal carries a null code. That is how the UI can tell it apart from
  // "meeting-changed-unavailable" and ask for confirmation.
  const Json refusal{{"code", nullptr}, {"message", "This meeting is locked on this Mac. Confirm it's you to continue."}};

  auto without = app.export_meeting(app.row(kA));
  ASSERT_FALSE(without.ok);
  EXPECT_EQ(without.value, refusal);

  // A token for the other meeting is refused the same way, and spent.
  auto for_m2 = app.authorize(app.row(kB), "export");
  ASSERT_EQ(for_m2.value["state"], "authorized");
  // The token names meeting B, so using it for A is refused with the same reply as having no token
  // at all.
  auto wrong = app.export_meeting(app.row(kA), for_m2.value["token"]);
  EXPECT_EQ(wrong.value, refusal);
  // Consuming the token again returns nothing, which shows the refused attempt already spent it.
  EXPECT_EQ((*app.shell.state.locked_action_authority.lock())->consume(for_m2.value["token"].get<std::string>(),
                                                                       LockedActionKind::Export),
            std::nullopt);
  EXPECT_FALSE(fs::exists(app.dir(kA) / "export"));
  EXPECT_TRUE(app.opener->paths().empty());

  // Its own token lets it through once.
  auto for_m1 = app.authorize(app.row(kA), "export");
  auto allowed = app.export_meeting(app.row(kA), for_m1.value["token"]);
  ASSERT_TRUE(allowed.ok) << allowed.error_text();
  EXPECT_TRUE(fs::is_directory(app.dir(kA) / "export"));
  // The token was consumed by the allowed export, so reusing it is refused even with a fresh
  // handle.
  auto again = app.export_meeting(allowed.value["transcriptFileHandle"], for_m1.value["token"]);
  EXPECT_EQ(again.value, refusal);
}

// A "ready" meeting with two claims; the second claim's locator is `locator`.
void ready_meeting(LockingApp& app, np::ProjectedLocator locator) {
  // make_ready marks the meeting as having a generated note. The claims themselves come from the
  // fake projector installed below.
  LibraryMeeting m(app.tmp, kA, kMarch9);
  m.set_turns({{"We ship on Friday."}, {"Bob will write the notes."}});
  m.make_ready();
  m.write();
  auto projector = std::make_shared<FakeProjector>();
  const std::string summary = "Shipping is on Friday.";
  const std::string action = "Bob writes notes.";
  // A locator here is {turn, start, end, …} with `end` excluded. In "We ship on Friday.", 3..7
  // quotes "ship", and in turn 1, 0..3 quotes "Bob".
  projector->claims[kA] = {
      np::ProjectedClaim{1, meeting_test::sha(summary), np::ClaimType::Summary, summary,
                         {np::ProjectedLocator{0, 3, 7, std::string(64, 'a')},
                          np::ProjectedLocator{1, 0, 3, std::string(64, 'b')}}},
      np::ProjectedClaim{2, meeting_test::sha(action), np::ClaimType::Action, action, {locator}},
  };
  **app.shell.state.note_projector.lock() = projector;
}

TEST(MeetingExport, AReadyMeetingExportsItsNoteWithMarkersAndSources) {
  LockingApp app;
  // The second claim cites turn 1, characters 4..8 of "Bob will write the notes.", which is
  // "will". That matches Claim 3's source in the expected note.
  ready_meeting(app, np::ProjectedLocator{1, 4, 8, std::string(64, 'c')});
  auto view = app.open_note(app.row(kA));
  ASSERT_EQ(view.value["state"], "note") << view.text;
  auto exported = app.export_meeting(view.value["transcriptHandle"]);
  ASSERT_TRUE(exported.ok) << exported.error_text();
  EXPECT_EQ(exported.value["withheld"], Json::array());
  // Summary claims go under Overview and Action claims under Follow-ups. Each claim line ends with
  // its turns as markers, and Sources quotes the cited words per claim.
  EXPECT_EQ(meeting_test::read_file(app.dir(kA) / "export" / "note.md"),
            "# Meeting note\n\nGenerated by Murlo from the retained transcript on this Mac. Markers such as [T3] name "
            "transcript turn numbers from transcript.md; the Sources section below quotes the exact retained words "
            "each claim cites.\n"
            "\n## Overview\n\nShipping is on Friday. [T0] [T1]\n\n"
            "\n## Follow-ups\n\n- Bob writes notes. [T1]\n"
            "\n## Sources\n"
            "\n### Claim 2\n\n- [T0] Turn 0: \"ship\"\n- [T1] Turn 1: \"Bob\"\n"
            "\n### Claim 3\n\n- [T1] Turn 1: \"will\"\n");
}

TEST(MeetingExport, AReadyMeetingWhoseCitedWordsChangedIsRefusedWhole) {
  LockingApp app;
  ready_meeting(app, np::ProjectedLocator{1, 4, 8, std::string(64, 'c')});
  auto view = app.open_note(app.row(kA));
  ASSERT_EQ(view.value["state"], "note") << view.text;
  // The transcript under the claims' locators changes after the note was shown.
  auto record = session_core::meeting::load_meeting(app.dir(kA));
  ASSERT_TRUE(record);
  // After the rewrite, turn 1 reads "Nobody writes notes.", so characters 0..3 give "Nob" instead
  // of "Bob". The cited words no longer match and the export must refuse.
  meeting_test::write_file(app.dir(kA) / record->artifacts.current_transcript->relative_path,
                           ::library_test::transcript_json({{"We ship on Monday."}, {"Nobody writes notes."}}).dump());
  auto exported = app.export_meeting(view.value["transcriptHandle"]);
  ASSERT_FALSE(exported.ok);
  // The refusal is whole: no folder is written and the opener is never called.
  EXPECT_EQ(exported.value, (Json{{"code", "meeting-changed-unavailable"},
                                  {"message", "This meeting changed or is no longer available. Reopen it and try "
                                              "again."}}));
  EXPECT_FALSE(fs::exists(app.dir(kA) / "export"));
  EXPECT_TRUE(app.opener->paths().empty());
}

TEST(MeetingExport, AFailedExportOfAReadyMeetingLeavesTheNoteViewsOtherHandlesUsable) {
  LockingApp app;
  ready_meeting(app, np::ProjectedLocator{1, 4, 8, std::string(64, 'c')});
  // The open token allows the note view but grants nothing for export, so the export below is
  // refused by the lock.
  ASSERT_TRUE(app.lock(app.row(kA)).ok);
  auto open = app.authorize(app.row(kA), "open");
  auto view = app.open_note(app.row(kA), open.value["token"]);
  ASSERT_EQ(view.value["state"], "note") << view.text;
  // Refused by the lock after the claims were read (which unseals the meeting).
  auto exported = app.export_meeting(view.value["transcriptHandle"]);
  ASSERT_FALSE(exported.ok);
  EXPECT_EQ(exported.value["message"], "This meeting is locked on this Mac. Confirm it's you to continue.");
  // The operator-note handle from the same view still works after the failed export, so the
  // refusal did not spend the view's other handles.
  auto saved = app.invoke("library_save_operator_note",
                          Json{{"handle", view.value["operatorNoteHandle"]}, {"text", "still mine"}});
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(operator_note::read(app.dir(kA)).text, "still mine");
}

TEST(MeetingExport, ASpentOrUnknownHandleIsRefusedAsChanged) {
  LockingApp app;
  app.meeting(kA, 100);
  // No library has been read yet: there is nothing the handle could name.
  auto early = app.export_meeting("6f1d2a8e-3c4b-4d5e-8f90-000000000000");
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(early.value, (Json{{"code", "meeting-library-unavailable"},
                               {"message", "The local meeting library is unavailable. Reopen the app and try again."}}));
  const std::string handle = app.row(kA);
  ASSERT_TRUE(app.export_meeting(handle).ok);
  // The row handle was spent by the first export. A second use is refused as changed even though
  // the meeting did not change.
  auto again = app.export_meeting(handle);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["code"], "meeting-changed-unavailable");
}

TEST(MeetingExport, ReplacingAnOldExportNeverReachesThroughALink) {
  LockingApp app;
  app.meeting(kA, 100);
  const fs::path outside = app.tmp.path() / "outside";
  meeting_test::make_dir(outside);
  meeting_test::write_file(outside / "keep.txt", "mine");

  // "export" itself a link to a folder elsewhere: the link goes, the folder stays.
  fs::create_directory_symlink(outside, app.dir(kA) / "export");
  ASSERT_TRUE(app.export_meeting(app.row(kA)).ok);
  EXPECT_FALSE(fs::is_symlink(app.dir(kA) / "export"));
  EXPECT_TRUE(fs::is_regular_file(app.dir(kA) / "export" / "README.txt"));
  EXPECT_EQ(meeting_test::read_file(outside / "keep.txt"), "mine");

  // A link inside an old export is removed as itself.
  fs::create_directory_symlink(outside, app.dir(kA) / "export" / "escape");
  ASSERT_TRUE(app.export_meeting(app.row(kA)).ok);
  EXPECT_FALSE(fs::exists(app.dir(kA) / "export" / "escape"));
  EXPECT_EQ(meeting_test::read_file(outside / "keep.txt"), "mine");
}

TEST(MeetingExport, TheFolderIsShownOnlyAfterTheLibraryIsReleased) {
  LockingApp app;
  app.meeting(kA, 100);
  // The opener's wait may last its whole bound: a snapshot taken meanwhile
  // must not wait for it.
  bool snapshot_ran = false;
  // The snapshot runs from inside the opener call, so it can finish only if the export released
  // the library before asking for the folder to be shown.
  app.opener->while_opening = [&] { snapshot_ran = app.snapshot().value["state"] == "populated"; };
  ASSERT_TRUE(app.export_meeting(app.row(kA)).ok);
  EXPECT_TRUE(snapshot_ran);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Start times print as whole minutes and seconds, truncated, with no hour field. 65.9 gives 01:05,
// 7503.2 gives 125:03, and negative or NaN starts give 00:00.
TEST(MeetingExportText, TranscriptEntriesStampWholeSecondsAndNameTheSpeakerOrUnattributed) {
  auto turn = [](std::uint32_t index, double start, std::optional<std::string> speaker, std::string text,
                 bool withheld = false) {
    TranscriptTurn t;
    t.source_turn_index = index;
    t.start = start;
    t.speaker = std::move(speaker);
    t.text = std::move(text);
    t.withheld = withheld;
    return t;
  };
  const std::vector<TranscriptTurn> turns = {
      turn(0, 0, "Ana", "first"),
      turn(3, 65.9, "  Ana\t", "trimmed"),
      turn(4, -2, "   ", "blank speaker"),
      turn(5, std::nan(""), std::nullopt, "no speaker"),
      turn(6, 7503.2, "Bo", "long"),
      turn(7, 7, "Ana", "never shown", true),
  };
  EXPECT_EQ(meeting_export::transcript_markdown(turns),
            "# Meeting transcript\n\nThe complete retained record from this Mac. A turn a voice check withheld is "
            "marked withheld here, never guessed or left out.\n\n"
            "[T0] 00:00 Ana: first\n\n"
            "[T3] 01:05 Ana: trimmed\n\n"
            "[T4] 00:00 Unattributed: blank speaker\n\n"
            "[T5] 00:00 Unattributed: no speaker\n\n"
            "[T6] 125:03 Bo: long\n\n"
            "[T7] 00:07 (withheld \u2014 a voice check set this turn aside)\n\n");
  EXPECT_EQ(meeting_export::footnote_markers({}), "");
  // Each marker takes the pair's number, with a leading space. An empty list gives an empty
  // string, so nothing is added after a claim.
  EXPECT_EQ(meeting_export::footnote_markers({{"a", 3}, {"b", 7}}), " [T3] [T7]");
}

TEST(MeetingExportText, EachThingLeftOutIsNamedByItsOwnSentence) {
  LockingApp app;
  {
    LibraryMeeting m(app.tmp, kA, kMarch9);
    m.set_turns({{"hello there"}});
    m.make_ready();
    m.write();
  }
  // Invalid JSON in the note and context files makes each one unreadable, which produces its own
  // sentence rather than a silent omission.
  meeting_test::write_file(app.dir(kA) / "operator-note.json", "{not json");
  meeting_test::write_file(app.dir(kA) / "meeting-context.json", "{not json");
  auto record = session_core::meeting::load_meeting(app.dir(kA));
  ASSERT_TRUE(record);
  meeting_test::write_file(app.dir(kA) / record->artifacts.current_transcript->relative_path, "{}");

  meeting_export::ExportInput input;
  input.root = app.tmp.path();
  input.meeting_id = kA;
  // With claims unavailable, the note sentence reports that AI notes are no longer included.
  // Without it, and with no projector set, it reports a note with no located claims.
  for (bool claims_unavailable : {false, true}) {
    input.claims_unavailable = claims_unavailable;
    auto exported = meeting_export::export_meeting(input);
    ASSERT_TRUE(exported) << exported.error();
    // The sentences always follow the same order: transcript, note, operator's note, context.
    EXPECT_EQ(exported->withheld,
              (std::vector<std::string>{
                  "transcript.md was not included: the retained transcript failed verification.",
                  claims_unavailable
                      ? "note.md was not included: Murlo no longer includes AI notes, so it can't read this meeting's "
                        "saved AI draft. The draft is still saved on this Mac."
                      : "note.md was not included: this meeting's generated note has no located claims.",
                  "your-notes.txt was not included: your saved note could not be read.",
                  "context.txt was not included: the saved pre-meeting context could not be read.",
              }));
  }
  // A meeting that cannot be found, or whose record cannot be read, ends the export.
  input.meeting_id = "../" + kA;
  EXPECT_EQ(meeting_export::export_meeting(input).error(), "This meeting could not be found on this Mac.");
  input.meeting_id = kA;
  // An empty JSON object in meeting.json is unreadable as a record, and that ends the export with
  // an error instead of withholding parts.
  meeting_test::write_file(app.dir(kA) / "meeting.json", "{}");
  EXPECT_EQ(meeting_export::export_meeting(input).error(), "This meeting's record could not be read.");
}

}  // namespace
}  // namespace desktop
