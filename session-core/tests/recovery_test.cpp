// The start-up recovery scan over fixture storage roots: every outcome with
// its attention flag, the bytes a recovery leaves, a real orphaned process
// group reaped, crashes after each durable step, and the diagnostics start-up
// writes for a report.
#include "recovery.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "diagnostic.hpp"
#include "meeting_fixture.hpp"
#include "process_group_fixture.hpp"
#include "spawn.hpp"
#include "uuid.hpp"

namespace {

using namespace meeting_test;
using namespace std::chrono_literals;
namespace recovery = session_core::recovery;
namespace supervision = session_core::supervision;
namespace spawn = session_core::spawn;
using meeting::AudioState;
using meeting::MeetingLifecycle;
using recovery::QuarantineReason;
using recovery::RecoveryOutcome;

constexpr std::uint64_t kNow = 1'700'000'000;  // before the fixtures' deadline of 1'800'000'000

// Shorthands so that each expectation compares whole outcomes by equality: a quarantine carries
// its reason, and every other kind is built from the bare kind.
RecoveryOutcome quarantined(QuarantineReason reason) { return RecoveryOutcome::quarantined(reason); }
RecoveryOutcome outcome(RecoveryOutcome::Kind kind) { return RecoveryOutcome::of(kind); }

// The platform seams: every recorded pid is absent, or live and never going away.
class FakeInspector final : public supervision::ProcessInspector {
 public:
  // With no identity, every pid inspected is reported absent. With one, only that pid is reported
  // live, and it stays live whatever is signalled, because nothing here ever clears `live_`.
  explicit FakeInspector(std::optional<supervision::ProcessIdentity> live = std::nullopt) : live_(std::move(live)) {}
  session_core::storage::IoResult<supervision::ProcessObservation> inspect(std::uint32_t pid) const override {
    if (live_ && live_->pid == pid) {
      // The identity's own pid doubles as the observed pid, so the recorded leader matches
      // exactly.
      return supervision::ProcessObservation::live(*live_, static_cast<pid_t>(live_->pid));
    }
    return supervision::ProcessObservation::absent();
  }

 private:
  std::optional<supervision::ProcessIdentity> live_;
};

// Records each group it is asked to terminate and reports success without sending anything. Paired
// with a live FakeInspector, a scan sees a group that never goes away.
class FakeSignaler final : public supervision::GroupSignaler {
 public:
  session_core::storage::IoResult<void> terminate(std::int32_t group) const override {
    // `signalled` is mutable because `terminate` is const. Tests read it afterwards to check which
    // groups the scan tried to end, and how many times.
    signalled.push_back(group);
    return {};
  }
  mutable std::vector<std::int32_t> signalled;
};

// A fixed identity. The same value is handed to FakeInspector when a test wants the recorded
// leader to look live, since only the pid has to match for `inspect`.
supervision::ProcessIdentity fake_identity(std::uint32_t pid = 4242) {
  return {pid, 1'690'000'000, "/usr/lib/murlo/worker", std::string(64, 'd')};
}

supervision::OwnershipReceipt ownership_for(const supervision::ProcessIdentity& leader) {
  supervision::OwnershipReceipt r;
  // The group id is the leader's pid, so with the default 4242 the scan is expected to signal
  // group 4242.
  r.process_group_id = static_cast<std::int32_t>(leader.pid);
  // Placeholder 64-character digests for the three builds; tests only need them to be well formed,
  // not to match anything.
  r.application_build_sha256 = std::string(64, 'a');
  r.worker_build_sha256 = std::string(64, 'b');
  r.tap_build_sha256 = std::string(64, 'c');
  // The leader is the only recorded child.
  r.children = {leader};
  return r;
}

// Replaces the fixture's ownership.json with a real receipt.
void set_ownership(FixtureMeeting& m, const supervision::OwnershipReceipt& receipt) {
  // Writes the canonical receipt bytes and points the in-memory record at them by digest.
  // meeting.json is untouched until the caller runs `save`, so receipt and record must be saved
  // together to bind.
  const std::string bytes = supervision::ownership_receipt_bytes(receipt);
  write_file(m.dir() / "ownership.json", bytes);
  m.record().artifacts.ownership = ArtifactRef{"ownership.json", sha(bytes)};
}

// Persists the in-memory record as meeting.json. Fixtures edit `record()` freely and call this
// last, after all files it refers to exist.
void save(FixtureMeeting& m) {
  auto ok = meeting::write_meeting(m.dir(), m.record());
  ASSERT_TRUE(ok) << meeting::display(ok.error());
}

MeetingRecord load(const fs::path& dir) {
  auto r = meeting::load_meeting(dir);
  // On a load failure a test failure is recorded and an empty record is returned, so the
  // comparisons that follow fail instead of reading an error value.
  EXPECT_TRUE(r) << meeting::display(r.error());
  return r ? *r : MeetingRecord{};
}

// Every file under a directory with its bytes (links by their target), to
// show that a meeting was left exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "<dir>";
  }
  return out;
}

// One fixture storage root with fake process seams. Each test or table row builds its own Scan, so
// meetings from different cases never share a listing.
struct Scan {
  TempRoot root;
  FakeInspector inspector;
  FakeSignaler signaler;

  session_core::storage::StorageRoot storage() const {
    return session_core::storage::StorageRoot::from_canonical(root.path());
  }
  recovery::RecoveryReport run(std::uint64_t now = kNow, const recovery::StepHook& hook = {}) {
    // The 50ms bound keeps scans that face a never-ending fake group short. The hook, when given,
    // is called after each durable step.
    auto r = recovery::scan_and_recover(storage(), now, inspector, signaler, 50ms, hook);
    EXPECT_TRUE(r) << recovery::display(r.error());
    // On error an empty report is returned, so `only` then flags the missing entry.
    return r ? *r : recovery::RecoveryReport{};
  }
  // An "incomplete" meeting whose recorded processes are gone.
  std::unique_ptr<FixtureMeeting> incomplete(const std::string& id) {
    // The meeting is not saved here: callers add capture files first and then call `save`.
    auto m = std::make_unique<FixtureMeeting>(root, id);
    // The receipt names pid 4242. The default FakeInspector reports it absent, so the recorded
    // processes count as gone.
    set_ownership(*m, ownership_for(fake_identity()));
    return m;
  }
};

// The one entry of a report.
recovery::RecoveryEntry only(const recovery::RecoveryReport& report) {
  // Besides checking the count, returns a default entry on an empty report so `front()` is never
  // called on an empty vector.
  EXPECT_EQ(report.entries.size(), 1u);
  return report.entries.empty() ? recovery::RecoveryEntry{} : report.entries.front();
}

// Builds the exact bytes a scan is expected to write as capture/session.json. Each file gets its
// size, digest and mode "0600", in the order given, so callers must list files in the same order
// the scan does.
std::string interruption_text(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
  meeting::CaptureInterruptionReceipt receipt{id, {}};
  // Each artifact records the file's byte length, its digest and a fixed mode "0600".
  for (const auto& [name, bytes] : files) receipt.artifacts.push_back({name, bytes.size(), sha(bytes), "0600"});
  return *meeting::interruption_receipt_text(receipt);
}

// ---------------------------------------------------------------------------
// The listing

TEST(RecoveryScan, EmptyAndMissingMeetingsDirectory) {
  // A fresh root has an empty meetings directory: no entries and no attention.
  Scan scan;
  auto report = scan.run();
  EXPECT_TRUE(report.entries.empty());
  EXPECT_FALSE(report.attention_required);

  // Removing the meetings directory (possible because it is empty) turns the scan into an error
  // rather than an empty report.
  fs::remove(scan.root.meetings());
  auto missing = recovery::scan_and_recover(scan.storage(), kNow, scan.inspector, scan.signaler, 50ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(recovery::display(missing.error()), "meeting storage cannot be enumerated");
}

// Everything under meetings/ that is not a private meeting directory with a record gets an entry
// and sets the attention flag. The one exception is a regular file named ".DS_Store", which is
// skipped silently.
TEST(RecoveryScan, EntriesThatAreNoMeetingNeedAttention) {
  struct Case {
    std::string name;
    std::function<void(const TempRoot&)> make;
    // A regular ".DS_Store" file is the only case with no entry, while a directory of that name is
    // quarantined like any stray.
    std::optional<RecoveryOutcome> expected;  // none: no entry at all
  };
  const std::vector<Case> cases = {
      {".DS_Store file", [](const TempRoot& r) { write_file(r.meetings() / ".DS_Store", "x"); }, std::nullopt},
      {".DS_Store directory", [](const TempRoot& r) { make_dir(r.meetings() / ".DS_Store"); },
       quarantined(QuarantineReason::Malformed)},
      {"stray file", [](const TempRoot& r) { write_file(r.meetings() / "notes.txt", "x"); },
       quarantined(QuarantineReason::Malformed)},
      {"link to a valid meeting",
       [](const TempRoot& r) {
         // The meeting is built and saved where a normal one would be, then moved out and reached
         // only through a directory link. The scan still quarantines it, because it does not
         // follow links.
         fs::create_directory(r.path() / "elsewhere");
         FixtureMeeting m(r, "real");
         m.capture();
         save(m);
         fs::rename(m.dir(), r.path() / "elsewhere/real");
         fs::create_directory_symlink(r.path() / "elsewhere/real", r.meetings() / "real");
       },
       quarantined(QuarantineReason::Malformed)},
      {"directory without meeting.json", [](const TempRoot& r) { make_dir(r.meetings() / "empty"); },
       quarantined(QuarantineReason::Malformed)},
      // The scan judges the directory by the status its listing took.
      {"valid meeting in a directory others may read",
       [](const TempRoot& r) {
         FixtureMeeting m(r, "later-open");
         m.capture();
         m.record().lifecycle = MeetingLifecycle::TranscriptionFailed;
         save(m);
         // 0755 lets group and others read, so a meeting that would otherwise be valid is refused
         // as malformed.
         fs::permissions(m.dir(), fs::perms(0755));
       },
       quarantined(QuarantineReason::Malformed)},
  };
  for (const Case& c : cases) {
    // A new Scan per case, so each listing holds exactly the one entry made by `make`.
    Scan scan;
    c.make(scan.root);
    auto report = scan.run();
    if (!c.expected) {
      EXPECT_TRUE(report.entries.empty()) << c.name;
      EXPECT_FALSE(report.attention_required) << c.name;
      continue;
    }
    ASSERT_EQ(report.entries.size(), 1u) << c.name;
    EXPECT_EQ(report.entries[0].outcome, *c.expected) << c.name << ": " << recovery::debug(report.entries[0].outcome);
    EXPECT_TRUE(report.attention_required) << c.name;
  }
}

TEST(RecoveryScan, NamesAreReportedAsLossyText) {
  Scan scan;
  // 0xFF is never valid UTF-8. The expected name shows that byte replaced by the three-byte
  // replacement sequence, while the rest of the name survives.
  make_dir(scan.root.meetings() / "bad\xff" "name");
  auto report = scan.run();
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries[0].name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(report.entries[0].outcome, quarantined(QuarantineReason::Malformed));
}

// ---------------------------------------------------------------------------
// Interrupted recordings

using test_support::OwnGroupProcess;

// Uses the real inspector and signaler against a real process in its own group. This proves that
// the scan ends a live group it owns before it closes the recording.
TEST(RecoveryScan, InterruptedRecordingWithALiveGroupOfOursIsClosed) {
  TempRoot root;
  OwnGroupProcess orphan({"/bin/sleep", "60"});  // a live orphan of ours
  supervision::SystemProcessInspector inspector;
  // The ownership receipt is built from what the real inspector observed, so the scan's own
  // inspection matches it and treats the group as ours.
  auto seen = inspector.inspect(static_cast<std::uint32_t>(orphan.pid()));
  ASSERT_TRUE(seen && seen->identity);

  FixtureMeeting m(root, "meeting-a");
  set_ownership(m, ownership_for(*seen->identity));
  // Two partial legs of different sizes, so a mix-up between microphone and system would change
  // the receipt and the digests.
  const std::string mic = wav_bytes(900, 2);
  const std::string system = wav_bytes(400, 5);
  make_dir(m.dir() / "capture");
  write_file(m.dir() / "capture/.mic.wav.partial", mic);
  write_file(m.dir() / "capture/.system.wav.partial", system);
  save(m);

  auto report = recovery::scan_and_recover(session_core::storage::StorageRoot::from_canonical(root.path()), kNow,
                                           inspector, supervision::SystemGroupSignaler{}, 10s);
  ASSERT_TRUE(report) << recovery::display(report.error());
  // (The scan returns as soon as the group is gone; the long bound only keeps
  // a loaded machine from failing the test.)
  ASSERT_EQ(only(*report).outcome, outcome(RecoveryOutcome::RecoveredInterrupted))
      << recovery::debug(only(*report).outcome);
  EXPECT_FALSE(report->attention_required);

  // `join` returns only because the scan terminated the group.
  orphan.join();  // returns only because the group was terminated
  // Signal 0 sent to a negative pid probes the whole process group. ESRCH means no member is left.
  EXPECT_EQ(::kill(-orphan.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The partial files keep their dotted names, and the receipt lists them in microphone then
  // system order.
  const std::string receipt = interruption_text("meeting-a", {{".mic.wav.partial", mic}, {".system.wav.partial", system}});
  EXPECT_EQ(read_file(m.dir() / "capture/session.json"), receipt);
  // The expected record is the fixture's record with the lifecycle, audio state and three artifact
  // refs replaced. The whole meeting.json must equal its canonical text byte for byte.
  MeetingRecord expected = m.record();
  expected.lifecycle = MeetingLifecycle::RecoveredInterrupted;
  expected.retention.state = AudioState::Retained;
  expected.artifacts.microphone_audio = ArtifactRef{"capture/.mic.wav.partial", sha(mic)};
  expected.artifacts.system_audio = ArtifactRef{"capture/.system.wav.partial", sha(system)};
  expected.artifacts.capture_session = ArtifactRef{"capture/session.json", sha(receipt)};
  EXPECT_EQ(read_file(m.dir() / "meeting.json"), *meeting::canonical_text(expected));
}

// Three ways ownership cannot be settled, each in its own block so the root is removed before the
// next. None of them may change a byte of the meeting.
TEST(RecoveryScan, OwnershipThatCannotBeSettledLeavesTheMeetingUntouched) {
  {
    Scan scan;
    auto m = std::make_unique<FixtureMeeting>(scan.root, "meeting-a");
    // With no ownership artifact at all, the outcome is OwnershipMalformed and attention is set.
    m->record().artifacts.ownership.reset();
    save(*m);
    const auto before = snapshot(m->dir());
    auto report = scan.run();
    EXPECT_EQ(only(report).outcome, quarantined(QuarantineReason::OwnershipMalformed));
    EXPECT_TRUE(report.attention_required);
    EXPECT_EQ(snapshot(m->dir()), before);
  }
  {
    Scan scan;  // a receipt that does not parse as "capture-ownership/1" (the fixture's own)
    FixtureMeeting m(scan.root, "meeting-a");
    save(m);
    EXPECT_EQ(only(scan.run()).outcome, quarantined(QuarantineReason::OwnershipMalformed));
  }
  {
    // The recorded process is provably ours and ignores the termination signal.
    Scan scan;
    // This identity matches the receipt written by `incomplete`, so the leader looks live and
    // stays live after terminate.
    scan.inspector = FakeInspector(fake_identity());
    auto m = scan.incomplete("meeting-a");
    make_dir(m->dir() / "capture");
    write_file(m->dir() / "capture/.mic.wav.partial", wav_bytes(100));
    save(*m);
    const auto before = snapshot(m->dir());
    auto report = scan.run();
    // The scan sends one termination to the group, waits its 50ms bound, and then gives up as
    // ambiguous instead of touching the capture.
    EXPECT_EQ(only(report).outcome, outcome(RecoveryOutcome::OwnershipAmbiguous));
    EXPECT_TRUE(report.attention_required);
    EXPECT_EQ(scan.signaler.signalled, std::vector<std::int32_t>{4242});
    EXPECT_EQ(snapshot(m->dir()), before);
  }
}

// Capture directories that bind and are closed as interrupted. The table gives the files present,
// whether a worker receipt is written, the paths expected in the record afterwards, and whether
// session.json is replaced by an interruption receipt.
TEST(RecoveryScan, InterruptedCaptureDirectoriesThatBind) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // capture/ content
    bool worker_receipt;                       // a complete "capture-session/2" in session.json
    std::optional<std::string> mic_path, system_path;
    bool new_receipt;  // an interruption receipt replaces or fills session.json
  };
  const std::string mic = wav_bytes(300, 1);
  const std::string system = wav_bytes(200, 2);
  const std::vector<Case> cases = {
      {"no capture directory", {}, false, std::nullopt, std::nullopt, false},
      {"microphone partial only", {{".mic.wav.partial", mic}}, false, "capture/.mic.wav.partial", std::nullopt, true},
      {"both partials", {{".mic.wav.partial", mic}, {".system.wav.partial", system}}, false,
       "capture/.mic.wav.partial", "capture/.system.wav.partial", true},
      {"both partials with a worker receipt", {{".mic.wav.partial", mic}, {".system.wav.partial", system}}, true,
       "capture/.mic.wav.partial", "capture/.system.wav.partial", true},
      {"promoted pair with a complete worker receipt", {{"mic.wav", mic}, {"system.wav", system}}, true,
       "capture/mic.wav", "capture/system.wav", false},
  };
  for (const Case& c : cases) {
    Scan scan;
    auto m = scan.incomplete("meeting-a");
    std::vector<std::pair<std::string, std::string>> listed;
    // The capture directory is made only when something goes in it, so the first row really has
    // none.
    if (!c.files.empty() || c.worker_receipt) make_dir(m->dir() / "capture");
    for (const auto& [name, bytes] : c.files) {
      write_file(m->dir() / "capture" / name, bytes);
      listed.emplace_back(name, bytes);
    }
    std::string worker;
    if (c.worker_receipt) {
      session_core::json::Json list = session_core::json::Json::array();
      // The worker receipt lists the same files with the same bytes, in the same order, as the
      // directory holds.
      for (const auto& [name, bytes] : listed) list.push_back(receipt_entry(name, bytes));
      worker = *session_core::json::write_pretty(worker_receipt(list));
      write_file(m->dir() / "capture/session.json", worker);
    }
    save(*m);

    auto report = scan.run();
    ASSERT_EQ(only(report).outcome, outcome(RecoveryOutcome::RecoveredInterrupted))
        << c.name << ": " << recovery::debug(only(report).outcome);
    EXPECT_FALSE(report.attention_required) << c.name;
    const MeetingRecord after = load(m->dir());
    EXPECT_EQ(after.lifecycle, MeetingLifecycle::RecoveredInterrupted) << c.name;
    auto path_of = [](const std::optional<ArtifactRef>& r) {
      return r ? std::optional<std::string>(r->relative_path) : std::nullopt;
    };
    EXPECT_EQ(path_of(after.artifacts.microphone_audio), c.mic_path) << c.name;
    EXPECT_EQ(path_of(after.artifacts.system_audio), c.system_path) << c.name;
    // Audio counts as retained whenever either leg is bound. With neither, no capture-session ref
    // is expected either.
    const bool audio = c.mic_path || c.system_path;
    EXPECT_EQ(after.retention.state, audio ? AudioState::Retained : AudioState::NeverCreated) << c.name;
    if (!audio) {
      EXPECT_FALSE(after.artifacts.capture_session) << c.name;
      continue;
    }
    const std::string session = read_file(m->dir() / "capture/session.json");
    // The record's capture-session digest must match whichever receipt ended up on disk.
    EXPECT_EQ(session, c.new_receipt ? interruption_text("meeting-a", listed) : worker) << c.name;
    ASSERT_TRUE(after.artifacts.capture_session) << c.name;
    EXPECT_EQ(after.artifacts.capture_session->sha256, sha(session)) << c.name;
  }
}

// Capture directories whose shape or files cannot be bound. The direct binding call must fail
// without writing, and the scan then quarantines the meeting as Malformed without setting
// attention.
TEST(RecoveryScan, InterruptedCaptureDirectoriesThatDoNotBindAreLeftAsTheyAre) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& capture)> make;
    // An empty detail means the case does not pin the error text.
    std::string detail;  // the display text the binding fails with (for the record)
  };
  const std::string wav = wav_bytes(100);
  const std::vector<Case> cases = {
      {"final microphone alone", [&](const fs::path& c) { write_file(c / "mic.wav", wav); }, ""},
      {"final and partial names", [&](const fs::path& c) {
         write_file(c / "mic.wav", wav);
         write_file(c / ".system.wav.partial", wav);
       }, ""},
      {"only a receipt", [&](const fs::path& c) { write_file(c / "session.json", "{}"); }, ""},
      {"an extra name", [&](const fs::path& c) {
         write_file(c / ".mic.wav.partial", wav);
         write_file(c / "notes.txt", "x");
       }, ""},
      {"partial of 40 bytes", [&](const fs::path& c) { write_file(c / ".mic.wav.partial", std::string(40, 'w')); },
       "meeting record is malformed: an interruption receipt requires readable WAV storage"},
      {"partial with mode 0644", [&](const fs::path& c) { write_file(c / ".mic.wav.partial", wav, 0644); },
       "private meeting storage is invalid"},
      {"receipt that is a link to a worker receipt", [&](const fs::path& c) {
         write_file(c / ".mic.wav.partial", wav);
         write_file(c.parent_path() / "outside.json", *session_core::json::write_pretty(worker_receipt(
                                                          session_core::json::Json::array())));
         // session.json is a link to a well-formed receipt outside capture/. The binding refuses
         // it rather than following it.
         fs::create_symlink(c.parent_path() / "outside.json", c / "session.json");
       }, ""},
  };
  for (const Case& c : cases) {
    Scan scan;
    auto m = scan.incomplete("meeting-a");
    make_dir(m->dir() / "capture");
    c.make(m->dir() / "capture");
    save(*m);
    const auto before = snapshot(m->dir());

    MeetingRecord record = m->record();
    // Binding is tried on a copy of the record, and the snapshot shows it wrote nothing before
    // failing.
    auto bound = recovery::bind_interrupted_artifacts(m->dir(), record);
    ASSERT_FALSE(bound) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(meeting::display(bound.error()), c.detail) << c.name;
    }
    EXPECT_EQ(snapshot(m->dir()), before) << c.name << ": a failed binding changes nothing";

    auto report = scan.run();
    EXPECT_EQ(only(report).outcome, quarantined(QuarantineReason::Malformed))
        << c.name << ": " << recovery::debug(only(report).outcome);
    // Unlike a directory that is no meeting at all, a meeting whose capture does not bind is
    // reported without the attention flag.
    EXPECT_FALSE(report.attention_required) << c.name;
    EXPECT_EQ(snapshot(m->dir()), before) << c.name;
  }
}

// A scan killed while writing capture/session.json leaves its temporary
// beside it; the next scan clears exactly that name (a private regular file)
// and carries on, while anything merely like it is still refused.
TEST(RecoveryScan, LeftoverTemporaryOfTheReceiptWriteIsClearedBeforePlanning) {
  // Only the exact form ".session.json.", then a fresh lower-case v4 identifier, then ".tmp", as a
  // private regular file, counts as the write's own leftover.
  const std::string tmp_name = ".session.json." + session_core::uuid::new_v4() + ".tmp";
  struct Case {
    std::string name;
    std::string leftover;
    unsigned mode;
    bool recovers;
  };
  const std::vector<Case> cases = {
      {"the write's own temporary", tmp_name, 0600, true},
      {"an open temporary", tmp_name, 0644, false},
      {"an upper-case identifier", ".session.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", 0600, false},
      {"another file's temporary", ".mic.wav." + session_core::uuid::new_v4() + ".tmp", 0600, false},
  };
  for (const Case& c : cases) {
    Scan scan;
    auto m = scan.incomplete("meeting-a");
    make_dir(m->dir() / "capture");
    write_file(m->dir() / "capture/.mic.wav.partial", wav_bytes(300, 1));
    // "{\"half" is a truncated JSON start, as a write killed midway might leave.
    write_file(m->dir() / "capture" / c.leftover, "{\"half", c.mode);
    save(*m);
    auto report = scan.run();
    if (c.recovers) {
      EXPECT_EQ(only(report).outcome, outcome(RecoveryOutcome::RecoveredInterrupted))
          << c.name << ": " << recovery::debug(only(report).outcome);
      EXPECT_FALSE(fs::exists(m->dir() / "capture" / c.leftover)) << c.name;
      EXPECT_EQ(load(m->dir()).lifecycle, MeetingLifecycle::RecoveredInterrupted) << c.name;
    } else {
      EXPECT_EQ(only(report).outcome, quarantined(QuarantineReason::Malformed))
          << c.name << ": " << recovery::debug(only(report).outcome);
      EXPECT_TRUE(fs::exists(m->dir() / "capture" / c.leftover)) << c.name;
    }
  }
}

// A release killed while writing its first receipt leaves deletion/ with
// only the write's temporary: the scan clears it and finishes the release
// instead of reporting a retention mismatch on every start.
TEST(RecoveryScan, LeftoverTemporaryOfTheDeletionReceiptIsClearedBeforeTheRelease) {
  // A meeting already past its deadline (kNow - 1) whose deletion/ holds only a receipt write's
  // leftover temporary. The scan must remove it and finish releasing the audio.
  Scan scan;
  FixtureMeeting m(scan.root, "later-due");
  m.capture();
  m.record().lifecycle = MeetingLifecycle::TranscriptionFailed;
  m.record().retention.next_deletion_at_epoch_seconds = kNow - 1;
  save(m);
  make_dir(m.dir() / "deletion");
  const std::string leftover = ".audio-deletion.json." + session_core::uuid::new_v4() + ".tmp";
  // Truncated receipt bytes; a leftover of this shape must not be read as a receipt.
  write_file(m.dir() / "deletion" / leftover, "{\"schema\":\"audio-del");
  auto report = scan.run();
  EXPECT_EQ(only(report).outcome, outcome(RecoveryOutcome::RetentionReconciled))
      << recovery::debug(only(report).outcome);
  EXPECT_FALSE(fs::exists(m.dir() / "deletion" / leftover));
  EXPECT_EQ(load(m.dir()).retention.state, AudioState::Released);
}

// ---------------------------------------------------------------------------
// Captured meetings

TEST(RecoveryScan, CapturedMeetingVerifiesOrIsQuarantinedAsChanged) {
  // A captured meeting whose files match meeting.json verifies and is left exactly as it was.
  Scan scan;
  FixtureMeeting m(scan.root, "meeting-a");
  m.capture();
  save(m);
  const auto before = snapshot(m.dir());
  auto report = scan.run();
  EXPECT_EQ(only(report).outcome, outcome(RecoveryOutcome::CapturedVerified));
  EXPECT_EQ(snapshot(m.dir()), before);

  // One changed byte in the microphone leg is enough for ArtifactMismatch. The second snapshot
  // shows the scan left even the changed bytes alone, and set no attention.
  flip_byte(m.dir() / "capture/mic.wav", 100);
  const auto changed = snapshot(m.dir());
  report = scan.run();
  EXPECT_EQ(only(report).outcome, quarantined(QuarantineReason::ArtifactMismatch));
  EXPECT_FALSE(report.attention_required);
  EXPECT_EQ(snapshot(m.dir()), changed);
}

// A captured meeting whose worker receipt says "failed", with a queue.
std::unique_ptr<FixtureMeeting> failed_capture(const TempRoot& root, const std::string& id) {
  auto m = std::make_unique<FixtureMeeting>(root, id);
  m->capture();
  session_core::json::Json list = session_core::json::Json::array();
  list.push_back(receipt_entry("mic.wav", m->mic()));
  list.push_back(receipt_entry("system.wav", m->system()));
  auto receipt = worker_receipt(list);
  // Only the status differs from the fixture's complete receipt, so this alone decides that the
  // capture did not finish.
  receipt["status"] = "failed";
  m->set_receipt(receipt);
  make_dir(m->dir() / "transcription-queue");
  // One queue entry with a placeholder request, enough to show the whole queue directory is
  // removed.
  make_dir(m->dir() / "transcription-queue/0f8fad5b-d9cb-469f-a165-70867728950e");
  write_file(m->dir() / "transcription-queue/0f8fad5b-d9cb-469f-a165-70867728950e/request.json", "{}");
  save(*m);
  return m;
}

// A failed worker receipt is replaced by an interruption receipt over the final leg names. The
// queue is dropped, and the audio refs keep their original paths and digests.
TEST(RecoveryScan, CapturedMeetingWithoutACompleteReceiptIsClosed) {
  Scan scan;
  auto m = failed_capture(scan.root, "meeting-a");
  auto report = scan.run();
  EXPECT_EQ(only(report).outcome, outcome(RecoveryOutcome::RecoveredInterrupted));
  EXPECT_FALSE(fs::exists(m->dir() / "transcription-queue"));
  const std::string receipt = interruption_text("meeting-a", {{"mic.wav", m->mic()}, {"system.wav", m->system()}});
  EXPECT_EQ(read_file(m->dir() / "capture/session.json"), receipt);
  const MeetingRecord after = load(m->dir());
  EXPECT_EQ(after.lifecycle, MeetingLifecycle::RecoveredInterrupted);
  EXPECT_EQ(after.artifacts.capture_session, (ArtifactRef{"capture/session.json", sha(receipt)}));
  EXPECT_EQ(after.artifacts.microphone_audio, m->record().artifacts.microphone_audio);
}

// A worker receipt that cannot be read for a reason other than its content
// (here the system refuses to open it: ENXIO) is no evidence that the capture
// was interrupted: the receipt and the queue stay, and the meeting is reported.
TEST(RecoveryScan, CapturedMeetingIsNotDiscardedOnAReadErrorThatIsNotItsContent) {
  // A Unix socket bound at the receipt's path leaves a socket file there, and opening such a file
  // fails with ENXIO. This is a read error, not bad content, so the scan must not treat the
  // capture as interrupted.
  Scan scan;
  FixtureMeeting m(scan.root, "meeting-a");
  m.capture();
  save(m);
  make_dir(m.dir() / "transcription-queue");
  fs::remove(m.dir() / "capture/session.json");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (m.dir() / "capture/session.json").string();
  // The path and its terminating zero must fit in `sun_path`. The address is zero-initialized, so
  // the copy stays terminated.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);
  const auto before = snapshot(m.dir());

  auto report = scan.run();
  EXPECT_EQ(only(report).outcome, quarantined(QuarantineReason::Malformed));
  EXPECT_FALSE(report.attention_required);
  EXPECT_EQ(snapshot(m.dir()), before);
  // The queue and the Captured lifecycle both survive: nothing was discarded on a read error.
  EXPECT_TRUE(fs::exists(m.dir() / "transcription-queue"));
  EXPECT_EQ(load(m.dir()).lifecycle, MeetingLifecycle::Captured);
}

// The binding is checked before the worker receipt and the queue are removed.
TEST(RecoveryScan, CapturedMeetingThatCannotBindKeepsItsReceiptAndQueue) {
  // A stray file makes binding fail, and since binding is checked first, the failed receipt and
  // the queue are both still there.
  Scan scan;
  auto m = failed_capture(scan.root, "meeting-a");
  write_file(m->dir() / "capture/stray.bin", "x");
  const auto before = snapshot(m->dir());
  auto report = scan.run();
  EXPECT_EQ(only(report).outcome, quarantined(QuarantineReason::Malformed));
  EXPECT_EQ(snapshot(m->dir()), before);
}

// ---------------------------------------------------------------------------
// Retention

TEST(RecoveryScan, RetentionIsReconciledForEveryLifecycle) {
  // Four meetings in one root, each landing on a different retention branch in a single scan.
  Scan scan;
  auto settled = std::make_unique<FixtureMeeting>(scan.root, "later-kept");
  settled->capture();
  settled->record().lifecycle = MeetingLifecycle::TranscriptionFailed;
  save(*settled);
  auto due = std::make_unique<FixtureMeeting>(scan.root, "later-due");
  due->capture();
  due->record().lifecycle = MeetingLifecycle::TranscriptionFailed;
  // One second past due, so its audio is released.
  due->record().retention.next_deletion_at_epoch_seconds = kNow - 1;
  save(*due);
  auto interrupted = scan.incomplete("interrupted-due");
  make_dir(interrupted->dir() / "capture");
  write_file(interrupted->dir() / "capture/.mic.wav.partial", wav_bytes(100));
  // A deadline equal to kNow also counts as due: this meeting is both closed as interrupted and
  // released in the same scan.
  interrupted->record().retention.next_deletion_at_epoch_seconds = kNow;
  save(*interrupted);
  auto stray = std::make_unique<FixtureMeeting>(scan.root, "later-stray");
  stray->capture();
  stray->record().lifecycle = MeetingLifecycle::TranscriptionFailed;
  save(*stray);
  make_dir(stray->dir() / "deletion");
  // A staged file in deletion/ while the audio is still Retained does not fit the retention state,
  // so it is quarantined rather than repaired.
  write_file(stray->dir() / "deletion/system.wav.staged", "x");

  auto report = scan.run();
  std::map<std::string, RecoveryOutcome> by_name;
  for (const auto& e : report.entries) by_name[e.name] = e.outcome;
  EXPECT_EQ(by_name["later-kept"], outcome(RecoveryOutcome::Unchanged));
  EXPECT_EQ(by_name["later-due"], outcome(RecoveryOutcome::RetentionReconciled));
  EXPECT_EQ(by_name["interrupted-due"], outcome(RecoveryOutcome::RecoveredInterrupted));
  EXPECT_EQ(by_name["later-stray"], quarantined(QuarantineReason::RetentionMismatch));
  // Retention mismatches do not set the attention flag.
  EXPECT_FALSE(report.attention_required);
  EXPECT_EQ(load(due->dir()).retention.state, AudioState::Released);
  EXPECT_EQ(load(interrupted->dir()).retention.state, AudioState::Released);
  EXPECT_EQ(load(interrupted->dir()).lifecycle, MeetingLifecycle::RecoveredInterrupted);

  // A second scan finds everything settled.
  report = scan.run();
  // On a second scan, both meetings settled by the first report Unchanged.
  by_name.clear();
  for (const auto& e : report.entries) by_name[e.name] = e.outcome;
  EXPECT_EQ(by_name["later-due"], outcome(RecoveryOutcome::Unchanged));
  EXPECT_EQ(by_name["interrupted-due"], outcome(RecoveryOutcome::Unchanged));
}

// ---------------------------------------------------------------------------
// Crashes during the scan

TEST(RecoveryScanCrash, EveryDurableStepIsFinishedByTheNextScan) {
  // For each kind of recovery, a reference scan first records the names of its durable steps.
  // Then, for every k, a forked child runs the scan and dies right after step k. The next scan
  // must finish the job and leave bytes identical to the reference.
  struct Kind {
    std::string name;
    std::function<std::unique_ptr<FixtureMeeting>(Scan&, const std::string& id)> make;
    std::vector<std::string> steps;
  };
  const std::vector<Kind> kinds = {
      {"interrupted partials",
       [](Scan& scan, const std::string& id) {
         auto m = scan.incomplete(id);
         make_dir(m->dir() / "capture");
         write_file(m->dir() / "capture/.mic.wav.partial", wav_bytes(300, 1));
         write_file(m->dir() / "capture/.system.wav.partial", wav_bytes(200, 2));
         session_core::json::Json list = session_core::json::Json::array();
         // A worker receipt with an empty list makes removing the capture receipt the first step.
         write_file(m->dir() / "capture/session.json", *session_core::json::write_pretty(worker_receipt(list)));
         save(*m);
         return m;
       },
       {"capture-receipt-removed", "interruption-receipt-written", "meeting-written"}},
      {"captured with a failed receipt", [](Scan& scan, const std::string& id) { return failed_capture(scan.root, id); },
       {"capture-receipt-removed", "interruption-receipt-written", "transcription-queue-removed", "meeting-written"}},
  };
  for (const Kind& kind : kinds) {
    Scan reference;
    auto ref = kind.make(reference, "meeting-a");
    std::vector<std::string> steps;
    // The hook only records the step names, so this run completes and its directory is the target
    // state.
    reference.run(kNow, [&](std::string_view s) { steps.emplace_back(s); });
    ASSERT_EQ(steps, kind.steps) << kind.name;
    const auto expected = snapshot(ref->dir());

    // For example, for the first kind with k = 2, the child dies after the interruption receipt is
    // written but before meeting.json is.
    for (std::size_t k = 1; k <= steps.size(); ++k) {
      SCOPED_TRACE(kind.name + ", crash after " + steps[k - 1]);
      Scan scan;
      auto m = kind.make(scan, "meeting-a");
      const pid_t pid = ::fork();
      // The child shares the forked copy of the root and fakes. `_exit` ends it without running
      // destructors, so the child's Scan does not remove the root that the parent goes on to
      // inspect.
      if (pid == 0) {
        std::size_t seen = 0;
        (void)recovery::scan_and_recover(scan.storage(), kNow, scan.inspector, scan.signaler, 50ms,
                                         [&](std::string_view) {
                                           // Any step count already seen stops the scan in the
                                           // middle; exit code 86 only marks a deliberate stop.
                                           if (++seen == k) ::_exit(86);
                                         });
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      // Status 86 proves the crash happened at step k, not after a full run.
      ASSERT_EQ(WEXITSTATUS(status), 86);
      auto report = scan.run();
      const auto& entry = only(report);
      // After the last step meeting.json is already rewritten, so the next scan may find nothing
      // to do and report Unchanged.
      EXPECT_TRUE(entry.outcome == outcome(RecoveryOutcome::RecoveredInterrupted) ||
                  entry.outcome == outcome(RecoveryOutcome::Unchanged))
          << recovery::debug(entry.outcome);
      EXPECT_EQ(snapshot(m->dir()), expected);
    }
  }
}

// ---------------------------------------------------------------------------
// What start-up does with a report

TEST(RecoveryFollowUp, EveryOutcomeMapsToItsDiagnosticAndDecision) {
  // Builds a report by hand with one entry per outcome, in a fixed order, to pin the plan
  // `follow_up` derives.
  recovery::RecoveryReport report;
  report.entries = {
      {"m-unchanged", outcome(RecoveryOutcome::Unchanged)},
      {"m-recovered", outcome(RecoveryOutcome::RecoveredInterrupted)},
      {"m-reconciled", outcome(RecoveryOutcome::RetentionReconciled)},
      {"m-verified", outcome(RecoveryOutcome::CapturedVerified)},
      {"m-malformed", quarantined(QuarantineReason::Malformed)},
      {"m-changed", quarantined(QuarantineReason::ArtifactMismatch)},
      {"m-owner", quarantined(QuarantineReason::OwnershipMalformed)},
      {"m-ambiguous", outcome(RecoveryOutcome::OwnershipAmbiguous)},
  };
  auto plan = recovery::follow_up(report);
  // Diagnostics keep report order, and only quarantines and ambiguous ownership produce one.
  // Recovered and verified meetings produce neither a diagnostic nor a restore candidate.
  const std::vector<recovery::RecoveryDiagnostic> expected = {
      {"meeting_recovery_malformed", "meeting m-malformed was quarantined without mutation"},
      {"meeting_recovery_artifact_mismatch", "meeting m-changed was quarantined without mutation"},
      {"meeting_recovery_ownership_malformed", "meeting m-owner was quarantined without mutation"},
      {"meeting_recovery_ownership_ambiguous", "meeting m-ambiguous blocks capture because child identity is uncertain"},
  };
  EXPECT_EQ(plan.diagnostics, expected);
  // Only Unchanged and RetentionReconciled meetings are offered for restoring.
  EXPECT_EQ(plan.restore_candidates, (std::vector<std::string>{"m-unchanged", "m-reconciled"}));
  EXPECT_FALSE(plan.stop_startup) << "the flag is the report's, not recomputed";

  // Setting the report's flag alone is enough to stop start-up.
  report.attention_required = true;
  EXPECT_TRUE(recovery::follow_up(report).stop_startup);

  recovery::RecoveryReport retention;
  retention.entries = {{"m-retention", quarantined(QuarantineReason::RetentionMismatch)}};
  auto stop = recovery::follow_up(retention);
  // A retention mismatch stops start-up by itself, even though it never sets the attention flag.
  EXPECT_TRUE(stop.stop_startup) << "a retention mismatch stops start-up without the attention flag";
  EXPECT_EQ(stop.diagnostics, (std::vector<recovery::RecoveryDiagnostic>{
                                  {"meeting_recovery_retention_mismatch",
                                   "meeting m-retention was quarantined without mutation"}}));

  // A failed scan has its own code, and its detail is the same text that `display` gives the
  // error.
  auto failed = recovery::failure_diagnostic({recovery::RecoveryError::StorageUnavailable, std::nullopt});
  EXPECT_EQ(failed, (recovery::RecoveryDiagnostic{"meeting_recovery_failed", "meeting storage cannot be enumerated"}));
  EXPECT_EQ(recovery::kRecoveryAttentionMessage, "meeting recovery requires attention");
}

// One root holding every kind of doubtful meeting: each gets its outcome, the
// attention flag follows the table, and start-up gets one diagnostic apiece.
TEST(RecoveryFollowUp, EveryQuarantineOfARealScanGetsItsDiagnostic) {
  struct Case {
    std::string id;
    std::function<void(Scan&, const std::string&)> make;
    RecoveryOutcome outcome;
    bool attention;
    std::string code;
  };
  // Each row is scanned in its own root. The outcome, the attention flag and the single diagnostic
  // code must match, and the whole meetings directory must stay byte-identical.
  const std::vector<Case> cases = {
      {"no-record", [](Scan& s, const std::string& id) { make_dir(s.root.meetings() / id); },
       quarantined(QuarantineReason::Malformed), true, "meeting_recovery_malformed"},
      {"bad-shape",
       [](Scan& s, const std::string& id) {
         auto m = s.incomplete(id);
         make_dir(m->dir() / "capture");
         // A final-named microphone with no receipt does not bind.
         write_file(m->dir() / "capture/mic.wav", wav_bytes(100));
         save(*m);
       },
       quarantined(QuarantineReason::Malformed), false, "meeting_recovery_malformed"},
      {"changed",
       [](Scan& s, const std::string& id) {
         FixtureMeeting m(s.root, id);
         m.capture();
         save(m);
         flip_byte(m.dir() / "capture/mic.wav", 50);
       },
       quarantined(QuarantineReason::ArtifactMismatch), false, "meeting_recovery_artifact_mismatch"},
      {"no-owner",
       [](Scan& s, const std::string& id) {
         FixtureMeeting m(s.root, id);
         m.record().artifacts.ownership.reset();
         save(m);
       },
       quarantined(QuarantineReason::OwnershipMalformed), true, "meeting_recovery_ownership_malformed"},
      {"still-running",
       [](Scan& s, const std::string& id) {
         // The recorded leader looks live and never goes away, so ownership stays uncertain.
         s.inspector = FakeInspector(fake_identity());
         auto m = s.incomplete(id);
         save(*m);
       },
       outcome(RecoveryOutcome::OwnershipAmbiguous), true, "meeting_recovery_ownership_ambiguous"},
      {"stray-staged",
       [](Scan& s, const std::string& id) {
         FixtureMeeting m(s.root, id);
         m.capture();
         m.record().lifecycle = MeetingLifecycle::TranscriptionFailed;
         save(m);
         make_dir(m.dir() / "deletion");
         write_file(m.dir() / "deletion/mic.wav.staged", "x");
       },
       quarantined(QuarantineReason::RetentionMismatch), false, "meeting_recovery_retention_mismatch"},
  };
  for (const Case& c : cases) {
    Scan scan;
    c.make(scan, c.id);
    const auto before = snapshot(scan.root.meetings());
    auto report = scan.run();
    EXPECT_EQ(only(report).outcome, c.outcome) << c.id << ": " << recovery::debug(only(report).outcome);
    EXPECT_EQ(report.attention_required, c.attention) << c.id;
    EXPECT_EQ(snapshot(scan.root.meetings()), before) << c.id << ": quarantined without mutation";
    auto plan = recovery::follow_up(report);
    ASSERT_EQ(plan.diagnostics.size(), 1u) << c.id;
    EXPECT_EQ(plan.diagnostics[0].code, c.code) << c.id;
    // Each detail begins with "meeting", then the entry's name, then a space, so the meeting can
    // be identified from the diagnostic.
    EXPECT_TRUE(plan.diagnostics[0].detail.starts_with("meeting " + c.id + " ")) << c.id;
    EXPECT_TRUE(plan.restore_candidates.empty()) << c.id;
    // Every one of them except a plain shape or content problem stops start-up.
    EXPECT_EQ(plan.stop_startup, c.attention || c.outcome == quarantined(QuarantineReason::RetentionMismatch)) << c.id;
  }
}

// Two quarantines in one scan. The "empty" directory sets attention, which is why start-up stops,
// and each diagnostic becomes its own file under diagnostics/.
TEST(RecoveryFollowUp, ScanOutcomesBecomePrivateDiagnosticFiles) {
  Scan scan;
  make_dir(scan.root.meetings() / "empty");
  FixtureMeeting m(scan.root, "meeting-a");
  m.capture();
  save(m);
  flip_byte(m.dir() / "capture/system.wav", 90);
  auto plan = recovery::follow_up(scan.run());
  EXPECT_TRUE(plan.stop_startup);
  const fs::path diagnostics = scan.root.path() / "diagnostics";
  // The call returns how many files it wrote: one per diagnostic here.
  EXPECT_EQ(recovery::write_recovery_diagnostics(diagnostics, plan.diagnostics), 2u);

  std::set<std::string> bodies;
  for (const auto& e : fs::directory_iterator(diagnostics)) {
    const std::string text = read_file(e.path());
    // Each body is cut at the "\ncount=" line so that only the code and detail lines are compared.
    // A set is used because file names and listing order are not checked.
    bodies.insert(text.substr(0, text.find("\ncount=")));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{
                        "code=meeting_recovery_malformed\ndetail=meeting empty was quarantined without mutation",
                        "code=meeting_recovery_artifact_mismatch\ndetail=meeting meeting-a was quarantined without mutation",
                    }));
}

}  // namespace
