/*
 * Tests the per-meeting side documents: a lock file and two text documents, the operator note and
 * the meeting context. Each is stored as compact JSON with mode 0600 beside meeting.json. Reads
 * always return a value: a missing file gives the default, and an unreadable file sets the
 * unreadable flag, which for the lock also means locked. Writers refuse text over a byte limit,
 * refuse to replace an unreadable file, and refuse a meeting directory that is missing, lacks its
 * record or is a symbolic link. In the cases tested, each refusal returns a fixed message and
 * leaves the files as they were. Both text documents run through one table of file name, schema,
 * limits and messages.
 */
#include "side_documents.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A meeting directory holding its record, as the writers require.
struct MeetingDir {
  // Each fixture gets its own temporary tree, so cases in a loop never see each other's files.
  TempDir tmp{"side-documents"};
  fs::path dir = tmp.path() / "meetings" / "m1";
  MeetingDir() {
    fs::create_directories(dir);
    write_file(dir / "meeting.json", "{}");
  }
  // Lets tests write m / "name" for a path inside the meeting directory.
  fs::path operator/(std::string_view name) const { return dir / name; }
};

// Uses lstat so a symbolic link reports its own mode, not its target's, and keeps only the
// permission bits. A missing path gives 0, which fails any comparison with 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(MeetingLockFile, MissingFileIsUnlockedAndReadable) {
  MeetingDir m;
  // A missing lock file means unlocked and readable, not unreadable.
  EXPECT_EQ(meeting_lock::read(m.dir), (meeting_lock::MeetingLock{false, false}));
  EXPECT_EQ(meeting_lock::read(m.dir).to_json().dump(), R"({"locked":false,"unreadable":false})");
}

TEST(MeetingLockFile, WritesTheExactCompactBytes) {
  MeetingDir m;
  ASSERT_TRUE(meeting_lock::write(m.dir, true));
  EXPECT_EQ(read_file(m / "meeting-lock.json"), R"({"schema":"meeting-lock/1","locked":true})");
  EXPECT_EQ(read_file(m / "meeting-lock.json").size(), 41u);
  // The writer creates the file private to its owner.
  EXPECT_EQ(mode_of(m / "meeting-lock.json"), 0600u);
  EXPECT_EQ(meeting_lock::read(m.dir), (meeting_lock::MeetingLock{true, false}));

  ASSERT_TRUE(meeting_lock::write(m.dir, false));
  EXPECT_EQ(read_file(m / "meeting-lock.json"), R"({"schema":"meeting-lock/1","locked":false})");
  EXPECT_EQ(read_file(m / "meeting-lock.json").size(), 42u);
  EXPECT_EQ(meeting_lock::read(m.dir), (meeting_lock::MeetingLock{false, false}));
}

TEST(MeetingLockFile, EveryUnreadableFormCountsAsLocked) {
  const std::string good = R"({"schema":"meeting-lock/1","locked":false})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // Each case spoils the lock file in one way. The two 4097-byte cases sit one byte over the
  // 4096-byte cap, and the padded one shows that the size check refuses even valid content. The
  // mode, symlink and directory cases refuse a file whose bytes would parse.
  const std::vector<Case> cases = {
      {"4097 bytes", [](const fs::path& p) { write_file(p, std::string(4097, ' ')); }},
      {"4097 bytes of a valid record padded",
       [&](const fs::path& p) { write_file(p, good + std::string(4097 - good.size(), ' ')); }},
      {"mode 0644", [&](const fs::path& p) { write_file(p, good, 0644); }},
      {"symbolic link to a good file",
       [&](const fs::path& p) {
         write_file(p.parent_path() / "elsewhere.json", good);
         // The link is relative and its target is a good record, so only the link itself makes it
         // unreadable.
         fs::create_symlink("elsewhere.json", p);
       }},
      {"extra key", [](const fs::path& p) { write_file(p, R"({"schema":"meeting-lock/1","locked":false,"x":1})"); }},
      {"repeated key",
       [](const fs::path& p) { write_file(p, R"({"schema":"meeting-lock/1","locked":false,"locked":false})"); }},
      {"schema meeting-lock/2", [](const fs::path& p) { write_file(p, R"({"schema":"meeting-lock/2","locked":false})"); }},
      {"locked as a string", [](const fs::path& p) { write_file(p, R"({"schema":"meeting-lock/1","locked":"false"})"); }},
      {"missing locked", [](const fs::path& p) { write_file(p, R"({"schema":"meeting-lock/1"})"); }},
      {"not JSON", [](const fs::path& p) { write_file(p, "locked"); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    MeetingDir m;
    c.make(m / "meeting-lock.json");
    // Every unreadable form reads as locked, so a damaged lock keeps the meeting locked.
    EXPECT_EQ(meeting_lock::read(m.dir), (meeting_lock::MeetingLock{true, true})) << c.name;
  }
  // At the cap a valid record with trailing white space is still read.
  MeetingDir m;
  // The good record is 42 bytes, and 4054 spaces bring it to exactly 4096, the largest size still
  // read.
  write_file(m / "meeting-lock.json", good + std::string(4096 - good.size(), ' '));
  EXPECT_EQ(meeting_lock::read(m.dir), (meeting_lock::MeetingLock{false, false}));
}

// The two text documents: one table of limits, read back and refusals.
struct TextKind {
  std::string name;
  std::function<TextDocument(const fs::path&)> read;
  std::function<std::expected<void, std::string>(const fs::path&, std::string_view)> write;
  const TextDocumentKind& kind;
};

std::vector<TextKind> text_kinds() {
  return {
      {"operator note", operator_note::read, operator_note::write, operator_note::kKind},
      {"meeting context", meeting_context::read, meeting_context::write, meeting_context::kKind},
  };
}

TEST(SideTextDocuments, LimitsAreBytesAtAndOverTheLimit) {
  for (const auto& k : text_kinds()) {
    MeetingDir m;
    const fs::path file = m / k.kind.file_name;
    // These are ASCII bytes, so the character count equals the byte count here.
    const std::string at_limit(k.kind.text_limit, 'a');
    ASSERT_TRUE(k.write(m.dir, at_limit)) << k.name;
    EXPECT_EQ(k.read(m.dir), (TextDocument{at_limit, false})) << k.name;

    const std::string stored = read_file(file);
    auto over = k.write(m.dir, std::string(k.kind.text_limit + 1, 'b'));
    ASSERT_FALSE(over) << k.name;
    EXPECT_EQ(over.error(), k.kind.too_long) << k.name;
    EXPECT_EQ(read_file(file), stored) << k.name;
  }
  // 6,000 three-byte characters: fewer characters than the limit, more bytes.
  MeetingDir m;
  std::string wide;
  // 6000 × 3 = 18,000 bytes. The context refuses it, so its byte limit is below that, while the
  // note accepts it.
  for (int i = 0; i < 6000; ++i) wide += "\xE2\x82\xAC";  // U+20AC
  auto refused = meeting_context::write(m.dir, wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That context is too long to save.");
  // A refused first write leaves no file at all, not an empty one.
  EXPECT_FALSE(fs::exists(m / "meeting-context.json"));
  EXPECT_TRUE(operator_note::write(m.dir, wide));
}

TEST(SideTextDocuments, SavedFilesAreCompactPrivateAndReadBack) {
  for (const auto& k : text_kinds()) {
    MeetingDir m;
    const fs::path file = m / k.kind.file_name;
    // A missing file reads as empty text and is not flagged unreadable.
    EXPECT_EQ(k.read(m.dir), (TextDocument{"", false})) << k.name;  // missing is empty

    ASSERT_TRUE(k.write(m.dir, "")) << k.name;
    // Even empty text is written with the schema first and an empty text field, with no spaces.
    EXPECT_EQ(read_file(file), "{\"schema\":\"" + std::string(k.kind.schema) + "\",\"text\":\"\"}") << k.name;

    const std::string text = "Line one\n\"quoted\" caf\xC3\xA9 \\ tab\t";
    ASSERT_TRUE(k.write(m.dir, text)) << k.name;
    EXPECT_EQ(read_file(file), "{\"schema\":\"" + std::string(k.kind.schema) +
                                   "\",\"text\":\"Line one\\n\\\"quoted\\\" caf\xC3\xA9 \\\\ tab\\t\"}")
        << k.name;
    EXPECT_EQ(mode_of(file), 0600u) << k.name;
    EXPECT_EQ(k.read(m.dir), (TextDocument{text, false})) << k.name;
    // to_json puts text before unreadable.
    EXPECT_EQ(k.read(m.dir).to_json().dump(), nlohmann::ordered_json({{"text", text}, {"unreadable", false}}).dump());
  }
}

TEST(SideTextDocuments, UnreadableFilesReadEmptyAndAreNeverReplaced) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const TextDocumentKind&)> make;
  };
  // Builds the smallest valid record for a kind, with the text "x".
  auto good = [](const TextDocumentKind& k) { return "{\"schema\":\"" + std::string(k.schema) + "\",\"text\":\"x\"}"; };
  const std::vector<Case> cases = {
      {"the other document's schema",
       [](const fs::path& p, const TextDocumentKind& k) {
         // Writes the other kind's schema, so a record is valid only under its own document's
         // schema.
         const auto other = k.schema == operator_note::kKind.schema ? meeting_context::kKind.schema
                                                                    : operator_note::kKind.schema;
         write_file(p, "{\"schema\":\"" + std::string(other) + "\",\"text\":\"x\"}");
       }},
      {"extra key",
       [](const fs::path& p, const TextDocumentKind& k) {
         write_file(p, "{\"schema\":\"" + std::string(k.schema) + "\",\"text\":\"x\",\"more\":true}");
       }},
      {"text is a number",
       [](const fs::path& p, const TextDocumentKind& k) {
         write_file(p, "{\"schema\":\"" + std::string(k.schema) + "\",\"text\":5}");
       }},
      {"mode 0644", [&](const fs::path& p, const TextDocumentKind& k) { write_file(p, good(k), 0644); }},
      {"symbolic link",
       [&](const fs::path& p, const TextDocumentKind& k) {
         write_file(p.parent_path() / "target.json", good(k));
         fs::create_symlink("target.json", p);
       }},
      {"over the read cap",
       [&](const fs::path& p, const TextDocumentKind& k) {
         // Pads a valid record to read_cap + 1 bytes, one past what the reader accepts.
         write_file(p, good(k) + std::string(k.read_cap + 1 - good(k).size(), ' '));
       }},
  };
  for (const auto& k : text_kinds()) {
    for (const auto& c : cases) {
      MeetingDir m;
      const fs::path file = m / k.kind.file_name;
      c.make(file, k.kind);
      const std::string before = read_file(file);
      // An unreadable file reads as empty with the flag set, instead of failing the read.
      EXPECT_EQ(k.read(m.dir), (TextDocument{"", true})) << k.name << ": " << c.name;
      // Saving over an unreadable file is refused with not_replaced, so content the reader could
      // not parse is never overwritten.
      auto refused = k.write(m.dir, "new");
      ASSERT_FALSE(refused) << k.name << ": " << c.name;
      EXPECT_EQ(refused.error(), k.kind.not_replaced) << k.name << ": " << c.name;
      EXPECT_EQ(read_file(file), before) << k.name << ": " << c.name;
    }
  }
  // 65,537 bytes: too large for a context, an ordinary operator note.
  for (const auto& k : text_kinds()) {
    MeetingDir m;
    // Each file is padded to 65,537 bytes. This is over the context's read cap but within the
    // note's, so only the context is flagged.
    write_file(m / k.kind.file_name, good(k.kind) + std::string(65537 - good(k.kind).size(), ' '));
    EXPECT_EQ(k.read(m.dir).unreadable, &k.kind == &meeting_context::kKind) << k.name;
  }
}

// Covers three directories: one that does not exist, one without meeting.json, and a symbolic link
// to a valid meeting. Each writer refuses all three.
TEST(SideDocumentWriters, NeverCreateAMissingMeetingDirectory) {
  TempDir tmp{"side-documents"};
  const fs::path meetings = tmp.path() / "meetings";
  fs::create_directory(meetings);
  fs::create_directory(meetings / "recordless");  // a directory without its meeting record
  const fs::path real = meetings / "real";
  fs::create_directory(real);
  write_file(real / "meeting.json", "{}");
  // The link points at a real meeting with its record, so the refusal comes from the link itself.
  fs::create_directory_symlink("real", meetings / "linked");

  for (const fs::path& dir : {meetings / "gone", meetings / "recordless", meetings / "linked"}) {
    auto note = operator_note::write(dir, "late");
    ASSERT_FALSE(note) << dir;
    EXPECT_EQ(note.error(), "That note could not be saved.");
    auto context = meeting_context::write(dir, "late");
    ASSERT_FALSE(context) << dir;
    EXPECT_EQ(context.error(), "That context could not be saved.");
    auto lock = meeting_lock::write(dir, true);
    ASSERT_FALSE(lock) << dir;
    EXPECT_EQ(lock.error(), "That lock could not be saved.");
  }
  EXPECT_FALSE(fs::exists(meetings / "gone"));
  // Nothing is created: "gone" stays absent and "recordless" stays empty.
  EXPECT_TRUE(fs::is_empty(meetings / "recordless"));
  // The real directory still holds only meeting.json, so no write reached it through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace desktop
