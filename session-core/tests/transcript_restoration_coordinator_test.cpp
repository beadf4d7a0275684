// Withheld-turn restoration over a real storage root: the operation's files,
// the checks before each write, and carrying an interrupted operation forward.
// The worker is a small in-process stand-in that writes the successor view as
// the transcription worker does (or misbehaves as a case asks).
#include "transcript_restoration_coordinator.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "operations.hpp"
#include "queue_fixture.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = session_core::transcript_restoration;
namespace ops = session_core::operations;
namespace meeting = session_core::meeting;
using session_core::json::Json;
using queue_test::TempRoot;

// The meeting id in text form, used as the meeting directory name, the lease key for
// `coordination_` and the key for the operation store.
constexpr std::string_view kMeetingText = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
// Parsed once during static initialisation; the dereference relies on the literal above being a
// well-formed UUID.
const ops::Uuid kMeeting = *session_core::uuid::parse(kMeetingText);

// Lowercase hex SHA-256 of the bytes; transcript and note artifacts are stored under this digest
// as their file name.
std::string sha(std::string_view bytes) { return session_core::digest::sha256_hex(bytes); }

// A base transcript of ten turns; the odd ones ("Me") are withheld.
std::string base_document() {
  // Turns 0 to 9 alternate between "Them" and "Me", so the gated turns are 1, 3, 5, 7 and 9.
  // Restoring turn 2 or turn 99 must be refused as not withheld.
  Json turns = Json::array();
  for (int i = 0; i < 10; ++i) {
    Json t{{"start", i}, {"end", i + 0.5}, {"speaker", i % 2 ? "Me" : "Them"}, {"text", "turn " + std::to_string(i)}};
    if (i % 2 == 1) {
      t["gated"] = true;
      t["gate_score"] = -30.0;
      t["gate_reason"] = "quieter than the rest of this channel";
    }
    turns.push_back(t);
  }
  // The schema "capture-transcript/1" is what `ViewWorker::restore` checks to treat a file as a
  // base transcript rather than a view.
  Json doc{{"schema", "capture-transcript/1"}, {"source", "test"}, {"attribution", "channel"},
           {"capture_health", Json::object()}, {"turns", turns}};
  return *session_core::json::write_pretty(doc);
}

// The worker operation as the stand-in performs it, writing into the meeting
// directory; `mode` makes it misbehave.
class ViewWorker final : public tr::TranscriptRestoreWorker {
 public:
  // Unreachable answers with Failure{false} and Declines with Failure{true}; the tests read these
  // back as "Worker: unreachable" and "Worker: declined". WrongParent runs the honest path but
  // then reports a parent digest of 64 'e' characters.
  enum class Mode { Honest, Unreachable, Declines, WrongParent };
  explicit ViewWorker(fs::path meeting_dir) : dir_(std::move(meeting_dir)) {}

  // Loads the source transcript by its digest. If it is already a view, its base and restored
  // indices carry forward; the new index is added and the list sorted. For example, a source view
  // with {7} and turn 3 gives {3, 7}, with the same base and the source as parent. The view file
  // is named by the digest of its canonical bytes.
  std::expected<std::map<std::string, std::string>, Failure> restore(
      const ops::TranscriptRestoreWorkerArgs& args) override {
    // Counted before any mode is checked, so failed and declined calls count too; the refusal test
    // relies on exactly one call in total.
    ++calls;
    if (mode == Mode::Unreachable) return std::unexpected(Failure{false});
    if (mode == Mode::Declines) return std::unexpected(Failure{true});
    const std::string source = args.source_transcript_sha256;
    // Assumes the source file exists and parses. The coordinator's checks before it calls the
    // worker are what make that hold in these tests.
    auto parsed = *session_core::json::parse_strict(queue_test::read_file(dir_ / "transcript" / (source + ".json")));
    std::string base = source;
    std::vector<std::uint32_t> indices;
    // A base transcript leaves `indices` empty and `base` equal to `source`, so the first
    // restoration yields a one-element view.
    if (parsed["schema"] == "transcript-view/1") {
      base = parsed["base_transcript_sha256"].get<std::string>();
      indices = parsed["restored_source_turn_indices"].get<std::vector<std::uint32_t>>();
    }
    indices.push_back(args.source_turn_index);
    std::sort(indices.begin(), indices.end());
    const ops::TranscriptView view{args.meeting_id, base, source, indices};
    const std::string bytes = *ops::canonical_bytes(view);
    const std::string digest = sha(bytes);
    const fs::path file = dir_ / "transcript" / (digest + ".json");
    // Views are content-addressed, so a resumed worker step that produces the same bytes finds the
    // file already present and leaves it as it is.
    if (!fs::exists(file)) queue_test::write_file(file, bytes);
    // The digests the coordinator checks against its request: the base, the parent (which must
    // equal the request's source) and the new current transcript.
    std::map<std::string, std::string> out{
        {"base-transcript", base}, {"parent-transcript", source}, {"transcript", digest}};
    if (mode == Mode::WrongParent) out["parent-transcript"] = std::string(64, 'e');
    return out;
  }

  // Public so tests can switch behaviour between calls on the shared worker; `calls` is atomic
  // because the worker is reached through a shared pointer from every coordinator.
  Mode mode = Mode::Honest;
  std::atomic<int> calls{0};

 private:
  fs::path dir_;
};

// Interrupts after one chosen phase.
class InterruptAfter final : public session_core::note_generation::NoteGenerationFailureInjection {
 public:
  // The default of -1 never equals a `std::uint8_t` phase, so `coordinator()` without an argument
  // never interrupts.
  explicit InterruptAfter(int phase) : phase_(phase) {}
  session_core::note_generation::PhaseDecision after_phase(std::uint8_t phase) const override {
    return phase == phase_ ? session_core::note_generation::PhaseDecision::Interrupt
                           : session_core::note_generation::PhaseDecision::Continue;
  }

 private:
  int phase_;
};

// Operation ids are a fixed UUID whose last byte is replaced by a counter starting at 1. The
// counter lives in the shared `identity_`, so ids keep advancing across the coordinators of one
// test and do not collide. The clock is fixed.
class Fixed final : public tr::RestorationIdentitySource {
 public:
  ops::Uuid operation_id() const override {
    ops::Uuid id = *session_core::uuid::parse("0f8fad5b-d9cb-469f-a165-708677280000");
    id[15] = static_cast<std::uint8_t>(++next_);
    return id;
  }
  std::uint64_t now_epoch_seconds() const override { return 1'700'000'000; }

 private:
  // Mutable because `operation_id` is const yet must advance on each call.
  mutable std::atomic<int> next_{0};
};

// Each test starts from a captured meeting in state TranscriptReady whose current transcript is
// the base document, stored as `transcript/<digest>.json`.
class Restoration : public ::testing::Test {
 protected:
  // `dir_` is built from `root_` and `worker_` from `dir_`. This works only because the members
  // are declared in that order below.
  Restoration()
      : dir_(root_.meeting_dir(kMeetingText)),
        coordination_(std::make_shared<session_core::meeting_coordination::MeetingStorageCoordination>()),
        worker_(std::make_shared<ViewWorker>(dir_)) {
    auto record = queue_test::make_captured_meeting(root_, kMeetingText);
    queue_test::make_dir(dir_ / "transcript");
    const std::string base = base_document();
    base_ = sha(base);
    queue_test::write_file(dir_ / "transcript" / (base_ + ".json"), base);
    record.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    record.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + base_ + ".json", base_};
    EXPECT_TRUE(meeting::write_meeting(dir_, record));
  }

  // Each call builds a fresh coordinator over the same root, lease coordination, worker and
  // identity source. That lets a test drop an interrupted coordinator and resume with a new one,
  // as a restart would.
  tr::TranscriptRestorationCoordinator coordinator(int interrupt_after = -1) {
    auto made = tr::TranscriptRestorationCoordinator::with_runtime(
        root_.root(), coordination_, worker_, std::make_shared<tr::StoredTranscriptArtifactInspector>(), identity_,
        std::make_shared<InterruptAfter>(interrupt_after));
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // Reloaded from meeting.json on every call, so it always reflects what the coordinator last
  // committed.
  meeting::MeetingRecord record() { return *meeting::load_meeting(dir_); }
  std::string current() { return record().artifacts.current_transcript->sha256; }
  fs::path operation_dir(const ops::Uuid& id) { return root_.path() / "operations" / ops::uuid_text(id); }
  std::set<std::string> operation_files(const ops::Uuid& id) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(operation_dir(id))) names.insert(entry.path().filename());
    return names;
  }
  // Returns 0 before the first request has created the operations directory; otherwise it counts
  // one directory per operation.
  std::size_t operation_count() {
    std::error_code ec;
    if (!fs::exists(root_.path() / "operations", ec)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root_.path() / "operations"), fs::directory_iterator()));
  }
  // Asks a freshly opened store whether this meeting still has an unfinished operation; an
  // interrupted or refused one counts until it is committed.
  bool nonterminal() {
    auto store = session_core::operation_store::OperationStore::open(root_.root());
    return *store->has_nonterminal_operation(kMeetingText);
  }

  TempRoot root_{"murlo-restoration"};
  fs::path dir_;
  std::string base_;
  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination_;
  std::shared_ptr<ViewWorker> worker_;
  std::shared_ptr<Fixed> identity_ = std::make_shared<Fixed>();
};

// "ok" on success, otherwise the coordinator's own wording, which the tests compare as exact
// strings.
std::string describe(const tr::TranscriptRestorationCoordinator::Result& result) {
  return result ? "ok" : tr::describe(result.error());
}

// Restores turn 7 from the base, then turn 3 from the resulting view. The final view lists {3, 7},
// with the first view as parent and the base as base.
TEST_F(Restoration, TwoTurnsOneAfterTheOtherLeaveCanonicalReceipts) {
  auto c = coordinator();
  auto first = c.restore_withheld_turn(kMeeting, base_, 7);
  ASSERT_TRUE(first) << describe(first);
  const std::string after_first = current();
  auto second = c.restore_withheld_turn(kMeeting, after_first, 3);
  ASSERT_TRUE(second) << describe(second);

  const meeting::MeetingRecord stored = record();
  const std::string view_sha = stored.artifacts.current_transcript->sha256;
  EXPECT_EQ(stored.artifacts.current_transcript->relative_path, "transcript/" + view_sha + ".json");
  EXPECT_EQ(stored.lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  auto view = ops::read_transcript_view(queue_test::read_file(dir_ / stored.artifacts.current_transcript->relative_path));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->restored_source_turn_indices, (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(view->parent_transcript_sha256, after_first);
  EXPECT_EQ(view->base_transcript_sha256, base_);

  // Each receipt is the canonical form of what it reads as, and the commit
  // binds their digests and the exact meeting.json bytes.
  EXPECT_EQ(operation_files(*second), (std::set<std::string>{"request.json", "result.json", "commit.json"}));
  // Only the second operation's receipts are checked; it must hold exactly these three files.
  const std::string request_bytes = queue_test::read_file(operation_dir(*second) / "request.json");
  const std::string result_bytes = queue_test::read_file(operation_dir(*second) / "result.json");
  const std::string commit_bytes = queue_test::read_file(operation_dir(*second) / "commit.json");
  auto request = ops::read_restoration_request(request_bytes);
  auto result = ops::read_restoration_result(result_bytes);
  auto commit = ops::read_meeting_operation_commit(commit_bytes);
  ASSERT_TRUE(request && result && commit);
  // Each receipt must equal its own canonical encoding, so re-encoding what was read reproduces
  // the stored bytes.
  EXPECT_EQ(*ops::canonical_bytes(*request), request_bytes);
  EXPECT_EQ(*ops::canonical_bytes(*result), result_bytes);
  EXPECT_EQ(*ops::canonical_bytes(*commit), commit_bytes);
  EXPECT_EQ(request->source_transcript_sha256, after_first);
  EXPECT_EQ(request->source_turn_index, 3u);
  EXPECT_EQ(commit->request_sha256, *tr::digest_canonical(*request));
  EXPECT_EQ(commit->result_sha256, *tr::digest_canonical(*result));
  EXPECT_EQ(commit->committed_meeting_sha256, sha(queue_test::read_file(dir_ / "meeting.json")));
  // meeting.json itself is stored in canonical form, so the digest in the commit can be checked
  // against the file on disk.
  EXPECT_EQ(*tr::canonical_bytes(stored), queue_test::read_file(dir_ / "meeting.json"));
  EXPECT_EQ(commit->current_transcript_sha256, view_sha);
  EXPECT_FALSE(commit->current_note);
  EXPECT_FALSE(nonterminal());
}

// After one successful restoration of turn 3, every refused request must leave meeting.json, the
// operations directory and the worker's call count untouched.
TEST_F(Restoration, RefusalsBeforeTheRequestWriteNothing) {
  auto c = coordinator();
  auto first = c.restore_withheld_turn(kMeeting, base_, 3);
  ASSERT_TRUE(first) << describe(first);
  const std::string view = current();
  const std::string meeting_bytes = queue_test::read_file(dir_ / "meeting.json");
  struct Case {
    const char* name;
    std::string source;
    std::uint32_t turn;
    std::string expected;
  };
  // The same digest, differing only in case, must be rejected by the format check rather than by
  // the current-transcript check.
  std::string upper = view;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Turn 2 was never gated; turn 3 is already restored; the base is no longer current; turn 99
  // does not exist but is reported with the same text as a turn that was not withheld.
  const std::vector<Case> cases = {
      {"a turn the base does not withhold", view, 2,
       "Artifact: transcript view restores a turn that was not withheld"},
      {"a turn already restored", view, 3, "StateConflict: requested turn is already restored"},
      {"a source that is no longer current", base_, 5, "StateConflict: meeting current transcript changed"},
      {"an upper-case digest", upper, 5, "Contract: digest must be lowercase SHA-256"},
      {"a turn past the end", view, 99, "Artifact: transcript view restores a turn that was not withheld"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(describe(c.restore_withheld_turn(kMeeting, k.source, k.turn)), k.expected) << k.name;
  }
  {
    // Holding the meeting's lease in this scope makes the coordinator refuse; the lease is
    // released when the block ends.
    auto held = coordination_->acquire(kMeetingText);
    ASSERT_TRUE(held);
    EXPECT_EQ(describe(c.restore_withheld_turn(kMeeting, view, 5)), "Lease: meeting is already active");
  }
  // One operation and one worker call, both from the first restoration, show that no refusal
  // created a request.
  EXPECT_EQ(operation_count(), 1u);
  EXPECT_EQ(queue_test::read_file(dir_ / "meeting.json"), meeting_bytes);
  EXPECT_EQ(worker_->calls, 1);
}

// The worker's answer is refused after the request was stored. Only request.json is kept, the
// meeting still points at the base, and the operation stays unfinished.
TEST_F(Restoration, AWorkerAnswerNamingAnotherParentStoresOnlyTheRequest) {
  worker_->mode = ViewWorker::Mode::WrongParent;
  auto c = coordinator();
  auto refused = c.restore_withheld_turn(kMeeting, base_, 3);
  EXPECT_EQ(describe(refused), "Contract: worker restoration parent differs from request source");
  ASSERT_EQ(operation_count(), 1u);
  // The only operation directory; its name is the operation's UUID text.
  const auto id = fs::directory_iterator(root_.path() / "operations")->path().filename().string();
  EXPECT_EQ(operation_files(*session_core::uuid::parse(id)), (std::set<std::string>{"request.json"}));
  EXPECT_EQ(current(), base_);
  EXPECT_TRUE(nonterminal());
}

// A worker that could not be reached leaves the request; the next request
// for the same turn runs the stored request's worker step again and answers
// with that operation, so nothing stays blocked.
TEST_F(Restoration, AFailedWorkerStepIsRunAgainByTheNextRequest) {
  worker_->mode = ViewWorker::Mode::Unreachable;
  auto c = coordinator();
  EXPECT_EQ(describe(c.restore_withheld_turn(kMeeting, base_, 5)), "Worker: unreachable");
  worker_->mode = ViewWorker::Mode::Declines;
  EXPECT_EQ(describe(c.restore_withheld_turn(kMeeting, base_, 5)), "Worker: declined");
  // Both failed attempts share one stored request rather than creating a second one.
  EXPECT_EQ(operation_count(), 1u);
  EXPECT_TRUE(nonterminal());

  worker_->mode = ViewWorker::Mode::Honest;
  // The honest retry finishes the existing operation; the count stays at one and the returned id
  // is that operation's.
  auto again = c.restore_withheld_turn(kMeeting, base_, 5);
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ(operation_count(), 1u);
  EXPECT_EQ(operation_files(*again), (std::set<std::string>{"request.json", "result.json", "commit.json"}));
  EXPECT_FALSE(nonterminal());

  // Another turn asked for with a stale source after the resumed one: the
  // earlier operation is finished, and the new request is checked afresh.
  worker_->mode = ViewWorker::Mode::Unreachable;
  const std::string view = current();
  // Leaves an unfinished request for turn 7 against `view`.
  EXPECT_EQ(describe(c.restore_withheld_turn(kMeeting, view, 7)), "Worker: unreachable");
  worker_->mode = ViewWorker::Mode::Honest;
  // The pending turn-7 operation is resumed first and moves the current transcript, so the turn-3
  // request against `view` is now stale. The final view therefore holds {5, 7}.
  EXPECT_EQ(describe(c.restore_withheld_turn(kMeeting, view, 3)), "StateConflict: meeting current transcript changed");
  EXPECT_FALSE(nonterminal());
  auto tip = ops::read_transcript_view(queue_test::read_file(dir_ / "transcript" / (current() + ".json")));
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->restored_source_turn_indices, (std::vector<std::uint32_t>{5, 7}));
}

// Interrupted after each phase (as a crash there would leave it), the
// operation is finished by a resumption: phases after the result without a
// worker, phases before it only with one.
TEST_F(Restoration, AnInterruptedRestorationIsCarriedForward) {
  // Each phase restores another turn from the current view: phase 0 takes 9 and phase 4 takes 1.
  // After phase 4 all of 1, 3, 5, 7 and 9 are restored.
  for (int phase = 0; phase <= 4; ++phase) {
    SCOPED_TRACE("interrupted after phase " + std::to_string(phase));
    const std::string source = current();
    const auto turn = static_cast<std::uint32_t>(9 - 2 * phase);
    auto stopped = coordinator(phase).restore_withheld_turn(kMeeting, source, turn);
    // Interrupted after phase 3, meeting.json already names the new view even though the commit
    // receipt is not yet written.
    if (phase == 3) {
      // The meeting already shows the view; the commit is still missing.
      EXPECT_NE(current(), source);
    }
    ASSERT_EQ(describe(stopped), "Interrupted(" + std::to_string(phase) + ")");
    // Phase 4 leaves no unfinished operation, so the loop ends here with nothing to resume.
    if (phase == 4) {
      EXPECT_FALSE(nonterminal());
      break;
    }
    ASSERT_TRUE(nonterminal());
    // Phases 0 and 1 stop before the worker's result is stored, so only a resumption with a worker
    // can finish them.
    const bool needs_worker = phase < 2;
    auto c = coordinator();
    // Stored-phases-only completes operations whose result is already stored and defers the rest.
    auto stored_only = c.resume_nonterminal(tr::ResumeScope::StoredPhasesOnly);
    ASSERT_TRUE(stored_only);
    EXPECT_EQ(stored_only->completed.size(), needs_worker ? 0u : 1u);
    EXPECT_EQ(stored_only->deferred.size(), needs_worker ? 1u : 0u);
    EXPECT_TRUE(stored_only->failed.empty());
    if (needs_worker) {
      auto with_worker = c.resume_nonterminal(tr::ResumeScope::WithWorker);
      ASSERT_TRUE(with_worker);
      EXPECT_EQ(with_worker->completed.size(), 1u);
    }
    EXPECT_FALSE(nonterminal());
    EXPECT_NE(current(), source);
  }
  auto tip = ops::read_transcript_view(queue_test::read_file(dir_ / "transcript" / (current() + ".json")));
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->restored_source_turn_indices, (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));
}

// A "ready" meeting with a note: the request records it as the prior note,
// and the restored meeting is "transcript-ready" without one.
TEST_F(Restoration, ANoteIsRecordedAsPriorAndDropped) {
  queue_test::make_dir(dir_ / "notes");
  auto note_file = [&](std::string_view text, std::string_view extension) {
    const std::string digest = sha(text);
    const std::string name = "notes/" + digest + "." + std::string(extension);
    queue_test::write_file(dir_ / name, text);
    return meeting::ArtifactRef{name, digest};
  };
  // A note revision tied to the base transcript, made of a JSON file and a Markdown file named by
  // their digests.
  const meeting::NoteRevisionRef note{note_file("{\"note\":1}", "json"), note_file("# Note", "md"), base_};
  meeting::MeetingRecord with_note = record();
  with_note.artifacts.current_note = note;
  // Ready with a note is the state whose note the restoration must record as prior and then drop.
  with_note.lifecycle = meeting::MeetingLifecycle::Ready;
  ASSERT_TRUE(meeting::write_meeting(dir_, with_note));
  auto c = coordinator();
  auto restored = c.restore_withheld_turn(kMeeting, base_, 3);
  ASSERT_TRUE(restored) << describe(restored);
  const std::string dir = (root_.path() / "operations" / ops::uuid_text(*restored)).string();
  auto request = ops::read_restoration_request(queue_test::read_file(fs::path(dir) / "request.json"));
  auto commit = ops::read_meeting_operation_commit(queue_test::read_file(fs::path(dir) / "commit.json"));
  ASSERT_TRUE(request && commit);
  EXPECT_EQ(request->prior_note, note);
  EXPECT_FALSE(commit->current_note);
  EXPECT_EQ(commit->lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  const meeting::MeetingRecord after = record();
  EXPECT_EQ(after.lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  EXPECT_FALSE(after.artifacts.current_note);
}

// An operation interrupted after phase 2 is deferred by resumption while another holder has the
// meeting's lease. Once the lease is released, it is completed.
TEST_F(Restoration, ResumptionLeavesAMeetingInUseElsewhereForLater) {
  ASSERT_EQ(describe(coordinator(2).restore_withheld_turn(kMeeting, base_, 3)), "Interrupted(2)");
  auto c = coordinator();
  {
    auto held = coordination_->acquire(kMeetingText);
    ASSERT_TRUE(held);
    auto report = c.resume_nonterminal(tr::ResumeScope::WithWorker);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->deferred.size(), 1u);
    EXPECT_TRUE(nonterminal());
  }
  auto report = c.resume_nonterminal(tr::ResumeScope::WithWorker);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->completed.size(), 1u);
  EXPECT_FALSE(nonterminal());
}

// The coordinator's meeting encoding must equal meeting::canonical_text: a pretty-printed object
// with two-space indent and no trailing newline.
TEST(RestorationCanonicalBytes, MeetingRecordAndReceiptDigests) {
  meeting::MeetingRecord record;
  record.meeting_id = std::string(kMeetingText);
  auto bytes = tr::canonical_bytes(record);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *meeting::canonical_text(record));
  EXPECT_NE(bytes->back(), '\n');
  EXPECT_EQ(bytes->substr(0, 4), "{\n  ");

  ops::TranscriptRestorationRequest request;
  request.operation_id = kMeeting;
  request.meeting_id = kMeeting;
  request.requested_at_epoch_seconds = 1;
  request.source_transcript_sha256 = std::string(64, 'a');
  // A receipt's digest is the SHA-256 of its canonical bytes.
  EXPECT_EQ(*tr::digest_canonical(request), sha(*ops::canonical_bytes(request)));
}

}  // namespace
