/*
 * Exercises the speaker-corrections store of one meeting directory: append adds an operation to
 * speaker-corrections.json, read_document reports the file as absent, valid or unusable, and
 * current_labels folds the stored operations for one transcript digest into a label map. Each
 * fixture test creates its meeting directory first, and builds corrections with a fresh random
 * operation id, so only the speaker, name, digest and time vary between them. The tests pin the
 * rules together: names are trimmed or refused, any broken rule or unsafe file makes the whole
 * document unusable and blocks appends, and every refused append leaves the file's bytes exactly
 * as they were.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speaker_correction.hpp"
#include "transcripts_fixture.hpp"
#include "uuid.hpp"

namespace {

using namespace transcripts_test;
namespace sc = desktop::speaker_correction;
using sc::ReadOutcome;
using sc::StoredCorrection;

const std::string kMeetingId = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The parse result is dereferenced without a check, so only well-formed uuid text may be passed
// here.
sc::Uuid uuid_of(std::string_view text) { return *session_core::uuid::parse(text); }
sc::Uuid meeting_uuid() { return uuid_of(kMeetingId); }

// Each call draws a new v4 operation id, so separately built corrections are distinct operations;
// with the default digest and a nonzero time, append accepts it unless the speaker or the name
// breaks a rule.
StoredCorrection correction(sc::SourceSpeaker speaker, std::string name, std::string digest = kDigestA,
                            std::uint64_t at = 1'700'000'000) {
  return StoredCorrection{uuid_of(session_core::uuid::new_v4()), std::move(digest), std::move(speaker),
                          std::move(name), at};
}

class SpeakerCorrections : public ::testing::Test {
 protected:
  // The meeting directory must exist before any append, since append refuses a missing directory
  // (see the last test of this file).
  void SetUp() override { make_dir(dir_); }
  fs::path file() const { return dir_ / "speaker-corrections.json"; }
  // Yields the label map for one digest, or an error when the document is unusable or the digest
  // itself is not valid.
  std::expected<sc::LabelMap, sc::CorrectionsUnreadable> labels(const std::string& digest = kDigestA) {
    return sc::current_labels(dir_, meeting_uuid(), digest);
  }
  ReadOutcome::State state() { return sc::read_document(dir_, meeting_uuid()).state; }

  // A stored document with `n` valid operations, as compact bytes.
  std::string document_with(std::size_t n) {
    // Built in memory and encoded directly, so the cap tests can write documents of any length
    // without going through append's limit.
    sc::StoredCorrections doc;
    doc.meeting_id = meeting_uuid();
    for (std::size_t i = 0; i < n; ++i) doc.operations.push_back(correction("Them", "Name" + std::to_string(i)));
    return *sc::encode(doc);
  }

  TempRoot root_;
  // Initialized from root_, which works only because root_ is declared above it and so is
  // constructed first.
  fs::path dir_ = root_.meeting_dir(kMeetingId);
};

// An absent file reads as an empty map, not an error; the first append then writes a 0600 file
// whose compact bytes hold the keys in fixed order and the name trimmed from "  Ann  " to "Ann".
TEST_F(SpeakerCorrections, MissingFileGivesEmptyMapAndFirstAppendCreatesCompactPrivateFile) {
  EXPECT_EQ(state(), ReadOutcome::State::Absent);
  auto empty = labels();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  StoredCorrection first = correction("Them", "  Ann  ");
  const std::string op_id = session_core::uuid::format(first.operation_id);
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), first));

  struct stat status {};
  // lstat examines the path itself, so a symlink at this path would be caught instead of its
  // target.
  ASSERT_EQ(::lstat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(file()),
            R"({"schema":"speaker-corrections/1","meeting_id":")" + kMeetingId + R"(","operations":[{"operation_id":")" +
                op_id + R"(","source_transcript_sha256":")" + kDigestA +
                R"(","source_speaker":"Them","replacement":"Ann","applied_at_epoch_seconds":1700000000}]})");
  auto map = labels();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (sc::LabelMap{{"Them", "Ann"}}));
}

TEST(SpeakerCorrectionNames, NormalizeTable) {
  const std::string refused(sc::kNameRefused);
  // Trimming covers Unicode spaces at both ends, while inner runs stay. The limit counts bytes,
  // not characters: 80 'a' pass, 81 fail, and 27 euro signs of three bytes each are also 81 bytes
  // and fail. Inner tab, NEL and DEL are refused, while a zero-width space is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Ann  ", "Ann"},
      {"\u3000\u00a0Ann\u2029\t", "Ann"},
      {"Ann  Lee", "Ann  Lee"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), refused},
      {"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
       "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac",
       refused},  // 27 three-byte characters
      {"    ", refused},
      {"", refused},
      {"Ann\tLee", refused},
      {"Ann\u0085Lee", refused},
      {"Ann\x7fLee", refused},
      {"Ann\u200bLee", "Ann\u200bLee"},  // a format character is allowed
      {"ÄNN", "ÄNN"},                    // no case change or normalization
      {std::string("Ann\xff"), refused},  // not UTF-8
  };
  for (const auto& [input, expected] : cases) {
    auto result = sc::normalize_replacement(input);
    // Success and refusal are folded into one string, since a refusal's error is the kNameRefused
    // text itself.
    EXPECT_EQ(result ? *result : result.error(), expected) << input;
  }
}

// The last appended correction of a speaker wins regardless of its time: Bob at 2'000'000'000 and
// then Rob at 1 give Rob; the null speaker is a group of its own.
TEST_F(SpeakerCorrections, LatestCorrectionOfAGroupWinsAndSourceLabelRemovesIt) {
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction("Them", "Bob", kDigestA, 2'000'000'000)));
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction("Them", "Rob", kDigestA, 1)));
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction("Me", "Ann")));
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction(std::nullopt, "Guest")));
  auto map = labels();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (sc::LabelMap{{std::nullopt, "Guest"}, {"Me", "Ann"}, {"Them", "Rob"}}));
  EXPECT_EQ(map->begin()->first, std::nullopt);  // null sorts first

  // Naming a speaker back to its own label ("Me" for Me, "Unattributed" for the null speaker)
  // removes its entry, yet all six operations remain stored.
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction("Me", "Me")));
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction(std::nullopt, "Unattributed")));
  map = labels();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (sc::LabelMap{{"Them", "Rob"}}));
  EXPECT_EQ(sc::read_document(dir_, meeting_uuid()).document.operations.size(), 6u);
}

// Each operation counts only for the digest it names; an unseen digest gives an empty map, while
// upper-case hex is not a digest at all and yields an error.
TEST_F(SpeakerCorrections, CorrectionsApplyToTheirTranscriptDigestOnly) {
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction("Them", "Bob", kDigestA)));
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), correction("Them", "Zed", kDigestB)));
  EXPECT_EQ(*labels(kDigestA), (sc::LabelMap{{"Them", "Bob"}}));
  EXPECT_EQ(*labels(kDigestB), (sc::LabelMap{{"Them", "Zed"}}));
  EXPECT_TRUE(labels(std::string(64, 'c'))->empty());
  EXPECT_FALSE(labels(std::string(64, 'A')));  // not a digest
}

TEST_F(SpeakerCorrections, AppendRefusalsLeaveTheFileAsItWas) {
  StoredCorrection first = correction("Them", "Bob");
  ASSERT_TRUE(sc::append(dir_, meeting_uuid(), first));
  const std::string before = read_file(file());
  const std::string no_longer(sc::kNoLongerValid);
  struct Case {
    const char* name;
    StoredCorrection input;
    std::string expected;
  };
  // Malformed speakers, digests and a zero time share the kNoLongerValid text; a blank name is
  // kNameRefused, and appending the same operation again gives kAlreadyRecorded.
  const std::vector<Case> cases = {
      {"free source speaker", correction("Alice", "Bob"), no_longer},
      {"lower-case me", correction("me", "Bob"), no_longer},
      {"upper-case digest", correction("Them", "Bob", std::string(64, 'A')), no_longer},
      {"short digest", correction("Them", "Bob", "abc"), no_longer},
      {"time zero", correction("Them", "Bob", kDigestA, 0), no_longer},
      {"blank name", correction("Them", "   "), std::string(sc::kNameRefused)},
      {"same operation id", first, std::string(sc::kAlreadyRecorded)},
  };
  for (const auto& c : cases) {
    auto result = sc::append(dir_, meeting_uuid(), c.input);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(read_file(file()), before) << c.name;
  }
}

// A document of 1000 operations still reads as valid, but append refuses to add a 1001st with
// kTooMany; a stored 1001 makes the whole document unusable.
TEST_F(SpeakerCorrections, ThousandOperationsAreReadButNoMoreAreAdded) {
  write_file(file(), document_with(1000));
  EXPECT_EQ(state(), ReadOutcome::State::Valid);
  auto refused = sc::append(dir_, meeting_uuid(), correction("Me", "Ann"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sc::kTooMany);

  write_file(file(), document_with(1001));
  EXPECT_EQ(state(), ReadOutcome::State::Unusable);
}

TEST_F(SpeakerCorrections, SizeCapIsOneMebibyteInclusive) {
  std::string bytes = document_with(2);
  // Trailing spaces pad the document to exactly kCorrectionsCap bytes, which is still valid; a
  // single extra byte crosses the inclusive cap.
  bytes.resize(sc::kCorrectionsCap, ' ');  // white space after the object is allowed
  write_file(file(), bytes);
  EXPECT_EQ(state(), ReadOutcome::State::Valid);
  write_file(file(), bytes + " ");
  EXPECT_EQ(state(), ReadOutcome::State::Unusable);
}

TEST_F(SpeakerCorrections, OneBrokenRuleMakesTheWholeDocumentUnusable) {
  const std::string good_op = R"({"operation_id":"0b8f2f2e-8c1a-4d3b-9e5f-6a7b8c9d0e1f","source_transcript_sha256":")" +
                              kDigestA + R"(","source_speaker":"Them","replacement":"Bob","applied_at_epoch_seconds":5})";
  auto doc = [&](const std::string& meeting, const std::string& ops) {
    return R"({"schema":"speaker-corrections/1","meeting_id":")" + meeting + R"(","operations":[)" + ops + "]}";
  };
  // Only the first occurrence of `from` is replaced, so every fragment used below must appear in
  // good_op exactly where intended.
  auto op_with = [&](const std::string& from, const std::string& to) {
    std::string op = good_op;
    op.replace(op.find(from), from.size(), to);
    return op;
  };
  // Sanity: the good document is valid, also pretty-printed and with an upper-case id.
  write_file(file(), doc(kMeetingId, good_op));
  ASSERT_EQ(state(), ReadOutcome::State::Valid);
  std::string upper = kMeetingId;
  // An upper-case meeting id must still match the fixture's lower-case one, since the id is
  // compared as a uuid rather than as text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(file(), doc(upper, good_op));
  ASSERT_EQ(state(), ReadOutcome::State::Valid);
  write_file(file(), doc(kMeetingId, op_with(R"("source_speaker":"Them",)", "")));
  ASSERT_EQ(state(), ReadOutcome::State::Valid) << "a missing source_speaker reads as null";

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"leading space in replacement", doc(kMeetingId, op_with("\"Bob\"", "\" Bob\""))},
      {"upper-case digest", doc(kMeetingId, op_with(kDigestA, std::string(64, 'A')))},
      {"source speaker me", doc(kMeetingId, op_with("\"Them\"", "\"me\""))},
      {"time zero", doc(kMeetingId, op_with(":5}", ":0}"))},
      {"negative time", doc(kMeetingId, op_with(":5}", ":-5}"))},
      {"repeated operation id", doc(kMeetingId, good_op + "," + good_op)},
      {"another meeting", doc("11111111-2222-4333-8444-555555555555", good_op)},
      {"meeting id not a uuid", doc("meeting-1", good_op)},
      {"unknown key", doc(kMeetingId, op_with("\"replacement\"", "\"extra\":1,\"replacement\""))},
      {"missing replacement", doc(kMeetingId, op_with(R"(,"replacement":"Bob")", ""))},
      {"repeated key", doc(kMeetingId, op_with("\"replacement\"", "\"replacement\":\"Bob\",\"replacement\""))},
      {"other schema", R"({"schema":"speaker-corrections/2","meeting_id":")" + kMeetingId + R"(","operations":[]})"},
      {"trailing garbage", doc(kMeetingId, good_op) + "x"},
      {"not json", "{"},
  };
  // Any single broken rule turns the file unusable: labels fail, append is refused with
  // kUnreadable, and the bytes on disk stay untouched.
  for (const auto& [name, bytes] : cases) {
    write_file(file(), bytes);
    EXPECT_EQ(state(), ReadOutcome::State::Unusable) << name;
    EXPECT_FALSE(labels()) << name;
    auto refused = sc::append(dir_, meeting_uuid(), correction("Me", "Ann"));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), sc::kUnreadable) << name;
    EXPECT_EQ(read_file(file()), bytes) << name;
  }
}

TEST_F(SpeakerCorrections, UnsafeFileIsUnusableNotAbsent) {
  // A file readable by others (mode 0644) is treated as unusable, not ignored.
  write_file(file(), document_with(1), 0644);
  EXPECT_EQ(state(), ReadOutcome::State::Unusable);
  ::unlink(file().c_str());

  // A link that cannot be followed: looking at it through the link fails, yet
  // the saved corrections must not be treated as missing and replaced.
  ASSERT_EQ(::symlink("speaker-corrections.json", file().c_str()), 0);
  EXPECT_EQ(state(), ReadOutcome::State::Unusable);
  auto refused = sc::append(dir_, meeting_uuid(), correction("Me", "Ann"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sc::kUnreadable);
  EXPECT_TRUE(fs::is_symlink(file()));
  ::unlink(file().c_str());

  // A dangling link likewise.
  ASSERT_EQ(::symlink("elsewhere.json", file().c_str()), 0);
  EXPECT_EQ(state(), ReadOutcome::State::Unusable);
}

TEST_F(SpeakerCorrections, AppendNeedsAnExistingPrivateMeetingDirectory) {
  // Appending into a directory that does not exist fails with kNotSaved and must not create that
  // directory.
  const fs::path missing = root_.meeting_dir("11111111-2222-4333-8444-555555555555");
  auto refused = sc::append(missing, uuid_of("11111111-2222-4333-8444-555555555555"), correction("Me", "Ann"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sc::kNotSaved);
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
