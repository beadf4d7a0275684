// The line protocol spoken with the transcription worker over its standard input
// and output: one JSON value per line, at most 65536 bytes with the line feed.
//
//  worker -> us : one ready event ("worker-event/2", "worker.ready"), then for each
//                 command zero or more progress events ("capture.state") and one
//                 result ("worker-result/2");
//  us -> worker : one command ("worker-command/2") per request, written compactly
//                 with its keys in declared order.
//
// Every record read from the worker is closed: unknown, repeated or missing keys,
// wrong types and unknown enumeration values make the whole line malformed.
// Request and meeting identifiers are compared as 128-bit UUIDs, not as text.
// `RequestTracker` holds the one request in flight and decides whether each
// progress event or result is acceptable for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"

namespace session_core::protocol {

// A line, including its line feed, never exceeds this in either direction.
inline constexpr std::size_t kMaxFrameBytes = 65536;
// At most this many progress events per window of at least one second.
inline constexpr std::size_t kMaxProgressPerWindow = 16;
inline constexpr std::uint16_t kProtocolVersion = 2;

enum class ProtocolError {
  FrameTooLarge,
  MalformedFrame,
  UnsupportedVersion,
  OperationSetMismatch,
  RequestLimit,
  DuplicateRequest,
  UnknownRequest,
  RepeatedTerminalResult,
  InvalidProgress,
  RepeatedProgress,
  IncoherentResult,
  OutputQueueFull,
  ProgressRateExceeded,
};
// The fixed text of each error.
std::string_view display(ProtocolError error);

enum class Operation {
  ProfileInspect,
  ProfileChoices,
  ProfileBuild,
  ProfileAdopt,
  ProfileDiscard,
  CaptureStart,
  CaptureFinalize,
  CaptureInspect,
  SittingDerive,
  TranscriptCreate,
  TranscriptRetry,
  TranscriptRestore,
  NoteCreate,
  NoteInspect,
  SpeakerSuggest,
  CorpusEmbed,
};
inline constexpr std::size_t kOperationCount = 16;
using OperationSet = std::set<Operation>;

std::string_view wire_name(Operation op);
std::optional<Operation> operation_from_wire(std::string_view name);
// True for the operations whose command must carry "meeting_id" in its arguments.
bool names_meeting(Operation op);
// Every operation, in declared order.
const std::array<Operation, kOperationCount>& all_operations();

// 128-bit UUID value.
using Uuid = std::array<std::uint8_t, 16>;
// The 36-character hyphenated form in either letter case, any version.
std::optional<Uuid> parse_uuid(std::string_view text);

enum class WorkerAdmission { BoundaryTest, InternalAlpha, Product };
enum class CaptureProgressState { Recording, Transcribing, Finishing };
enum class ResultCode {
  TapReadyTimeout,
  RuntimeMissing,
  InvalidProfile,
  InvalidCapture,
  TranscriptionFailed,
  NoteRejected,
  ProtocolFailure,
};
std::string_view wire_name(WorkerAdmission admission);
std::string_view wire_name(CaptureProgressState state);
std::string_view wire_name(ResultCode code);

// One request; "worker-command/2".
struct WorkerCommand {
  std::string schema;      // always "worker-command/2"
  std::string request_id;  // fresh lower-case version-4 UUID
  Operation operation;
  json::Json arguments;

  // The only constructor of commands: a new random request id, the schema set.
  static WorkerCommand create(Operation operation, json::Json arguments);

  // The compact JSON object followed by one line feed. Fails with
  // `MalformedFrame` when the arguments cannot be written (invalid UTF-8). The
  // size limit is the sender's check.
  std::expected<std::string, ProtocolError> to_line() const;
};

struct RuntimeStatus {
  std::string kind;  // always "bundled"
  std::string digest;
};
struct TapStatus {
  std::string build;
  bool available = false;
};
struct ResourceStatus {
  std::string id;
  std::string digest;
  bool available = false;
};

// The ready event, the worker's first line.
struct WorkerReady {
  std::string schema;  // "worker-event/2"
  std::string event;   // "worker.ready"
  std::uint16_t protocol = 0;
  WorkerAdmission admission = WorkerAdmission::BoundaryTest;
  std::string build;
  RuntimeStatus runtime;
  TapStatus tap;
  std::vector<ResourceStatus> models;
  OperationSet operations;
};

// A progress event for the pending request.
struct WorkerProgress {
  std::string schema;      // "worker-event/2"
  std::string request_id;  // as the worker wrote it (a valid UUID)
  std::string event;       // "capture.state"
  CaptureProgressState state = CaptureProgressState::Recording;
  std::string meeting_id;  // as the worker wrote it (a valid UUID)
};

// The terminal answer to a request.
struct WorkerResult {
  std::string schema;      // "worker-result/2"
  std::string request_id;  // as the worker wrote it (a valid UUID)
  bool ok = false;
  std::optional<ResultCode> code;
  std::optional<bool> recoverable;
  std::map<std::string, std::string> artifact_digests;  // artifact name -> digest
};

// One line after the ready event: a progress event or a result.
using WorkerOutput = std::variant<WorkerProgress, WorkerResult>;

// Reads the ready line and checks its version and operation set against
// `expected`: FrameTooLarge, MalformedFrame, UnsupportedVersion or
// OperationSetMismatch.
std::expected<WorkerReady, ProtocolError> parse_ready(std::string_view line,
                                                      const OperationSet& expected);
// Reads one later line as a progress event, else as a result: MalformedFrame
// (or FrameTooLarge for an over-long line) when it is neither.
std::expected<WorkerOutput, ProtocolError> parse_output(std::string_view line);

// The one request in flight for one worker process. Not thread-safe by itself:
// its owner guards it with the "request tracker lock".
class RequestTracker {
 public:
  // Admits `command` as the pending request: RequestLimit (one is pending),
  // DuplicateRequest (its id is the last answered one) or MalformedFrame (an
  // operation that names a meeting without a UUID "meeting_id"). A refusal
  // changes nothing.
  std::expected<void, ProtocolError> register_command(const WorkerCommand& command);
  // Checks one output against the pending request and records it. A refusal
  // (UnknownRequest, RepeatedTerminalResult, InvalidProgress, RepeatedProgress,
  // IncoherentResult) changes nothing.
  std::expected<void, ProtocolError> observe(const WorkerOutput& output);
  // Forgets the pending request if its id is `request_id` (any letter case).
  void cancel(std::string_view request_id);

  bool has_pending() const { return pending_.has_value(); }

 private:
  struct PendingRequest {
    Uuid request_id;
    Operation operation;
    std::optional<Uuid> meeting_id;
    bool progress_seen = false;
  };
  std::optional<Uuid> last_terminal_request_id_;
  std::optional<PendingRequest> pending_;
};

}  // namespace session_core::protocol
