// Withheld-turn restoration end to end: a meeting whose microphone leg is real
// flite speech, five phrases at speaking level and four far quieter, is
// transcribed by the application's background executor on the stand-in
// worker (whose gate withholds the quiet "Me" turns), and its withheld turns
// are brought back through the dispatcher as a page asks, or through the
// session core's restoration stopped after each phase and finished by the
// next start-up.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "meeting.hpp"
#include "meeting_files.hpp"
#include "note_trace.hpp"
#include "operation_store.hpp"
#include "operations.hpp"
#include "transcript_projection.hpp"
#include "transcript_restoration_coordinator.hpp"
#include "transcription_app.hpp"
#include "transcription_support.hpp"
#include "uuid.hpp"
#include "withheld_turn_restoration.hpp"

namespace {

using namespace transcription_app;
using transcription_test::eventually;
namespace meeting = session_core::meeting;
namespace ops = session_core::operations;
namespace tr = session_core::transcript_restoration;

constexpr const char* kMeetingId = "5a1d7c3e-2b4f-4e8a-9c6d-0e1f2a3b4c5d";
constexpr std::string_view kTransient = "This action is not available right now. Try again.";
constexpr std::string_view kChanged = "The transcript changed. Refresh the meeting and try again.";
constexpr std::string_view kBusy = "Another meeting action is already in progress.";

struct Phrase {
  const char* text;
  double gain;
  const char* keyword;  // a word the recogniser reliably hears in it
};
// Loud phrases outnumber the quiet ones, so the microphone's usual level is a
// loud one. The recogniser does not end an utterance after every quiet phrase
// (one it hears as a pause before the next loud phrase joins that turn and is
// not withheld), so there are more quiet phrases than the tests need.
constexpr double kQuiet = 0.15;
const Phrase kMicPhrases[] = {
    {"hello world this is a test of the meeting recorder", 1.0, "hello"},
    {"please remember to water the plants", kQuiet, "remember"},
    {"the weather today is sunny and warm", 1.0, "weather"},
    {"send the report before friday", kQuiet, "report"},
    {"we should order more coffee for the office", 1.0, "coffee"},
    {"call the doctor tomorrow morning", kQuiet, "doctor"},
    {"the train leaves from platform seven", 1.0, "train"},
    {"my sister lives in another city", kQuiet, "sister"},
    {"thank you all for coming today", 1.0, "thank"},
};

// The PCM samples of a flite WAV (16 kHz mono 16-bit), found by its "data" chunk.
std::vector<std::int16_t> samples_of(const std::string& wav) {
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) {
      std::vector<std::int16_t> out(std::min<std::size_t>(size, wav.size() - at - 8) / 2);
      std::memcpy(out.data(), wav.data() + at + 8, out.size() * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk";
  return {};
}

std::string wav_of(const std::vector<std::int16_t>& samples) {
  const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  put32(36 + bytes);
  out += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  out += "data";
  put32(bytes);
  out.append(reinterpret_cast<const char*>(samples.data()), bytes);
  return out;
}

// The phrases one after another, each at its gain, with 1 s pauses, over a
// faint steady hiss as a real microphone has (a fixed pseudo-random sequence,
// so the leg's bytes are the same on every run).
std::string mic_leg(const fs::path& scratch) {
  constexpr std::size_t kPause = 16000;
  std::vector<std::int16_t> out(kPause, 0);
  int n = 0;
  for (const auto& phrase : kMicPhrases) {
    for (std::int16_t s : samples_of(transcription_test::speech_wav(scratch, "mic" + std::to_string(n++), phrase.text))) {
      out.push_back(static_cast<std::int16_t>(std::lround(s * phrase.gain)));
    }
    out.insert(out.end(), kPause, 0);
  }
  std::uint32_t seed = 12345;
  for (auto& sample : out) {
    seed = seed * 1664525u + 1013904223u;
    const int hiss = static_cast<int>((seed >> 16) % 41) - 20;
    sample = static_cast<std::int16_t>(std::clamp(sample + hiss, -32768, 32767));
  }
  return wav_of(out);
}

std::string system_leg(const fs::path& scratch) {
  std::vector<std::int16_t> out(8000, 0);
  auto speech = samples_of(transcription_test::speech_wav(scratch, "them", "the quick brown fox jumps over the lazy dog"));
  out.insert(out.end(), speech.begin(), speech.end());
  out.insert(out.end(), 8000, 0);
  return wav_of(out);
}

Json parse_file(const fs::path& path) { return *session_core::json::parse_strict(read_file(path)); }

// A data directory with the fixture speech model and one captured meeting of
// real speech, and the resources to run it with.
class RestorationWorld {
 public:
  explicit RestorationWorld(const std::vector<std::string>& meeting_ids = {kMeetingId}) {
    EXPECT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
    auto workspace = workspace_with_fixture_model(scratch.path());
    resources = workspace.resources;
    data = fs::canonical(workspace.data);
    // Finished recordings as the capture task leaves them; the application's
    // executor queues and transcribes them.
    const std::string mic = mic_leg(scratch.path());
    const std::string system = system_leg(scratch.path());
    std::uint64_t created_at = 1'797'000'000;
    for (const auto& id : meeting_ids) {
      // The attempt receipt start-up reads to find the newest transcript.
      Json attempt{{"schema", "capture-attempt/1"},
                   {"meeting_id", id},
                   {"attempt_id", session_core::uuid::new_v4()},
                   {"created_at_epoch_seconds", created_at++},
                   {"application_build_sha256", std::string(64, 'a')},
                   {"participant_notice_version", "internal-transcript-alpha/1"},
                   {"operator_attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
                   {"retention_policy_sha256",
                    meeting::retention_policy_sha256(meeting::AudioRetentionRule::delete_after(7 * 86400))}};
      queue_test::make_captured_meeting_with(
          transcription_test::RootAt{data}, id, mic, system,
          R"({"schema":"capture-session/2","status":"complete","started_at":"2026-12-13T10:00:00Z",)"
          R"("finalized_at":"2026-12-13T10:01:00Z","health":{"mic":"ok"},"reconciliation":{}})",
          attempt.dump());
    }
  }

  fs::path meeting_dir(const std::string& id = kMeetingId) const { return data / "meetings" / id; }
  meeting::MeetingRecord record(const std::string& id = kMeetingId) const { return *meeting::load_meeting(meeting_dir(id)); }
  std::string current(const std::string& id = kMeetingId) const {
    return record(id).artifacts.current_transcript->sha256;
  }
  Json revision(const std::string& digest, const std::string& id = kMeetingId) const {
    return parse_file(meeting_dir(id) / "transcript" / (digest + ".json"));
  }

  // Waits for the executor's transcript; the base's withheld turn indices.
  std::vector<std::uint32_t> wait_for_transcript(App& app, const std::string& id = kMeetingId) {
    EXPECT_TRUE(eventually([&] {
      auto loaded = meeting::load_meeting(meeting_dir(id));
      return loaded && loaded->lifecycle == meeting::MeetingLifecycle::TranscriptReady;
    }, 180s)) << app.snapshot().dump() << "\n" << read_file(meeting_dir(id) / "meeting.json") << "\n" << diagnostics();
    if (::testing::Test::HasFailure()) return {};
    base = current(id);
    const Json doc = revision(base, id);
    std::vector<std::uint32_t> withheld;
    for (std::uint32_t i = 0; i < doc["turns"].size(); ++i) {
      const Json& turn = doc["turns"][i];
      if (!turn.contains("gated")) continue;
      EXPECT_EQ(turn["speaker"], "Me");
      EXPECT_LT(turn["gate_score"].get<double>(), -10.0);
      EXPECT_EQ(turn["gate_reason"], "much quieter than the rest of this channel");
      withheld.push_back(i);
    }
    // Only quiet phrases are withheld, each alone in its turn.
    for (auto i : withheld) {
      const std::string text = doc["turns"][i]["text"].get<std::string>();
      std::size_t quiet = 0;
      for (const auto& phrase : kMicPhrases) {
        if (text.find(phrase.keyword) == std::string::npos) continue;
        EXPECT_LT(phrase.gain, 1.0) << text;
        ++quiet;
      }
      EXPECT_EQ(quiet, 1u) << text;
    }
    EXPECT_GE(withheld.size(), 2u) << doc.dump(2);
    return withheld;
  }

  // The private diagnostics written so far, for failure output.
  std::string diagnostics() const {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(data / "diagnostics", ec)) {
      if (entry.is_regular_file()) out += entry.path().filename().string() + ": " + read_file(entry.path()) + "\n";
    }
    return out;
  }

  Scratch scratch;
  fs::path resources;
  fs::path data;
  std::string base;
};

Json restore_body(const std::string& source, std::uint32_t turn, const char* meeting_id = kMeetingId) {
  return {{"meetingId", meeting_id}, {"sourceTranscriptSha256", source}, {"sourceTurnIndex", turn}};
}

// The operation's three receipts are there, each in the canonical form of what it reads as.
void expect_committed(const fs::path& data, const std::string& operation_id) {
  const fs::path dir = data / "operations" / operation_id;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"request.json", "result.json", "commit.json"}));
  const std::string request = read_file(dir / "request.json");
  const std::string result = read_file(dir / "result.json");
  const std::string commit = read_file(dir / "commit.json");
  EXPECT_EQ(*ops::canonical_bytes(*ops::read_restoration_request(request)), request);
  EXPECT_EQ(*ops::canonical_bytes(*ops::read_restoration_result(result)), result);
  auto read_commit = ops::read_meeting_operation_commit(commit);
  ASSERT_TRUE(read_commit);
  EXPECT_EQ(*ops::canonical_bytes(*read_commit), commit);
  EXPECT_EQ(read_commit->request_sha256, session_core::digest::sha256_hex(request));
  EXPECT_EQ(read_commit->result_sha256, session_core::digest::sha256_hex(result));
}

bool unfinished(const fs::path& data, const std::string& id = kMeetingId) {
  auto store = session_core::operation_store::OperationStore::open(session_core::storage::StorageRoot::from_canonical(data));
  return !store || *store->has_nonterminal_operation(id);
}

// Turns MURLO_NOTE_TRACE on and collects what the process writes to standard error.
class TraceCapture {
 public:
  TraceCapture() {
    ::setenv("MURLO_NOTE_TRACE", "", 1);
    ::testing::internal::CaptureStderr();
  }
  // The trace lines written meanwhile (other lines, if any, left out).
  std::string take() {
    ::unsetenv("MURLO_NOTE_TRACE");
    return trace_lines(::testing::internal::GetCapturedStderr());
  }
  static std::string trace_lines(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(at, 13, "[note-trace] ") == 0) out += text.substr(at, end - at);
      at = end;
    }
    return out;
  }
};

TEST(WithheldTurnRestoration, TwoTurnsThroughTheDispatcherWithTraceLines) {
  RestorationWorld world;
  App app(world.data, world.resources);
  ASSERT_EQ(app.start()["startup"], "ready");
  const auto withheld = world.wait_for_transcript(app);
  ASSERT_GE(withheld.size(), 2u);
  const std::uint32_t i = withheld[2];
  const std::uint32_t j = withheld[0];

  // The page's refusals, with the trace lines while the switch is on.
  TraceCapture trace;
  std::string other_source = world.base;
  other_source[0] = other_source[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(other_source, i)).second, Json(kChanged));
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(world.base, i, "0b6c2d1e-3f4a-4b5c-8d6e-7f8091a2b3c4")).second,
            Json(kTransient));
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(std::string(64, 'A'), i)).second, Json(kChanged));
  // A turn the transcript does not withhold is refused by the restoration itself.
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(world.base, i == 0 ? 1 : i - 1)).second, Json(kTransient));
  EXPECT_EQ(trace.take(),
            "[note-trace] facade source changed: id_match=true sha_match=false lifecycle=TranscriptReady "
            "has_note=false\n"
            "[note-trace] facade source_for failed: Unavailable\n");
  // Without the switch, nothing is written there.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(other_source, i)).second, Json(kChanged));
  EXPECT_EQ(TraceCapture::trace_lines(::testing::internal::GetCapturedStderr()), "");
  EXPECT_FALSE(fs::exists(world.data / "operations") && !fs::is_empty(world.data / "operations"));

  auto [listed, snapshot] = app.call("library_snapshot", {{"filter", nullptr}});
  ASSERT_TRUE(listed) << snapshot.dump();
  ASSERT_TRUE(*app.state.library_reader.lock().value());
  auto [first_ok, first] = app.call("restore_withheld_turn", restore_body(world.base, i));
  ASSERT_TRUE(first_ok) << first.dump();
  EXPECT_EQ(first.dump(), Json({{"schema", "ui-operation/1"},
                                {"operationId", first["operationId"]},
                                {"meetingId", kMeetingId},
                                {"kind", "restore-withheld-turn"},
                                {"state", "correcting"}})
                              .dump());
  EXPECT_FALSE(app.facade.is_active());
  // The cached library reader was dropped, so its handles are void.
  EXPECT_FALSE(*app.state.library_reader.lock().value());
  const std::string after_first = world.current();
  ASSERT_NE(after_first, world.base);

  auto [second_ok, second] = app.call("restore_withheld_turn", restore_body(after_first, j));
  ASSERT_TRUE(second_ok) << second.dump();
  EXPECT_NE(second["operationId"], first["operationId"]);

  const meeting::MeetingRecord record = world.record();
  const std::string view = record.artifacts.current_transcript->sha256;
  EXPECT_EQ(record.artifacts.current_transcript->relative_path, "transcript/" + view + ".json");
  EXPECT_EQ(record.lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  const Json doc = world.revision(view);
  EXPECT_EQ(doc["schema"], "transcript-view/1");
  EXPECT_EQ(doc["restored_source_turn_indices"], Json::array({std::min(i, j), std::max(i, j)}));
  EXPECT_EQ(doc["parent_transcript_sha256"], after_first);
  EXPECT_EQ(doc["base_transcript_sha256"], world.base);
  expect_committed(world.data, first["operationId"].get<std::string>());
  expect_committed(world.data, second["operationId"].get<std::string>());
  EXPECT_FALSE(unfinished(world.data));

  // The page now shows both turns, no longer withheld.
  auto projection = desktop::load_transcript_projection_with_corrections(world.meeting_dir(), kMeetingId,
                                                                         *record.artifacts.current_transcript, true);
  ASSERT_TRUE(projection) << projection.error();
  std::size_t still_withheld = 0;
  for (const auto& turn : projection->turns) still_withheld += turn.withheld ? 1 : 0;
  EXPECT_EQ(still_withheld, withheld.size() - 2);

  // The same turn again: already restored.
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(view, i)).second, Json(kTransient));
  // The retired note command answers its sentence and touches nothing.
  EXPECT_EQ(app.call("regenerate_note", {{"meetingId", kMeetingId}, {"sourceTranscriptSha256", view}}).second,
            Json("Automatic note generation is no longer available."));
  EXPECT_EQ(world.current(), view);
}

TEST(WithheldTurnRestoration, TwoAtOnceOneIsToldAnotherActionIsInProgress) {
  RestorationWorld world;
  // While `hold` exists, the worker's restoration names itself in `entered`
  // and waits, so the second request always arrives during the first.
  const fs::path hold = world.scratch.path() / "hold";
  const fs::path entered = world.scratch.path() / "entered";
  replace_file(hold, "");
  const auto py = [](const fs::path& path) { return Json(path.string()).dump(); };
  desktop_test_support::patch_worker_module(
      world.resources, "worker/operations/transcript_restore.py", "        data, base = successor(",
      "        if os.path.exists(" + py(hold) + "):\n"
      "            open(" + py(entered) + ", \"w\").close()\n"
      "            while os.path.exists(" + py(hold) + "):\n"
      "                __import__(\"time\").sleep(0.02)\n"
      "        data, base = successor(");
  ASSERT_FALSE(HasFailure());
  App app(world.data, world.resources);
  ASSERT_EQ(app.start()["startup"], "ready");
  const auto withheld = world.wait_for_transcript(app);
  ASSERT_GE(withheld.size(), 2u);

  auto first = std::async(std::launch::async, [&] {
    return app.call("restore_withheld_turn", restore_body(world.base, withheld[0]));
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(entered); }, 60s));
  EXPECT_EQ(app.call("restore_withheld_turn", restore_body(world.base, withheld[1])).second, Json(kBusy));
  fs::remove(hold);
  auto [ok, receipt] = first.get();
  ASSERT_TRUE(ok) << receipt.dump();
  EXPECT_EQ(receipt["kind"], "restore-withheld-turn");
  EXPECT_FALSE(app.facade.is_active());
  EXPECT_EQ(world.revision(world.current())["restored_source_turn_indices"], Json::array({withheld[0]}));
}

// Stops the restoration after one chosen phase, as a crash there would.
class InterruptAfter final : public session_core::note_generation::NoteGenerationFailureInjection {
 public:
  explicit InterruptAfter(int phase) : phase_(phase) {}
  session_core::note_generation::PhaseDecision after_phase(std::uint8_t phase) const override {
    return phase == phase_ ? session_core::note_generation::PhaseDecision::Interrupt
                           : session_core::note_generation::PhaseDecision::Continue;
  }

 private:
  int phase_;
};

// Start-up's last pass, the worker step of unfinished restorations, runs
// after start-up shows ready. With none in the store it must not take the
// product operation slot: a model change or a note asked for at that moment
// would be refused with "wait for the current note, transcript or model
// change". The meeting coordination is held meanwhile, so a pass that took
// the slot first would stay there, holding it.
TEST(WithheldTurnRestoration, WithNothingUnfinishedTheStartUpPassLeavesTheOperationSlotFree) {
  Scratch scratch;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
  auto workspace = workspace_with_fixture_model(scratch.path());
  const fs::path data = fs::canonical(workspace.data);
  App app(data, workspace.resources);
  ASSERT_EQ(app.start()["startup"], "ready");
  ASSERT_FALSE(app.facade.is_active());

  std::optional coordination(app.state.storage_coordination->lock());
  ASSERT_TRUE(*coordination);
  auto pass = std::async(std::launch::async, [&] {
    desktop::resume_stored_restorations(app.state, session_core::storage::StorageRoot::from_canonical(data), true,
                                        &app.facade);
  });
  bool slot_taken = false;
  while (pass.wait_for(1ms) != std::future_status::ready) {
    if (app.facade.is_active()) {
      slot_taken = true;
      break;
    }
  }
  EXPECT_FALSE(slot_taken) << "the pass took the operation slot with no restoration to carry on";
  coordination.reset();
  pass.get();
  EXPECT_FALSE(app.facade.is_active());
}

// Two meetings, one restoration of each stopped per run: the first after
// phase 0 and then after phase 1 (both still need the worker), the second
// after phase 2 and then after phase 3 (stored phases only). Each start-up
// finishes both.
TEST(WithheldTurnRestoration, ARestorationStoppedAfterEachPhaseIsFinishedByTheNextStartUp) {
  constexpr const char* kSecondMeeting = "7c2e9a41-6b3d-4f5e-8a19-2d4c6e8f0a1b";
  RestorationWorld world({kMeetingId, kSecondMeeting});
  struct Track {
    std::string id;
    std::array<int, 2> phases;
    std::vector<std::uint32_t> withheld;
    std::vector<std::uint32_t> restored;
  };
  std::array<Track, 2> tracks{{{kMeetingId, {0, 1}, {}, {}}, {kSecondMeeting, {2, 3}, {}, {}}}};
  for (int run = 0; run <= 2; ++run) {
    SCOPED_TRACE("start-up " + std::to_string(run));
    App app(world.data, world.resources);
    ASSERT_EQ(app.start()["startup"], "ready") << world.diagnostics();
    for (auto& track : tracks) {
      if (run == 0) {
        track.withheld = world.wait_for_transcript(app, track.id);
        ASSERT_GE(track.withheld.size(), 2u);
        continue;
      }
      // The previous run's restoration of this meeting is committed by this start-up.
      ASSERT_TRUE(eventually([&] { return !unfinished(world.data, track.id); }, 60s)) << track.id;
      EXPECT_EQ(world.revision(world.current(track.id), track.id)["restored_source_turn_indices"],
                Json(track.restored));
      EXPECT_EQ(world.record(track.id).lifecycle, meeting::MeetingLifecycle::TranscriptReady);
    }
    if (run == 2) break;

    // The restoration the product runs, on this application's main worker,
    // stopped right after the chosen phase.
    auto coordination = app.state.meeting_storage_coordination();
    ASSERT_TRUE(coordination);
    auto bridge = std::make_shared<desktop::product_coordinator::WorkerProcessRestoreBridge>(
        std::make_shared<desktop::product_coordinator::ProcessWorkerPort>(app.state.worker, app.state.worker_running));
    for (auto& track : tracks) {
      const int phase = track.phases[static_cast<std::size_t>(run)];
      auto coordinator = tr::TranscriptRestorationCoordinator::with_runtime(
          session_core::storage::StorageRoot::from_canonical(world.data), *coordination, bridge,
          std::make_shared<tr::StoredTranscriptArtifactInspector>(), std::make_shared<tr::SystemRestorationIdentity>(),
          std::make_shared<InterruptAfter>(phase));
      ASSERT_TRUE(coordinator);
      const std::uint32_t turn = track.withheld[static_cast<std::size_t>(run)];
      auto stopped = coordinator->restore_withheld_turn(*session_core::uuid::parse(track.id),
                                                        world.current(track.id), turn);
      ASSERT_FALSE(stopped);
      ASSERT_EQ(tr::describe(stopped.error()), "Interrupted(" + std::to_string(phase) + ")");
      ASSERT_TRUE(unfinished(world.data, track.id));
      track.restored.push_back(turn);
      std::sort(track.restored.begin(), track.restored.end());
    }
  }
  // Every operation ended with its three canonical receipts.
  std::size_t operations = 0;
  for (const auto& entry : fs::directory_iterator(world.data / "operations")) {
    expect_committed(world.data, entry.path().filename());
    ++operations;
  }
  EXPECT_EQ(operations, 4u);
}

}  // namespace
