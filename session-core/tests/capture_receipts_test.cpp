/*
 * Exercises the meeting-storage checks that resolve artifact paths, hash and re-verify single
 * files, compare capture receipt lists and verify whole meeting records against what is on disk.
 * Each fixture builds a temporary root holding one meeting directory: ArtifactFiles builds it by
 * hand, the others build it through FixtureMeeting. Each test then changes file bytes,
 * permissions, symlinks or record fields and asserts on the kind or displayed text of the returned
 * MeetingError. In InterruptedMeeting the audio keeps its partial names and no receipt exists
 * until write_interruption builds one from the files on disk, so tests that need a valid receipt
 * call it before verify.
 */
#include "capture_receipts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "meeting_fixture.hpp"

namespace session_core::meeting {
namespace {

using namespace meeting_test;
using json::Json;

// Expected output is kept as a file under MEETING_GOLDEN_DIR, so receipt text is compared byte for
// byte with it, whitespace and key order included.
std::string golden(const std::string& name) { return read_file(fs::path(MEETING_GOLDEN_DIR) / name); }

template <typename T>
std::string describe(const std::expected<T, MeetingError>& result) {
  // Turns a result into "success" or the error's display text, so a failed assertion prints the
  // reason rather than a bare false.
  return result ? std::string("success") : display(result.error());
}

// ---------------------------------------------------------------------------
// Resolving and hashing single artifacts

class ArtifactFiles : public ::testing::Test {
 protected:
  // Each test starts from a meeting directory m1 whose capture/mic.wav holds wav_bytes(100), the
  // same bytes later hashed with sha() for comparison.
  void SetUp() override {
    dir_ = root_.meetings() / "m1";
    make_dir(dir_);
    make_dir(dir_ / "capture");
    write_file(dir_ / "capture/mic.wav", wav_bytes(100));
  }
  TempRoot root_;
  fs::path dir_;
};

TEST_F(ArtifactFiles, ResolveKeepsPathsInsideTheMeetingDirectory) {
  // Doubled slashes, "." segments and a trailing slash all normalize to the one file under dir_.
  for (const char* same : {"capture/mic.wav", "capture//mic.wav", "capture/./mic.wav", "capture/mic.wav/"}) {
    auto resolved = resolve_artifact(dir_, same);
    ASSERT_TRUE(resolved) << same << ": " << describe(resolved);
    EXPECT_EQ(*resolved, dir_ / "capture/mic.wav") << same;
  }
  // These are refused even when they would land back inside m1 (capture/../mic.wav,
  // ../m1/attempt.json). A leading "./" is refused while an inner "./" is accepted.
  for (const char* unsafe : {"/capture/mic.wav", "./capture/mic.wav", "capture/../mic.wav", "../m1/attempt.json",
                             "capture/..", ".."}) {
    auto resolved = resolve_artifact(dir_, unsafe);
    ASSERT_FALSE(resolved) << unsafe;
    EXPECT_EQ(display(resolved.error()), "meeting record is malformed: artifact path is unsafe") << unsafe;
  }
  // The explicit length 17 keeps the embedded NUL and the trailing x in the view, so the check
  // sees the NUL and does not stop at it.
  auto nul = resolve_artifact(dir_, std::string_view("capture/mic.wav\0x", 17));
  ASSERT_FALSE(nul);
  EXPECT_EQ(display(nul.error()), "meeting record is malformed: artifact path is unsafe");

  // An empty path resolves to the meeting directory itself, but artifact_ref will not hash a
  // directory and reports invalid storage.
  auto empty = resolve_artifact(dir_, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, dir_);
  auto hashed = artifact_ref(dir_, "");
  ASSERT_FALSE(hashed);
  EXPECT_EQ(display(hashed.error()), "private meeting storage is invalid");

  // A well-formed path to a file that does not exist fails with Io, not with the unsafe-path
  // message.
  auto missing = resolve_artifact(dir_, "nowhere/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MeetingError::Io);
}

// An intermediate directory must be mode 0700 and not a link: 0750 fails, and so does a link to a
// private 0700 directory.
TEST_F(ArtifactFiles, IntermediateDirectoriesMustBeRealPrivateDirectories) {
  ASSERT_EQ(::chmod((dir_ / "capture").c_str(), 0750), 0);
  auto resolved = resolve_artifact(dir_, "capture/mic.wav");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(display(resolved.error()), "private meeting storage is invalid");

  ASSERT_EQ(::chmod((dir_ / "capture").c_str(), 0700), 0);
  fs::rename(dir_ / "capture", dir_ / "real-capture");
  fs::create_directory_symlink(dir_ / "real-capture", dir_ / "capture");
  resolved = resolve_artifact(dir_, "capture/mic.wav");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(display(resolved.error()), "private meeting storage is invalid");
}

TEST_F(ArtifactFiles, VerificationTellsMissingChangedAndUnsafeFilesApart) {
  // The reference keeps the path exactly as given, doubled slash and all, while the hash is taken
  // over the file's bytes.
  auto reference = artifact_ref(dir_, "capture//mic.wav");
  ASSERT_TRUE(reference) << describe(reference);
  EXPECT_EQ(reference->relative_path, "capture//mic.wav");
  EXPECT_EQ(reference->sha256, sha(wav_bytes(100)));
  ASSERT_TRUE(verify_artifact_ref(dir_, *reference));

  // Same path, one byte different at offset 60: the digest no longer matches, which is reported as
  // changed rather than as an I/O error.
  flip_byte(dir_ / "capture/mic.wav", 60);
  auto changed = verify_artifact_ref(dir_, *reference);
  ASSERT_FALSE(changed);
  EXPECT_EQ(display(changed.error()), "meeting artifact is missing or changed");

  fs::remove(dir_ / "capture/mic.wav");
  auto missing = verify_artifact_ref(dir_, *reference);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MeetingError::Io);

  // The link points at identical bytes outside the meeting, so the Io failure comes from the link
  // itself and not from the content.
  write_file(root_.path() / "outside.wav", wav_bytes(100));
  fs::create_symlink(root_.path() / "outside.wav", dir_ / "capture/mic.wav");
  auto linked = verify_artifact_ref(dir_, *reference);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, MeetingError::Io);

  fs::remove(dir_ / "capture/mic.wav");
  // Identical content with mode 0644 is still refused, so file permissions are checked as well as
  // the hash.
  write_file(dir_ / "capture/mic.wav", wav_bytes(100), 0644);
  auto loose = verify_artifact_ref(dir_, *reference);
  ASSERT_FALSE(loose);
  EXPECT_EQ(display(loose.error()), "private meeting storage is invalid");
}

// ---------------------------------------------------------------------------
// Receipt lists

TEST(ReceiptArtifacts, MatchingRules) {
  // The fields are name, byte size, 64-character digest and mode string; mic and sys differ in
  // every field.
  const CaptureReceiptArtifact mic{"mic.wav", 1644, std::string(64, 'a'), "0600"};
  const CaptureReceiptArtifact sys{"system.wav", 44, std::string(64, 'b'), "0600"};
  // Returns an edited copy of an artifact, so each case derives its variant without touching mic
  // or sys.
  auto with = [](CaptureReceiptArtifact a, const std::function<void(CaptureReceiptArtifact&)>& change) {
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<CaptureReceiptArtifact> receipt;
    std::vector<CaptureReceiptArtifact> expected;
    // Whether byte sizes take part in the comparison.
    bool sizes;
    bool match;
  };
  // Order and length must agree. A 43-byte entry fails even when both lists say 43, while 44
  // matches. Digest, mode and name are compared whether or not sizes are.
  const Case cases[] = {
      {"two empty lists", {}, {}, true, true},
      {"same lists", {mic, sys}, {mic, sys}, true, true},
      {"other order", {sys, mic}, {mic, sys}, false, false},
      {"different length", {mic}, {mic, sys}, false, false},
      {"43 bytes never match", {with(sys, [](auto& a) { a.bytes = 43; })},
       {with(sys, [](auto& a) { a.bytes = 43; })}, true, false},
      {"44 bytes match", {sys}, {sys}, true, true},
      {"size differs, compared", {mic}, {with(mic, [](auto& a) { a.bytes = 2000; })}, true, false},
      {"size differs, not compared", {mic}, {with(mic, [](auto& a) { a.bytes = 0; })}, false, true},
      {"other digest", {with(mic, [](auto& a) { a.sha256[0] = 'c'; })}, {mic}, false, false},
      {"other mode", {with(mic, [](auto& a) { a.mode = "0644"; })}, {mic}, false, false},
      {"other name", {with(mic, [](auto& a) { a.name = ".mic.wav.partial"; })}, {mic}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receipt_artifacts_match(c.receipt, c.expected, c.sizes), c.match) << c.name;
  }
}

// Checks the exact serialized text and that parsing it back gives an equal receipt.
TEST(ReceiptArtifacts, InterruptionReceiptTextIsExact) {
  CaptureInterruptionReceipt receipt{"Meeting_0001",
                                     {{".mic.wav.partial", 1044, std::string(64, 'c'), "0600"},
                                      {".system.wav.partial", 44, std::string(64, 'd'), "0600"}}};
  auto text = interruption_receipt_text(receipt);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden("capture-interruption.json"));
  auto parsed = read_capture_interruption_receipt(*json::parse_strict(*text));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, receipt);
}

// ---------------------------------------------------------------------------
// Whole records

class RecordVerification : public ::testing::Test {
 protected:
  // root_ is declared before meeting_, so the temporary root exists before the fixture meeting is
  // created inside it.
  RecordVerification() : meeting_(root_, "m-verify") {}
  TempRoot root_;
  FixtureMeeting meeting_;
};

TEST_F(RecordVerification, CapturedMeetingVerifiesUntilOneByteChanges) {
  meeting_.capture();
  const MeetingRecord& record = meeting_.record();
  ASSERT_TRUE(record.validate(meeting_.id()));
  ASSERT_TRUE(write_meeting(meeting_.dir(), record));
  ASSERT_TRUE(verify_record_static_artifacts(meeting_.dir(), record));
  ASSERT_TRUE(verify_record_artifacts(meeting_.dir(), record));

  // Each file in turn gets its last byte flipped and is then restored, so every iteration starts
  // from a record that verifies.
  for (const char* file : {"attempt.json", "ownership.json", "capture/session.json", "capture/mic.wav",
                           "capture/system.wav"}) {
    SCOPED_TRACE(file);
    const fs::path path = meeting_.dir() / file;
    const std::string before = read_file(path);
    // Flipping the last byte assumes every listed file is non-empty.
    flip_byte(path, before.size() - 1);
    auto result = verify_record_artifacts(meeting_.dir(), record);
    ASSERT_FALSE(result);
    EXPECT_EQ(display(result.error()), "meeting artifact is missing or changed");
    write_file(path, before);
    ASSERT_TRUE(verify_record_artifacts(meeting_.dir(), record));
  }

  // Static verification does not read audio outside an interrupted meeting.
  flip_byte(meeting_.dir() / "capture/mic.wav", 100);
  // The flipped audio byte goes unnoticed by static verification, so the file is rewritten from
  // meeting_.mic() before the link check below.
  EXPECT_TRUE(verify_record_static_artifacts(meeting_.dir(), record));
  write_file(meeting_.dir() / "capture/mic.wav", meeting_.mic());

  // A symbolic link in place of a file is refused at the open.
  fs::rename(meeting_.dir() / "capture/system.wav", root_.path() / "system.wav");
  fs::create_symlink(root_.path() / "system.wav", meeting_.dir() / "capture/system.wav");
  auto linked = verify_record_artifacts(meeting_.dir(), record);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, MeetingError::Io);
}

TEST_F(RecordVerification, ReleasedAudioIsNotReadButItsReceiptIs) {
  meeting_.capture();
  MeetingRecord record = meeting_.record();
  make_dir(meeting_.dir() / "deletion");
  write_file(meeting_.dir() / "deletion/audio-deletion.json", R"({"schema":"audio-deletion/1"})");
  // The record is edited in memory only: audio is marked Released and the deletion receipt is
  // referenced by its path and hash.
  record.retention.state = AudioState::Released;
  record.retention.deletion_receipt =
      ArtifactRef{"deletion/audio-deletion.json", sha(R"({"schema":"audio-deletion/1"})")};
  ASSERT_TRUE(record.validate(meeting_.id()));
  // With both audio files gone, full verification still passes, so released audio is not opened.
  fs::remove(meeting_.dir() / "capture/mic.wav");
  fs::remove(meeting_.dir() / "capture/system.wav");
  EXPECT_TRUE(verify_record_artifacts(meeting_.dir(), record));
  // A flipped byte in the deletion receipt is caught and reported as ArtifactChanged.
  flip_byte(meeting_.dir() / "deletion/audio-deletion.json", 3);
  auto changed = verify_record_artifacts(meeting_.dir(), record);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, MeetingError::ArtifactChanged);
}

// An interrupted meeting whose audio keeps partial names and whose receipt
// is the interruption receipt start-up recovery writes.
class InterruptedMeeting : public ::testing::Test {
 protected:
  // interrupt is called in the constructor body because mic_ and system_ are declared after
  // meeting_ and are only initialized once the member initializers have run.
  InterruptedMeeting() : meeting_(root_, "m-interrupted") { meeting_.interrupt(mic_, system_); }

  // Builds the sized artifact list from the partial files on disk and stores it through
  // set_receipt_bytes as an interruption receipt naming meeting_id.
  void write_interruption(const std::string& meeting_id) {
    auto list = receipt_artifacts(meeting_.dir(), meeting_.record(), true);
    ASSERT_TRUE(list) << describe(list);
    meeting_.set_receipt_bytes(*interruption_receipt_text({meeting_id, *list}));
  }

  // Record validity is checked as a non-fatal expectation first, so a structural problem is
  // reported separately from the artifact result that is returned.
  std::expected<void, MeetingError> verify() {
    EXPECT_TRUE(meeting_.record().validate(meeting_.id())) << describe(meeting_.record().validate(meeting_.id()));
    return verify_record_static_artifacts(meeting_.dir(), meeting_.record());
  }

  TempRoot root_;
  FixtureMeeting meeting_;
  std::string mic_ = wav_bytes(500, 4);
  std::string system_ = wav_bytes(0, 5);  // a bare 44-byte header
};

// The two entries come back with partial names, ".mic" before ".system". With sizes requested they
// carry the file sizes; without, bytes is 0.
TEST_F(InterruptedMeeting, ReceiptArtifactsAreSortedWithSizes) {
  auto list = receipt_artifacts(meeting_.dir(), meeting_.record(), true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (CaptureReceiptArtifact{".mic.wav.partial", mic_.size(), sha(mic_), "0600"}));
  EXPECT_EQ((*list)[1], (CaptureReceiptArtifact{".system.wav.partial", 44, sha(system_), "0600"}));
  auto unsized = receipt_artifacts(meeting_.dir(), meeting_.record(), false);
  ASSERT_TRUE(unsized);
  EXPECT_EQ((*unsized)[0].bytes, 0u);

  // After the audio changes, the sized list fails with ArtifactChanged while the unsized list is
  // still produced.
  flip_byte(meeting_.dir() / "capture/.mic.wav.partial", 50);
  auto changed = receipt_artifacts(meeting_.dir(), meeting_.record(), true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, MeetingError::ArtifactChanged);
  EXPECT_TRUE(receipt_artifacts(meeting_.dir(), meeting_.record(), false));
}

TEST_F(InterruptedMeeting, InterruptionReceiptMustNameThisMeetingAndItsAudio) {
  write_interruption(meeting_.id());
  EXPECT_TRUE(verify()) << describe(verify());

  // Same files but another meeting id: the receipt is rejected as changed.
  write_interruption("m-other");
  auto foreign = verify();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, MeetingError::ArtifactChanged);

  // A receipt whose sizes disagree with retained audio does not match.
  write_interruption(meeting_.id());
  std::string text = read_file(meeting_.dir() / "capture/session.json");
  const std::string size = "\"bytes\": " + std::to_string(mic_.size());
  // Relies on the stored receipt containing the exact text "bytes": followed by a space and the
  // mic size; that entry is raised by 2.
  text.replace(text.find(size), size.size(), "\"bytes\": " + std::to_string(mic_.size() + 2));
  meeting_.set_receipt_bytes(text);
  auto resized = verify();
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().kind, MeetingError::ArtifactChanged);

  // Once the audio is no longer retained, sizes are not compared (but are at
  // least 44) and the audio files are not read.
  MeetingRecord& r = meeting_.record();
  make_dir(meeting_.dir() / "deletion");
  write_file(meeting_.dir() / "deletion/audio-deletion.json", "{}");
  r.retention.state = AudioState::Released;
  r.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", sha("{}")};
  fs::remove(meeting_.dir() / "capture/.mic.wav.partial");
  EXPECT_TRUE(verify()) << describe(verify());
}

// Each case stores a receipt as capture/session.json and expects verify to fail. A null error
// expects kind Json, which extra keys, a missing reconciliation and status paused produce. Status
// failed, null health and a complete worker receipt over partial names fail as not complete;
// schema problems have their own messages.
TEST_F(InterruptedMeeting, ContentCheckTable) {
  struct Case {
    const char* name;
    std::function<Json()> receipt;  // written as capture/session.json
    const char* error;              // displayed text; nullptr: passes
  };
  // Builds the two-entry list with final or partial names. The cases here always use partial
  // names, matching the interrupted files.
  auto entries = [this](bool final_names) {
    Json list = Json::array();
    list.push_back(receipt_entry(final_names ? "mic.wav" : ".mic.wav.partial", mic_));
    list.push_back(receipt_entry(final_names ? "system.wav" : ".system.wav.partial", system_));
    return list;
  };
  auto complete = [entries] { return worker_receipt(entries(false)); };
  // Returns a factory that rebuilds the complete receipt and applies one edit, so edits never
  // carry over from one case to the next.
  auto changed = [complete](const std::function<void(Json&)>& edit) {
    return [complete, edit] {
      Json j = complete();
      edit(j);
      return j;
    };
  };
  const std::string not_complete =
      "meeting record is malformed: capture session is not a complete canonical acquisition";
  const Case cases[] = {
      {"complete worker receipt for partial audio", complete, not_complete.c_str()},
      {"worker receipt with an extra key", changed([](Json& j) { j["extra"] = 1; }), nullptr},
      {"worker receipt without reconciliation", changed([](Json& j) { j.erase("reconciliation"); }), nullptr},
      {"worker receipt with status paused", changed([](Json& j) { j["status"] = "paused"; }), nullptr},
      {"worker receipt with status failed", changed([](Json& j) { j["status"] = "failed"; }), not_complete.c_str()},
      {"worker receipt with health null", changed([](Json& j) { j["health"] = nullptr; }), not_complete.c_str()},
      {"receipt without a schema", changed([](Json& j) { j.erase("schema"); }),
       "meeting record is malformed: capture receipt lacks a schema"},
      {"receipt whose schema is a number", changed([](Json& j) { j["schema"] = 2; }),
       "meeting record is malformed: capture receipt lacks a schema"},
      {"receipt that is an array", [] { return Json::array(); },
       "meeting record is malformed: capture receipt lacks a schema"},
      {"receipt of an unknown schema", changed([](Json& j) { j["schema"] = "capture-session/3"; }),
       "meeting record is malformed: capture receipt schema is not recognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meeting_.set_receipt(c.receipt());
    auto result = verify();
    ASSERT_FALSE(result);
    if (c.error) {
      EXPECT_EQ(display(result.error()), c.error);
    } else {
      EXPECT_EQ(result.error().kind, MeetingError::Json) << display(result.error());
    }
  }
}

TEST_F(InterruptedMeeting, PromotedPairWithACompleteWorkerReceiptPasses) {
  MeetingRecord& r = meeting_.record();
  // The files get their final names and the record is pointed at them, so a complete worker
  // receipt with final names now describes them.
  fs::rename(meeting_.dir() / "capture/.mic.wav.partial", meeting_.dir() / "capture/mic.wav");
  fs::rename(meeting_.dir() / "capture/.system.wav.partial", meeting_.dir() / "capture/system.wav");
  r.artifacts.microphone_audio->relative_path = "capture/mic.wav";
  r.artifacts.system_audio->relative_path = "capture/system.wav";
  Json list = Json::array();
  list.push_back(receipt_entry("mic.wav", mic_));
  list.push_back(receipt_entry("system.wav", system_));
  meeting_.set_receipt(worker_receipt(list));
  EXPECT_TRUE(verify()) << describe(verify());

  // Listed in the wrong order, the same entries do not match.
  Json reversed = Json::array();
  reversed.push_back(list[1]);
  reversed.push_back(list[0]);
  meeting_.set_receipt(worker_receipt(reversed));
  auto result = verify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MeetingError::ArtifactChanged);

  // A 43-byte entry never matches, even for a 43-byte claim about a 44-byte file.
  list[1]["bytes"] = 43;
  meeting_.set_receipt(worker_receipt(list));
  result = verify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MeetingError::ArtifactChanged);
}

TEST_F(InterruptedMeeting, ReceiptAndAudioMustComeTogether) {
  MeetingRecord& r = meeting_.record();
  // Straight after interrupt no receipt has been written, so the retained partial audio lacks its
  // receipt.
  auto result = verify_record_static_artifacts(meeting_.dir(), r);
  ASSERT_FALSE(result);
  EXPECT_EQ(display(result.error()), "meeting record is malformed: interrupted audio lacks its capture receipt");

  write_interruption(r.meeting_id);
  // A copy whose audio references are dropped while the session reference stays: a receipt with no
  // audio is refused.
  MeetingRecord no_audio = r;
  no_audio.artifacts.microphone_audio.reset();
  no_audio.artifacts.system_audio.reset();
  result = verify_record_static_artifacts(meeting_.dir(), no_audio);
  ASSERT_FALSE(result);
  EXPECT_EQ(display(result.error()), "meeting record is malformed: interruption receipt has no retained audio");

  // With the session reference also dropped and state NeverCreated, the record validates and
  // passes.
  no_audio.artifacts.capture_session.reset();
  no_audio.retention.state = AudioState::NeverCreated;
  ASSERT_TRUE(no_audio.validate(meeting_.id()));
  EXPECT_TRUE(verify_record_static_artifacts(meeting_.dir(), no_audio));
}

TEST_F(InterruptedMeeting, ReceiptIsReadOnceUnderItsCap) {
  write_interruption(meeting_.id());
  const std::string text = read_file(meeting_.dir() / "capture/session.json");

  std::string at_cap = text;
  // Pads with spaces to exactly kCaptureReceiptCap bytes, which assumes the receipt text is
  // shorter than the cap. The padded text still verifies.
  at_cap.resize(kCaptureReceiptCap, ' ');
  meeting_.set_receipt_bytes(at_cap);
  EXPECT_TRUE(verify()) << describe(verify());

  // One byte over the cap is refused as invalid storage.
  meeting_.set_receipt_bytes(at_cap + " ");
  auto over = verify();
  ASSERT_FALSE(over);
  EXPECT_EQ(display(over.error()), "private meeting storage is invalid");

  // An oversized receipt that also changed is reported as changed first.
  const ArtifactRef reference = *meeting_.record().artifacts.capture_session;
  // The file is written directly, bypassing set_receipt_bytes, so the copied reference no longer
  // matches it and the file is also over the cap.
  write_file(meeting_.dir() / "capture/session.json", at_cap + "  ");
  auto read = read_verified_artifact(meeting_.dir(), reference, kCaptureReceiptCap);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, MeetingError::ArtifactChanged);

  // What is returned is exactly what was hashed.
  meeting_.set_receipt_bytes(text);
  read = read_verified_artifact(meeting_.dir(), *meeting_.record().artifacts.capture_session, kCaptureReceiptCap);
  ASSERT_TRUE(read);
  // The returned bytes and size are those of the file as hashed.
  EXPECT_EQ(read->bytes, text);
  EXPECT_EQ(read->size, text.size());
}

// The read stops at the end of the file, wherever that falls against the
// 64 KiB reads: every byte is hashed and returned, none twice.
TEST_F(InterruptedMeeting, VerifiedReadTakesWholeFilesOfEveryLength) {
  constexpr std::size_t kChunk = 64 * 1024;
  // The sizes straddle the chunk boundary: empty, one byte, one short of a chunk, exactly one, one
  // over, two exactly, and three plus seven.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk,
                                 3 * kChunk + 7}) {
    std::string bytes(size, '\0');
    // The letter depends on both the position and the chunk number, so a chunk read twice or out
    // of place would not compare equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / kChunk) % 26);
    meeting_.set_receipt_bytes(bytes);
    auto read = read_verified_artifact(meeting_.dir(), *meeting_.record().artifacts.capture_session,
                                       kCaptureReceiptCap);
    ASSERT_TRUE(read) << size << ": " << describe(read);
    EXPECT_EQ(read->size, size);
    // Compared with == so that a failure does not print strings of up to about 200 KiB.
    EXPECT_TRUE(read->bytes == bytes) << size;
  }
}

}  // namespace
}  // namespace session_core::meeting
