/*
 * Drives the local vocabulary store through its public calls against a fresh temporary root per
 * test: listing, adding, editing, enabling, deleting and projecting text, plus the exact bytes and
 * mode of local-vocabulary.json and the ways a bad file, mode, link or size is refused. The
 * fixture opens a store over the root with store() and adds entries with add(), both turning a
 * failure into a non-fatal test failure. The file exists only after a successful change; listing
 * and projecting without it create nothing. Matching rules are checked through the static
 * project_with_entries, which takes hand-built entries instead of a stored document.
 */
#include "local_vocabulary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace lv = session_core::local_vocabulary;
using Kind = lv::LocalVocabularyErrorKind;
using test_support::read_file;
using test_support::write_file;

class LocalVocabulary : public ::testing::Test {
 protected:
  // Each test gets its own directory, so entries and order numbers start from nothing.
  test_support::TempDir dir{"murlo-vocab"};
  // The root is built straight from the temporary path, so the store and the test address the same
  // directory.
  session_core::storage::StorageRoot root = session_core::storage::StorageRoot::from_canonical(dir.path());
  // The document the store reads and writes; tests inspect or replace it directly to check what
  // the store did or to feed it bad input.
  fs::path file = dir.path() / "local-vocabulary.json";

  // Opens a new store over root on each call; a failed open is reported as a non-fatal failure.
  lv::LocalVocabularyStore store() {
    auto s = lv::LocalVocabularyStore::open(root);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // On failure the error's debug text is printed with the assertion and a value-initialized entry
  // is returned, so the test goes on instead of stopping.
  lv::LocalVocabularyEntry add(const lv::LocalVocabularyStore& s, std::string_view source, std::string_view with) {
    auto e = s.add(source, with);
    EXPECT_TRUE(e.has_value()) << (e ? "" : lv::debug(e.error()));
    return e.value_or(lv::LocalVocabularyEntry{});
  }
};

// Builds one compact entry object with replacement "R", enabled true and both orders 1; extra is
// spliced in just before the closing brace, so it must start with a comma, for example
// ",\"note\":1" ends the object with ,"updated_order":1,"note":1}.
std::string entry_json(std::string_view id, std::string_view source, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","source_phrase":")" + std::string(source) +
         R"(","preferred_replacement":"R","enabled":true,"created_order":1,"updated_order":1)" +
         std::string(extra) + "}";
}

// With no file the store behaves as an empty document: list is empty, projection returns its input
// unchanged with no matches, even for empty input, and nothing is written.
TEST_F(LocalVocabulary, MissingFileListsNothingAndProjectsUnchanged) {
  auto s = store();
  ASSERT_TRUE(s.list().has_value());
  EXPECT_TRUE(s.list()->empty());
  auto p = s.project("any text at all");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->text, "any text at all");
  EXPECT_TRUE(p->matches.empty());
  auto empty = s.project("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(fs::exists(file));
}

// Pins the serialized form: two-space indentation, schema before entries, entry keys in a fixed
// order, no newline after the closing brace, and permission bits of exactly 0600.
TEST_F(LocalVocabulary, WrittenFormIsPrettyWithoutFinalNewlineAndPrivate) {
  auto s = store();
  auto e = add(s, "kubernetes", "Kubernetes");
  // The first entry in an empty store takes order 1 for both creation and update.
  EXPECT_TRUE(session_core::uuid::is_lower_v4(e.id));
  EXPECT_EQ(e.created_order, 1u);
  EXPECT_EQ(e.updated_order, 1u);
  const std::string expected = "{\n  \"schema\": \"local-vocabulary/1\",\n  \"entries\": [\n    {\n      \"id\": \"" +
                               e.id +
                               "\",\n      \"source_phrase\": \"kubernetes\",\n      \"preferred_replacement\": "
                               "\"Kubernetes\",\n      \"enabled\": true,\n      \"created_order\": 1,\n      "
                               "\"updated_order\": 1\n    }\n  ]\n}";
  EXPECT_EQ(read_file(file), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // Masking with 07777 keeps the set-id and sticky bits too, so any of them set would fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Deleting the last entry keeps the file with an empty list.
  ASSERT_TRUE(s.delete_entry(e.id).has_value());
  EXPECT_EQ(read_file(file), "{\n  \"schema\": \"local-vocabulary/1\",\n  \"entries\": []\n}");
  // A second delete of the same id finds nothing and is reported as EntryNotFound.
  EXPECT_EQ(s.delete_entry(e.id).error().kind, Kind::EntryNotFound);
}

// 256 is the most entries a document may hold; the refused add must leave the file byte for byte
// as it was and the list still at 256.
TEST_F(LocalVocabulary, The257thEntryFailsAndLeavesTheFileByteIdentical) {
  auto s = store();
  // Sources w0 through w255 are all distinct, so none of these adds trips the duplicate-source
  // rule.
  for (int i = 0; i < 256; ++i) add(s, "w" + std::to_string(i), "W");
  const std::string before = read_file(file);
  auto e = s.add("one more", "x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, Kind::TooManyEntries);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(s.list()->size(), 256u);
}

// validate_text limits are counted in bytes: 256 one-byte characters pass, 257 do not, and 200
// four-byte characters fail at 800 bytes. Tab, newline, the two-byte sequence and a lone invalid
// byte are all out of bounds, empty text has its own reason, and surrounding spaces are allowed.
TEST_F(LocalVocabulary, PhraseRules) {
  struct Case {
    std::string phrase;
    std::optional<std::string_view> reason;  // none: accepted
  };
  std::string four_byte;
  for (int i = 0; i < 200; ++i) four_byte += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {std::string(256, 'a'), std::nullopt},
      {std::string(257, 'a'), lv::kTextOutOfBounds},
      {four_byte, lv::kTextOutOfBounds},  // 200 characters but 800 bytes
      {"a\tb", lv::kTextOutOfBounds},
      {"a\nb", lv::kTextOutOfBounds},
      {"a\xC2\x85" "b", lv::kTextOutOfBounds},
      {"", lv::kTextEmpty},
      {" \xE3\x80\x80 ", lv::kTextOutOfBounds},  // only white space
      {" padded ", std::nullopt},
      {"\xFF", lv::kTextOutOfBounds},
  };
  // A case with a reason must fail with exactly that reason; one without must pass.
  for (const auto& c : cases) {
    auto r = lv::validate_text(c.phrase);
    if (c.reason) {
      ASSERT_FALSE(r.has_value()) << c.phrase;
      EXPECT_EQ(r.error(), *c.reason) << c.phrase;
    } else {
      EXPECT_TRUE(r.has_value()) << c.phrase;
    }
  }
  auto s = store();
  // Padding is stored verbatim, not trimmed.
  auto padded = add(s, " padded ", "P");
  EXPECT_EQ(padded.source_phrase, " padded ");
  // The store wraps a text rejection as InvalidText carrying the reason's text, and also refuses a
  // source equal to its replacement.
  EXPECT_EQ(s.add("a\tb", "x").error(), (lv::LocalVocabularyError{Kind::InvalidText, "text is out of bounds"}));
  EXPECT_EQ(s.add("same", "same").error(),
            (lv::LocalVocabularyError{Kind::InvalidText, "source and replacement must differ"}));
}

// Source phrases are unique by exact bytes: letter case alone makes them different, and neither
// disabling nor editing lets a second entry take an existing source.
TEST_F(LocalVocabulary, SourcesCompareByteForByte) {
  auto s = store();
  auto first = add(s, "Acme", "ACME");
  add(s, "acme", "ACME");  // differs only in letter case: accepted
  auto again = s.add("Acme", "Other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::DuplicateSource);
  // A disabled entry still reserves its source phrase.
  ASSERT_TRUE(s.set_enabled(first.id, false).has_value());
  EXPECT_EQ(s.add("Acme", "Other").error().kind, Kind::DuplicateSource);
  // Editing an entry onto another's source phrase is refused too.
  auto third = add(s, "widget", "Widget");
  // edit checks the new source against the other entries, so moving "widget" onto "acme" is
  // refused.
  EXPECT_EQ(s.edit(third.id, "acme", "x").error().kind, Kind::DuplicateSource);
  // A well-formed id that no entry holds yields EntryNotFound.
  EXPECT_EQ(s.edit("00000000-0000-4000-8000-000000000000", "new", "x").error().kind, Kind::EntryNotFound);
}

// One counter feeds both orders: each add, edit or set_enabled takes the next number. Here alpha
// gets 1, beta 2, the edit 3, disabling beta 4 and the repeated disable 5, while created_order
// stays as first assigned.
TEST_F(LocalVocabulary, OrderNumbersGrowWithEveryChange) {
  auto s = store();
  auto a = add(s, "alpha", "A");
  auto b = add(s, "beta", "B");
  EXPECT_EQ(b.created_order, 2u);
  auto edited = s.edit(a.id, "alpha2", "A2");
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->created_order, 1u);
  EXPECT_EQ(edited->updated_order, 3u);
  EXPECT_TRUE(edited->enabled);
  auto disabled = s.set_enabled(b.id, false);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->updated_order, 4u);
  auto again = s.set_enabled(b.id, false);  // already off: still a change
  EXPECT_EQ(again->updated_order, 5u);
  // A disabled entry no longer applies.
  EXPECT_EQ(s.project("beta alpha2")->text, "beta A2");
  // Deleting the newest entry frees its numbers; deleting an older one does not.
  ASSERT_TRUE(s.delete_entry(b.id).has_value());
  // With beta (orders 2 and 5) gone, the largest number still in use is alpha's 3, so gamma gets
  // 4.
  EXPECT_EQ(add(s, "gamma", "G").created_order, 4u);
  // Ids are accepted in any UUID text form.
  std::string upper = a.id;
  // Upper-cases the stored lower-case id to show that lookup normalizes its form.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(s.set_enabled(upper, true).has_value());
}

// Projection scans the input left to right; at each position the longest enabled source starting
// there wins, its replacement is emitted and scanning resumes after the matched bytes. Each match
// carries the entry id and start and end offsets, end exclusive.
TEST_F(LocalVocabulary, LongestMatchWinsThenOlderThenSmallerId) {
  using E = lv::LocalVocabularyEntry;
  const std::vector<E> entries = {
      {"00000000-0000-4000-8000-000000000001", "new", "NEW", true, 1, 1},
      {"00000000-0000-4000-8000-000000000002", "new york", "New York", true, 2, 2},
      {"00000000-0000-4000-8000-000000000003", "cat", "dog", true, 3, 3},
  };
  // Matching works on substrings, not words: "cat" matches inside "cats". The offsets 7 to 15, 20
  // to 23 and 24 to 27 are where "new york", "new" and "cat" sit in the input; each replacement
  // here has its source's length, so they also fit the output.
  auto p = lv::LocalVocabularyStore::project_with_entries("I love new york and new cats", entries);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->text, "I love New York and NEW dogs");
  ASSERT_EQ(p->matches.size(), 3u);
  EXPECT_EQ(p->matches[0], (lv::VocabularyMatch{entries[1].id, 7, 15}));
  EXPECT_EQ(p->matches[1], (lv::VocabularyMatch{entries[0].id, 20, 23}));
  EXPECT_EQ(p->matches[2], (lv::VocabularyMatch{entries[2].id, 24, 27}));  // inside a longer word

  // Replacement text is never scanned again.
  const std::vector<E> chain = {{"00000000-0000-4000-8000-000000000001", "a", "ab", true, 1, 1},
                                {"00000000-0000-4000-8000-000000000002", "b", "c", true, 2, 2}};
  // "a" becomes "ab", then scanning resumes at the input's "b", which becomes "c": "ab" plus "c"
  // gives "abc".
  EXPECT_EQ(lv::LocalVocabularyStore::project_with_entries("ab", chain)->text, "abc");

  // Equal character length at one position (only possible for entries that
  // are not one stored document): the smaller created order wins, then the
  // smaller id.
  const std::vector<E> tie = {{"00000000-0000-4000-8000-00000000000b", "abc", "second", true, 1, 1},
                              {"00000000-0000-4000-8000-000000000001", "abc", "never", true, 2, 2},
                              {"00000000-0000-4000-8000-00000000000a", "abc", "first", true, 1, 1}};
  // All three match "abc"; the two with created order 1 tie, and the id ending 0a sorts below the
  // one ending 0b, so "first" wins.
  EXPECT_EQ(lv::LocalVocabularyStore::project_with_entries("abc", tie)->text, "first");
}

// The cap applies to the projected output as well as to the input.
TEST_F(LocalVocabulary, ProjectionIsCappedAtOneMebibyte) {
  using E = lv::LocalVocabularyEntry;
  const std::vector<E> grow = {{"00000000-0000-4000-8000-000000000001", "x", "xx", true, 1, 1}};
  // 524,288 "x" grow to exactly 1,048,576 bytes; one more input byte passes the limit.
  EXPECT_TRUE(lv::LocalVocabularyStore::project_with_entries(std::string(524288, 'x'), grow).has_value());
  // The unmatched "y" adds one byte to 1,048,576, giving 1,048,577 output bytes.
  auto over = lv::LocalVocabularyStore::project_with_entries(std::string(524288, 'x') + "y", grow);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Kind::ProjectionTooLarge);
  auto s = store();
  // Input over 1 MiB is refused even though an empty store would change nothing; exactly 1,048,576
  // bytes pass.
  EXPECT_EQ(s.project(std::string(1048577, 'a')).error().kind, Kind::ProjectionTooLarge);
  EXPECT_TRUE(s.project(std::string(1048576, 'a')).has_value());
}

// Each malformed file makes every operation, reads and writes alike, fail with the same error and
// leave the file untouched. The message names the failed check: "document" for shape and key
// rules, "ordering" for updated below created, "duplicate id" for a repeated id.
TEST_F(LocalVocabulary, InvalidFileBlocksEveryOperation) {
  const std::string id = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string base = R"({"schema":"local-vocabulary/1","entries":[)";
  struct Case {
    std::string name;
    std::string bytes;
    lv::LocalVocabularyError error;
  };
  // In the repeated-key case entry_json already writes enabled, so the extra text makes that key
  // appear twice.
  const std::vector<Case> cases = {
      {"extra key", base + entry_json(id, "S", R"(,"note":1)") + "]}", {Kind::InvalidDocument, "document"}},
      {"missing enabled",
       base + R"({"id":")" + id +
           R"(","source_phrase":"S","preferred_replacement":"R","created_order":1,"updated_order":1}]})",
       {Kind::InvalidDocument, "document"}},
      {"repeated key", base + entry_json(id, "S", R"(,"enabled":false)") + "]}", {Kind::InvalidDocument, "document"}},
      {"updated below created",
       base + R"({"id":")" + id +
           R"(","source_phrase":"S","preferred_replacement":"R","enabled":true,"created_order":2,"updated_order":1}]})",
       {Kind::InvalidDocument, "ordering"}},
      {"duplicate id", base + entry_json(id, "S") + "," + entry_json(id, "T") + "]}",
       {Kind::InvalidDocument, "duplicate id"}},
      {"wrong schema", R"({"schema":"local-vocabulary/2","entries":[]})", {Kind::InvalidDocument, "document"}},
      {"extra top key", R"({"schema":"local-vocabulary/1","entries":[],"x":0})", {Kind::InvalidDocument, "document"}},
      {"not json", "{", {Kind::InvalidDocument, "document"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    // Opening succeeds on a malformed file; the document is read by each operation, so the error
    // appears on use.
    auto s = store();
    EXPECT_EQ(s.list().error(), c.error);
    EXPECT_EQ(s.add("fresh", "F").error(), c.error);
    EXPECT_EQ(s.edit(id, "fresh", "F").error(), c.error);
    EXPECT_EQ(s.set_enabled(id, false).error(), c.error);
    EXPECT_EQ(s.delete_entry(id).error(), c.error);
    EXPECT_EQ(s.project("S").error(), c.error);
    // Neither the refused writes nor the reads rewrote the file.
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

// Keys may come in any order and the id may be a braced upper-case UUID without hyphens; the entry
// reads back with its id in lower-case hyphenated form.
TEST_F(LocalVocabulary, ReaderAcceptsAnyKeyOrderAndUuidForm) {
  write_file(file, R"({"entries":[{"updated_order":7,"created_order":3,"enabled":false,"preferred_replacement":"R",)"
                   R"("source_phrase":"S","id":"{6F1C2D3E4B5A4C7D8E9F0A1B2C3D4E5F}"}],"schema":"local-vocabulary/1"})");
  auto list = store().list();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (lv::LocalVocabularyEntry{"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "S", "R", false, 3, 7}));
  // The next change takes one past the largest number in use.
  EXPECT_EQ(store().add("T", "U")->created_order, 8u);
}

// open checks the file mode, and so does every later operation: a mode changed after a successful
// open is caught on the next call.
TEST_F(LocalVocabulary, UnsafeFileOrRootIsRefused) {
  write_file(file, R"({"schema":"local-vocabulary/1","entries":[]})", 0644);
  EXPECT_EQ(lv::LocalVocabularyStore::open(root).error().kind, Kind::StorageUnsafe);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto s = store();
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_EQ(s.list().error().kind, Kind::StorageUnsafe);
  EXPECT_EQ(s.add("a", "b").error().kind, Kind::StorageUnsafe);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // A link in place of the file is not followed.
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  write_file(elsewhere, R"({"schema":"local-vocabulary/1","entries":[]})");
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  // A symbolic link in the file's place is refused for reading and writing, and is left in place.
  EXPECT_EQ(s.list().error().kind, Kind::StorageUnsafe);
  EXPECT_EQ(s.add("a", "b").error().kind, Kind::StorageUnsafe);
  EXPECT_TRUE(fs::is_symlink(file));
  fs::remove(file);
  // Over the size cap.
  write_file(file, std::string(262145, ' '));
  // 262,145 bytes is one past 256 KiB; getting FileTooLarge instead of a document error shows the
  // size is checked before the blank contents are parsed.
  EXPECT_EQ(s.list().error().kind, Kind::FileTooLarge);
  fs::remove(file);
  // The root itself must be 0700.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
  EXPECT_EQ(s.list().error().kind, Kind::StorageUnsafe);
  EXPECT_EQ(lv::LocalVocabularyStore::open(root).error().kind, Kind::StorageUnsafe);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

}  // namespace
