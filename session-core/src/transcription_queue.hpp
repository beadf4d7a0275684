// The crash-safe, file-based transcription queue.
//
// Each request is a directory of receipts under its meeting
// (meetings/<id>/transcription-queue/<request_id>/). Every operation reads the
// receipts afresh, checks them against each other and the meeting record,
// writes at most one new receipt with a create-new write, and returns the
// request as reloaded from disk. Nothing is kept in memory between calls, so a
// process that dies anywhere leaves a request the next process reads back in a
// well-defined state.
//
// A request directory or claim directory is only ever published whole: it is
// built with its receipt under a staging directory of the meeting
// (".transcription-queue-staging") and renamed into place, so a crash can never
// leave one without its receipt. `remove_staging_leftovers` clears what a crash
// left there; call it at start-up before the executor runs.
//
// The queue takes no lock and starts no thread: one thread (the background
// executor) claims, releases, admits, fails and commits; the capture task only
// enqueues; everyone else only discovers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting.hpp"
#include "storage.hpp"
#include "transcription_queue_receipts.hpp"

namespace session_core::transcription_queue {

inline constexpr std::string_view kQueueDirectory = "transcription-queue";
inline constexpr std::string_view kQueueStagingDirectory = ".transcription-queue-staging";

// One request as loaded from its directory.
struct TranscriptionQueueItem {
  TranscriptionRequest request;
  std::optional<TranscriptionClaim> live_claim;  // the one claim without a release
  std::optional<TranscriptionResult> result;
  std::optional<TranscriptionCommit> commit;
  std::optional<TranscriptionTerminal> terminal;

  // Neither committed nor ended: counts for the single-claim rule.
  bool unfinished() const { return !commit && !terminal; }
};

// A meeting's queue entry that `discover_verified` left out: its receipts or
// its sources did not verify.
struct SkippedQueueEntry {
  std::string meeting;  // the meeting directory name
  std::optional<std::string> request_directory;  // absent when the whole queue could not be listed
  std::optional<TranscriptionQueueItem> item;    // when its receipts read (its sources did not verify)
  TranscriptionQueueError error;
};

struct QueueDiscovery {
  // By meeting directory name, then request directory name (bytes ascending).
  std::vector<TranscriptionQueueItem> items;
  // Readable "captured" meetings without a transcription-queue entry, ascending.
  std::vector<std::string> unqueued_captured_meetings;
  // Only from `discover_verified`: what it left out, in the same order.
  std::vector<SkippedQueueEntry> skipped;
};

// Answers of `discover_for_each_meeting`, by meeting id.
struct MeetingDiscoveries {
  // The meetings whose answer is not an empty discovery.
  std::map<std::string, QueueResult<QueueDiscovery>, std::less<>> answers;
  QueueResult<QueueDiscovery> for_meeting(std::string_view meeting_id) const;
};

struct LocatedRequest {
  std::filesystem::path request_dir;
  std::filesystem::path meeting_dir;
};

// Called with a step name right after each durable step of a writing
// operation: "request-staged", "request-published", "claim-staged",
// "claim-published", "release-written", "transcript-stored", "result-written",
// "terminal-written", "meeting-written", "commit-written". Crash tests stop the
// process there.
using StepHook = std::function<void(std::string_view step)>;

class TranscriptionQueue {
 public:
  explicit TranscriptionQueue(storage::StorageRoot root, StepHook step_hook = {});

  // Queues a request for an eligible meeting; an equal request already queued
  // is returned unchanged, a different one under the same id is RequestConflict.
  QueueResult<TranscriptionQueueItem> enqueue(const TranscriptionRequest& request) const;

  // Every request of every readable meeting, and the captured meetings without
  // a queue. Unfinished items are verified against their meeting's files;
  // committed and ended ones are only cross-checked (their sources may since
  // have been released or deleted, and nothing acts on them any more).
  QueueResult<QueueDiscovery> discover() const;

  // The same walk, but an item (or a meeting's whole queue) that does not
  // verify is left out and named in `skipped` instead of failing the answer.
  // For the executor and the count that admits a new recording: one damaged
  // meeting must not stop every other one. Guards that protect data keep
  // using `discover`, where a damaged item still counts as unfinished work.
  QueueResult<QueueDiscovery> discover_verified() const;

  // The same walk asked for one meeting, as a destructive operation on it
  // needs: its items (from any meeting's queue whose readable request names
  // it) and whether it is captured without a queue. Only what can concern
  // this meeting answers for it: its own queue's damaged entries and a
  // damaged item naming it fail the answer, while entries of `meetings/` that
  // are not directories and other meetings' unreadable entries are passed
  // over. `skipped` stays empty.
  QueueResult<QueueDiscovery> discover_for_meeting(std::string_view meeting_id) const;

  // `discover_for_meeting` for every meeting from one walk, for a pass over
  // the whole library (asked meeting by meeting, it walks every queue once
  // for each meeting). Each answer is the one `discover_for_meeting` gives
  // when nothing changes in between; the walk's own failure is every
  // meeting's.
  QueueResult<MeetingDiscoveries> discover_for_each_meeting() const;

  // The request's directory and its meeting directory ("request not found").
  QueueResult<LocatedRequest> locate(const Uuid& request_id) const;

  // Reads and cross-checks the receipts of one request directory.
  QueueResult<TranscriptionQueueItem> load_item(const std::filesystem::path& request_dir,
                                                const Uuid& request_id) const;
  // The same, judging the request directory by the status (not following a
  // link) a listing of its queue took just before.
  QueueResult<TranscriptionQueueItem> load_item(const std::filesystem::path& request_dir,
                                                const fsx::FileStatus& request_dir_status,
                                                const Uuid& request_id) const;

  // The meeting record, when the meeting is "captured", its audio retained and
  // its capture still matches the request.
  QueueResult<meeting::MeetingRecord> load_source(const std::filesystem::path& meeting_dir,
                                                  const TranscriptionRequest& request) const;

  // Makes a new live claim; at most one unfinished claim exists in the root.
  QueueResult<TranscriptionQueueItem> claim(const Uuid& request_id,
                                            std::string_view worker_runtime_identity,
                                            std::uint64_t claimed_at) const;

  QueueResult<TranscriptionQueueItem> release_claim(const Uuid& request_id, const Uuid& claim_id,
                                                    std::uint64_t released_at) const;

  // Stores the transcript bytes under `transcript` and writes result.json.
  QueueResult<TranscriptionQueueItem> admit_result(const Uuid& request_id,
                                                   std::string_view transcript_bytes,
                                                   const meeting::ArtifactRef& transcript,
                                                   std::uint64_t produced_at) const;

  QueueResult<TranscriptionQueueItem> fail(const Uuid& request_id, TranscriptionTerminalKind kind,
                                           std::uint64_t at) const;

  // Moves the meeting to "transcript-ready" with the result's transcript, then
  // writes commit.json binding the meeting.json bytes.
  QueueResult<TranscriptionQueueItem> commit(const Uuid& request_id,
                                             std::uint64_t committed_at) const;

  // Removes every staging directory a crashed enqueue or claim left behind.
  // Start-up only: a staging directory in use by a running writer would go too.
  QueueResult<void> remove_staging_leftovers() const;

 private:
  QueueResult<std::filesystem::path> meetings_dir() const;
  // Strict fails on any damaged entry; SkipUnverified sets damaged queue
  // entries aside; Focused answers for `focus` alone (discover_for_meeting).
  enum class DiscoveryMode : std::uint8_t { Strict, SkipUnverified, Focused };
  QueueResult<QueueDiscovery> discover_items(DiscoveryMode mode, std::string_view focus = {}) const;
  void step(std::string_view name) const;
  // Writes `file` of the request directory, reports `step_name` and returns
  // the reloaded item.
  template <typename Record>
  QueueResult<TranscriptionQueueItem> write_step(const std::filesystem::path& request_dir,
                                                 std::string_view file, const Record& record,
                                                 std::string_view step_name,
                                                 const Uuid& request_id) const;

  storage::StorageRoot root_;
  StepHook step_hook_;
};

// The record's capture references must verify and equal the request's digests.
QueueResult<void> verify_source(const std::filesystem::path& meeting_dir,
                                const meeting::MeetingRecord& record,
                                const TranscriptionRequest& request);

// commit.json if present (not found: none; other examine errors: Io).
QueueResult<std::optional<TranscriptionCommit>> read_optional_json(
    const std::filesystem::path& path);

// The entry exists and is not a symbolic link; never an error.
bool path_exists(const std::filesystem::path& path);

}  // namespace session_core::transcription_queue
