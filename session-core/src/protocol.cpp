/*
 * Encodes worker commands as one JSON line and decodes the worker's ready, progress and result
 * lines against closed schemas. Each enumeration maps to wire text through a name table whose
 * position equals the enumerator's value; `enum_from` searches it and `wire_name` indexes it.
 * Decoding first checks the size, then parses strictly, then reads typed fields. `parse_output`
 * tries the progress shape before the result shape. `RequestTracker` admits one pending request at
 * a time: `register_command` opens it, `observe` checks each output against it and closes it on a
 * terminal result, remembering that id to refuse repeats, and `cancel` drops it.
 */
#include "protocol.hpp"

#include <algorithm>
#include <utility>

#include "uuid.hpp"

namespace session_core::protocol {

namespace {

using json::Json;

constexpr std::string_view kCommandSchema = "worker-command/2";
constexpr std::string_view kEventSchema = "worker-event/2";
constexpr std::string_view kResultSchema = "worker-result/2";
constexpr std::string_view kReadyEvent = "worker.ready";
constexpr std::string_view kProgressEvent = "capture.state";

// Position must follow the order of `ProtocolError`, because `display` indexes this table by the
// enumerator's value with no bounds check.
constexpr std::array<std::string_view, 13> kProtocolErrorTexts = {
    "protocol frame exceeds its byte limit",
    "protocol frame is malformed or outside the closed schema",
    "worker protocol version is unsupported",
    "worker operation set differs from the application registry",
    "request limit reached",
    "request identifier is already pending",
    "result refers to an unknown request",
    "request already produced a terminal result",
    "progress event is invalid for the pending request",
    "progress event was emitted more than once",
    "terminal result has an incoherent shape or event sequence",
    "worker output queue exceeded its bound",
    "worker progress event rate exceeded its bound",
};

// Position is the `Operation` value: `wire_name`, `operation_from_wire` and `all_operations` all
// rely on this order.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "profile.inspect",   "profile.choices",   "profile.build",     "profile.adopt",
    "profile.discard",   "capture.start",     "capture.finalize",  "capture.inspect",
    "sitting.derive",    "transcript.create", "transcript.retry",  "transcript.restore",
    "note.create",       "note.inspect",      "speaker.suggest",   "corpus.embed",
};

constexpr std::array<std::string_view, 3> kAdmissionNames = {"boundary-test", "internal-alpha",
                                                             "product"};
constexpr std::array<std::string_view, 3> kStateNames = {"recording", "transcribing", "finishing"};
constexpr std::array<std::string_view, 7> kResultCodeNames = {
    "tap_ready_timeout",    "runtime_missing", "invalid_profile", "invalid_capture",
    "transcription_failed", "note_rejected",   "protocol_failure",
};

// A linear search that returns the matching index cast to `E`; a name not in the table gives
// nullopt, and matching is case-sensitive.
template <typename E, std::size_t N>
std::optional<E> enum_from(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Lower- and upper-case hex digits are both accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Typed reading of closed records: every failure is a malformed frame.
using Read = std::expected<void, ProtocolError>;
// One error value, used in each reader's return below, that yields MalformedFrame.
const auto kMalformed = std::unexpected(ProtocolError::MalformedFrame);

// Non-objects fail at once; key presence is then checked by `json::require_keys` against the
// required and optional lists. Any failure becomes MalformedFrame.
Read closed(const Json& object, std::initializer_list<std::string_view> required,
            std::initializer_list<std::string_view> optional = {}) {
  if (!object.is_object()) return kMalformed;
  if (!json::require_keys(object, required, optional)) return kMalformed;
  return {};
}

// Reads the key with `at`, relying on `closed` having already confirmed the key is present.
std::expected<std::string, ProtocolError> text_of(const Json& object, std::string_view key) {
  const Json& v = object.at(std::string(key));
  if (!v.is_string()) return kMalformed;
  return v.get<std::string>();
}

std::expected<bool, ProtocolError> bool_of(const Json& object, std::string_view key) {
  const Json& v = object.at(std::string(key));
  if (!v.is_boolean()) return kMalformed;
  return v.get<bool>();
}

Read exact_text(const Json& object, std::string_view key, std::string_view wanted) {
  auto text = text_of(object, key);
  if (!text || *text != wanted) return kMalformed;
  return {};
}

// The original text is returned unnormalised; later comparisons go through `parse_uuid`, so hex
// case does not matter there.
std::expected<std::string, ProtocolError> uuid_text_of(const Json& object, std::string_view key) {
  auto text = text_of(object, key);
  if (!text || !parse_uuid(*text)) return kMalformed;
  return text;
}

std::expected<Json, ProtocolError> parse_line(std::string_view line, json::ParseLimits limits = {}) {
  // The size is tested before parsing, so an oversized line reports FrameTooLarge rather than
  // MalformedFrame. A line of exactly `kMaxFrameBytes` passes.
  if (line.size() > kMaxFrameBytes) return std::unexpected(ProtocolError::FrameTooLarge);
  auto value = json::parse_strict(line, limits);
  if (!value) return kMalformed;
  return std::move(*value);
}

std::expected<WorkerReady, ProtocolError> read_ready(const Json& v) {
  // All nine keys are required and none is optional.
  if (!closed(v, {"schema", "event", "protocol", "admission", "build", "runtime", "tap", "models",
                  "operations"})) {
    return kMalformed;
  }
  WorkerReady ready;
  if (!exact_text(v, "schema", kEventSchema) || !exact_text(v, "event", kReadyEvent)) {
    return kMalformed;
  }
  ready.schema = kEventSchema;
  ready.event = kReadyEvent;

  const Json& protocol = v.at("protocol");
  if (!json::is_integer(protocol) || !protocol.is_number_unsigned()) return kMalformed;
  auto version = protocol.get<std::uint64_t>();
  // A version above 65535 is refused rather than truncated: 70000 is malformed, not 4464.
  if (version > 0xFFFF) return kMalformed;
  ready.protocol = static_cast<std::uint16_t>(version);

  auto admission = text_of(v, "admission");
  if (!admission) return kMalformed;
  auto admission_value = enum_from<WorkerAdmission>(kAdmissionNames, *admission);
  if (!admission_value) return kMalformed;
  ready.admission = *admission_value;

  auto build = text_of(v, "build");
  if (!build) return kMalformed;
  ready.build = std::move(*build);

  const Json& runtime = v.at("runtime");
  // The runtime record must say `kind: "bundled"`; any other kind is malformed.
  if (!closed(runtime, {"kind", "digest"}) || !exact_text(runtime, "kind", "bundled")) {
    return kMalformed;
  }
  auto runtime_digest = text_of(runtime, "digest");
  if (!runtime_digest) return kMalformed;
  ready.runtime = RuntimeStatus{"bundled", std::move(*runtime_digest)};

  const Json& tap = v.at("tap");
  if (!closed(tap, {"build", "available"})) return kMalformed;
  auto tap_build = text_of(tap, "build");
  auto tap_available = bool_of(tap, "available");
  if (!tap_build || !tap_available) return kMalformed;
  ready.tap = TapStatus{std::move(*tap_build), *tap_available};

  // An empty models array is accepted.
  const Json& models = v.at("models");
  if (!models.is_array()) return kMalformed;
  for (const Json& model : models) {
    if (!closed(model, {"id", "digest", "available"})) return kMalformed;
    auto id = text_of(model, "id");
    auto digest = text_of(model, "digest");
    auto available = bool_of(model, "available");
    if (!id || !digest || !available) return kMalformed;
    ready.models.push_back(ResourceStatus{std::move(*id), std::move(*digest), *available});
  }

  const Json& operations = v.at("operations");
  if (!operations.is_array()) return kMalformed;
  // One unknown operation name rejects the whole frame.
  for (const Json& name : operations) {
    if (!name.is_string()) return kMalformed;
    auto op = operation_from_wire(name.get<std::string>());
    if (!op) return kMalformed;
    ready.operations.insert(*op);
  }
  return ready;
}

// Failures return nullopt rather than an error, so `parse_output` can go on to try the result
// shape.
std::optional<WorkerProgress> read_progress(const Json& v) {
  if (!closed(v, {"schema", "request_id", "event", "state", "meeting_id"})) return std::nullopt;
  if (!exact_text(v, "schema", kEventSchema) || !exact_text(v, "event", kProgressEvent)) {
    return std::nullopt;
  }
  auto request_id = uuid_text_of(v, "request_id");
  auto meeting_id = uuid_text_of(v, "meeting_id");
  auto state_text = text_of(v, "state");
  if (!request_id || !meeting_id || !state_text) return std::nullopt;
  auto state = enum_from<CaptureProgressState>(kStateNames, *state_text);
  if (!state) return std::nullopt;
  return WorkerProgress{std::string(kEventSchema), std::move(*request_id),
                        std::string(kProgressEvent), *state, std::move(*meeting_id)};
}

std::optional<WorkerResult> read_result(const Json& v) {
  if (!closed(v, {"schema", "request_id", "ok"}, {"code", "recoverable", "artifact_digests"})) {
    return std::nullopt;
  }
  if (!exact_text(v, "schema", kResultSchema)) return std::nullopt;
  WorkerResult result;
  result.schema = kResultSchema;
  auto request_id = uuid_text_of(v, "request_id");
  auto ok = bool_of(v, "ok");
  if (!request_id || !ok) return std::nullopt;
  result.request_id = std::move(*request_id);
  result.ok = *ok;
  // An absent or null `code` leaves the field unset; any other non-string, or a name outside the
  // table, rejects the frame. `recoverable` below is handled the same way.
  if (auto it = v.find("code"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto code = enum_from<ResultCode>(kResultCodeNames, it->get<std::string>());
    if (!code) return std::nullopt;
    result.code = *code;
  }
  if (auto it = v.find("recoverable"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    result.recoverable = it->get<bool>();
  }
  // Unlike the two fields above, `artifact_digests` may not be null: when present it must be an
  // object of strings.
  if (auto it = v.find("artifact_digests"); it != v.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [name, digest] : it->items()) {
      if (!digest.is_string()) return std::nullopt;
      result.artifact_digests[name] = digest.get<std::string>();
    }
  }
  return result;
}

// Compares parsed bytes, so upper- and lower-case spellings of one id are equal; text that does
// not parse never matches.
bool same_id(const Uuid& id, std::string_view text) {
  auto parsed = parse_uuid(text);
  return parsed && *parsed == id;
}

}  // namespace

std::string_view display(ProtocolError error) {
  return kProtocolErrorTexts[static_cast<std::size_t>(error)];
}

std::string_view wire_name(Operation op) { return kOperationNames[static_cast<std::size_t>(op)]; }

std::optional<Operation> operation_from_wire(std::string_view name) {
  return enum_from<Operation>(kOperationNames, name);
}

// These operations must carry a meeting id in their arguments; `register_command` enforces this,
// and `observe` needs it to match progress events.
bool names_meeting(Operation op) {
  switch (op) {
    case Operation::CaptureStart:
    case Operation::TranscriptCreate:
    case Operation::TranscriptRetry:
    case Operation::NoteCreate:
    case Operation::SpeakerSuggest:
      return true;
    default:
      return false;
  }
}

const std::array<Operation, kOperationCount>& all_operations() {
  // Built once on first use, listing every `Operation` in value order from 0 to `kOperationCount -
  // 1`.
  static const std::array<Operation, kOperationCount> all = [] {
    std::array<Operation, kOperationCount> ops{};
    for (std::size_t i = 0; i < kOperationCount; ++i) ops[i] = static_cast<Operation>(i);
    return ops;
  }();
  return all;
}

std::string_view wire_name(WorkerAdmission admission) {
  return kAdmissionNames[static_cast<std::size_t>(admission)];
}
std::string_view wire_name(CaptureProgressState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}
std::string_view wire_name(ResultCode code) {
  return kResultCodeNames[static_cast<std::size_t>(code)];
}

// Needs 36 characters with hyphens at 8, 13, 18 and 23, leaving 32 hex digits that make 16 bytes.
// The hex groups are 8, 4, 4, 4 and 12 digits long, all even, so a pair never straddles a hyphen
// and the last pair at index 34 stays in range. Example: the pair "a0" gives 10 × 16 + 0 = 160.
std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

WorkerCommand WorkerCommand::create(Operation operation, json::Json arguments) {
  // Each call draws a fresh v4 request id.
  return WorkerCommand{std::string(kCommandSchema), uuid::new_v4(), operation,
                       std::move(arguments)};
}

std::expected<std::string, ProtocolError> WorkerCommand::to_line() const {
  Json object = Json::object();
  object["schema"] = schema;
  object["request_id"] = request_id;
  object["operation"] = std::string(wire_name(operation));
  object["arguments"] = arguments;
  // A failure to serialise is reported as MalformedFrame. The newline ends the frame, since frames
  // are read as lines.
  auto text = json::write_compact(object);
  if (!text) return kMalformed;
  text->push_back('\n');
  return std::move(*text);
}

std::expected<WorkerReady, ProtocolError> parse_ready(std::string_view line,
                                                      const OperationSet& expected) {
  auto value = parse_line(line);
  if (!value) return std::unexpected(value.error());
  auto ready = read_ready(*value);
  if (!ready) return std::unexpected(ready.error());
  // Version and operation-set checks come after the shape is read, so a well-formed frame that
  // merely disagrees gets its own specific error instead of MalformedFrame.
  if (ready->protocol != kProtocolVersion) {
    return std::unexpected(ProtocolError::UnsupportedVersion);
  }
  if (ready->operations != expected) {
    return std::unexpected(ProtocolError::OperationSetMismatch);
  }
  return ready;
}

std::expected<WorkerOutput, ProtocolError> parse_output(std::string_view line) {
  // An artifact name given twice keeps its later value; any other repeated key
  // is refused.
  json::ParseLimits limits;
  limits.last_value_wins_member = "artifact_digests";
  auto value = parse_line(line, limits);
  if (!value) return std::unexpected(value.error());
  // The two shapes carry different schema strings, so a valid frame can match only one of them.
  if (auto progress = read_progress(*value)) return WorkerOutput(std::move(*progress));
  if (auto result = read_result(*value)) return WorkerOutput(std::move(*result));
  return kMalformed;
}

// Checks run in order: a request is already pending, the id is invalid, the id equals the last
// terminal one, the meeting id is bad. Only the most recent terminal id is remembered, so an older
// finished id could be registered again.
std::expected<void, ProtocolError> RequestTracker::register_command(const WorkerCommand& command) {
  if (pending_) return std::unexpected(ProtocolError::RequestLimit);
  auto id = parse_uuid(command.request_id);
  if (!id) return kMalformed;
  if (last_terminal_request_id_ && *last_terminal_request_id_ == *id) {
    return std::unexpected(ProtocolError::DuplicateRequest);
  }
  std::optional<Uuid> meeting_id;
  if (names_meeting(command.operation)) {
    const Json& args = command.arguments;
    if (!args.is_object()) return kMalformed;
    auto it = args.find("meeting_id");
    if (it == args.end() || !it->is_string()) return kMalformed;
    meeting_id = parse_uuid(it->get<std::string>());
    if (!meeting_id) return kMalformed;
  }
  // Progress starts unseen; `observe` needs it for CaptureStart before accepting success.
  pending_ = PendingRequest{*id, command.operation, meeting_id, false};
  return {};
}

std::expected<void, ProtocolError> RequestTracker::observe(const WorkerOutput& output) {
  if (const auto* progress = std::get_if<WorkerProgress>(&output)) {
    // A late event for the request that just finished is reported as a repeated terminal result
    // rather than as an unknown request.
    if (last_terminal_request_id_ && same_id(*last_terminal_request_id_, progress->request_id)) {
      return std::unexpected(ProtocolError::RepeatedTerminalResult);
    }
    if (!pending_ || !same_id(pending_->request_id, progress->request_id)) {
      return std::unexpected(ProtocolError::UnknownRequest);
    }
    // An operation that names no meeting has no stored meeting id, so any progress for it is
    // refused here.
    if (!pending_->meeting_id || !same_id(*pending_->meeting_id, progress->meeting_id)) {
      return std::unexpected(ProtocolError::InvalidProgress);
    }
    switch (pending_->operation) {
      case Operation::CaptureStart:
        if (progress->state != CaptureProgressState::Recording) {
          return std::unexpected(ProtocolError::InvalidProgress);
        }
        // CaptureStart allows exactly one Recording event; the transcript and note operations
        // allow any number of their single permitted state.
        if (pending_->progress_seen) return std::unexpected(ProtocolError::RepeatedProgress);
        pending_->progress_seen = true;
        return {};
      case Operation::TranscriptCreate:
      case Operation::TranscriptRetry:
        if (progress->state != CaptureProgressState::Transcribing) {
          return std::unexpected(ProtocolError::InvalidProgress);
        }
        return {};
      case Operation::NoteCreate:
        if (progress->state != CaptureProgressState::Finishing) {
          return std::unexpected(ProtocolError::InvalidProgress);
        }
        return {};
      default:
        return std::unexpected(ProtocolError::InvalidProgress);
    }
  }

  const auto& result = std::get<WorkerResult>(output);
  if (last_terminal_request_id_ && same_id(*last_terminal_request_id_, result.request_id)) {
    return std::unexpected(ProtocolError::RepeatedTerminalResult);
  }
  if (!pending_ || !same_id(pending_->request_id, result.request_id)) {
    return std::unexpected(ProtocolError::UnknownRequest);
  }
  // A failed result must carry a code, pass the `recoverable` test and list no artifacts. A
  // success must carry neither code nor `recoverable`, and for CaptureStart it must follow its
  // progress event.
  if (!result.ok) {
    if (!result.code || !result.recoverable || !result.artifact_digests.empty()) {
      return std::unexpected(ProtocolError::IncoherentResult);
    }
  } else if (result.code || result.recoverable ||
             (pending_->operation == Operation::CaptureStart && !pending_->progress_seen)) {
    return std::unexpected(ProtocolError::IncoherentResult);
  }
  // Remembering the id lets a repeated result be refused; clearing `pending_` lets the next
  // command register.
  last_terminal_request_id_ = pending_->request_id;
  pending_.reset();
  return {};
}

void RequestTracker::cancel(std::string_view request_id) {
  // A cancelled request is not remembered as terminal, so a late event or result for it is
  // reported as UnknownRequest.
  if (pending_ && same_id(pending_->request_id, request_id)) pending_.reset();
}

}  // namespace session_core::protocol
