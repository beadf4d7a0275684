/*
 * Creates, checks and settles transcript retry candidates for a meeting: a candidate transcript
 * file stored under the meeting's transcript directory, plus a JSON receipt in
 * transcript-retry/<uuid>/ that binds it to the digests of the source transcript and audio.
 * create_candidate checks the meeting and the binding, writes the candidate bytes, then stages the
 * receipt and publishes the operation directory with one rename. keep_current and
 * promote_candidate load the same checked record, directory and receipt, then rewrite the
 * receipt's state; promotion rewrites meeting.json first. discover_locked walks every operation
 * directory and allows at most one receipt that still awaits a decision. Every method except
 * inspect_candidate takes the meeting's lease first, and each write waits until after the change
 * guard is consulted; a receipt moves only from candidate-available-for-comparison to one of the
 * two final states, and a call on a decided receipt returns its state without writing.
 */
#include "transcript_retry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"
#include "uuid.hpp"

namespace session_core::transcript_retry {

namespace {

// Indexed by the TranscriptRetryState value, so the order must match the enum:
// CandidateAvailableForComparison is 0, CurrentKept 1, CandidatePromoted 2. These texts are
// written into receipts, so changing one makes receipts already on disk fail to parse.
constexpr std::array<std::string_view, 3> kStateTexts{
    "candidate-available-for-comparison",
    "current-kept",
    "candidate-promoted",
};

// Indexed by TranscriptRetryError::Kind, so the 19 names must stay in the enum's order; a new kind
// needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 19> kKindNames{
    "Coordination",       "Meeting",         "Io",
    "Json",               "MeetingMissing",  "NoCurrentTranscript",
    "AudioNotRetained",   "CandidateArtifact", "IdentityMismatch",
    "MalformedReceipt",   "ReceiptConflict", "SourceChanged",
    "BindingMismatch",    "CandidateDigestMismatch", "LifecycleNotEligible",
    "PendingStorageOperation", "AnotherPendingCandidate", "TooManyRetryEntries",
    "UnfinishedOperation",
};

}  // namespace

std::string_view state_text(TranscriptRetryState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// A linear search whose index is cast straight back to the enum, so it relies on the same ordering
// as state_text; any unknown text gives nullopt, which parse_receipt turns into MalformedReceipt.
std::optional<TranscriptRetryState> state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<TranscriptRetryState>(i);
  }
  return std::nullopt;
}

// Starts from the kind's name and appends ": " and the cause only when detail holds one, e.g. a
// monostate detail gives just "SourceChanged", while an Io detail gives "Io: " followed by
// storage::display of the error.
std::string display(const TranscriptRetryError& error) {
  std::string text(kKindNames[error.kind]);
  if (const auto* coordination = std::get_if<meeting_coordination::MeetingCoordinationError>(&error.detail)) {
    text += ": " + std::string(meeting_coordination::display(*coordination));
  } else if (const auto* meeting_error = std::get_if<meeting::MeetingError>(&error.detail)) {
    text += ": " + meeting::display(*meeting_error);
  } else if (const auto* io = std::get_if<storage::IoError>(&error.detail)) {
    text += ": " + storage::display(*io);
  } else if (const auto* message = std::get_if<std::string>(&error.detail)) {
    text += ": " + *message;
  }
  return text;
}

// Only lower-case hex digits pass, so an otherwise valid digest written in upper case is rejected;
// digests must be in the form digest_bytes produces to compare equal.
bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string digest_bytes(std::string_view bytes) { return digest::sha256_hex(bytes); }

}  // namespace session_core::transcript_retry

namespace session_core::transcript_retry {

namespace fs = std::filesystem;
using json::Json;
using Error = TranscriptRetryError;

namespace {

// These helpers wrap an error kind, and its cause where it has one, into the unexpected value that
// every RetryResult function returns.
std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> io_fail(storage::IoError error) { return std::unexpected(Error{Error::Io, std::move(error)}); }
std::unexpected<Error> meeting_fail(meeting::MeetingError error) {
  return std::unexpected(Error{Error::Meeting, std::move(error)});
}
// Anything at a checked path that is not a private directory is reported as the meeting's
// invalid-storage error rather than as an Io error.
std::unexpected<Error> invalid_storage() { return meeting_fail(meeting::MeetingError::invalid_storage()); }

// Private means a directory with mode 0700 reached without a symlink; Other covers files, links
// and directories with any other permission bits.
enum class DirLook { Missing, Private, Other };

// Looks at `path` without following a link: absent, a real 0700 directory,
// or anything else; an error other than not-found is returned as such.
std::expected<DirLook, storage::IoError> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DirLook::Missing;
    return std::unexpected(storage::IoError::last_errno());
  }
  // Masking with 0777 drops the setuid, setgid and sticky bits, so only the nine permission bits
  // must equal 0700; a 0750 directory is Other.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return DirLook::Other;
  return DirLook::Private;
}

// true for a real 0700 directory, false when absent, Meeting for anything else.
RetryResult<bool> path_exists(const fs::path& path) {
  auto seen = look(path);
  if (!seen) return io_fail(seen.error());
  if (*seen == DirLook::Other) return invalid_storage();
  return *seen == DirLook::Private;
}

// The only lifecycles in which a retry may be created or decided are TranscriptReady,
// SummaryFailed and Ready; any other gives LifecycleNotEligible.
bool is_eligible(meeting::MeetingLifecycle lifecycle) {
  using L = meeting::MeetingLifecycle;
  return lifecycle == L::TranscriptReady || lifecycle == L::SummaryFailed || lifecycle == L::Ready;
}

// Candidate files are named by their own digest, as transcript/<digest>.json;
// validate_candidate_shape demands exactly this path, so a receipt cannot point a candidate at any
// other file.
std::string receipt_relative_path(std::string_view digest) { return "transcript/" + std::string(digest) + ".json"; }

// The checks run in a fixed order (identity, audio retained, lifecycle, no pending storage
// operation, then on-disk verification of the record's artifacts), so the first failing check
// decides the error kind.
RetryResult<meeting::MeetingRecord> load_source(const fs::path& dir, std::string_view meeting_id) {
  auto record = meeting::load_meeting(dir);
  if (!record) return meeting_fail(record.error());
  if (record->meeting_id != meeting_id) return fail(Error::IdentityMismatch);
  if (record->retention.state != meeting::AudioState::Retained) return fail(Error::AudioNotRetained);
  if (!is_eligible(record->lifecycle)) return fail(Error::LifecycleNotEligible);
  if (record->pending_storage_operation) return fail(Error::PendingStorageOperation);
  if (auto verified = meeting::verify_record_artifacts(dir, *record); !verified) return meeting_fail(verified.error());
  return std::move(*record);
}

// Only computes transcript-retry/<formatted uuid>, creating nothing. With no retry directory yet
// the path comes back unchecked; an existing retry directory must be private, and an existing
// operation entry inside it that is not a private directory is refused.
RetryResult<fs::path> operation_dir(const fs::path& dir, const Uuid& operation_id) {
  const fs::path retry_dir = dir / kRetryDirectory;
  auto seen = look(retry_dir);
  if (!seen) return io_fail(seen.error());
  if (*seen == DirLook::Other) return invalid_storage();
  const fs::path op_dir = retry_dir / uuid::format(operation_id);
  if (*seen == DirLook::Private) {
    auto op_seen = look(op_dir);
    if (op_seen && *op_seen == DirLook::Other) return invalid_storage();
  }
  return op_dir;
}

// Every failure is folded into MalformedReceipt, including a missing operation directory or a
// receipt naming another operation, so callers cannot tell an absent receipt from a corrupt one.
RetryResult<TranscriptRetryCandidate> load_receipt(const fs::path& op_dir, const Uuid& operation_id) {
  auto seen = look(op_dir);
  if (!seen || *seen != DirLook::Private) return fail(Error::MalformedReceipt);
  // Reading stops at kMaxReceiptBytes (262144 bytes), so an oversized receipt fails instead of
  // being loaded.
  auto bytes = meeting::read_private_bytes(op_dir / kReceiptName, kMaxReceiptBytes);
  if (!bytes) return fail(Error::MalformedReceipt);
  auto receipt = parse_receipt(*bytes);
  if (!receipt) return fail(Error::MalformedReceipt);
  if (!validate_candidate_shape(*receipt)) return fail(Error::MalformedReceipt);
  if (receipt->operation_id != operation_id) return fail(Error::MalformedReceipt);
  return receipt;
}

// Replaces receipt.json in an already published operation directory; it serves only state changes,
// since a new receipt reaches disk through the staging directory instead.
RetryResult<void> write_receipt(const fs::path& op_dir, const TranscriptRetryCandidate& receipt) {
  auto bytes = receipt_bytes(receipt);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = storage::durable_replace(op_dir / kReceiptName, *bytes); !written) return io_fail(written.error());
  return {};
}

// Compares the whole ArtifactRef of the current transcript with the candidate's, and is false when
// the meeting has no current transcript.
bool shows_candidate(const meeting::MeetingRecord& record, const TranscriptRetryCandidate& receipt) {
  return record.artifacts.current_transcript && *record.artifacts.current_transcript == receipt.candidate_transcript;
}

// Ties a receipt to the meeting as it is now: the shape must be valid, both meeting ids must
// match, the transcript and all three capture artifacts must still be referenced, and the
// candidate file must verify on disk.
RetryResult<void> validate_receipt(const fs::path& dir, const meeting::MeetingRecord& record,
                                   const TranscriptRetryCandidate& receipt, std::string_view meeting_id) {
  if (auto shape = validate_candidate_shape(receipt); !shape) return shape;
  if (receipt.meeting_id != meeting_id || record.meeting_id != meeting_id) return fail(Error::IdentityMismatch);
  const auto& artifacts = record.artifacts;
  if (!artifacts.current_transcript) return fail(Error::NoCurrentTranscript);
  if (!artifacts.capture_session || !artifacts.microphone_audio || !artifacts.system_audio) {
    return fail(Error::SourceChanged);
  }
  const bool candidate_shown = shows_candidate(record, receipt);
  const bool source_shown = artifacts.current_transcript->sha256 == receipt.source_transcript_sha256 &&
                            artifacts.capture_session->sha256 == receipt.capture_session_sha256 &&
                            artifacts.microphone_audio->sha256 == receipt.microphone_audio_sha256 &&
                            artifacts.system_audio->sha256 == receipt.system_audio_sha256;
  // A promoted receipt is bound only if the meeting shows the candidate. An undecided or kept
  // receipt is bound if the candidate is shown, as after a promotion that wrote meeting.json but
  // not the receipt, or if all four source digests still match. E.g. an undecided receipt whose
  // microphone digest differs from the record's, with the candidate not current, fails with
  // SourceChanged.
  const bool bound = receipt.state == TranscriptRetryState::CandidatePromoted ? candidate_shown
                                                                              : candidate_shown || source_shown;
  if (!bound) return fail(Error::SourceChanged);
  if (!meeting::verify_artifact_ref(dir, receipt.candidate_transcript)) return fail(Error::CandidateArtifact);
  return {};
}

// Runs with the lease held. Each entry name must be a UUID, each entry a private directory holding
// a valid receipt for this meeting. Decided receipts only need their candidate file to verify;
// undecided ones get the full validate_receipt check, and a second undecided one fails with
// AnotherPendingCandidate. Returns the single undecided receipt, or empty.
RetryResult<std::optional<TranscriptRetryCandidate>> discover_locked(const fs::path& dir,
                                                                     const meeting::MeetingRecord& record,
                                                                     std::string_view meeting_id) {
  const fs::path retry_dir = dir / kRetryDirectory;
  auto seen = look(retry_dir);
  // No retry directory means no retry was ever published for this meeting, so there is nothing
  // pending.
  if (seen && *seen == DirLook::Missing) return std::optional<TranscriptRetryCandidate>();
  if (!seen || *seen != DirLook::Private) return fail(Error::MalformedReceipt);
  std::error_code ec;
  fs::directory_iterator it(retry_dir, ec);
  if (ec) return io_fail(storage::IoError::from_code(ec));
  std::optional<TranscriptRetryCandidate> pending;
  // The budget is spent before an entry is inspected, so with kMaxRetryEntries of 256 the 257th
  // entry fails with TooManyRetryEntries even if the first 256 were all valid.
  std::size_t budget = kMaxRetryEntries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::MalformedReceipt);
    if (budget == 0) return fail(Error::TooManyRetryEntries);
    --budget;
    const std::string name = it->path().filename().string();
    auto operation_id = uuid::parse(name);
    // A name that parses but is not spelled the way uuid::format writes it is refused, so each
    // operation has exactly one valid directory name.
    if (!operation_id || uuid::format(*operation_id) != name) return fail(Error::MalformedReceipt);
    auto entry_seen = look(it->path());
    if (!entry_seen || *entry_seen != DirLook::Private) return fail(Error::MalformedReceipt);
    auto receipt = load_receipt(it->path(), *operation_id);
    if (!receipt) return std::unexpected(receipt.error());
    if (receipt->meeting_id != meeting_id || record.meeting_id != meeting_id) return fail(Error::IdentityMismatch);
    if (receipt->state != TranscriptRetryState::CandidateAvailableForComparison) {
      if (!meeting::verify_artifact_ref(dir, receipt->candidate_transcript)) return fail(Error::CandidateArtifact);
      continue;
    }
    if (auto valid = validate_receipt(dir, record, *receipt, meeting_id); !valid) return std::unexpected(valid.error());
    if (pending) return fail(Error::AnotherPendingCandidate);
    pending = std::move(*receipt);
  }
  // ec is checked again after the loop so that an error from the last increment is not lost.
  if (ec) return fail(Error::MalformedReceipt);
  return pending;
}

// Keeps the coordination error as the cause, so display shows its message after "Coordination".
std::unexpected<Error> lease_fail(meeting_coordination::MeetingCoordinationError error) {
  return std::unexpected(Error{Error::Coordination, error});
}

// A retry operation as inspecting, keeping and promoting all take it up: the
// meeting's record, the operation's directory and its receipt, checked
// against each other.
struct CheckedOperation {
  meeting::MeetingRecord record;
  fs::path op_dir;
  TranscriptRetryCandidate receipt;
};

// Shared by inspect, keep and promote: source checks on the record, the operation path, the
// receipt, then its binding to the record, in that order. The result is built only when all
// succeed, and callers may change their copies before writing them back.
RetryResult<CheckedOperation> load_checked_operation(const fs::path& dir, std::string_view meeting_id,
                                                     const Uuid& operation_id) {
  auto record = load_source(dir, meeting_id);
  if (!record) return std::unexpected(record.error());
  auto op_dir = operation_dir(dir, operation_id);
  if (!op_dir) return std::unexpected(op_dir.error());
  auto receipt = load_receipt(*op_dir, operation_id);
  if (!receipt) return std::unexpected(receipt.error());
  if (auto valid = validate_receipt(dir, *record, *receipt, meeting_id); !valid) return std::unexpected(valid.error());
  return CheckedOperation{std::move(*record), std::move(*op_dir), std::move(*receipt)};
}

}  // namespace

// Keys are set in the receipt struct's field order; the state goes out as its text form and the
// operation id in uuid::format's spelling.
RetryResult<std::string> receipt_bytes(const TranscriptRetryCandidate& receipt) {
  Json value = Json::object();
  value["schema"] = kCandidateSchema;
  value["operation_id"] = uuid::format(receipt.operation_id);
  value["meeting_id"] = receipt.meeting_id;
  value["state"] = state_text(receipt.state);
  value["source_transcript_sha256"] = receipt.source_transcript_sha256;
  value["capture_session_sha256"] = receipt.capture_session_sha256;
  value["microphone_audio_sha256"] = receipt.microphone_audio_sha256;
  value["system_audio_sha256"] = receipt.system_audio_sha256;
  value["candidate_transcript"] = meeting::to_json(receipt.candidate_transcript);
  auto text = json::write_pretty(value);
  // A writer failure becomes a Json error carrying the writer's message as its detail string.
  if (!text) return std::unexpected(Error{Error::Json, text.error().message});
  return std::move(*text);
}

// Every failure gives MalformedReceipt: bytes that are not a strict JSON object, a key set other
// than the nine required, a non-string field, a schema other than kCandidateSchema, or an
// unparsable UUID, state or artifact ref. Digest formats are not checked here;
// validate_candidate_shape does that.
RetryResult<TranscriptRetryCandidate> parse_receipt(std::string_view bytes) {
  auto malformed = [] { return fail(Error::MalformedReceipt); };
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return malformed();
  if (!json::require_keys(*value, {"schema", "operation_id", "meeting_id", "state", "source_transcript_sha256",
                                   "capture_session_sha256", "microphone_audio_sha256", "system_audio_sha256",
                                   "candidate_transcript"})) {
    return malformed();
  }
  TranscriptRetryCandidate receipt;
  auto schema = json::get_string(*value, "schema");
  auto operation = json::get_string(*value, "operation_id");
  auto meeting_id = json::get_string(*value, "meeting_id");
  auto state = json::get_string(*value, "state");
  auto source = json::get_string(*value, "source_transcript_sha256");
  auto session = json::get_string(*value, "capture_session_sha256");
  auto mic = json::get_string(*value, "microphone_audio_sha256");
  auto system = json::get_string(*value, "system_audio_sha256");
  if (!schema || *schema != kCandidateSchema || !operation || !meeting_id || !state || !source || !session || !mic ||
      !system) {
    return malformed();
  }
  auto parsed_operation = uuid::parse(*operation);
  auto parsed_state = state_from_text(*state);
  auto candidate = meeting::artifact_ref_from_json((*value)["candidate_transcript"]);
  if (!parsed_operation || !parsed_state || !candidate) return malformed();
  receipt.operation_id = *parsed_operation;
  receipt.meeting_id = std::move(*meeting_id);
  receipt.state = *parsed_state;
  receipt.source_transcript_sha256 = std::move(*source);
  receipt.capture_session_sha256 = std::move(*session);
  receipt.microphone_audio_sha256 = std::move(*mic);
  receipt.system_audio_sha256 = std::move(*system);
  receipt.candidate_transcript = std::move(*candidate);
  return receipt;
}

// Checks form only, never the disk: the meeting id must be a valid opaque id, the four source
// digests and the candidate digest must be 64 lower-case hex, and the candidate path must be
// exactly transcript/<candidate digest>.json.
RetryResult<void> validate_candidate_shape(const TranscriptRetryCandidate& receipt) {
  if (!meeting::valid_opaque_id(receipt.meeting_id)) return fail(Error::MalformedReceipt);
  for (const std::string* digest : {&receipt.source_transcript_sha256, &receipt.capture_session_sha256,
                                    &receipt.microphone_audio_sha256, &receipt.system_audio_sha256}) {
    if (!is_digest(*digest)) return fail(Error::MalformedReceipt);
  }
  if (!is_digest(receipt.candidate_transcript.sha256) ||
      receipt.candidate_transcript.relative_path != receipt_relative_path(receipt.candidate_transcript.sha256)) {
    return fail(Error::MalformedReceipt);
  }
  return {};
}

// Needs all four artifacts present, each with the binding's digest; the candidate digest plays no
// part here.
bool binding_matches_meeting(const TranscriptRetrySourceBinding& binding, const meeting::MeetingRecord& record) {
  const auto& a = record.artifacts;
  return a.current_transcript && a.capture_session && a.microphone_audio && a.system_audio &&
         a.current_transcript->sha256 == binding.source_transcript_sha256 &&
         a.capture_session->sha256 == binding.capture_session_sha256 &&
         a.microphone_audio->sha256 == binding.microphone_audio_sha256 &&
         a.system_audio->sha256 == binding.system_audio_sha256;
}

// Compares all five digests but neither id, since the receipt was already found by meeting and
// operation id; create_candidate uses it to tell a replay from a conflicting reuse of an operation
// id.
bool binding_matches_candidate(const TranscriptRetrySourceBinding& binding, const TranscriptRetryCandidate& receipt) {
  return binding.source_transcript_sha256 == receipt.source_transcript_sha256 &&
         binding.capture_session_sha256 == receipt.capture_session_sha256 &&
         binding.microphone_audio_sha256 == receipt.microphone_audio_sha256 &&
         binding.system_audio_sha256 == receipt.system_audio_sha256 &&
         binding.candidate_transcript_sha256 == receipt.candidate_transcript.sha256;
}

// A meeting id that the storage root cannot resolve and a missing directory both give
// MeetingMissing; a path that exists but is not a private directory is not refused here.
RetryResult<fs::path> TranscriptRetryAuthority::meeting_dir(std::string_view meeting_id) const {
  auto dir = root_.resolve(fs::path("meetings") / std::string(meeting_id));
  if (!dir) return fail(Error::MeetingMissing);
  auto seen = look(*dir);
  if (!seen) return io_fail(seen.error());
  if (*seen == DirLook::Missing) return fail(Error::MeetingMissing);
  return std::move(*dir);
}

// With no guard every change is allowed. Callers ask just after their read checks and before their
// first write, so a refusal leaves storage untouched.
RetryResult<void> TranscriptRetryAuthority::check_may_change(std::string_view meeting_id) const {
  if (may_change_ && !may_change_(meeting_id)) return fail(Error::UnfinishedOperation);
  return {};
}

// Under the lease, checks the meeting, the size of the bytes and the binding's digests, and that
// the bytes hash to the candidate digest. If the operation directory exists, the call is a replay.
// Otherwise the binding must match the meeting and no other candidate may be pending; the
// candidate file is written, then the operation directory is published with its receipt.
RetryResult<TranscriptRetryState> TranscriptRetryAuthority::create_candidate(
    std::string_view meeting_id, const Uuid& operation_id, std::string_view candidate_bytes,
    const TranscriptRetrySourceBinding& binding) const {
  auto lease = coordination_->acquire(meeting_id);
  if (!lease) return lease_fail(lease.error());
  auto dir = meeting_dir(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  auto record = load_source(*dir, meeting_id);
  if (!record) return std::unexpected(record.error());
  // Empty bytes and anything over kMaxCandidateBytes (16777216) are refused before hashing.
  if (candidate_bytes.empty() || candidate_bytes.size() > kMaxCandidateBytes) return fail(Error::CandidateArtifact);
  for (const std::string* digest : {&binding.source_transcript_sha256, &binding.capture_session_sha256,
                                    &binding.microphone_audio_sha256, &binding.system_audio_sha256,
                                    &binding.candidate_transcript_sha256}) {
    if (!is_digest(*digest)) return fail(Error::BindingMismatch);
  }
  // The bytes must hash to the bound candidate digest, because that digest later names the
  // candidate file and is checked against it when the file is verified.
  if (digest_bytes(candidate_bytes) != binding.candidate_transcript_sha256) {
    return fail(Error::CandidateDigestMismatch);
  }
  auto op_dir = operation_dir(*dir, operation_id);
  if (!op_dir) return std::unexpected(op_dir.error());
  auto exists = path_exists(*op_dir);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    // A replay of an earlier call with the same operation id.
    auto receipt = load_receipt(*op_dir, operation_id);
    if (!receipt) return std::unexpected(receipt.error());
    if (auto valid = validate_receipt(*dir, *record, *receipt, meeting_id); !valid) return std::unexpected(valid.error());
    // A used operation id with any different digest is a conflict, not a new candidate.
    if (!binding_matches_candidate(binding, *receipt)) return fail(Error::ReceiptConflict);
    if (auto verified = meeting::verify_artifact_ref(*dir, receipt->candidate_transcript); !verified) {
      return meeting_fail(verified.error());
    }
    // The state may already be CurrentKept or CandidatePromoted if the first call's candidate was
    // decided since, and the caller sees that.
    return receipt->state;
  }
  if (!record->artifacts.current_transcript) return fail(Error::NoCurrentTranscript);
  if (!record->artifacts.capture_session || !record->artifacts.microphone_audio || !record->artifacts.system_audio) {
    return fail(Error::SourceChanged);
  }
  // The binding must describe the meeting exactly as it is now, so a candidate made from an older
  // transcript or older audio is refused with BindingMismatch.
  if (!binding_matches_meeting(binding, *record)) return fail(Error::BindingMismatch);
  // Only undecided receipts block a new candidate; kept or promoted ones stay in place and do not
  // count.
  auto pending = discover_locked(*dir, *record, meeting_id);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return fail(Error::AnotherPendingCandidate);

  TranscriptRetryCandidate receipt;
  receipt.operation_id = operation_id;
  receipt.meeting_id = std::string(meeting_id);
  receipt.state = TranscriptRetryState::CandidateAvailableForComparison;
  receipt.source_transcript_sha256 = binding.source_transcript_sha256;
  receipt.capture_session_sha256 = binding.capture_session_sha256;
  receipt.microphone_audio_sha256 = binding.microphone_audio_sha256;
  receipt.system_audio_sha256 = binding.system_audio_sha256;
  receipt.candidate_transcript = {receipt_relative_path(binding.candidate_transcript_sha256),
                                  binding.candidate_transcript_sha256};
  // The receipt is checked against its shape rules before anything is written.
  if (auto shape = validate_candidate_shape(receipt); !shape) return std::unexpected(shape.error());
  if (auto allowed = check_may_change(meeting_id); !allowed) return std::unexpected(allowed.error());

  if (auto made = storage::create_private_dir(*dir / meeting::kTranscriptDirectory); !made) {
    return io_fail(made.error());
  }
  const fs::path candidate_path = *dir / receipt.candidate_transcript.relative_path;
  struct stat st {};
  // The candidate file is addressed by its content. If a file already sits at
  // transcript/<digest>.json, for instance from an earlier run that stopped before publishing, it
  // is reused only when it verifies and its bytes equal the new ones; otherwise a new file is
  // created.
  if (::lstat(candidate_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_fail(storage::IoError::last_errno());
    if (auto written = storage::durable_create_new(candidate_path, candidate_bytes); !written) {
      return io_fail(written.error());
    }
  } else {
    if (!meeting::verify_artifact_ref(*dir, receipt.candidate_transcript)) return fail(Error::CandidateArtifact);
    auto stored = meeting::read_private_bytes(candidate_path, kMaxCandidateBytes);
    if (!stored) return meeting_fail(stored.error());
    if (*stored != candidate_bytes) return fail(Error::CandidateArtifact);
  }

  // The operation directory is built with its receipt aside and published by
  // one rename, so no reader ever meets it without its receipt.
  auto bytes = receipt_bytes(receipt);
  if (!bytes) return std::unexpected(bytes.error());
  // Each stage is a fresh directory under .transcript-retry-staging, and every failure after its
  // creation removes it, so only a published directory or nothing remains.
  const fs::path staging_parent = *dir / kRetryStagingDirectory;
  auto stage = staging::create_stage(staging_parent);
  if (!stage) return io_fail(stage.error());
  if (auto written = storage::durable_create_new(*stage / kReceiptName, *bytes); !written) {
    (void)staging::remove_tree(*stage);
    return io_fail(written.error());
  }
  // The retry directory must exist before the rename can place the stage inside it.
  if (auto made = storage::create_private_dir(*dir / kRetryDirectory); !made) {
    (void)staging::remove_tree(*stage);
    return io_fail(made.error());
  }
  if (auto published = staging::publish(*stage, *op_dir); !published) {
    (void)staging::remove_tree(*stage);
    return io_fail(published.error());
  }
  // The published directory now holds the receipt; a stage left by a crash is cleared at start-up
  // by remove_retry_staging_leftovers.
  staging::discard_staging_parent(staging_parent);
  return TranscriptRetryState::CandidateAvailableForComparison;
}

// Runs the same reads and checks as keep and promote but writes nothing, so the receipt it returns
// may be in any of the three states.
RetryResult<TranscriptRetryCandidate> TranscriptRetryAuthority::inspect_candidate(std::string_view meeting_id,
                                                                                  const Uuid& operation_id) const {
  auto dir = meeting_dir(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  auto loaded = load_checked_operation(*dir, meeting_id, operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->receipt);
}

RetryResult<TranscriptRetryState> TranscriptRetryAuthority::keep_current(std::string_view meeting_id,
                                                                         const Uuid& operation_id) const {
  auto lease = coordination_->acquire(meeting_id);
  if (!lease) return lease_fail(lease.error());
  auto dir = meeting_dir(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  auto loaded = load_checked_operation(*dir, meeting_id, operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto& [record, op_dir, receipt] = *loaded;
  // A decided receipt returns its state without writing, so repeating a keep, or keeping after a
  // promotion, changes nothing.
  if (receipt.state != TranscriptRetryState::CandidateAvailableForComparison) return receipt.state;
  if (auto allowed = check_may_change(meeting_id); !allowed) return std::unexpected(allowed.error());
  // A promotion that crashed before its receipt was marked cannot be undone by
  // keeping. A candidate with the very bytes of its source shows as current
  // without any promotion, so keeping it is simply keeping.
  const bool promoted = shows_candidate(record, receipt) &&
                        receipt.candidate_transcript.sha256 != receipt.source_transcript_sha256;
  // Only the receipt is rewritten; keeping never touches meeting.json.
  receipt.state = promoted ? TranscriptRetryState::CandidatePromoted : TranscriptRetryState::CurrentKept;
  if (auto written = write_receipt(op_dir, receipt); !written) return std::unexpected(written.error());
  return receipt.state;
}

// If meeting.json does not yet show the candidate, the current transcript must still carry the
// source digest; the record is then pointed at the candidate and written before the receipt. If
// the receipt write then fails, validate_receipt still accepts the undecided receipt because the
// candidate is shown, and a repeated call only marks the receipt.
RetryResult<TranscriptRetryState> TranscriptRetryAuthority::promote_candidate(std::string_view meeting_id,
                                                                              const Uuid& operation_id) const {
  auto lease = coordination_->acquire(meeting_id);
  if (!lease) return lease_fail(lease.error());
  auto dir = meeting_dir(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  auto loaded = load_checked_operation(*dir, meeting_id, operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto& [record, op_dir, receipt] = *loaded;
  if (receipt.state != TranscriptRetryState::CandidateAvailableForComparison) return receipt.state;
  if (auto allowed = check_may_change(meeting_id); !allowed) return std::unexpected(allowed.error());
  if (!shows_candidate(record, receipt)) {
    // current_transcript is present here because validate_receipt refuses a record without one.
    if (record.artifacts.current_transcript->sha256 != receipt.source_transcript_sha256) {
      return fail(Error::SourceChanged);
    }
    record.artifacts.current_transcript = receipt.candidate_transcript;
    // Along with the transcript swap, the current note is cleared and the lifecycle returns to
    // TranscriptReady.
    record.artifacts.current_note.reset();
    record.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    if (auto written = meeting::write_meeting(*dir, record); !written) return meeting_fail(written.error());
  }
  receipt.state = TranscriptRetryState::CandidatePromoted;
  if (auto written = write_receipt(op_dir, receipt); !written) return std::unexpected(written.error());
  return receipt.state;
}

// Under the lease. With no retry directory it answers empty before loading the meeting, so a
// meeting that never had a retry does not have to pass load_source's checks. Otherwise the single
// undecided receipt, if any, is flattened into a TranscriptRetryPendingCandidate.
RetryResult<std::optional<TranscriptRetryPendingCandidate>> TranscriptRetryAuthority::discover_pending_candidate(
    std::string_view meeting_id) const {
  auto lease = coordination_->acquire(meeting_id);
  if (!lease) return lease_fail(lease.error());
  auto dir = meeting_dir(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  auto seen = look(*dir / kRetryDirectory);
  if (!seen) return io_fail(seen.error());
  if (*seen == DirLook::Missing) return std::optional<TranscriptRetryPendingCandidate>();
  auto record = load_source(*dir, meeting_id);
  if (!record) return std::unexpected(record.error());
  auto pending = discover_locked(*dir, *record, meeting_id);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return std::optional<TranscriptRetryPendingCandidate>();
  const auto& r = **pending;
  return std::optional<TranscriptRetryPendingCandidate>(TranscriptRetryPendingCandidate{
      r.meeting_id, r.source_transcript_sha256, r.capture_session_sha256, r.microphone_audio_sha256,
      r.system_audio_sha256, r.candidate_transcript.sha256, r.operation_id, r.state});
}

// Only entries of meetings/ that are private directories are visited; others are skipped without
// error. A missing meetings/ means nothing to do. Any staging path whose look is not Missing,
// including one whose look failed, goes to remove_tree, and the first removal failure stops the
// walk.
RetryResult<void> remove_retry_staging_leftovers(const storage::StorageRoot& root) {
  auto meetings = root.resolve(fs::path("meetings"));
  if (!meetings) return io_fail(storage::to_io_error(meetings.error()));
  auto seen = look(*meetings);
  if (!seen) return io_fail(seen.error());
  if (*seen == DirLook::Missing) return {};
  std::error_code ec;
  fs::directory_iterator it(*meetings, ec);
  if (ec) return io_fail(storage::IoError::from_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail(storage::IoError::from_code(ec));
    auto entry = look(it->path());
    if (!entry || *entry != DirLook::Private) continue;
    const fs::path staging_dir = it->path() / kRetryStagingDirectory;
    auto staged = look(staging_dir);
    if (staged && *staged == DirLook::Missing) continue;
    if (auto removed = staging::remove_tree(staging_dir); !removed) return io_fail(removed.error());
  }
  if (ec) return io_fail(storage::IoError::from_code(ec));
  return {};
}

}  // namespace session_core::transcript_retry
