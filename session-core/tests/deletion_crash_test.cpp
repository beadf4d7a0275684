// Crash safety of the destructive operations: a forked child runs one
// operation and is stopped (a) right after its k-th durable step, for k = 1,
// 2, ... until the operation finishes without reaching k, and (b) by SIGKILL
// at a uniformly random moment. The parent then runs the application's own
// start-up storage steps (staging cleanups, the sweep of write temporaries,
// the reconciliations on the real library/metadata.json, the restoration
// resume and the recovery scan) and, where a person would, retries the
// operation, and checks that nothing was lost and nothing is wedged. Last,
// the person deletes the meeting for good, and nothing under the root may
// still hold a write temporary or the meeting's title.
//
// MURLO_CRASH_RANDOM_RUNS sets the random kills per operation (default 6);
// scripts/crash-check runs this program with a much larger number and prints
// one tally line per operation (runs, wedges, losses, leftovers).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "deletion_fixture.hpp"
#include "diagnostic.hpp"
#include "library_metadata.hpp"
#include "library_organization_file.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "ownership.hpp"
#include "recovery.hpp"
#include "retention_pass.hpp"
#include "startup_fixture.hpp"
#include "transcript_deletion.hpp"

namespace {

using namespace deletion_test;
namespace td = session_core::transcript_deletion;
namespace md = session_core::meeting_deletion;
namespace mt = session_core::meeting_trash;
namespace retention = session_core::retention;
namespace lm = session_core::library_metadata;
using session_core::retention::StepHook;

constexpr int kCrashExit = 86;
// Before the fixtures' retention deadline, so start-up's scan keeps their audio.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kId = "meeting-crash";
const std::string kTitle = "Secret board title";
constexpr std::string_view kFolder = "0b7c5f0e-3a1d-4c2e-9f00-1a2b3c4d5e6f";

// A storage root whose organisation (titles and folders) is the real
// library/metadata.json.
struct Lib {
  TempRoot temp;
  session_core::storage::StorageRoot root = session_core::storage::StorageRoot::from_canonical(temp.path());
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  session_core::library_organization::MetadataFileOrganization organization;
};

// The meeting's row in library/metadata.json, if any.
std::optional<MeetingOrganization> row(Lib& lib) { return lib.organization.meeting_row(lib.root, kId); }

// A library with one folder and the meeting's row in it.
void organize(Lib& lib) {
  make_dir(lib.temp.path() / "library");
  write_file(lib.temp.path() / "library/metadata.json",
             R"({"schema":"library-metadata/1","revision":3,"folders":[{"id":")" + std::string(kFolder) +
                 R"(","name":"Board"}],"meetings":[{"meeting_id":")" + kId + R"(","title":")" + kTitle +
                 R"(","folder_id":")" + std::string(kFolder) + R"("}]})");
}

const MeetingOrganization kRow{kTitle, std::string(kFolder)};

// What the loops found, for scripts/crash-check's tally.
struct Tally {
  int runs = 0;
  int wedges = 0;    // start-up or the person's retry could not go on
  int losses = 0;    // something that should have survived did not
  int leftovers = 0;  // a write temporary or the meeting's title outlived the deletion
};

int random_runs() {
  const char* text = std::getenv("MURLO_CRASH_RANDOM_RUNS");
  return text ? std::atoi(text) : 6;
}

// One operation under test: how its meeting is laid out, the operation, what
// follows a crash, and what must hold afterwards.
struct Scenario {
  std::string name;
  std::function<void(Lib&)> setup;
  // Runs in the child; true when the operation succeeded.
  std::function<bool(Lib&, const StepHook&)> run;
  // What a person does after start-up: retry the operation (true when that
  // retry is allowed to report success in its own way).
  std::function<void(Lib&)> retry;
  std::function<void(Lib&)> check;
};

// What the next start-up does: the application's own storage steps, each of
// which must succeed.
void startup(Lib& lib) {
  auto started = startup_test::run_startup(lib.temp.path(), kNow);
  ASSERT_TRUE(started.result) << "start-up stopped: " << started.result.error();
  for (const auto& d : started.diagnostics) ADD_FAILURE() << "start-up diagnostic " << d;
  // A transcript deletion start-up cannot finish is set aside with a private
  // diagnostic of its own; a kill must never lead there.
  const auto quarantined = startup_test::entries_where(lib.temp.path() / "diagnostics", [](const fs::path& p, const fs::file_status&) {
    return p.filename().string().find(session_core::diagnostic::diagnostic_code_part(
               "transcript_deletion_quarantined")) != std::string::npos;
  });
  EXPECT_TRUE(quarantined.empty()) << "start-up set a transcript deletion aside: " << quarantined.front();
}

// After start-up no write temporary is left anywhere.
void no_write_temporaries(Lib& lib) {
  const auto left = startup_test::write_temporaries_under(lib.temp.path());
  EXPECT_TRUE(left.empty()) << "a write temporary after start-up: " << left.front();
}

// The person deletes the meeting for good, wherever it is now: to the Trash
// and purged. Nothing under the root may then hold a write temporary or the
// meeting's title.
void delete_for_good(Lib& lib) {
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  if (present(lib.temp.meetings() / kId)) {
    auto trashed = mt::trash_meeting_wholly(lib.root, coordination, lib.organization, kId, 2000);
    ASSERT_TRUE(trashed) << mt::display(trashed.error());
  }
  auto purged = mt::execute_due_trash_purge(lib.root, coordination, lib.organization, kNow);
  ASSERT_TRUE(purged) << mt::display(purged.error());
  const auto left = startup_test::write_temporaries_under(lib.temp.path());
  EXPECT_TRUE(left.empty()) << "a write temporary outlived the deletion: " << left.front();
  const auto holding = startup_test::files_containing(lib.temp.path(), kTitle);
  EXPECT_TRUE(holding.empty()) << "the deleted meeting's title is still in " << holding.front();
}

// Child exit: 0 done, kCrashExit stopped at its step, 3 the operation failed.
int run_child(const Scenario& s, Lib& lib, int stop_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int steps = 0;
    StepHook hook = [&](std::string_view) {
      if (++steps == stop_at) ::_exit(kCrashExit);
    };
    const bool ok = s.run(lib, hook);
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Start-up, the person's retry, the checks and the final deletion. Each
// stage's failures count once in the tally.
void recover_and_check(const Scenario& s, Lib& lib, const std::string& where, Tally& tally) {
  SCOPED_TRACE(s.name + " " + where);
  ++tally.runs;
  auto failed = [] { return ::testing::Test::HasFailure(); };
  const bool before = failed();
  startup(lib);
  if (!before && failed()) return void(++tally.wedges);
  no_write_temporaries(lib);
  if (!before && failed()) return void(++tally.leftovers);
  s.retry(lib);
  if (!before && failed()) return void(++tally.wedges);
  s.check(lib);
  if (!before && failed()) return void(++tally.losses);
  delete_for_good(lib);
  if (!before && failed()) ++tally.leftovers;
}

void print_tally(const std::string& name, const Tally& tally) {
  std::printf("[crash tally] %s: runs %d, wedges %d, losses %d, leftovers %d\n", name.c_str(), tally.runs,
              tally.wedges, tally.losses, tally.leftovers);
}

void step_loop(const Scenario& s) {
  Tally tally;
  for (int k = 1;; ++k) {
    Lib lib;
    s.setup(lib);
    const int exit = run_child(s, lib, k);
    ASSERT_TRUE(exit == 0 || exit == kCrashExit) << s.name << " failed undisturbed at k=" << k << " exit " << exit;
    recover_and_check(s, lib, "stopped after step " + std::to_string(k), tally);
    if (::testing::Test::HasFailure()) return;
    if (exit == 0) {
      EXPECT_GT(k, 3) << s.name << " reached too few steps";
      return;
    }
    ASSERT_LT(k, 200) << "the step loop does not end";
  }
}

void random_kills(const Scenario& s, int runs) {
  // How long one undisturbed run takes, to spread the kills over it.
  std::chrono::microseconds span{0};
  {
    Lib lib;
    s.setup(lib);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_child(s, lib, -1), 0) << s.name;
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }
  const auto seed = std::random_device{}();
  std::printf("[crash seed] %s: %u\n", s.name.c_str(), seed);
  std::mt19937_64 random(seed);
  Tally tally;
  std::uniform_int_distribution<long> delay(0, span.count() + span.count() / 5);
  for (int i = 0; i < runs; ++i) {
    Lib lib;
    s.setup(lib);
    const long wait_us = delay(random);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(s.run(lib, {}) ? 0 : 3);
    ::usleep(static_cast<useconds_t>(wait_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << s.name << " failed undisturbed";
    recover_and_check(s, lib, "killed after " + std::to_string(wait_us) + " us", tally);
    if (::testing::Test::HasFailure()) break;
  }
  print_tally(s.name, tally);
}

std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> borrowed(Lib& lib) {
  return {&lib.coordination, [](auto*) {}};
}

// --- transcript deletion --------------------------------------------------------

Scenario transcript_deletion() {
  auto kept = std::make_shared<std::map<std::string, std::string>>();
  Scenario s;
  s.name = "transcript deletion";
  s.setup = [kept](Lib& lib) {
    // Enough files that a random kill often lands inside the staging removal.
    TranscribedMeeting m(lib.temp, kId, /*with_note=*/true, /*extra_files=*/32);
    organize(lib);
    make_dir(m.dir() / "transcription-queue");
    make_dir(m.dir() / "speaker-suggestions");
    write_file(m.dir() / "speaker-suggestions/s.json", "{}");
    *kept = snapshot_tree(m.dir());
  };
  s.run = [](Lib& lib, const StepHook& hook) {
    return td::delete_meeting_transcript(lib.root, lib.coordination, kId, hook).has_value();
  };
  s.retry = [](Lib& lib) {
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto r = td::delete_meeting_transcript(lib.root, coordination, kId);
    EXPECT_TRUE(r) << td::display(r.error());
  };
  s.check = [kept](Lib& lib) {
    const fs::path dir = lib.temp.meetings() / kId;
    auto done = td::transcript_deletion_completed(lib.root, kId);
    ASSERT_TRUE(done) << td::display(done.error());
    EXPECT_TRUE(*done);
    auto record = meeting::load_meeting(dir);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::Captured);
    for (const char* gone : {"transcript", "notes", "deletion/transcript-deletion-staged"}) {
      EXPECT_FALSE(present(dir / gone)) << gone;
    }
    const auto now = snapshot_tree(dir);
    for (const auto& [name, bytes] : *kept) {
      if (name.starts_with("transcript/") || name.starts_with("notes/") || name == "meeting.json") continue;
      EXPECT_EQ(now.count(name) ? sha(now.at(name)) : "<missing>", sha(bytes)) << name;
    }
  };
  return s;
}

// --- the Trash ----------------------------------------------------------------

void plain_meeting(Lib& lib) {
  TranscribedMeeting m(lib.temp, kId, true);
  organize(lib);
}

Scenario trash_move() {
  auto kept = std::make_shared<std::map<std::string, std::string>>();
  Scenario s;
  s.name = "move to the Trash";
  s.setup = [kept](Lib& lib) {
    plain_meeting(lib);
    *kept = snapshot_tree(lib.temp.meetings() / kId);
  };
  s.run = [](Lib& lib, const StepHook& hook) {
    return mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, kId, 1000, hook).has_value();
  };
  s.retry = [](Lib& lib) {
    // Start-up has finished any move it found; the meeting is in exactly one place.
    const bool live = present(lib.temp.meetings() / kId);
    const bool trashed = present(lib.temp.path() / "trash" / kId);
    EXPECT_NE(live, trashed) << "the directory is in exactly one place";
    if (live) {
      EXPECT_FALSE(present(lib.temp.path() / "trash" / (kId + ".json")));
      EXPECT_EQ(row(lib), kRow);
    }
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto r = mt::trash_meeting_wholly(lib.root, coordination, lib.organization, kId, 1000);
    EXPECT_TRUE(r) << mt::display(r.error());
  };
  s.check = [kept](Lib& lib) {
    EXPECT_FALSE(present(lib.temp.meetings() / kId));
    EXPECT_EQ(snapshot_tree(lib.temp.path() / "trash" / kId), *kept);
    auto receipt = mt::load_receipt(lib.temp.path() / "trash" / (kId + ".json"));
    ASSERT_TRUE(receipt) << mt::display(receipt.error());
    EXPECT_EQ(receipt->state, mt::TrashEntryState::Trashed);
    EXPECT_EQ(receipt->organization, (mt::TrashedOrganization{kTitle, std::string(kFolder)}));
    for (const auto& entry : receipt->artifacts) {
      EXPECT_EQ(kept->at(entry.relative_name).size(), entry.byte_size) << entry.relative_name;
      EXPECT_EQ(sha(kept->at(entry.relative_name)), entry.sha256) << entry.relative_name;
    }
    EXPECT_EQ(receipt->artifacts.size(), kept->size());
    EXPECT_FALSE(row(lib));
    auto listed = mt::list_trash_entries(lib.root);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].meeting_id, kId);
  };
  return s;
}

void trashed_meeting(Lib& lib) {
  plain_meeting(lib);
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  auto r = mt::trash_meeting_wholly(lib.root, coordination, lib.organization, kId, 1000);
  ASSERT_TRUE(r) << mt::display(r.error());
}

Scenario restore() {
  auto kept = std::make_shared<std::map<std::string, std::string>>();
  Scenario s;
  s.name = "restore from the Trash";
  s.setup = [kept](Lib& lib) {
    trashed_meeting(lib);
    *kept = snapshot_tree(lib.temp.path() / "trash" / kId);
  };
  s.run = [](Lib& lib, const StepHook& hook) {
    return mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, kId, 5000, hook).has_value();
  };
  s.retry = [](Lib& lib) {
    if (!present(lib.temp.path() / "trash" / (kId + ".json"))) return;
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto r = mt::restore_meeting_from_trash(lib.root, coordination, lib.organization, kId, 6000);
    EXPECT_TRUE(r) << mt::display(r.error());
  };
  s.check = [kept](Lib& lib) {
    EXPECT_FALSE(present(lib.temp.path() / "trash" / kId));
    EXPECT_FALSE(present(lib.temp.path() / "trash" / (kId + ".json")));
    EXPECT_TRUE(meeting::load_meeting(lib.temp.meetings() / kId));
    EXPECT_EQ(snapshot_tree(lib.temp.meetings() / kId), *kept);
    EXPECT_EQ(row(lib), kRow);
    EXPECT_TRUE(present(lib.temp.path() / "restores" / (kId + ".json")));
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto again = mt::restore_meeting_from_trash(lib.root, coordination, lib.organization, kId, 7000);
    ASSERT_FALSE(again);
    EXPECT_EQ(mt::display(again.error()), "no such trash entry");
  };
  return s;
}

Scenario purge() {
  Scenario s;
  s.name = "Trash purge";
  s.setup = [](Lib& lib) { trashed_meeting(lib); };
  s.run = [](Lib& lib, const StepHook& hook) {
    auto r = mt::execute_due_trash_purge(lib.root, lib.coordination, lib.organization, kNow, hook);
    return r && r->size() == 1 && (*r)[0].kind == mt::TrashPurgeOutcome::Purged;
  };
  s.retry = [](Lib& lib) {
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto r = mt::execute_due_trash_purge(lib.root, coordination, lib.organization, kNow);
    ASSERT_TRUE(r);
    for (const auto& o : *r) EXPECT_EQ(o.kind, mt::TrashPurgeOutcome::Purged) << o.meeting_id;
  };
  s.check = [](Lib& lib) {
    EXPECT_FALSE(present(lib.temp.meetings() / kId));
    EXPECT_FALSE(present(lib.temp.path() / "trash" / kId));
    EXPECT_FALSE(present(lib.temp.path() / "trash" / (kId + ".json")));
    auto receipt = md::load_receipt(lib.temp.path() / "deletions" / (kId + ".json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, md::MeetingDeletionState::Removed);
    EXPECT_TRUE(md::pending_deletion_ids(lib.root)->empty());
    EXPECT_TRUE(mt::list_trash_entries(lib.root)->empty());
    EXPECT_FALSE(row(lib));
    auto pass = retention::execute_due_retention_excluding(lib.root, kNow, {});
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->empty()) << "the retention pass finds no leftovers";
  };
  return s;
}

// --- manual audio release -------------------------------------------------------

Scenario audio_release(bool partial) {
  struct Kept {
    std::string session;
    std::vector<std::string> legs;
  };
  auto kept = std::make_shared<Kept>();
  Scenario s;
  s.name = partial ? "audio release (.partial)" : "audio release";
  s.setup = [kept, partial](Lib& lib) {
    if (!partial) {
      TranscribedMeeting m(lib.temp, kId);
      kept->legs = {"capture/mic.wav", "capture/system.wav"};
    } else {
      FixtureMeeting m(lib.temp, kId);
      m.interrupt(wav_bytes(500, 4), wav_bytes(700, 8));
      auto list = meeting::receipt_artifacts(m.dir(), m.record(), true);
      ASSERT_TRUE(list);
      auto text = meeting::interruption_receipt_text({kId, *list});
      ASSERT_TRUE(text);
      m.set_receipt_bytes(*text);
      ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
      kept->legs = {"capture/.mic.wav.partial", "capture/.system.wav.partial"};
    }
    organize(lib);
    kept->session = read_file(lib.temp.meetings() / kId / "capture/session.json");
  };
  s.run = [](Lib& lib, const StepHook& hook) {
    retention::ManualAudioDeletionAuthority authority(lib.root, borrowed(lib));
    return authority.delete_audio(kId, hook).has_value();
  };
  s.retry = [](Lib& lib) {
    retention::ManualAudioDeletionAuthority authority(
        lib.root, std::make_shared<session_core::meeting_coordination::MeetingStorageCoordination>());
    auto r = authority.delete_audio(kId);
    EXPECT_TRUE(r) << retention::debug(r.error());
  };
  s.check = [kept](Lib& lib) {
    const fs::path dir = lib.temp.meetings() / kId;
    for (const auto& leg : kept->legs) EXPECT_FALSE(present(dir / leg)) << leg;
    for (const auto& e : fs::directory_iterator(dir / "deletion")) {
      EXPECT_FALSE(e.path().extension() == ".staged") << e.path();
    }
    auto record = meeting::load_meeting(dir);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->retention.state, meeting::AudioState::Released);
    EXPECT_FALSE(record->pending_storage_operation);
    ASSERT_TRUE(record->retention.deletion_receipt);
    EXPECT_EQ(record->retention.deletion_receipt->sha256, sha(read_file(dir / "deletion/audio-deletion.json")));
    EXPECT_EQ(read_file(dir / "capture/session.json"), kept->session);
  };
  return s;
}

std::vector<Scenario> scenarios() {
  return {transcript_deletion(), trash_move(), restore(), purge(), audio_release(false), audio_release(true)};
}

TEST(DeletionCrash, EveryDurableStepRecovers) {
  for (const auto& s : scenarios()) {
    step_loop(s);
    if (HasFailure()) return;
  }
}

TEST(DeletionCrash, RandomKillsRecover) {
  const int runs = random_runs();
  for (const auto& s : scenarios()) {
    random_kills(s, runs);
    if (HasFailure()) return;
  }
}

}  // namespace
