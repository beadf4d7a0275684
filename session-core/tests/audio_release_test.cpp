// The audio release of one meeting directory, on real files: the exact bytes
// it leaves, the refusals of its preflight, and a crash after every durable
// step (a child process stopped by the step hook) finished by the next call.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "meeting_fixture.hpp"
#include "retention.hpp"

namespace {

using namespace meeting_test;
namespace retention = session_core::retention;
using meeting::AudioState;
using meeting::MeetingLifecycle;
using retention::AudioReleaseOutcome;
using retention::RetentionError;

// Turns a retention error into its debug text, so assertion messages show why a call failed.
std::string show(const RetentionError& e) { return retention::debug(e); }

// Gives "success" for a value and the error's debug text otherwise, so one streamed expression
// serves both outcomes.
template <typename T>
std::string show(const std::expected<T, RetentionError>& r) {
  return r ? std::string("success") : show(r.error());
}

// The receipt as it must lie on disk, spelled out by hand.
std::string expected_receipt(const std::string& session_sha, std::string_view state,
                             const std::vector<std::pair<std::string, std::string>>& legs) {
  // Builds the receipt JSON with two-space indentation and no trailing commas; each leg's
  // byte_size is the length of its content and its sha256 the digest of that content. With two
  // legs the array holds two objects and closes with "\n  ]\n}".
  std::string out = "{\n  \"schema\": \"audio-deletion/1\",\n  \"capture_session_sha256\": \"" + session_sha +
                    "\",\n  \"state\": \"" + std::string(state) + "\",\n  \"artifacts\": [";
  for (std::size_t i = 0; i < legs.size(); ++i) {
    // The first entry is preceded by a newline only and later ones by ",\n", so the text has no
    // comma after the last object.
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n      \"relative_name\": \"" + legs[i].first + "\",\n      \"byte_size\": " +
           std::to_string(legs[i].second.size()) + ",\n      \"sha256\": \"" + sha(legs[i].second) + "\"\n    }";
  }
  return out + "\n  ]\n}";
}

// Collects the entry names of a directory; the error_code overload makes a missing directory give
// an empty set instead of throwing, which the preflight cases rely on before "deletion" exists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A meeting with retained audio, written to disk. With `partial`, a
// "recovered-interrupted" meeting binding the two .partial legs under an
// interruption receipt; otherwise a "captured" one with the final legs.
class ReleaseMeeting {
 public:
  // Builds one of two on-disk meetings, a captured one with final legs or an interrupted one with
  // .partial legs, and records the leg names and bytes that the expected receipt must list, in
  // that order.
  ReleaseMeeting(const TempRoot& root, const std::string& id, bool partial = false) : m_(root, id) {
    if (!partial) {
      m_.capture();
      legs_ = {{"capture/mic.wav", m_.mic()}, {"capture/system.wav", m_.system()}};
    } else {
      // The two partial legs get different contents so that a swapped or misnamed entry changes
      // the receipt's sizes or digests.
      const std::string mic = wav_bytes(500, 4);
      const std::string system = wav_bytes(700, 8);
      m_.interrupt(mic, system);
      auto& r = m_.record();
      auto list = meeting::receipt_artifacts(m_.dir(), r, true);
      EXPECT_TRUE(list);
      auto text = meeting::interruption_receipt_text({id, *list});
      EXPECT_TRUE(text);
      m_.set_receipt_bytes(*text);
      legs_ = {{"capture/.mic.wav.partial", mic}, {"capture/.system.wav.partial", system}};
    }
    // The record is written first; only then are the snapshot and the session bytes taken, so
    // expect_released compares against exactly what was on disk before any release.
    write();
    original_ = m_.record();
    session_bytes_ = read_file(m_.dir() / "capture/session.json");
  }

  // An ASSERT here returns only from write, not from the calling test.
  void write() {
    auto ok = meeting::write_meeting(m_.dir(), m_.record());
    ASSERT_TRUE(ok) << meeting::display(ok.error());
  }
  MeetingRecord load() const {
    // A failed load is reported as a test failure, and a default record is returned so the caller
    // can still run.
    auto r = meeting::load_meeting(m_.dir());
    EXPECT_TRUE(r) << meeting::display(r.error());
    return r ? *r : MeetingRecord{};
  }
  std::expected<AudioReleaseOutcome, RetentionError> reconcile(bool due = true,
                                                              const retention::StepHook& hook = {}) {
    // Each call reads the record from disk, so a resumed release starts from what an earlier or
    // crashed call left behind.
    MeetingRecord record = load();
    auto r = retention::reconcile_meeting_audio_deletion(m_.dir(), record, due, hook);
    if (r) {
      // On success the record passed in must equal the one now on disk, so the release keeps the
      // caller's copy in step with what it writes.
      EXPECT_EQ(record, load()) << "the caller's record is what was written";
    }
    return r;
  }

  std::string final_receipt() const {
    // The finished receipt names the original capture receipt's digest, the state "removed" and
    // the legs in constructor order.
    return expected_receipt(original_.artifacts.capture_session->sha256, "removed", legs_);
  }
  // The record as a finished release leaves it, in its canonical bytes.
  std::string released_record_text() const {
    // Starts from the pre-release snapshot: the state becomes Released, the deletion receipt
    // points at the finished receipt's digest, and the pending operation is cleared;
    // canonical_text is dereferenced on the assumption that it succeeds.
    MeetingRecord r = original_;
    r.retention.state = AudioState::Released;
    r.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", sha(final_receipt())};
    r.pending_storage_operation.reset();
    return *meeting::canonical_text(r);
  }

  // Everything a finished release leaves, byte for byte.
  void expect_released() const {
    // Checks each file a finished release touches, byte for byte: the receipt, the record, a
    // deletion directory holding nothing but the receipt, a capture directory holding only the
    // untouched session.json, and attempt.json.
    EXPECT_EQ(read_file(m_.dir() / "deletion/audio-deletion.json"), final_receipt());
    EXPECT_EQ(read_file(m_.dir() / "meeting.json"), released_record_text());
    EXPECT_EQ(names_in(m_.dir() / "deletion"), std::set<std::string>{"audio-deletion.json"}) << "no staged file";
    EXPECT_EQ(names_in(m_.dir() / "capture"), std::set<std::string>{"session.json"}) << "both legs gone";
    EXPECT_EQ(read_file(m_.dir() / "capture/session.json"), session_bytes_);
    EXPECT_EQ(read_file(m_.dir() / "attempt.json"), R"({"attempt":1})");
  }

  FixtureMeeting& m() { return m_; }
  const fs::path& dir() const { return m_.dir(); }
  const MeetingRecord& original() const { return original_; }
  const std::vector<std::pair<std::string, std::string>>& legs() const { return legs_; }

 private:
  FixtureMeeting m_;
  MeetingRecord original_;
  std::string session_bytes_;
  std::vector<std::pair<std::string, std::string>> legs_;
};

// ---------------------------------------------------------------------------

TEST(AudioRelease, DueMeetingIsReleasedInOneCallWithExactReceiptAndRecord) {
  // Both the final-leg and the partial-leg meetings must release in a single due call.
  for (bool partial : {false, true}) {
    TempRoot root;
    ReleaseMeeting meeting(root, "meeting-a", partial);
    auto r = meeting.reconcile();
    ASSERT_TRUE(r) << show(r);
    EXPECT_EQ(*r, AudioReleaseOutcome::Released) << partial;
    meeting.expect_released();
    // Since final_receipt lists legs in constructor order and the receipt must match it byte for
    // byte, the release must write entries in name order; "." sorts before letters, so
    // ".mic.wav.partial" precedes ".system.wav.partial".
    const std::string first = meeting.legs()[0].first;
    EXPECT_EQ(first, partial ? "capture/.mic.wav.partial" : "capture/mic.wav") << "entries sorted by name";
  }
}

TEST(AudioRelease, StagedNamesFollowTheLastComponent) {
  const fs::path dir = "/m";
  EXPECT_EQ(*retention::staged_path(dir, "capture/mic.wav"), "/m/deletion/mic.wav.staged");
  EXPECT_EQ(*retention::staged_path(dir, "capture/.system.wav.partial"), "/m/deletion/.system.wav.partial.staged");
  // Refused are the capture receipt itself, a name outside capture/, a trailing slash and the
  // empty name; each refusal is reported as InvalidReceipt.
  for (std::string_view bad : {"capture/session.json", "mic.wav", "capture/mic.wav/", ""}) {
    auto r = retention::staged_path(dir, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, RetentionError::InvalidReceipt) << bad;
  }
}

TEST(AudioRelease, FinishedReleaseIsConfirmedUnchangedAndAChangedReceiptIsRefused) {
  TempRoot root;
  ReleaseMeeting meeting(root, "meeting-a");
  ASSERT_TRUE(meeting.reconcile());
  auto again = meeting.reconcile();
  ASSERT_TRUE(again) << show(again);
  EXPECT_EQ(*again, AudioReleaseOutcome::Unchanged);
  meeting.expect_released();

  // One appended space changes the receipt's digest, so it no longer matches the digest the
  // released record holds, and the call fails with a Meeting error.
  write_file(meeting.dir() / "deletion/audio-deletion.json", meeting.final_receipt() + " ");
  auto changed = meeting.reconcile();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, RetentionError::Meeting);
  EXPECT_EQ(meeting::display(*changed.error().meeting), "meeting artifact is missing or changed");
}

TEST(AudioRelease, NothingDueOrNothingCreatedWritesNothing) {
  TempRoot root;
  ReleaseMeeting captured(root, "meeting-a");
  const std::string before = read_file(captured.dir() / "meeting.json");
  // With due false the call reports Unchanged and leaves the record's bytes unchanged, with no
  // deletion directory created.
  auto r = captured.reconcile(/*due=*/false);
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(*r, AudioReleaseOutcome::Unchanged);
  EXPECT_EQ(read_file(captured.dir() / "meeting.json"), before);
  EXPECT_FALSE(fs::exists(captured.dir() / "deletion"));

  // A meeting whose audio was never created has nothing to release, so even a due call reports
  // Unchanged and creates no deletion directory.
  FixtureMeeting incomplete(root, "meeting-b");  // audio "never-created"
  ASSERT_TRUE(meeting::write_meeting(incomplete.dir(), incomplete.record()));
  MeetingRecord record = incomplete.record();
  auto n = retention::reconcile_meeting_audio_deletion(incomplete.dir(), record, true);
  ASSERT_TRUE(n) << show(n);
  EXPECT_EQ(*n, AudioReleaseOutcome::Unchanged);
  EXPECT_FALSE(fs::exists(incomplete.dir() / "deletion"));
}

// Each case spoils one thing of a due, retained meeting; the preflight refuses
// it and nothing is written.
TEST(AudioRelease, PreflightRefusalsLeaveTheMeetingUntouched) {
  struct Case {
    std::string name;
    std::function<void(ReleaseMeeting&)> spoil;
    RetentionError::Kind kind;
    // Empty when the case does not check the meeting error's display text.
    std::string meeting_text;  // for Meeting errors
  };
  const std::vector<Case> cases = {
      {"stray staged copy without a receipt",
       [](ReleaseMeeting& m) {
         make_dir(m.dir() / "deletion");
         write_file(m.dir() / "deletion/mic.wav.staged", "x");
       },
       RetentionError::Unsafe, ""},
      {"unbound partial beside final legs",
       [](ReleaseMeeting& m) { write_file(m.dir() / "capture/.mic.wav.partial", wav_bytes(10)); },
       RetentionError::Unsafe, ""},
      {"microphone changed after capture",
       [](ReleaseMeeting& m) { flip_byte(m.dir() / "capture/mic.wav", 60); },
       RetentionError::Meeting, "meeting artifact is missing or changed"},
      {"deleting record without a receipt",
       [](ReleaseMeeting& m) {
         m.m().record().retention.state = AudioState::Deleting;
         m.m().record().pending_storage_operation = meeting::PendingStorageOperation::AudioDeletion;
         m.write();
       },
       RetentionError::Unsafe, ""},
      {"deletion is a regular file",
       [](ReleaseMeeting& m) { write_file(m.dir() / "deletion", "x"); },
       RetentionError::Meeting, "private meeting storage is invalid"},
      {"deletion directory with mode 0755",
       [](ReleaseMeeting& m) { make_dir(m.dir() / "deletion", 0755); },
       RetentionError::Meeting, "private meeting storage is invalid"},
      {"receipt naming the capture receipt",
       [](ReleaseMeeting& m) {
         make_dir(m.dir() / "deletion");
         const std::string session = read_file(m.dir() / "capture/session.json");
         write_file(m.dir() / "deletion/audio-deletion.json",
                    expected_receipt(m.original().artifacts.capture_session->sha256, "deleting",
                                     {{"capture/session.json", session}}));
       },
       RetentionError::InvalidReceipt, ""},
      {"receipt of 262145 bytes",
       [](ReleaseMeeting& m) {
         make_dir(m.dir() / "deletion");
         // A receipt of 262145 bytes, one byte past 256 KiB, is refused as invalid storage rather
         // than parsed.
         write_file(m.dir() / "deletion/audio-deletion.json", std::string(262145, ' '));
       },
       RetentionError::Meeting, "private meeting storage is invalid"},
      {"receipt bound to another capture receipt",
       [](ReleaseMeeting& m) {
         make_dir(m.dir() / "deletion");
         write_file(m.dir() / "deletion/audio-deletion.json",
                    expected_receipt(std::string(64, 'c'), "deleting", m.legs()));
       },
       RetentionError::InvalidReceipt, ""},
      {"receipt in state removed while the legs are live",
       [](ReleaseMeeting& m) {
         make_dir(m.dir() / "deletion");
         write_file(m.dir() / "deletion/audio-deletion.json",
                    expected_receipt(m.original().artifacts.capture_session->sha256, "removed", m.legs()));
       },
       RetentionError::Unsafe, ""},
      {"leg that is a symbolic link",
       [](ReleaseMeeting& m) {
         make_dir(m.dir() / "deletion");
         write_file(m.dir() / "deletion/audio-deletion.json",
                    expected_receipt(m.original().artifacts.capture_session->sha256, "deleting", m.legs()));
         // The symbolic link points at a file with the exact leg bytes, so only the fact that the
         // leg is a link can cause the refusal.
         write_file(m.dir() / "elsewhere.wav", m.legs()[0].second);
         fs::remove(m.dir() / "capture/mic.wav");
         fs::create_symlink(m.dir() / "elsewhere.wav", m.dir() / "capture/mic.wav");
       },
       RetentionError::UnsafeAudioFile, ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh root and meeting, so a spoiled state never carries over into the next
    // case.
    TempRoot root;
    ReleaseMeeting meeting(root, "meeting-a");
    c.spoil(meeting);
    // Snapshots are taken after the spoiling, so the comparisons below show that neither preflight
    // nor reconcile wrote anything.
    const std::string record_before = read_file(meeting.dir() / "meeting.json");
    const auto deletion_before = names_in(meeting.dir() / "deletion");

    MeetingRecord record = meeting.load();
    auto pre = retention::preflight_meeting_retention(meeting.dir(), record);
    ASSERT_FALSE(pre) << c.name;
    EXPECT_EQ(pre.error().kind, c.kind) << c.name << ": " << show(pre.error());
    // The display text is compared only when the case sets one and the error carries a meeting
    // error.
    if (!c.meeting_text.empty() && pre.error().meeting) {
      EXPECT_EQ(meeting::display(*pre.error().meeting), c.meeting_text) << c.name;
    }
    auto r = retention::reconcile_meeting_audio_deletion(meeting.dir(), record, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(read_file(meeting.dir() / "meeting.json"), record_before) << c.name;
    EXPECT_EQ(names_in(meeting.dir() / "deletion"), deletion_before) << c.name;
  }
}

// Unlike the "unbound partial beside final legs" case, a stray partial leg is accepted while the
// record is incomplete and no receipt exists.
TEST(AudioRelease, StrayPartialIsAllowedBesideAnIncompleteRecordWithoutReceipt) {
  TempRoot root;
  FixtureMeeting m(root, "meeting-a");
  make_dir(m.dir() / "capture");
  write_file(m.dir() / "capture/.mic.wav.partial", wav_bytes(100));
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  auto pre = retention::preflight_meeting_retention(m.dir(), m.record());
  EXPECT_TRUE(pre) << show(pre);
}

TEST(AudioRelease, ReleasedRecordBesideAnUnfinishedReceiptIsInvalid) {
  TempRoot root;
  ReleaseMeeting meeting(root, "meeting-a");
  ASSERT_TRUE(meeting.reconcile());
  // The receipt rewritten as "staged" while the record says "released".
  const std::string staged = expected_receipt(meeting.original().artifacts.capture_session->sha256, "staged",
                                              meeting.legs());
  write_file(meeting.dir() / "deletion/audio-deletion.json", staged);
  MeetingRecord record = meeting.load();
  // The record's receipt digest is updated to the rewritten receipt, so the digest check passes
  // and the refusal can only come from the "staged" state contradicting "released".
  record.retention.deletion_receipt->sha256 = sha(staged);
  meeting.m().record() = record;
  meeting.write();
  auto r = meeting.reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RetentionError::InvalidReceipt);
}

TEST(AudioRelease, ReceiptReadingIsStrict) {
  const std::string entry = R"({"relative_name": "capture/mic.wav", "byte_size": 44, "sha256": ")" +
                            std::string(64, 'a') + R"("})";
  const std::string session(64, 'b');
  // Builds a receipt from parts on one line; each bad case below differs from the good one in a
  // single respect.
  auto receipt = [&](std::string schema, std::string state, std::string artifacts, std::string extra = "") {
    return R"({"schema": ")" + schema + R"(", "capture_session_sha256": ")" + session + R"(", "state": ")" + state +
           R"(", "artifacts": )" + artifacts + extra + "}";
  };
  auto good = retention::parse_audio_deletion_receipt(receipt("audio-deletion/1", "staged", "[" + entry + "]"));
  ASSERT_TRUE(good) << show(good);
  EXPECT_EQ(good->state, retention::DeletionState::Staged);
  ASSERT_EQ(good->artifacts.size(), 1u);
  EXPECT_EQ(good->artifacts[0], (retention::DeletedArtifact{"capture/mic.wav", 44, std::string(64, 'a')}));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"extra key", receipt("audio-deletion/1", "staged", "[" + entry + "]", R"(, "note": 1)")},
      {"missing key", R"({"schema": "audio-deletion/1", "state": "staged", "artifacts": [)" + entry + "]}"},
      {"state of another case", receipt("audio-deletion/1", "Deleting", "[" + entry + "]")},
      {"state outside the three", receipt("audio-deletion/1", "trashed", "[" + entry + "]")},
      {"schema of another kind", receipt("transcript-deletion/1", "staged", "[" + entry + "]")},
      {"empty inventory", receipt("audio-deletion/1", "staged", "[]")},
      {"entry with an extra key", receipt("audio-deletion/1", "staged",
                                          R"([{"relative_name": "capture/mic.wav", "byte_size": 44, "sha256": ")" +
                                              std::string(64, 'a') + R"(", "mode": "0600"}])")},
      {"entry with an upper-case digest", receipt("audio-deletion/1", "staged",
                                                  R"([{"relative_name": "capture/mic.wav", "byte_size": 44, "sha256": ")" +
                                                      std::string(64, 'A') + R"("}])")},
      {"negative size", receipt("audio-deletion/1", "staged",
                                R"([{"relative_name": "capture/mic.wav", "byte_size": -1, "sha256": ")" +
                                    std::string(64, 'a') + R"("}])")},
      {"repeated key", receipt("audio-deletion/1", "staged", "[" + entry + "]", R"(, "state": "staged")")},
  };
  // Every malformed receipt must fail as InvalidReceipt, not as some other error kind.
  for (const auto& [name, bytes] : bad) {
    auto r = retention::parse_audio_deletion_receipt(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, RetentionError::InvalidReceipt) << name;
  }
}

// ---------------------------------------------------------------------------
// Crash injection: a child runs the release and _exit()s right after its k-th
// durable step; the parent then calls the release again and must find it
// finished with the same bytes a release without a crash leaves.

constexpr int kCrashExit = 86;

// True when the child stopped at step k; false when it finished without reaching it.
bool crash_after_step(const fs::path& dir, int k) {
  // The child runs the release on its own copy of the process; _exit ends it at once without
  // unwinding or running exit handlers, so a crash looks like a kill after that step.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int steps = 0;
    auto loaded = meeting::load_meeting(dir);
    // Child exit codes: 2 when the record cannot be loaded, 3 when the release fails, kCrashExit
    // when it stops at step k, and 0 when it finishes.
    if (!loaded) ::_exit(2);
    // The hook counts durable steps, and the child exits as soon as the k-th one has completed.
    auto r = retention::reconcile_meeting_audio_deletion(dir, *loaded, true, [&](std::string_view) {
      if (++steps == k) ::_exit(kCrashExit);
    });
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  // Any other code means the release itself failed, and that counts as a test failure.
  EXPECT_TRUE(code == kCrashExit || code == 0) << "child failed with " << code << " at step " << k;
  return code == kCrashExit;
}

TEST(AudioReleaseCrash, EveryDurableStepResumesToTheEnd) {
  for (bool partial : {false, true}) {
    TempRoot root;
    // The steps of a full release, as the hook names them.
    std::vector<std::string> names;
    {
      // A probe meeting in the same root runs an uninterrupted release and records each step's
      // name, so crashes can be labelled by step.
      ReleaseMeeting probe(root, "probe", partial);
      ASSERT_TRUE(probe.reconcile(true, [&](std::string_view s) { names.emplace_back(s); }));
    }
    // Thirteen steps, the first creating the deletion directory and the last writing the released
    // record.
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names.front(), "deletion-directory-created");
    EXPECT_EQ(names.back(), "record-released-written");

    int crashes = 0;
    // Step k grows until the child finishes without reaching step k; with 13 steps that is k = 14,
    // where the release must have completed in the child.
    for (int k = 1;; ++k) {
      ReleaseMeeting meeting(root, "crash-" + std::to_string(k), partial);
      const bool crashed = crash_after_step(meeting.dir(), k);
      if (!crashed) {
        meeting.expect_released();
        break;
      }
      ++crashes;
      // names[k - 1] is the step the child completed just before stopping.
      SCOPED_TRACE(std::string(partial ? "partial legs, " : "final legs, ") + "crash after " + names[k - 1]);
      auto r = meeting.reconcile();
      ASSERT_TRUE(r) << show(r);
      // After step one only the deletion directory exists, and resuming reports Released; after
      // the last step the record is already released, giving Unchanged; any step in between gives
      // InterruptedReleaseCompleted.
      const AudioReleaseOutcome expected = k == 1                                ? AudioReleaseOutcome::Released
                                           : names[k - 1] == "record-released-written" ? AudioReleaseOutcome::Unchanged
                                                                                 : AudioReleaseOutcome::InterruptedReleaseCompleted;
      EXPECT_EQ(*r, expected);
      meeting.expect_released();
    }
    // One crash per durable step, for each form of meeting.
    EXPECT_EQ(crashes, 13);
  }
}

}  // namespace
