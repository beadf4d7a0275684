/*
 * Converts the queue's receipts (request, claim, claim release, result, terminal, commit) between
 * in-memory records and JSON bytes, and checks their values. Each `canonical` writer builds a JSON
 * object that starts with the record's schema tag and serializes it through `json::write_pretty`.
 * Each strict reader parses the bytes, checks its keys with `json::require_keys` and the schema
 * tag, then reads the fields in turn and stops at the first bad one. Readers report `JsonError`,
 * while writers and the validators at the end (`validate_request`, `verify_transcript_ref`) report
 * `TranscriptionQueueError`. Readers only check shape; value rules such as digest format and
 * producer limits live in `validate_request` and `TranscriptionProducer::validates`.
 */
#include "transcription_queue_receipts.hpp"

#include <algorithm>

#include "digest.hpp"
#include "uuid.hpp"

namespace session_core::transcription_queue {

namespace {

using json::Json;
using json::JsonError;

template <typename T>
using Read = std::expected<T, JsonError>;

// Wraps the readers' own rejection text, for cases the json helpers do not catch themselves, in
// the error type every reader returns.
JsonError fail(std::string text) { return JsonError{std::move(text)}; }

// Accepts only ASCII digits, letters and the characters - . _ @. An empty string passes, so
// callers check emptiness themselves. Example: "base.en" passes, but "base en" fails on the space.
bool alphabet_ok(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '.' || c == '_' || c == '@';
  });
}

// A missing or non-string "schema" fails inside `get_string`. A string with the wrong value fails
// with a message naming the expected tag, so a claim's bytes given to `read_request` are rejected
// here.
Read<std::string> read_schema(const Json& object, std::string_view expected) {
  auto s = json::get_string(object, "schema");
  if (!s) return std::unexpected(s.error());
  if (*s != expected) {
    return std::unexpected(fail("\"schema\" must be \"" + std::string(expected) + "\""));
  }
  return *s;
}

// The field must be a string that `uuid::parse` accepts; otherwise the error names the key, e.g.
// "\"claim_id\" is not a UUID".
Read<Uuid> read_uuid(const Json& object, std::string_view key) {
  auto s = json::get_string(object, key);
  if (!s) return std::unexpected(s.error());
  auto id = parse_uuid(*s);
  if (!id) return std::unexpected(fail("\"" + std::string(key) + "\" is not a UUID"));
  return *id;
}

// Every receipt must be a top-level JSON object, so a valid array or number is rejected before any
// key lookup.
Read<Json> parse_object(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(fail("expected a JSON object"));
  return std::move(*value);
}

// Each engine has its own key list for `require_keys`, and that check runs before any field is
// read. Any engine string other than the two handled here is rejected. The field values are not
// checked here; `validates` does that.
Read<TranscriptionProducer> read_producer(const Json& object) {
  auto engine = json::get_string(object, "engine");
  if (!engine) return std::unexpected(engine.error());
  if (*engine == "whisper") {
    if (auto k = json::require_keys(object, {"engine", "model_identity"}); !k) {
      return std::unexpected(k.error());
    }
    auto model = json::get_string(object, "model_identity");
    if (!model) return std::unexpected(model.error());
    return TranscriptionProducer{TranscriptionProducer::Whisper{*model}};
  }
  if (*engine == "apple-native") {
    if (auto k = json::require_keys(
            object, {"engine", "locale", "helper_sha256", "asset_identity", "os_version"});
        !k) {
      return std::unexpected(k.error());
    }
    TranscriptionProducer::AppleNative apple;
    // Fills the four AppleNative fields through pointers, in this order, and returns on the first
    // key that is missing or not a string.
    for (auto [key, field] : {std::pair{"locale", &apple.locale},
                              std::pair{"helper_sha256", &apple.helper_sha256},
                              std::pair{"asset_identity", &apple.asset_identity},
                              std::pair{"os_version", &apple.os_version}}) {
      auto v = json::get_string(object, key);
      if (!v) return std::unexpected(v.error());
      *field = std::move(*v);
    }
    return TranscriptionProducer{std::move(apple)};
  }
  return std::unexpected(fail("\"engine\" must be \"whisper\" or \"apple-native\""));
}

// Writes, for each engine, the same keys that `read_producer` checks for it, so a written producer
// reads back. Any engine that is not Whisper is treated as AppleNative.
Json producer_json(const TranscriptionProducer& producer) {
  Json out = Json::object();
  if (const auto* w = std::get_if<TranscriptionProducer::Whisper>(&producer.engine)) {
    out["engine"] = "whisper";
    out["model_identity"] = w->model_identity;
  } else {
    const auto& a = std::get<TranscriptionProducer::AppleNative>(producer.engine);
    out["engine"] = "apple-native";
    out["locale"] = a.locale;
    out["helper_sha256"] = a.helper_sha256;
    out["asset_identity"] = a.asset_identity;
    out["os_version"] = a.os_version;
  }
  return out;
}

// A serialization failure turns into a queue error through `TranscriptionQueueError::from_json`,
// which carries the JSON error's message.
QueueResult<std::string> write_canonical(const Json& value) {
  auto bytes = json::write_pretty(value);
  if (!bytes) return std::unexpected(TranscriptionQueueError::from_json(bytes.error().message));
  return std::move(*bytes);
}

// Reads the string keys of `object` into the given fields, in order.
template <std::size_t N>
std::expected<void, JsonError> read_strings(
    const Json& object, const std::array<std::pair<const char*, std::string*>, N>& fields) {
  // Fields are assigned in array order, so on failure the earlier ones are already set. Callers
  // return the error and drop the partly filled record.
  for (const auto& [key, field] : fields) {
    auto v = json::get_string(object, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return {};
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) { return uuid::parse(text); }

std::string uuid_text(const Uuid& id) { return uuid::format(id); }

// Gets a fresh v4 id as text from `uuid::new_v4` and parses it into a `Uuid` value.
Uuid new_uuid() { return *parse_uuid(uuid::new_v4()); }

// ---------------------------------------------------------------------------

TranscriptionQueueError TranscriptionQueueError::from_meeting(const meeting::MeetingError& error) {
  // Keeps the meeting error's display text as the detail, which `display` then shows unchanged for
  // the Meeting kind.
  return {TranscriptionQueueErrorKind::Meeting, meeting::display(error), {}};
}

TranscriptionQueueError TranscriptionQueueError::from_storage(const storage::StorageError& error) {
  return {TranscriptionQueueErrorKind::Storage, storage::display(error), {}};
}

// Most kinds have fixed wording and ignore the detail. ReceiptMalformed appends the detail. Io,
// Json, Meeting and Storage show only the detail, because it already holds the full message.
std::string display(const TranscriptionQueueError& error) {
  using K = TranscriptionQueueErrorKind;
  switch (error.kind) {
    case K::StorageInvalid: return "transcription queue storage is invalid";
    case K::ReceiptMalformed: return "transcription queue receipt is malformed: " + error.detail;
    case K::RequestConflict: return "transcription queue request conflicts with existing bytes";
    case K::ItemMissingOrChanged: return "transcription queue item is missing or changed";
    case K::AnotherActiveClaim: return "transcription queue has another active claim";
    case K::ResultMissing: return "transcription queue result is missing";
    case K::ItemTerminal: return "transcription queue item is terminal";
    case K::AlreadyCommitted: return "transcription queue item is already committed";
    case K::MeetingNotEligible: return "transcription queue meeting is not eligible";
    case K::Io:
    case K::Json:
    case K::Meeting:
    case K::Storage: return error.detail;
  }
  // Reached only for a kind value outside the listed enumerators.
  return error.detail;
}

// Any kind other than Failed gives "quarantined". These are the two strings `read_terminal`
// accepts.
std::string_view terminal_kind_text(TranscriptionTerminalKind kind) {
  return kind == TranscriptionTerminalKind::Failed ? "failed" : "quarantined";
}

// Whisper needs a model identity of 1–256 characters from the alphabet. AppleNative needs a locale
// of 1–64 alphabet characters (e.g. "en-US"), a helper digest accepted by `is_hex64`, the asset
// identity exactly "os-managed", and an os_version of 1–1024 characters with any content.
bool TranscriptionProducer::validates() const {
  if (const auto* w = std::get_if<Whisper>(&engine)) {
    return !w->model_identity.empty() && w->model_identity.size() <= 256 &&
           alphabet_ok(w->model_identity);
  }
  const auto& a = std::get<AppleNative>(engine);
  return !a.locale.empty() && a.locale.size() <= 64 && alphabet_ok(a.locale) &&
         digest::is_hex64(a.helper_sha256) && a.asset_identity == "os-managed" &&
         !a.os_version.empty() && a.os_version.size() <= 1024;
}

// Compares all nine fields, including the optional producer. Two requests that differ only in
// `enqueued_at_epoch_seconds` are therefore not equal.
bool TranscriptionRequest::eq(const TranscriptionRequest& o) const {
  return request_id == o.request_id && meeting_id == o.meeting_id &&
         capture_session_sha256 == o.capture_session_sha256 &&
         microphone_audio_sha256 == o.microphone_audio_sha256 &&
         system_audio_sha256 == o.system_audio_sha256 && model_identity == o.model_identity &&
         worker_runtime_identity == o.worker_runtime_identity &&
         enqueued_at_epoch_seconds == o.enqueued_at_epoch_seconds && producer == o.producer;
}

// ---------------------------------------------------------------------------
// Canonical writers

QueueResult<std::string> canonical(const TranscriptionRequest& r) {
  // An absent producer is written as JSON null. `read_request` treats null like a missing key, so
  // an absent producer reads back as absent.
  Json out = Json::object();
  out["schema"] = TranscriptionRequestSchema::kValue;
  out["request_id"] = uuid_text(r.request_id);
  out["meeting_id"] = r.meeting_id;
  out["capture_session_sha256"] = r.capture_session_sha256;
  out["microphone_audio_sha256"] = r.microphone_audio_sha256;
  out["system_audio_sha256"] = r.system_audio_sha256;
  out["model_identity"] = r.model_identity;
  out["producer"] = r.producer ? producer_json(*r.producer) : Json(nullptr);
  out["worker_runtime_identity"] = r.worker_runtime_identity;
  out["enqueued_at_epoch_seconds"] = r.enqueued_at_epoch_seconds;
  return write_canonical(out);
}

QueueResult<std::string> canonical(const TranscriptionClaim& r) {
  Json out = Json::object();
  out["schema"] = TranscriptionClaimSchema::kValue;
  // Ids are stored as UUID text, which `read_uuid` parses back.
  out["request_id"] = uuid_text(r.request_id);
  out["claim_id"] = uuid_text(r.claim_id);
  out["worker_runtime_identity"] = r.worker_runtime_identity;
  out["claimed_at_epoch_seconds"] = r.claimed_at_epoch_seconds;
  return write_canonical(out);
}

QueueResult<std::string> canonical(const TranscriptionClaimRelease& r) {
  Json out = Json::object();
  out["schema"] = TranscriptionClaimReleaseSchema::kValue;
  out["request_id"] = uuid_text(r.request_id);
  out["claim_id"] = uuid_text(r.claim_id);
  out["released_at_epoch_seconds"] = r.released_at_epoch_seconds;
  return write_canonical(out);
}

QueueResult<std::string> canonical(const TranscriptionResult& r) {
  // The transcript reference is nested as its own object with exactly the two keys that
  // `read_result` requires inside it.
  Json transcript = Json::object();
  transcript["relative_path"] = r.transcript.relative_path;
  transcript["sha256"] = r.transcript.sha256;
  Json out = Json::object();
  out["schema"] = TranscriptionResultSchema::kValue;
  out["request_id"] = uuid_text(r.request_id);
  out["meeting_id"] = r.meeting_id;
  out["transcript"] = std::move(transcript);
  out["result_sha256"] = r.result_sha256;
  out["produced_at_epoch_seconds"] = r.produced_at_epoch_seconds;
  return write_canonical(out);
}

QueueResult<std::string> canonical(const TranscriptionTerminal& r) {
  Json out = Json::object();
  out["schema"] = TranscriptionTerminalSchema::kValue;
  out["request_id"] = uuid_text(r.request_id);
  // The kind is written as the text `read_terminal` maps back to the enum.
  out["kind"] = terminal_kind_text(r.kind);
  out["at_epoch_seconds"] = r.at_epoch_seconds;
  return write_canonical(out);
}

QueueResult<std::string> canonical(const TranscriptionCommit& r) {
  Json out = Json::object();
  out["schema"] = TranscriptionCommitSchema::kValue;
  out["request_id"] = uuid_text(r.request_id);
  out["meeting_id"] = r.meeting_id;
  out["result_sha256"] = r.result_sha256;
  // Holds the digest of the meeting.json bytes the commit bound, next to the result digest it
  // committed.
  out["committed_meeting_sha256"] = r.committed_meeting_sha256;
  out["committed_at_epoch_seconds"] = r.committed_at_epoch_seconds;
  return write_canonical(out);
}

// ---------------------------------------------------------------------------
// Strict readers

std::expected<TranscriptionRequest, JsonError> read_request(std::string_view bytes) {
  // "producer" goes in the second key list of `require_keys`. Further down, both a missing key and
  // a null value leave `producer` empty. The schema is checked before any field, so a wrong schema
  // is reported even when other fields are also bad.
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o,
                                  {"schema", "request_id", "meeting_id", "capture_session_sha256",
                                   "microphone_audio_sha256", "system_audio_sha256",
                                   "model_identity", "worker_runtime_identity",
                                   "enqueued_at_epoch_seconds"},
                                  {"producer"});
      !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_schema(*o, TranscriptionRequestSchema::kValue); !s) {
    return std::unexpected(s.error());
  }
  TranscriptionRequest r;
  auto id = read_uuid(*o, "request_id");
  if (!id) return std::unexpected(id.error());
  r.request_id = *id;
  // Reads the six string fields without checking their content. Digest format and identity rules
  // are applied by `validate_request`.
  if (auto s = read_strings<6>(*o, {{{"meeting_id", &r.meeting_id},
                                     {"capture_session_sha256", &r.capture_session_sha256},
                                     {"microphone_audio_sha256", &r.microphone_audio_sha256},
                                     {"system_audio_sha256", &r.system_audio_sha256},
                                     {"model_identity", &r.model_identity},
                                     {"worker_runtime_identity", &r.worker_runtime_identity}}});
      !s) {
    return std::unexpected(s.error());
  }
  // The timestamp must be an unsigned 64-bit integer as `json::get_u64` reads it.
  auto at = json::get_u64(*o, "enqueued_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  r.enqueued_at_epoch_seconds = *at;
  // A missing or null producer leaves it empty. Any other non-object value is rejected, and an
  // object is handed to `read_producer`.
  if (auto it = o->find("producer"); it != o->end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(fail("\"producer\" must be an object or null"));
    }
    auto p = read_producer(*it);
    if (!p) return std::unexpected(p.error());
    r.producer = std::move(*p);
  }
  return r;
}

std::expected<TranscriptionClaim, JsonError> read_claim(std::string_view bytes) {
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o, {"schema", "request_id", "claim_id",
                                       "worker_runtime_identity", "claimed_at_epoch_seconds"});
      !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_schema(*o, TranscriptionClaimSchema::kValue); !s) {
    return std::unexpected(s.error());
  }
  // Fields are read into locals and assigned only after all of them have succeeded.
  TranscriptionClaim r;
  auto request = read_uuid(*o, "request_id");
  if (!request) return std::unexpected(request.error());
  auto claim = read_uuid(*o, "claim_id");
  if (!claim) return std::unexpected(claim.error());
  auto worker = json::get_string(*o, "worker_runtime_identity");
  if (!worker) return std::unexpected(worker.error());
  auto at = json::get_u64(*o, "claimed_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  r.request_id = *request;
  r.claim_id = *claim;
  r.worker_runtime_identity = std::move(*worker);
  r.claimed_at_epoch_seconds = *at;
  return r;
}

std::expected<TranscriptionClaimRelease, JsonError> read_claim_release(std::string_view bytes) {
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o,
                                  {"schema", "request_id", "claim_id", "released_at_epoch_seconds"});
      !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_schema(*o, TranscriptionClaimReleaseSchema::kValue); !s) {
    return std::unexpected(s.error());
  }
  TranscriptionClaimRelease r;
  auto request = read_uuid(*o, "request_id");
  if (!request) return std::unexpected(request.error());
  auto claim = read_uuid(*o, "claim_id");
  if (!claim) return std::unexpected(claim.error());
  auto at = json::get_u64(*o, "released_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  r.request_id = *request;
  r.claim_id = *claim;
  r.released_at_epoch_seconds = *at;
  return r;
}

std::expected<TranscriptionResult, JsonError> read_result(std::string_view bytes) {
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o, {"schema", "request_id", "meeting_id", "transcript",
                                       "result_sha256", "produced_at_epoch_seconds"});
      !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_schema(*o, TranscriptionResultSchema::kValue); !s) {
    return std::unexpected(s.error());
  }
  TranscriptionResult r;
  auto request = read_uuid(*o, "request_id");
  if (!request) return std::unexpected(request.error());
  r.request_id = *request;
  // "transcript" must be an object with its own required keys. Its errors are reported before
  // those of the top-level strings read after it.
  auto transcript = json::get_object(*o, "transcript");
  if (!transcript) return std::unexpected(transcript.error());
  if (auto k = json::require_keys(**transcript, {"relative_path", "sha256"}); !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_strings<2>(**transcript, {{{"relative_path", &r.transcript.relative_path},
                                               {"sha256", &r.transcript.sha256}}});
      !s) {
    return std::unexpected(s.error());
  }
  if (auto s = read_strings<2>(
          *o, {{{"meeting_id", &r.meeting_id}, {"result_sha256", &r.result_sha256}}});
      !s) {
    return std::unexpected(s.error());
  }
  auto at = json::get_u64(*o, "produced_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  r.produced_at_epoch_seconds = *at;
  return r;
}

std::expected<TranscriptionTerminal, JsonError> read_terminal(std::string_view bytes) {
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o, {"schema", "request_id", "kind", "at_epoch_seconds"}); !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_schema(*o, TranscriptionTerminalSchema::kValue); !s) {
    return std::unexpected(s.error());
  }
  TranscriptionTerminal r;
  auto request = read_uuid(*o, "request_id");
  if (!request) return std::unexpected(request.error());
  r.request_id = *request;
  auto kind = json::get_string(*o, "kind");
  if (!kind) return std::unexpected(kind.error());
  // Only the two strings that `terminal_kind_text` writes are accepted; any other value fails.
  if (*kind == "failed") {
    r.kind = TranscriptionTerminalKind::Failed;
  } else if (*kind == "quarantined") {
    r.kind = TranscriptionTerminalKind::Quarantined;
  } else {
    return std::unexpected(fail("\"kind\" must be \"failed\" or \"quarantined\""));
  }
  auto at = json::get_u64(*o, "at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  r.at_epoch_seconds = *at;
  return r;
}

std::expected<TranscriptionCommit, JsonError> read_commit(std::string_view bytes) {
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o, {"schema", "request_id", "meeting_id", "result_sha256",
                                       "committed_meeting_sha256", "committed_at_epoch_seconds"});
      !k) {
    return std::unexpected(k.error());
  }
  if (auto s = read_schema(*o, TranscriptionCommitSchema::kValue); !s) {
    return std::unexpected(s.error());
  }
  TranscriptionCommit r;
  auto request = read_uuid(*o, "request_id");
  if (!request) return std::unexpected(request.error());
  r.request_id = *request;
  // Both digests are read as plain strings; their format is not checked here.
  if (auto s = read_strings<3>(*o, {{{"meeting_id", &r.meeting_id},
                                     {"result_sha256", &r.result_sha256},
                                     {"committed_meeting_sha256", &r.committed_meeting_sha256}}});
      !s) {
    return std::unexpected(s.error());
  }
  auto at = json::get_u64(*o, "committed_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  r.committed_at_epoch_seconds = *at;
  return r;
}

// ---------------------------------------------------------------------------

QueueResult<void> validate_request(const TranscriptionRequest& r) {
  // The first failing group wins, and the detail names it. The meeting id must pass
  // `meeting::valid_opaque_id`, and the model and worker identities must not be empty.
  if (!meeting::valid_opaque_id(r.meeting_id) || r.model_identity.empty() ||
      r.worker_runtime_identity.empty()) {
    return std::unexpected(TranscriptionQueueError::malformed("request identity"));
  }
  // The producer is optional and is validated only when present.
  if (r.producer && !r.producer->validates()) {
    return std::unexpected(TranscriptionQueueError::malformed("transcription producer"));
  }
  // All three source digests must pass `is_hex64`. Example: an empty `system_audio_sha256` fails
  // with "source digest".
  for (const std::string* d :
       {&r.capture_session_sha256, &r.microphone_audio_sha256, &r.system_audio_sha256}) {
    if (!digest::is_hex64(*d)) {
      return std::unexpected(TranscriptionQueueError::malformed("source digest"));
    }
  }
  return {};
}

// Checks the reference's shape and path only. It does not look at the file or compare the digest
// against stored bytes.
QueueResult<void> verify_transcript_ref(const meeting::ArtifactRef& ref) {
  const std::string_view path = ref.relative_path;
  // Example: "transcript/a.json" with a digest accepted by `is_hex64` passes. "audio/a.json" or a
  // digest that fails `is_hex64` is reported as malformed.
  const bool shape = path.size() > 10 && path.starts_with("transcript/") &&
                     path.ends_with(".json") && digest::is_hex64(ref.sha256);
  if (!shape) {
    return std::unexpected(TranscriptionQueueError::malformed("transcript artifact reference"));
  }
  // Any ".." in the path, such as "transcript/../meeting.json", fails as StorageInvalid. This
  // check runs after the shape check, so a path that fails both is reported as malformed.
  if (path.find("..") != std::string_view::npos) {
    return std::unexpected(TranscriptionQueueError::of(TranscriptionQueueErrorKind::StorageInvalid));
  }
  return {};
}

}  // namespace session_core::transcription_queue
