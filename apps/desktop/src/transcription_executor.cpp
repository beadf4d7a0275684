/*
 * Runs the background transcription queue on a dedicated thread. Each pass repairs the queue on
 * disk, takes the first pending request, claims it, asks the transcription worker for a
 * transcript, verifies the reported file and commits it. Executor holds the queue, the timing and
 * the back-off, and turns each step's outcome into NextPass, Wait or BackOff.
 * recover_transcription_queue also releases leftover claims, commits or quarantines admitted
 * results, and enqueues captured meetings that have no request. While a StartupQueueWalk guard is
 * armed, transcription_work_pending leaves its discovery in a slot, and
 * start_transcription_queue_executor hands that discovery to the first pass.
 */
#include "transcription_executor.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "thread.hpp"
#include "uuid.hpp"
#include "transcript_projection.hpp"
#include "worker_port.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace tq = session_core::transcription_queue;
namespace meeting = session_core::meeting;
namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;

using session_core::json::Json;

constexpr std::string_view kProducerMismatch = "queued transcription producer no longer matches the verified engine";
constexpr std::string_view kDigestInvalid = "worker artifact digest set is invalid";
constexpr std::string_view kArtifactInvalid = "worker digest does not match the private artifact";
constexpr std::string_view kProjectionRevalidation = "stored transcript projection could not be revalidated";
constexpr std::string_view kJoinFailed = "background transcription executor did not stop cleanly";

// Every queue timestamp comes from the application state's clock, in epoch seconds.
std::uint64_t now(ApplicationState& state) { return now_epoch_seconds(state.clock()); }

// Sleeps up to `duration`, returning early once the stop flag is set.
void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
  // The flag is checked at least every 10 ms. Example: a 5 s wait whose stop flag is set after 1 s
  // returns about 10 ms later.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop.load()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

// Resolves meetings/<id> through the storage root. Any resolution error becomes its display text.
std::expected<fs::path, std::string> meeting_dir(const fs::path& storage_root, std::string_view meeting_id) {
  auto root = session_core::storage::StorageRoot::from_canonical(storage_root);
  auto dir = root.resolve(fs::path(std::string(session_core::storage::kMeetingsDir)) / std::string(meeting_id));
  if (!dir) return std::unexpected(session_core::storage::display(dir.error()));
  return *dir;
}

// A poisoned model lock leaves the published counts as they were.
void publish_counts(ApplicationState& state, std::uint64_t queued) {
  auto model = state.model.lock();
  if (!model) return;
  (*model)->background_transcription_queued_count = queued;
  (*model)->background_transcription_active = queued > 0;
}

// False both when the worker slot is empty and when its lock is poisoned.
bool worker_present(ApplicationState& state) {
  auto slot = state.transcription_worker->lock();
  return slot && (*slot)->has_value();
}

// The artifact digests must be exactly {"transcript": <64 lower-case hex>}.
std::optional<std::string> transcript_digest(const protocol::WorkerResult& result) {
  // An extra key, another key name or upper-case hex all give nothing, and verify_transcript then
  // quarantines the request.
  if (result.artifact_digests.size() != 1) return std::nullopt;
  auto found = result.artifact_digests.find("transcript");
  if (found == result.artifact_digests.end()) return std::nullopt;
  if (!session_core::digest::is_lower_hex64(found->second)) return std::nullopt;
  return found->second;
}

// Lives on the executor thread and runs one pass at a time. backoff_ starts at failure_backoff,
// doubles on each BackOff up to failure_backoff_max, and resets whenever the worker answers.
class Executor {
 public:
  Executor(ApplicationState& state, fs::path root, RuntimeIdentity identity, TranscriptionExecutorTiming timing,
           std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const tq::QueueDiscovery> first_walk)
      : state_(state),
        root_(std::move(root)),
        identity_(std::move(identity)),
        timing_(timing),
        stop_(std::move(stop)),
        queue_(session_core::storage::StorageRoot::from_canonical(root_)),
        first_walk_(std::move(first_walk)) {}

  // Runs until the shared stop flag is set. NextPass starts another pass at once, so a run of
  // ready requests drains with no idle sleep between them. A pass already under way, including a
  // worker request, finishes before the flag is seen.
  void run() {
    while (!stop_->load()) {
      switch (pass()) {
        case Then::NextPass:
          break;
        case Then::Wait:
          sleep_unless_stopped(*stop_, timing_.idle);
          break;
        case Then::BackOff:
          sleep_unless_stopped(*stop_, backoff_);
          // Example: with failure_backoff 1 s and a maximum of 8 s, repeated worker failures sleep
          // 1, 2, 4, 8 and then 8 s.
          backoff_ = std::min(backoff_ * 2, timing_.failure_backoff_max);
          break;
      }
    }
  }

 private:
  enum class Then { NextPass, Wait, BackOff };

  // The queue's result is dropped; the pass ends the way the caller chooses either way.
  void fail(const tq::TranscriptionRequest& request, tq::TranscriptionTerminalKind kind) {
    (void)queue_.fail(request.request_id, kind, now(state_));
  }

  // Every step either hands its product on or says how the pass ends.
  template <class T>
  using Step = std::expected<T, Then>;

  // The order matters. The producer is checked before any claim, so a mismatched request is failed
  // without being claimed. The worker's presence is checked before claiming. The meeting id is
  // checked only after the request is claimed.
  Then pass() {
    std::optional<tq::QueueDiscovery> discovery = recover();
    if (!discovery) return Then::Wait;
    const tq::TranscriptionRequest* pending = first_pending(*discovery);
    if (pending == nullptr) return Then::Wait;
    const tq::TranscriptionRequest& request = *pending;
    if (auto checked = check_producer(request); !checked) return checked.error();
    // Without a dedicated worker a claim could only be released again.
    if (!worker_present(state_)) return Then::Wait;
    auto claim_id = claim(request);
    if (!claim_id) return claim_id.error();
    if (auto checked = check_meeting_id(request); !checked) return checked.error();
    auto result = request_transcript(request, *claim_id);
    if (!result) return result.error();
    auto transcript = verify_transcript(request, *result);
    if (!transcript) return transcript.error();
    return admit_and_commit(request, *transcript);
  }

  // The queue after the repairs of recovery; nothing when discovery failed.
  std::optional<tq::QueueDiscovery> recover() {
    std::vector<std::string> wrong;
    // The start-up walk is exchanged out on the first call, so only the first pass can reuse it;
    // every later pass walks the queue itself.
    auto discovery = recover_transcription_queue(state_, root_, identity_, queue_, &wrong, std::exchange(first_walk_, nullptr));
    // A discovery failure is reported through report_recovery like any set-aside repair, so it too
    // is written only once while it persists.
    if (!discovery) wrong.assign(1, discovery.error());
    report_recovery(wrong);
    if (!discovery) return std::nullopt;
    report_skipped(*discovery);
    return std::move(*discovery);
  }

  // The first request nobody works on, after the count is published.
  const tq::TranscriptionRequest* first_pending(const tq::QueueDiscovery& discovery) {
    // Pending means no live claim, no result, no commit and no terminal mark. The published count
    // covers every pending item, the one chosen here included.
    std::vector<const tq::TranscriptionQueueItem*> pending;
    for (const auto& item : discovery.items) {
      if (!item.live_claim && !item.result && !item.commit && !item.terminal) pending.push_back(&item);
    }
    publish_counts(state_, pending.size());
    if (pending.empty()) return nullptr;
    return &pending.front()->request;
  }

  Step<void> check_producer(const tq::TranscriptionRequest& request) {
    if (!producer_matches(request, identity_)) {
      auto failed = queue_.fail(request.request_id, tq::TranscriptionTerminalKind::Failed, now(state_));
      write_diagnostic(state_, "transcription_queue_producer_mismatch", kProducerMismatch);
      // If the failure could not be recorded, the request is still pending and the next pass would
      // pick it up again at once, so the pass waits instead.
      return std::unexpected(failed ? Then::NextPass : Then::Wait);
    }
    return {};
  }

  Step<tq::Uuid> claim(const tq::TranscriptionRequest& request) {
    auto claimed = queue_.claim(request.request_id, identity_.runtime_sha256, now(state_));
    if (!claimed) {
      write_diagnostic(state_, "transcription_queue_claim_failed", tq::display(claimed.error()));
      // Only an ineligible meeting ends the request. Any other claim error leaves it pending, to
      // be tried again after the idle wait.
      if (claimed.error().kind == tq::TranscriptionQueueErrorKind::MeetingNotEligible) {
        fail(request, tq::TranscriptionTerminalKind::Failed);
      }
      return std::unexpected(Then::Wait);
    }
    // A claim result without a live claim gives no claim id, so the pass ends and the next one
    // rediscovers the queue.
    if (!claimed->live_claim) return std::unexpected(Then::NextPass);
    return claimed->live_claim->claim_id;
  }

  Step<void> check_meeting_id(const tq::TranscriptionRequest& request) {
    // A meeting id that is not a UUID is quarantined before it reaches the worker.
    if (!session_core::uuid::parse(request.meeting_id)) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      return std::unexpected(Then::NextPass);
    }
    return {};
  }

  // "transcript.create" on the dedicated worker. A request that never gets
  // the worker's answer releases the claim and backs off; an answer resets
  // the back-off.
  Step<protocol::WorkerResult> request_transcript(const tq::TranscriptionRequest& request, const tq::Uuid& claim_id) {
    // The progress pin accepts only Transcribing events for this meeting and for one worker
    // request id. Any other event is a protocol error.
    auto outcome = request_worker_on(state_.transcription_worker, protocol::Operation::TranscriptCreate,
                                     Json{{"meeting_id", request.meeting_id}}, timing_.request_deadline_seconds,
                                     transcription_progress_pin(request.meeting_id),
                                     state_.transcription_worker_running);
    // When the worker never answers, the claim is released so the request becomes pending again,
    // and the pass backs off.
    if (std::holds_alternative<WorkerRequestFailed>(outcome)) {
      (void)queue_.release_claim(request.request_id, claim_id, now(state_));
      return std::unexpected(Then::BackOff);
    }
    // Any answer, accepted or refused, shows that the worker responds, so the back-off returns to
    // its start.
    backoff_ = timing_.failure_backoff;
    // A refusal fails the request for good; it is not retried.
    if (std::holds_alternative<WorkerRefused>(outcome)) {
      fail(request, tq::TranscriptionTerminalKind::Failed);
      return std::unexpected(Then::NextPass);
    }
    return std::move(std::get<WorkerAnswered>(outcome).result);
  }

  // Keeps the reference and the bytes read under it together, so admit_result receives exactly the
  // bytes that were verified.
  struct VerifiedTranscript {
    meeting::ArtifactRef reference;
    meeting::VerifiedArtifactBytes bytes;
  };

  // The reported digest, the file it names (read once under the cap and
  // hashed as read) and the projection of that file.
  Step<VerifiedTranscript> verify_transcript(const tq::TranscriptionRequest& request,
                                             const protocol::WorkerResult& result) {
    auto digest = transcript_digest(result);
    if (!digest) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      write_diagnostic(state_, "transcription_queue_digest_invalid", kDigestInvalid);
      return std::unexpected(Then::NextPass);
    }
    auto dir = meeting_dir(root_, request.meeting_id);
    if (!dir) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      return std::unexpected(Then::NextPass);
    }
    // The worker reports only a digest, so the reference is derived from that digest alone, and
    // the file must be transcript/<digest>.json.
    const meeting::ArtifactRef reference{"transcript/" + *digest + ".json", *digest};
    auto bytes = meeting::read_verified_artifact(*dir, reference, kTranscriptReadCap);
    if (!bytes) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      const bool changed = bytes.error().kind == meeting::MeetingError::ArtifactChanged;
      write_diagnostic(state_, "transcription_queue_artifact_invalid",
                       changed ? std::string(kArtifactInvalid) : meeting::display(bytes.error()));
      return std::unexpected(Then::NextPass);
    }
    // The file must also project through the same loader the meeting commands use. A transcript
    // that hashes correctly but does not project is quarantined.
    auto projection = load_transcript_projection_with_corrections(*dir, request.meeting_id, reference, true);
    if (!projection) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      write_diagnostic(state_, "transcription_queue_projection_invalid", projection.error());
      return std::unexpected(Then::NextPass);
    }
    // A file over the read cap is quarantined even if it projected, so only bytes within the cap
    // are ever admitted.
    if (bytes->over_cap(kTranscriptReadCap)) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      return std::unexpected(Then::NextPass);
    }
    return VerifiedTranscript{reference, std::move(*bytes)};
  }

  Then admit_and_commit(const tq::TranscriptionRequest& request, const VerifiedTranscript& transcript) {
    if (!queue_.admit_result(request.request_id, transcript.bytes.bytes, transcript.reference, now(state_))) {
      fail(request, tq::TranscriptionTerminalKind::Quarantined);
      return Then::NextPass;
    }
    // If the quarantine here fails as well, the item stays admitted without a commit, and
    // repair_items takes it up at the next recovery.
    if (!queue_.commit(request.request_id, now(state_))) fail(request, tq::TranscriptionTerminalKind::Quarantined);
    return Then::NextPass;
  }

  // What keeps recovery from going on, once per change: a failure that
  // stays is not written again on every pass, and one that ends and comes
  // back is written again.
  void report_recovery(const std::vector<std::string>& wrong) {
    // Example: passes that report {A}, then {A}, then {}, then {A} write A on the first and the
    // fourth pass only. The local `now` shadows the clock helper within this function.
    std::set<std::string> now(wrong.begin(), wrong.end());
    for (const auto& text : now) {
      if (!recovery_reported_.contains(text)) write_diagnostic(state_, "transcription_queue_recovery_failed", text);
    }
    recovery_reported_ = std::move(now);
  }

  // Each set-aside item once per executor run, by a diagnostic naming its meeting.
  void report_skipped(const tq::QueueDiscovery& discovery) {
    for (const auto& skipped : discovery.skipped) {
      // The key joins the meeting and the request directory, so two skipped requests of one
      // meeting are each reported. A missing directory makes the key end in "/".
      std::string key = skipped.meeting + "/" + skipped.request_directory.value_or("");
      if (!reported_.insert(std::move(key)).second) continue;
      write_diagnostic(state_, "transcription_queue_item_skipped",
                       "meeting " + skipped.meeting + ": " + tq::display(skipped.error));
    }
  }

  ApplicationState& state_;
  std::set<std::string> reported_;
  std::set<std::string> recovery_reported_;
  fs::path root_;
  RuntimeIdentity identity_;
  TranscriptionExecutorTiming timing_;
  std::shared_ptr<std::atomic<bool>> stop_;
  tq::TranscriptionQueue queue_;
  std::shared_ptr<const tq::QueueDiscovery> first_walk_;  // start-up's walk, for the first pass only
  // timing_ is declared earlier, so it is already set from the constructor argument when this
  // initialiser reads it.
  std::chrono::milliseconds backoff_ = timing_.failure_backoff;
};

}  // namespace

// A request that names no producer matches only a running Whisper engine whose model identity is
// equal to the request's. A request that names a producer must equal the running producer.
bool producer_matches(const tq::TranscriptionRequest& request, const RuntimeIdentity& identity) {
  const auto* running_whisper = std::get_if<tq::TranscriptionProducer::Whisper>(&identity.producer.engine);
  if (!request.producer) {
    return running_whisper != nullptr && running_whisper->model_identity == request.model_identity;
  }
  return request.producer->eq(identity.producer);
}

supervision::ProgressCallback transcription_progress_pin(const std::string& meeting_id) {
  // The pin is shared by every copy of the callback, so the first accepted event's request id
  // binds all later events. Example: with request ids r1 then r2 for the right meeting, r1 is
  // accepted and pinned, and r2 gives InvalidProgress. An unparseable meeting id rejects every
  // event.
  auto pinned = std::make_shared<std::optional<std::string>>();
  const auto expected = session_core::uuid::parse(meeting_id);
  return [pinned, expected](const protocol::WorkerProgress& event) -> std::expected<void, protocol::ProtocolError> {
    const bool accepted = event.state == protocol::CaptureProgressState::Transcribing && expected &&
                          session_core::uuid::parse(event.meeting_id) == expected &&
                          (!*pinned || **pinned == event.request_id);
    if (!accepted) return std::unexpected(protocol::ProtocolError::InvalidProgress);
    if (!*pinned) *pinned = event.request_id;
    return {};
  };
}

WorkerRequestOutcome request_worker_on(WorkerSlot& slot, protocol::Operation operation, const Json& arguments,
                                       std::uint64_t deadline_seconds,
                                       const supervision::ProgressCallback& progress,
                                       std::shared_ptr<RunningWorkerGroup> running) {
  // A port error becomes WorkerRequestFailed. An answer with ok set becomes WorkerAnswered, and
  // any other answer becomes WorkerRefused.
  product_coordinator::ProcessWorkerPort port(slot, std::move(running));
  auto result = port.request_with_progress(operation, arguments, std::chrono::seconds(deadline_seconds), progress);
  if (!result) return WorkerRequestFailed{std::move(result.error())};
  if (result->ok) return WorkerAnswered{std::move(*result)};
  return WorkerRefused{std::move(*result)};
}

namespace {

// Where a repair that fails for one meeting goes: set aside, named once per
// meeting, when the caller takes such failures; otherwise it ends recovery.
class SetAside {
 public:
  explicit SetAside(std::vector<std::string>* list) : list_(list) {}
  // True when the meeting is set aside and recovery goes on without it.
  bool meeting_failed(const std::string& meeting_id, const std::string& text) {
    // With no list, the caller wants any per-meeting failure to end recovery.
    if (list_ == nullptr) return false;
    // Only a meeting's first failure adds text. Later failures of the same meeting still count as
    // set aside.
    if (failed_meetings_.insert(meeting_id).second) list_->push_back("meeting " + meeting_id + ": " + text);
    return true;
  }

 private:
  std::vector<std::string>* list_;
  std::set<std::string> failed_meetings_;
};

// An item that recovery changes: a claim left over, or an admitted result
// that has no commit.
bool needs_repair(const tq::TranscriptionQueueItem& item) {
  // A terminal item is never repaired, whatever else it records.
  return !item.terminal && (item.live_claim || (item.result && !item.commit));
}

// Releases the claims left over and commits (or quarantines) the admitted
// results that have no commit.
std::expected<void, std::string> repair_items(ApplicationState& state, const fs::path& storage_root,
                                              const tq::TranscriptionQueue& queue,
                                              const tq::QueueDiscovery& discovery, SetAside& set_aside) {
  for (const auto& item : discovery.items) {
    if (item.terminal) continue;
    const std::string& meeting_id = item.request.meeting_id;
    if (item.live_claim) {
      // Any live claim found at recovery is released, so the item can be claimed again.
      auto released = queue.release_claim(item.request.request_id, item.live_claim->claim_id, now(state));
      if (!released) {
        // When the caller collects failures, continue skips the rest of this item; otherwise
        // recovery ends with this text.
        if (set_aside.meeting_failed(meeting_id, tq::display(released.error()))) continue;
        return std::unexpected(tq::display(released.error()));
      }
    }
    if (item.result && !item.commit) {
      auto dir = meeting_dir(storage_root, meeting_id);
      if (!dir) {
        if (set_aside.meeting_failed(meeting_id, dir.error())) continue;
        return std::unexpected(dir.error());
      }
      // An admitted result is committed only if its transcript still projects. One that does not
      // is quarantined and recovery goes on, even when the quarantine itself fails.
      auto projection = load_transcript_projection_with_corrections(*dir, meeting_id, item.result->transcript, true);
      if (!projection) {
        (void)queue.fail(item.request.request_id, tq::TranscriptionTerminalKind::Quarantined, now(state));
        write_diagnostic(state, "transcription_queue_projection_invalid", kProjectionRevalidation);
        continue;
      }
      // A failed commit goes through set_aside, just as a failed release does.
      auto committed = queue.commit(item.request.request_id, now(state));
      if (!committed) {
        if (set_aside.meeting_failed(meeting_id, tq::display(committed.error()))) continue;
        return std::unexpected(tq::display(committed.error()));
      }
    }
  }
  return {};
}

// Quarantines each admitted result the verified discovery set aside whose
// transcript no longer projects, as `repair_items` does for the results it
// sees: left set aside, such a result would stay unfinished work for good and
// hold up every engine and model change. True when any was quarantined.
bool quarantine_unprojectable_set_aside(ApplicationState& state, const fs::path& storage_root,
                                        const tq::TranscriptionQueue& queue, const tq::QueueDiscovery& discovery) {
  bool changed = false;
  for (const auto& skipped : discovery.skipped) {
    if (!skipped.item) continue;
    const tq::TranscriptionQueueItem& item = *skipped.item;
    if (item.terminal || item.commit || !item.result) continue;
    auto dir = meeting_dir(storage_root, item.request.meeting_id);
    // A meeting whose directory does not resolve is left as it is, with no diagnostic.
    if (!dir) continue;
    if (load_transcript_projection_with_corrections(*dir, item.request.meeting_id, item.result->transcript, true)) {
      continue;
    }
    // Only a quarantine that was recorded counts as a change and writes a diagnostic.
    if (!queue.fail(item.request.request_id, tq::TranscriptionTerminalKind::Quarantined, now(state))) continue;
    write_diagnostic(state, "transcription_queue_projection_invalid", kProjectionRevalidation);
    changed = true;
  }
  return changed;
}

// Enqueues the captured meeting `name` when it still has no request.
std::expected<void, std::string> queue_captured_meeting(
    ApplicationState& state, const fs::path& storage_root, const RuntimeIdentity& identity,
    const tq::TranscriptionQueue& queue, session_core::meeting_coordination::MeetingStorageCoordination& coordination,
    const std::string& name, SetAside& set_aside) {
  // The capture task commits "captured" and then enqueues, holding the
  // meeting's lease throughout: a held lease means its own request is on
  // the way. Holding the lease here keeps the task from starting that
  // enqueue meanwhile, and the look below sees whatever it finished.
  auto lease = coordination.acquire(name);
  if (!lease) {
    // AlreadyActive means the capture task holds the lease and its own request is on the way, so
    // the meeting is left alone without error.
    if (lease.error() == session_core::meeting_coordination::MeetingCoordinationError::AlreadyActive) return {};
    std::string text(session_core::meeting_coordination::display(lease.error()));
    if (set_aside.meeting_failed(name, text)) return {};
    return std::unexpected(std::move(text));
  }
  // Turns a per-meeting failure into nothing when it is set aside, or into the text that ends
  // recovery.
  auto this_meeting = [&](std::string text) -> std::optional<std::string> {
    if (set_aside.meeting_failed(name, text)) return std::nullopt;
    return text;
  };
  auto dir = meeting_dir(storage_root, name);
  if (!dir) {
    if (auto whole = this_meeting(dir.error())) return std::unexpected(std::move(*whole));
    return {};
  }
  // A queue directory that already exists means the meeting has a request, so nothing is enqueued
  // a second time.
  if (tq::path_exists(*dir / tq::kQueueDirectory)) return {};
  auto record = meeting::load_meeting(*dir);
  if (!record) {
    if (auto whole = this_meeting(meeting::display(record.error()))) return std::unexpected(std::move(*whole));
    return {};
  }
  // Only a meeting whose lifecycle is exactly Captured is enqueued.
  if (record->lifecycle != meeting::MeetingLifecycle::Captured) return {};
  const auto& artifacts = record->artifacts;
  // All three capture artifacts are required. The first one found missing names the failure.
  const char* missing = !artifacts.capture_session    ? "captured meeting has no session artifact"
                        : !artifacts.microphone_audio ? "captured meeting has no microphone artifact"
                        : !artifacts.system_audio     ? "captured meeting has no system artifact"
                                                      : nullptr;
  if (missing != nullptr) {
    if (auto whole = this_meeting(missing)) return std::unexpected(std::move(*whole));
    return {};
  }
  // The request records the three artifact digests and the running engine, producer and worker
  // runtime identity; producer_matches later compares these against the running identity.
  tq::TranscriptionRequest request;
  request.request_id = tq::new_uuid();
  request.meeting_id = name;
  request.capture_session_sha256 = artifacts.capture_session->sha256;
  request.microphone_audio_sha256 = artifacts.microphone_audio->sha256;
  request.system_audio_sha256 = artifacts.system_audio->sha256;
  request.model_identity = identity.engine;
  request.producer = identity.producer;
  request.worker_runtime_identity = identity.runtime_sha256;
  request.enqueued_at_epoch_seconds = now(state);
  auto queued = queue.enqueue(request);
  if (!queued) {
    if (auto whole = this_meeting(tq::display(queued.error()))) return std::unexpected(std::move(*whole));
  }
  return {};
}

}  // namespace

std::expected<tq::QueueDiscovery, std::string> recover_transcription_queue(ApplicationState& state,
                                                                          const fs::path& storage_root,
                                                                          const RuntimeIdentity& identity,
                                                                          const tq::TranscriptionQueue& queue,
                                                                          std::vector<std::string>* set_aside,
                                                                          std::shared_ptr<const tq::QueueDiscovery> walked) {
  // A damaged item is set aside (the caller reports it); the others go on.
  // So is a meeting whose repair fails, when the caller takes such failures:
  // one meeting's trouble must not hold up every other one.
  SetAside failures(set_aside);
  // A walk handed in from start-up stands in for the first discovery; otherwise the queue is
  // walked and verified now.
  auto discovery = walked ? tq::QueueResult<tq::QueueDiscovery>(*walked) : queue.discover_verified();
  if (!discovery) return std::unexpected(tq::display(discovery.error()));
  if (auto repaired = repair_items(state, storage_root, queue, *discovery, failures); !repaired) {
    return std::unexpected(std::move(repaired.error()));
  }
  // Set-aside results that no longer project are quarantined here, because the repair loop sees
  // only the verified items.
  const bool quarantined = quarantine_unprojectable_set_aside(state, storage_root, queue, *discovery);
  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination;
  // The coordination service is fetched only when a meeting has to be enqueued, so failing to get
  // it never blocks a queue with nothing to add.
  if (!discovery->unqueued_captured_meetings.empty()) {
    auto shared = state.meeting_storage_coordination();
    if (!shared) return std::unexpected(shared.error());
    coordination = std::move(*shared);
  }
  for (const auto& name : discovery->unqueued_captured_meetings) {
    auto queued = queue_captured_meeting(state, storage_root, identity, queue, *coordination, name, failures);
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  // With nothing repaired or queued, a second look would read every item
  // again only to find what the first one found.
  if (!quarantined && discovery->unqueued_captured_meetings.empty() &&
      std::ranges::none_of(discovery->items, needs_repair)) {
    return std::move(*discovery);
  }
  // After any change the queue is walked again, so the caller sees the released claims, commits,
  // quarantines and new requests.
  auto again = queue.discover_verified();
  if (!again) return std::unexpected(tq::display(again.error()));
  return std::move(*again);
}

// Arms the slot and clears any earlier walk, so only a discovery made while this guard lives is
// handed to the executor.
StartupQueueWalk::StartupQueueWalk(ApplicationState& state) : state_(state) {
  auto slot = lock_or_panic(state_.startup_queue_walk);
  slot->armed = true;
  slot->walk.reset();
}

// Disarms the slot and drops any walk the executor has not taken by then.
StartupQueueWalk::~StartupQueueWalk() {
  auto slot = lock_or_panic(state_.startup_queue_walk);
  slot->armed = false;
  slot->walk.reset();
}

void start_transcription_queue_executor(ApplicationState& state, const fs::path& storage_root,
                                        const RuntimeIdentity& identity, TranscriptionExecutorTiming timing) {
  // The start-up walk is taken before checking for a running executor, so it is used up even when
  // no new executor starts.
  std::shared_ptr<const tq::QueueDiscovery> first_walk;
  {
    auto handed = lock_or_panic(state.startup_queue_walk);
    first_walk = std::move(handed->walk);
    handed->walk.reset();
  }
  auto slot = lock_or_panic(state.transcription_executor);
  // An executor that is already started is kept, and this call does nothing more.
  if (slot->has_value()) return;
  TranscriptionExecutorControl control;
  // The executor is shared with the thread's closure, so it lives as long as the thread does.
  auto executor =
      std::make_shared<Executor>(state, storage_root, identity.clone(), timing, control.stop, std::move(first_walk));
  // The thread keeps a raw pointer to the state, so the state must outlive it;
  // stop_transcription_queue_executor joins the thread before returning.
  ApplicationState* target = &state;
  try {
    // A pass that ends by a fault has already reached the panic hook; the
    // thread is over, and whoever joins it later finds it ended.
    control.thread = session_core::thread::spawn_named(std::string(kTranscriptionExecutorThread), [executor, target] {
      if (!session_core::thread::run_guarded([&] { executor->run(); })) {
        write_diagnostic(*target, "transcription_executor_join_failed", kJoinFailed);
      }
    });
  } catch (const std::system_error& error) {
    // A failed spawn leaves the slot empty, so a later call can try again.
    write_diagnostic(state, "transcription_executor_spawn_failed", error.what());
    return;
  }
  *slot = std::move(control);
}

void stop_transcription_queue_executor(ApplicationState& state) {
  // The control is moved out under the lock, and the join happens after the lock is released, so
  // the lock is not held while waiting for the thread.
  std::optional<TranscriptionExecutorControl> control;
  {
    auto slot = lock_or_panic(state.transcription_executor);
    control = std::move(*slot);
    slot->reset();
  }
  if (!control) return;
  // The flag is only seen between passes and in sleeps, so the join waits for any pass under way,
  // including an outstanding worker request.
  control->stop->store(true);
  if (control->thread.joinable()) control->thread.join();
}

// Answers true whenever it cannot tell. A poisoned model lock, a missing storage context or a
// failed discovery all count as pending work.
bool transcription_work_pending(ApplicationState& state) {
  using session_core::reducer::CaptureState;
  {
    auto model = state.model.lock();
    if (!model) return true;
    const auto& m = **model;
    // The published counts are checked first, then every capture state from Arming through
    // Transcribing, and only then is the queue on disk read.
    if (m.background_transcription_active || m.background_transcription_queued_count != 0) return true;
    switch (m.reducer.capture) {
      case CaptureState::Arming:
      case CaptureState::Recording:
      case CaptureState::Paused:
      case CaptureState::Stopping:
      case CaptureState::Captured:
      case CaptureState::Transcribing:
        return true;
      default:
        break;
    }
  }
  std::optional<fs::path> root;
  {
    auto context = state.storage_context->lock();
    if (!context || !**context) return true;
    root = (**context)->storage_root;
  }
  tq::TranscriptionQueue queue(session_core::storage::StorageRoot::from_canonical(*root));
  auto discovery = queue.discover();
  if (!discovery) return true;
  const bool pending = std::ranges::any_of(discovery->items, [](const auto& item) { return item.unfinished(); });
  // Every item verified, so this is also what the executor's own walk would
  // find (it only leaves out items that do not verify).
  auto handed = lock_or_panic(state.startup_queue_walk);
  // The discovery is kept only while a StartupQueueWalk guard is armed. The executor's first pass
  // then reuses it instead of walking the queue again.
  if (handed->armed) handed->walk = std::make_shared<tq::QueueDiscovery>(std::move(*discovery));
  return pending;
}

}  // namespace desktop
