/*
 * Tests a SQLite corpus index at library/corpus.sqlite3 that mirrors meetings, turns and
 * fixed-size word windows, and the window helpers that cut turns into those windows. The
 * CorpusIndex fixture opens the index on a temporary storage root and passes lists of DerivedRow
 * to sync_if_changed_excluding. A separate Peek connection reads or edits the same file to check
 * what was stored. A sync compares a digest over the rows with the stored one and either reports
 * Unchanged or rewrites the rows. Other tests cover file modes, migrations, rejected rows, bound
 * values, and a one-pass window text builder checked against plain slicing.
 */
#include "corpus_index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ci = session_core::corpus_index;
namespace cw = session_core::corpus_window;
using session_core::meeting::MeetingLifecycle;

// 64 characters, the length of a SHA-256 in hex.
std::string hex(char c) { return std::string(64, c); }

// Distinct words such as "w0 w1 w2", so word counts and offsets can be worked out from n and
// prefix.
std::string words(int n, std::string_view prefix = "w") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(prefix) + std::to_string(i);
  return out;
}

cw::CorpusTurn turn(std::uint64_t index, std::optional<std::uint64_t> visible, std::string text, bool withheld = false) {
  return {index, visible, std::move(text), withheld};
}

// Fills the required fields with fixed digests and lifecycle TranscriptReady. Title and folder
// stay absent, which the digest marks differently from empty.
ci::DerivedRow row(std::string id, std::vector<cw::CorpusTurn> turns, std::uint64_t created = 1000) {
  ci::DerivedRow r;
  r.meeting_id = std::move(id);
  r.lifecycle = MeetingLifecycle::TranscriptReady;
  r.created_at_epoch_seconds = created;
  r.meeting_record_sha256 = hex('a');
  r.attempt_sha256 = hex('b');
  r.transcript_sha256 = hex('c');
  r.transcript_relative_path = "transcript.json";
  r.turns = std::move(turns);
  return r;
}

// A second, independent connection for looking at what the index wrote.
class Peek {
 public:
  explicit Peek(const fs::path& path) {
    // Opens without a create flag, so it only attaches to a file the index has already made.
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~Peek() { sqlite3_close_v2(db_); }
  // The first column of the first row as text ("NULL" for a null, "" for no row).
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(stmt, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // The argument is appended after FROM, so callers may pass a table followed by a WHERE clause.
  std::int64_t count(const std::string& table) { return std::stoll(text("SELECT count(*) FROM " + table)); }
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class CorpusIndex : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory; file is where CorpusIndex::open is expected to
  // create the database under the storage root.
  test_support::TempDir dir{"murlo-corpus"};
  session_core::storage::StorageRoot root = session_core::storage::StorageRoot::from_canonical(dir.path());
  fs::path file = dir.path() / "library" / "corpus.sqlite3";

  ci::CorpusIndex open() {
    auto index = ci::CorpusIndex::open(root);
    EXPECT_TRUE(index.has_value()) << (index ? "" : ci::debug(index.error()));
    return std::move(*index);
  }
  // On error the failure is recorded and a default SyncOutcome is returned, so the test carries on
  // and reports any further mismatches.
  static ci::SyncOutcome sync(ci::CorpusIndex& index, const std::vector<ci::DerivedRow>& rows,
                              const std::set<std::string>& excluded = {}) {
    auto outcome = index.sync_if_changed_excluding(rows, excluded);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : ci::debug(outcome.error()));
    return outcome.value_or(ci::SyncOutcome{});
  }
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat reports a link's own mode. 0xFFFF lies outside the 07777 mask, so a missing path never
  // equals a real mode.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

TEST_F(CorpusIndex, FreshRootCreatesPrivateFileAndSyncsOnlyOnChange) {
  {
    auto index = open();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    Peek peek(file);
    // Before any sync the identity row holds the schema tag, the SQLite library version in use,
    // migration 2 and a null digest.
    EXPECT_EQ(peek.text("SELECT id || '|' || schema || '|' || sqlite_version || '|' || applied_migration || '|' || "
                        "ifnull(corpus_digest, 'NULL') FROM index_identity"),
              std::string("0|corpus-index/2|") + sqlite3_libversion() + "|2|NULL");
    EXPECT_EQ(peek.text("PRAGMA journal_mode"), "delete");

    // m1 has two short turns making one window; m2 has one 130-word turn making windows of 128 and
    // 2 words. So the counts 2, 3, 3 are meetings, turns and windows.
    std::vector<ci::DerivedRow> rows = {row("m1", {turn(0, 0, "hello there"), turn(1, 1, "general kenobi")}),
                                        row("m2", {turn(0, 0, words(130))}, 900)};
    auto first = sync(index, rows);
    EXPECT_EQ(first.kind, ci::SyncOutcome::Replaced);
    EXPECT_EQ(first.counts, (ci::ReplaceCounts{2, 3, 3}));
    EXPECT_EQ(peek.text("SELECT corpus_digest FROM index_identity"), ci::corpus_digest(rows, {}));
    EXPECT_EQ(sync(index, rows).kind, ci::SyncOutcome::Unchanged);

    // What the index mirrors but does not hash (turn texts, lifecycle) does not
    // cause a rewrite; a title or folder does.
    auto same = rows;
    same[0].lifecycle = MeetingLifecycle::Ready;
    EXPECT_EQ(sync(index, same).kind, ci::SyncOutcome::Unchanged);
    rows[1].title = "Planning";
    EXPECT_EQ(sync(index, rows).kind, ci::SyncOutcome::Replaced);
    EXPECT_EQ(peek.text("SELECT title FROM meeting WHERE meeting_id = 'm2'"), "Planning");
    rows[1].folder = "Work";
    EXPECT_EQ(sync(index, rows).kind, ci::SyncOutcome::Replaced);
    EXPECT_EQ(peek.text("SELECT folder FROM meeting WHERE meeting_id = 'm2'"), "Work");
    EXPECT_EQ(peek.text("SELECT lifecycle || ' ' || created_at_epoch_seconds || ' ' || transcript_relative_path || ' ' "
                        "|| ifnull(note_json_sha256, 'NULL') FROM meeting WHERE meeting_id = 'm1'"),
              "transcript-ready 1000 transcript.json NULL");

    // A fresh open of the same file (the next library rebuild) finds it current.
  }
  // The inner scope closed the first index and Peek; reopening with equal rows finds the stored
  // digest current.
  auto again = open();
  std::vector<ci::DerivedRow> rows = {row("m1", {turn(0, 0, "hello there"), turn(1, 1, "general kenobi")}),
                                      row("m2", {turn(0, 0, words(130))}, 900)};
  rows[1].title = "Planning";
  rows[1].folder = "Work";
  EXPECT_EQ(sync(again, rows).kind, ci::SyncOutcome::Unchanged);
}

TEST_F(CorpusIndex, ExcludedMeetingIsInNoTableAndNotHashed) {
  auto index = open();
  auto locked = row("locked", {turn(0, 0, "secret words here")});
  locked.title = "Private";
  const std::vector<ci::DerivedRow> rows = {row("open", {turn(0, 0, "plain words")}), locked};
  // Excluding a meeting hashes exactly as if its row were absent.
  EXPECT_EQ(ci::corpus_digest(rows, {"locked"}), ci::corpus_digest({rows[0]}, {}));
  EXPECT_NE(ci::corpus_digest(rows, {}), ci::corpus_digest({rows[0]}, {}));
  auto outcome = sync(index, rows, {"locked"});
  EXPECT_EQ(outcome.counts, (ci::ReplaceCounts{1, 1, 1}));
  Peek peek(file);
  // The excluded meeting's id appears in none of the four tables.
  for (const char* table : {"meeting", "turn", "corpus_window", "corpus_window_segment"}) {
    EXPECT_EQ(peek.count(std::string(table) + " WHERE meeting_id = 'locked'"), 0) << table;
  }
}

TEST_F(CorpusIndex, DigestSeparatesFieldsAndMarksAbsence) {
  auto a = row("m", {});
  auto b = a;
  b.title = "";  // present but empty differs from absent
  EXPECT_NE(ci::corpus_digest({a}, {}), ci::corpus_digest({b}, {}));
  auto c = a;
  c.title = "xy";
  auto d = a;
  d.title = "x";
  d.folder = "y";
  // "xy" with no folder must differ from "x" with folder "y", so field boundaries are part of the
  // hash.
  EXPECT_NE(ci::corpus_digest({c}, {}), ci::corpus_digest({d}, {}));
  // The exact byte sequence for one row with only the required fields.
  std::string bytes = "corpus-index/2";
  for (const std::string& f : {std::string("m"), hex('a'), hex('b'), hex('c')}) bytes += "\x1F" + f;
  for (int i = 0; i < 4; ++i) bytes += std::string("\x1F\0", 2);
  bytes += "\x1E";
  EXPECT_EQ(ci::corpus_digest({a}, {}), session_core::digest::sha256_hex(bytes));
}

TEST_F(CorpusIndex, WindowsSegmentsAndWithheldTurns) {
  auto index = open();
  // 100 + 200 visible words give windows of 128, 128 and 44. The withheld middle turn adds no
  // words but is still stored as a turn.
  auto long_row = row("long", {turn(0, 0, words(100)), turn(1, std::nullopt, "withheld words never", true),
                               turn(2, 1, words(200, "v"))});
  auto outcome = sync(index, {long_row});
  EXPECT_EQ(outcome.counts, (ci::ReplaceCounts{1, 3, 3}));
  Peek peek(file);
  EXPECT_EQ(peek.text("SELECT group_concat(word_count, ',') FROM (SELECT word_count FROM corpus_window "
                      "ORDER BY window_index)"),
            "128,128,44");
  // Window 0: 100 words of turn 0, then 28 of turn 2 (the withheld turn adds none).
  EXPECT_EQ(peek.text("SELECT group_concat(source_turn_index || ':' || original_scalar_start || '-' || "
                      "original_scalar_end, ' ') FROM (SELECT * FROM corpus_window_segment WHERE window_index = 0 "
                      "ORDER BY segment_index)"),
            "0:0-" + std::to_string(words(100).size()) + " 2:0-" + std::to_string(words(28, "v").size()));
  // The withheld turn is stored with gated 1 and no visible index.
  EXPECT_EQ(peek.text("SELECT gated || ' ' || ifnull(visible_index, 'NULL') || ' ' || text FROM turn "
                      "WHERE turn_index = 1"),
            "1 NULL withheld words never");
  const auto windows = cw::windows(long_row.turns);
  ASSERT_EQ(windows.size(), 3u);
  // The stored window digest equals the digest of the window text rebuilt from its segments.
  EXPECT_EQ(peek.text("SELECT text_sha256 FROM corpus_window WHERE window_index = 2"),
            cw::window_digest(*cw::window_text(windows[2], long_row.turns)));
  EXPECT_EQ(*cw::window_text(windows[0], long_row.turns), words(100) + " " + words(28, "v"));
}

TEST(CorpusWindow, WordSpansCountCharacters) {
  using Spans = std::vector<cw::WordSpan>;
  EXPECT_EQ(cw::word_spans("a\x1F" "b"), (Spans{{0, 1}, {2, 3}}));
  EXPECT_EQ(cw::word_spans("   \t "), Spans{});
  EXPECT_EQ(cw::word_spans("\xC3\xA9 bc"), (Spans{{0, 1}, {2, 4}}));
  EXPECT_EQ(cw::word_spans("x\xE2\x80\x83y\xC2\xA0z\xE3\x80\x80"), (Spans{{0, 1}, {2, 3}, {4, 5}}));
  EXPECT_EQ(cw::word_spans("\xE2\x80\x8B"), (Spans{{0, 1}}));  // zero-width space is no White_Space

  // Slicing is by characters over [start, end). An empty slice at the end is allowed; an end past
  // the text or before the start gives nullopt.
  EXPECT_EQ(cw::scalar_slice("\xC3\xA9t\xC3\xA9", 1, 3), "t\xC3\xA9");
  EXPECT_EQ(cw::scalar_slice("abc", 3, 3), "");
  EXPECT_EQ(cw::scalar_slice("abc", 2, 4), std::nullopt);
  EXPECT_EQ(cw::scalar_slice("abc", 2, 1), std::nullopt);

  // Separators inside the turns are not kept: words join with single spaces.
  const std::vector<cw::CorpusTurn> turns = {turn(4, 0, "  one\ttwo  "), turn(7, 1, "three\n\nfour")};
  const auto windows = cw::windows(turns);
  ASSERT_EQ(windows.size(), 1u);
  // Each segment covers a turn from its first word's start to its last word's end: turn 4 runs 2
  // to 9, skipping leading and trailing blanks.
  EXPECT_EQ(windows[0].segments, (std::vector<cw::WindowSegment>{{4, 2, 9}, {7, 0, 11}}));
  EXPECT_EQ(cw::window_text(windows[0], turns), "one two three four");
  // A turn that changed under the window cannot rebuild it.
  const std::vector<cw::CorpusTurn> changed = {turn(4, 0, "  one"), turn(7, 1, "three\n\nfour")};
  EXPECT_EQ(cw::window_text(windows[0], changed), std::nullopt);
  // A turn that is missing from the list also makes the window text nullopt.
  EXPECT_EQ(cw::window_text(windows[0], {turns[0]}), std::nullopt);
  // A turn of only whitespace yields no windows at all.
  EXPECT_TRUE(cw::windows({turn(0, 0, "   ")}).empty());
}

// The window text as the plain reading of its rule gives it: each segment
// sliced out of its turn from the turn's start, split into words, joined.
std::optional<std::string> window_text_by_slicing(const cw::CorpusWindow& window,
                                                  const std::vector<cw::CorpusTurn>& turns) {
  std::string out;
  std::uint64_t count = 0;
  for (const auto& segment : window.segments) {
    const cw::CorpusTurn* found = nullptr;
    for (const auto& t : turns) {
      if (t.source_turn_index == segment.source_turn_index) {
        found = &t;
        break;
      }
    }
    // A segment naming no turn, or a slice out of range, makes the whole window nullopt.
    if (found == nullptr) return std::nullopt;
    auto slice = cw::scalar_slice(found->text, segment.start, segment.end);
    if (!slice) return std::nullopt;
    for (const auto& word : cw::word_spans(*slice)) {
      // A space goes before every word but the first, across segment boundaries too.
      if (count++ > 0) out += ' ';
      out += *cw::scalar_slice(*slice, word.start, word.end);
    }
  }
  // Text whose word count differs from the window's recorded count is not accepted.
  if (count != window.word_count) return std::nullopt;
  return out;
}

// The texts of all windows, cut in one walk of each turn, equal the plain
// slicing's, for windows as `windows` cuts them and for any others: segments
// out of order, past a turn's end, reversed, or naming a missing turn.
TEST(CorpusWindow, WindowTextsEqualSlicingEachWindowFromItsTurnsStart) {
  // A fixed seed makes every round repeatable, so a failure printed with its round number can be
  // rerun.
  std::mt19937 random(57);
  const std::vector<std::string> pieces = {"a", "bc", "\xC3\xA9t\xC3\xA9", "\xE2\x80\x8B", "\xFF", "\xC3",
                                           "\xE2\x82", "word", "\xF0\x9F\x98\x80"};
  // Pieces and gaps mix ASCII with non-ASCII bytes, so character counting is exercised across many
  // separators.
  const std::vector<std::string> gaps = {" ", "\t", "\x1F", "\xC2\xA0", "\xE3\x80\x80", "  \n"};
  auto text_of = [&](int words_in_turn) {
    std::string text;
    for (int w = 0; w < words_in_turn; ++w) {
      if (random() % 3 == 0) text += gaps[random() % gaps.size()];
      text += pieces[random() % pieces.size()];
      if (random() % 4 == 0) text += pieces[random() % pieces.size()];
      text += gaps[random() % gaps.size()];
    }
    return text;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<cw::CorpusTurn> turns;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int t = 0; t < count; ++t) {
      // Some turns far longer than a window, so windows walk on inside one turn.
      const int length = random() % 3 == 0 ? 300 + static_cast<int>(random() % 400) : static_cast<int>(random() % 40);
      // Source indices are even, so shifting one by 1 in the mutation below names a turn that does
      // not exist.
      turns.push_back(turn(static_cast<std::uint64_t>(t * 2), t, text_of(length), random() % 5 == 0));
    }
    auto windows = cw::windows(turns);
    std::vector<cw::CorpusWindow> odd = windows;
    for (auto& window : odd) {
      for (auto& segment : window.segments) {
        // Each segment is either reversed, extended past its end, moved back to an earlier start,
        // pointed at a missing turn, or left alone; then the window order is reversed.
        switch (random() % 6) {
          case 0: std::swap(segment.start, segment.end); break;
          case 1: segment.end += 1 + random() % 3; break;
          case 2: segment.start = segment.start / 2; break;
          case 3: segment.source_turn_index += 1; break;
          default: break;
        }
      }
    }
    std::reverse(odd.begin(), odd.end());
    // For both sets the batch result must equal both the reference slicing and window_text for
    // each window alone.
    for (const auto* set : {&windows, &odd}) {
      const auto texts = cw::window_texts(*set, turns);
      ASSERT_EQ(texts.size(), set->size());
      for (std::size_t i = 0; i < set->size(); ++i) {
        EXPECT_EQ(texts[i], window_text_by_slicing((*set)[i], turns)) << "round " << round << " window " << i;
        EXPECT_EQ(cw::window_text((*set)[i], turns), texts[i]);
      }
    }
    // Windows as cut by windows() always rebuild.
    for (const auto& text : cw::window_texts(windows, turns)) EXPECT_TRUE(text.has_value());
  }
}

TEST_F(CorpusIndex, VectorSurvivesOnlyAnUnchangedWindow) {
  auto index = open();
  auto r = row("m", {turn(0, 0, words(128)), turn(1, 1, words(10, "tail"))});
  sync(index, {r});
  Peek peek(file);
  const auto digest_of = [&](int window) {
    return peek.text("SELECT text_sha256 FROM corpus_window WHERE window_index = " + std::to_string(window));
  };
  // Vectors for windows 0 and 1 of m are stored with their current digests, plus one for a meeting
  // that is not in the rows.
  peek.exec("INSERT INTO corpus_window_vector VALUES ('m', 0, 'e1', '" + digest_of(0) + "', x'01')");
  peek.exec("INSERT INTO corpus_window_vector VALUES ('m', 1, 'e1', '" + digest_of(1) + "', x'02')");
  peek.exec("INSERT INTO corpus_window_vector VALUES ('gone', 0, 'e1', '" + digest_of(0) + "', x'03')");

  r.turns[1].text = words(10, "changed");
  // Turn text is not hashed, so the transcript digest is changed too; without it the sync would
  // report Unchanged.
  r.transcript_sha256 = hex('d');
  EXPECT_EQ(sync(index, {r}).kind, ci::SyncOutcome::Replaced);
  // Window 0 (the 128 words of turn 0) keeps its digest and its vector. Window 1 changed and the
  // meeting "gone" is absent, so both of their vectors go.
  EXPECT_EQ(peek.text("SELECT group_concat(meeting_id || window_index, ',') FROM corpus_window_vector"), "m0");
}

TEST_F(CorpusIndex, FailedRewriteKeepsPreviousRowsAndDigest) {
  auto index = open();
  const std::vector<ci::DerivedRow> good = {row("m1", {turn(0, 0, "first words")})};
  sync(index, good);
  Peek peek(file);
  const std::string digest = peek.text("SELECT corpus_digest FROM index_identity");

  auto broken = good;
  broken[0].title = "renamed";
  broken.push_back(row("m2", {turn(0, 0, "second")}));
  // 42 is not a lifecycle value, so the row is rejected. The rename of m1 in the same batch must
  // not be stored either.
  broken[1].lifecycle = static_cast<MeetingLifecycle>(42);
  auto outcome = index.sync_if_changed_excluding(broken, {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ci::CorpusIndexErrorKind::InvalidRow);
  EXPECT_EQ(peek.text("SELECT corpus_digest FROM index_identity"), digest);
  EXPECT_EQ(peek.text("SELECT ifnull(title, 'NULL') FROM meeting"), "NULL");
  EXPECT_EQ(peek.count("meeting"), 1);
  EXPECT_EQ(peek.count("turn"), 1);

  auto too_late = good;
  too_late[0].title = "renamed";
  // 2^63 does not fit a signed 64-bit SQLite integer and is rejected. The following Unchanged
  // shows the failed attempts left the digest as it was.
  too_late[0].created_at_epoch_seconds = std::uint64_t{1} << 63;
  EXPECT_EQ(index.sync_if_changed_excluding(too_late, {}).error().kind, ci::CorpusIndexErrorKind::InvalidRow);
  EXPECT_EQ(sync(index, good).kind, ci::SyncOutcome::Unchanged);
}

TEST_F(CorpusIndex, ValuesAreBoundNeverSpliced) {
  auto index = open();
  // These strings would change the SQL if spliced into it; they come back intact only because they
  // are bound as values.
  const std::string hostile = "x'); DROP TABLE meeting; --";
  auto r = row(hostile, {turn(0, 0, "it's \"quoted\"; DELETE FROM turn;")});
  r.title = "O'Brien";
  sync(index, {r});
  Peek peek(file);
  EXPECT_EQ(peek.text("SELECT meeting_id || '|' || title FROM meeting"), hostile + "|O'Brien");
  EXPECT_EQ(peek.text("SELECT text FROM turn"), "it's \"quoted\"; DELETE FROM turn;");
}

TEST_F(CorpusIndex, MigrationVersions) {
  {
    auto index = open();
    sync(index, {row("m1", {turn(0, 0, "some words")})});
  }
  {
    Peek peek(file);
    // Marking the file as migration 1 makes the next open treat it as older than the schema.
    peek.exec("UPDATE index_identity SET applied_migration = 1");
  }
  {
    // An older migration empties and recreates every table.
    auto index = open();
    Peek peek(file);
    EXPECT_EQ(peek.count("meeting"), 0);
    EXPECT_EQ(peek.count("turn"), 0);
    EXPECT_EQ(peek.text("SELECT applied_migration || ifnull(corpus_digest, 'NULL') FROM index_identity"), "2NULL");
    EXPECT_EQ(sync(index, {row("m1", {turn(0, 0, "some words")})}).kind, ci::SyncOutcome::Replaced);
  }
  {
    Peek peek(file);
    // A migration newer than the code makes open fail with NewerSchema and leave the file's bytes
    // untouched.
    peek.exec("UPDATE index_identity SET applied_migration = 3");
  }
  const std::string before = test_support::read_file(file);
  auto newer = ci::CorpusIndex::open(root);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind, ci::CorpusIndexErrorKind::NewerSchema);
  EXPECT_EQ(test_support::read_file(file), before);
  {
    // No identity row at all: the tables are created, nothing is dropped.
    Peek peek(file);
    peek.exec("DELETE FROM index_identity");
  }
  auto index = open();
  Peek peek(file);
  // After the identity row is deleted, the existing meeting row survives and a fresh identity with
  // migration 2 is written.
  EXPECT_EQ(peek.count("meeting"), 1);
  EXPECT_EQ(peek.text("SELECT applied_migration FROM index_identity"), "2");
}

TEST_F(CorpusIndex, UnsafeFileIsRefused) {
  { auto index = open(); }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A readable-by-others mode is refused; then a link to a 0600 file is refused too and left in
  // place.
  EXPECT_EQ(ci::CorpusIndex::open(root).error().kind, ci::CorpusIndexErrorKind::UnsafeFile);
  const fs::path elsewhere = dir.path() / "elsewhere.sqlite3";
  fs::rename(file, elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(ci::CorpusIndex::open(root).error().kind, ci::CorpusIndexErrorKind::UnsafeFile);
  EXPECT_TRUE(fs::is_symlink(file));
  fs::remove(file);
  // A library directory that is a link cannot be resolved.
  fs::remove_all(dir.path() / "library");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "library");
  // When the library directory is a link, open reports StorageUnavailable rather than UnsafeFile.
  EXPECT_EQ(ci::CorpusIndex::open(root).error().kind, ci::CorpusIndexErrorKind::StorageUnavailable);
}

}  // namespace
