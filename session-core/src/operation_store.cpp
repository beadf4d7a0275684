/*
 * Keeps one receipt directory per operation under a private operations directory. Each directory
 * is mode 0700 and named by the operation's canonical UUID text, and it holds request.json, then
 * result.json, then commit.json, each written once in canonical bytes. Writes enforce that order:
 * a result needs a stored request of the same kind and identity, and a commit needs both and must
 * bind their digests. Loading parses each file again, requires its bytes to equal the canonical
 * form, and repeats the same binding checks. scan fails as a whole on any bad entry. A new
 * operation directory is built in staging and published whole, and step() is called with a label
 * after each durable write.
 */
#include "operation_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fsx.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"
#include "uuid.hpp"

namespace session_core::operation_store {

namespace fs = std::filesystem;
using Error = OperationStoreError;
using Kind = OperationStoreErrorKind;
namespace ops = operations;

namespace {

// The three receipt names inside an operation directory, in the order they may be written: a
// result needs the request and a commit needs both.
constexpr std::string_view kRequestFile = "request.json";
constexpr std::string_view kResultFile = "result.json";
constexpr std::string_view kCommitFile = "commit.json";

// Small wrappers so each check can return its failure in one expression.
std::unexpected<Error> err(Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> malformed(std::string_view reason) {
  return std::unexpected(Error::malformed(reason));
}
std::unexpected<Error> io_err(storage::IoError e) {
  return std::unexpected(Error::from_io(std::move(e)));
}

// Reasons shared by several checks; display() appends them to the Malformed message.
constexpr std::string_view kContractInvalid = "receipt contract is invalid";
constexpr std::string_view kNotCanonical = "receipt bytes are not canonical";
constexpr std::string_view kCannotSerialize = "receipt cannot be serialized";
constexpr std::string_view kSchemasDisagree = "request and result schemas disagree";

// Looks at a path without following a final link: the status, none when it
// does not exist, or Io.
StoreResult<std::optional<fsx::FileStatus>> look(const fs::path& path) {
  // The final component is not followed, so a link reports its own status and then fails the
  // private_dir or private_file test instead of being trusted.
  auto st = fsx::status_path_nofollow(AT_FDCWD, path.string());
  if (st) return std::optional<fsx::FileStatus>{*st};
  // Only a missing path counts as absent; every other status failure, such as a permission error,
  // is reported as Io.
  if (st.error() == std::errc::no_such_file_or_directory) return std::optional<fsx::FileStatus>{};
  return io_err(storage::IoError::from_code(st.error()));
}

// Only permission bits are compared, exactly. For example, 0750 or 0755 fails, and so does a link,
// because the status was taken without following it.
bool private_dir(const fsx::FileStatus& st) { return S_ISDIR(st.mode) && (st.mode & 0777) == 0700; }
bool private_file(const fsx::FileStatus& st) { return S_ISREG(st.mode) && (st.mode & 0777) == 0600; }

// The path must be an existing 0700 directory (missing included in Io).
StoreResult<void> require_private_dir(const fs::path& path) {
  // Unlike look(), a missing directory here is an Io error rather than a separate case.
  auto st = fsx::status_path_nofollow(AT_FDCWD, path.string());
  if (!st) return io_err(storage::IoError::from_code(st.error()));
  if (!private_dir(*st)) return err(Kind::StorageInvalid);
  return {};
}

// Reads at most kReceiptCap bytes. An error carrying an io part passes through as Io; any other
// refusal becomes StorageInvalid.
StoreResult<std::string> read_receipt_bytes(const fs::path& path) {
  auto bytes = meeting::read_private_bytes(path, kReceiptCap);
  if (bytes) return std::move(*bytes);
  if (bytes.error().io) return io_err(*bytes.error().io);
  return err(Kind::StorageInvalid);
}

// The path must not exist yet (mkdir then fails as Io). The chmod sets 0700 even if the umask
// removed bits at creation. The parent is synced last so the new entry survives a crash.
StoreResult<void> create_new_private_directory(const fs::path& path, const fs::path& parent) {
  if (auto ok = require_private_dir(parent); !ok) return ok;
  if (::mkdir(path.c_str(), 0700) != 0) return io_err(storage::IoError::last_errno());
  if (::chmod(path.c_str(), 0700) != 0) return io_err(storage::IoError::last_errno());
  if (auto ok = require_private_dir(path); !ok) return ok;
  if (auto synced = storage::sync_directory(parent); !synced) return io_err(synced.error());
  return {};
}

// A record that cannot be serialized is reported as Malformed, not as Io.
template <typename Record>
StoreResult<std::string> canonical_of(const Record& record) {
  auto bytes = ops::canonical_bytes(record);
  if (!bytes) return malformed(kCannotSerialize);
  return std::move(*bytes);
}

// Validates a parsed record and requires the stored bytes to be its canonical form.
template <typename Record>
StoreResult<void> accept_stored(const Record& record, std::string_view bytes) {
  // Parsing alone is not enough: re-serializing must give the stored bytes exactly, so a file with
  // reordered keys or extra whitespace is rejected even though it parses.
  if (!record.validate()) return malformed(kContractInvalid);
  auto canonical = canonical_of(record);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != bytes) return malformed(kNotCanonical);
  return {};
}

// The restoration reader is tried first. If it parses the bytes but validation or canonical
// comparison fails, that error is returned and the note generation reader is never tried.
StoreResult<StoredOperationRequest> parse_request(std::string_view bytes) {
  if (auto r = ops::read_restoration_request(bytes)) {
    if (auto ok = accept_stored(*r, bytes); !ok) return std::unexpected(ok.error());
    return StoredOperationRequest{std::move(*r)};
  }
  if (auto r = ops::read_note_generation_request(bytes)) {
    if (auto ok = accept_stored(*r, bytes); !ok) return std::unexpected(ok.error());
    return StoredOperationRequest{std::move(*r)};
  }
  return malformed("request schema is not recognized");
}

StoreResult<StoredOperationResult> parse_result(std::string_view bytes) {
  if (auto r = ops::read_restoration_result(bytes)) {
    if (auto ok = accept_stored(*r, bytes); !ok) return std::unexpected(ok.error());
    return StoredOperationResult{std::move(*r)};
  }
  if (auto r = ops::read_note_generation_result(bytes)) {
    if (auto ok = accept_stored(*r, bytes); !ok) return std::unexpected(ok.error());
    return StoredOperationResult{std::move(*r)};
  }
  return malformed("result schema is not recognized");
}

// A directory without its request is Malformed, because publishing never leaves operations/
// holding a directory without one.
StoreResult<StoredOperationRequest> load_request(const fs::path& dir) {
  const fs::path path = dir / kRequestFile;
  auto st = look(path);
  if (!st) return std::unexpected(st.error());
  if (!*st) return malformed("operation request is missing");
  auto bytes = read_receipt_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_request(*bytes);
}

StoreResult<std::optional<StoredOperationResult>> load_result(const fs::path& dir) {
  const fs::path path = dir / kResultFile;
  auto st = look(path);
  if (!st) return std::unexpected(st.error());
  // An absent result is normal: the operation has not finished yet.
  if (!*st) return std::optional<StoredOperationResult>{};
  auto bytes = read_receipt_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto result = parse_result(*bytes);
  if (!result) return std::unexpected(result.error());
  return std::optional<StoredOperationResult>{std::move(*result)};
}

// Compares variant positions, so the request and result variants must list their kinds in matching
// order.
bool same_kind(const StoredOperationRequest& request, const StoredOperationResult& result) {
  return request.index() == result.index();
}

StoreResult<void> check_result_matches(const StoredOperationRequest& request,
                                       const StoredOperationResult& result) {
  // Identity is the operation id, meeting id and source transcript digest; all three must agree,
  // not only the kind.
  if (!same_kind(request, result) || identity(request) != identity(result)) {
    return malformed(kSchemasDisagree);
  }
  return {};
}

StoreResult<void> validate_request_contract(const StoredOperationRequest& request) {
  // The generic lambda calls validate() on whichever alternative is held.
  const bool ok = std::visit([](const auto& r) { return r.validate().has_value(); }, request);
  if (!ok) return malformed(kContractInvalid);
  return {};
}

StoreResult<void> validate_result_contract(const StoredOperationResult& result) {
  const bool ok = std::visit([](const auto& r) { return r.validate().has_value(); }, result);
  if (!ok) return malformed(kContractInvalid);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

std::string display(const OperationStoreError& error) {
  switch (error.kind) {
    case Kind::StorageInvalid: return "operation receipt storage is invalid";
    case Kind::Malformed: return "operation receipt is malformed: " + error.reason;
    case Kind::AlreadyExists: return "operation receipt already exists";
    case Kind::AlreadyExistsWithDifferentBytes:
      return "operation receipt already exists with different bytes";
    // An Io error without its io payload displays as an empty string.
    case Kind::Io: return error.io ? storage::display(*error.io) : std::string();
  }
  // Reached only if kind holds a value outside the listed cases.
  return {};
}

OperationIdentity identity(const StoredOperationRequest& request) {
  return std::visit(
      [](const auto& r) {
        return OperationIdentity{r.operation_id, r.meeting_id, r.source_transcript_sha256};
      },
      request);
}

OperationIdentity identity(const StoredOperationResult& result) {
  return std::visit(
      [](const auto& r) {
        return OperationIdentity{r.operation_id, r.meeting_id, r.source_transcript_sha256};
      },
      result);
}

StoreResult<std::string> canonical_bytes(const StoredOperationRequest& request) {
  return std::visit([](const auto& r) { return canonical_of(r); }, request);
}

StoreResult<std::string> canonical_bytes(const StoredOperationResult& result) {
  return std::visit([](const auto& r) { return canonical_of(r); }, result);
}

StoreResult<void> validate_commit_matches_receipts(const StoredOperationRequest& request,
                                                   const StoredOperationResult& result,
                                                   const ops::MeetingOperationCommit& commit) {
  // Digests are taken over re-serialized canonical bytes. Loading requires the stored bytes to
  // equal these, so the two agree for anything read from disk.
  auto request_bytes = canonical_bytes(request);
  if (!request_bytes) return std::unexpected(request_bytes.error());
  auto result_bytes = canonical_bytes(result);
  if (!result_bytes) return std::unexpected(result_bytes.error());
  const std::string request_digest = ops::digest_bytes(*request_bytes);
  const std::string result_digest = ops::digest_bytes(*result_bytes);

  bool binds = commit.request_sha256 == request_digest && commit.result_sha256 == result_digest;
  if (const auto* restore = std::get_if<ops::TranscriptRestorationRequest>(&request)) {
    const auto* restored = std::get_if<ops::TranscriptRestorationResult>(&result);
    // A restoration commit's current transcript must be the digest of the restored view, not the
    // request's source transcript.
    binds = binds && restored && commit.operation_id == restore->operation_id &&
            commit.meeting_id == restore->meeting_id &&
            commit.kind == ops::ProductOperationKind::RestoreWithheldTurn &&
            commit.outcome == ops::ProductOperationOutcome::TranscriptRestored &&
            commit.current_transcript_sha256 == restored->view.sha256;
  } else {
    // Any request that is not a restoration is read here as a note generation request.
    const auto& note_request = std::get<ops::NoteGenerationRequest>(request);
    const auto* note_result = std::get_if<ops::NoteGenerationResult>(&result);
    const bool accepted =
        note_result && note_result->status == ops::NoteGenerationStatus::Accepted;
    // The transcript is unchanged by note generation. The current note is the result's note when
    // the result is accepted and the request's prior note when it is rejected, and the outcome
    // must match that status.
    binds = binds && note_result && commit.operation_id == note_request.operation_id &&
            commit.meeting_id == note_request.meeting_id &&
            commit.kind == ops::ProductOperationKind::GenerateNote &&
            commit.outcome == (accepted ? ops::ProductOperationOutcome::NoteAccepted
                                        : ops::ProductOperationOutcome::NoteRejected) &&
            commit.current_transcript_sha256 == note_request.source_transcript_sha256 &&
            commit.current_note == (accepted ? note_result->note : note_request.prior_note);
  }
  if (!binds) return malformed("commit does not bind the stored receipts");
  return {};
}

// ---------------------------------------------------------------------------

StoreResult<OperationStore> OperationStore::open(const storage::StorageRoot& root, StepHook hook) {
  // Both paths come from the storage root; failing to resolve either one means the storage itself
  // is invalid.
  auto path = root.resolve(fs::path(kOperationsDirectory));
  if (!path) return err(Kind::StorageInvalid);
  auto staging = root.resolve(fs::path(kOperationsStagingDirectory));
  if (!staging) return err(Kind::StorageInvalid);
  auto st = look(*path);
  if (!st) return std::unexpected(st.error());
  // A missing operations directory is created, but only under a parent that is already private; an
  // existing one must already be 0700.
  if (!*st) {
    const fs::path parent = path->parent_path();
    if (parent.empty()) return err(Kind::StorageInvalid);
    if (auto made = create_new_private_directory(*path, parent); !made) {
      return std::unexpected(made.error());
    }
  } else if (!private_dir(**st)) {
    return err(Kind::StorageInvalid);
  }
  // Checked again after creation so the store is never opened on a directory that is not private.
  if (auto ok = require_private_dir(*path); !ok) return std::unexpected(ok.error());
  return OperationStore(std::move(*path), std::move(*staging), std::move(hook));
}

// Later writes only reuse an existing directory; a missing one is an Io error rather than being
// created.
StoreResult<fs::path> OperationStore::existing_operation_dir(const Uuid& operation_id) const {
  fs::path dir = operations_dir_ / ops::uuid_text(operation_id);
  if (auto ok = require_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// Writes are create-once. If the file exists, identical bytes give AlreadyExists and different
// bytes give AlreadyExistsWithDifferentBytes, so a caller can tell a replay from a conflict. If
// the file appears between the look and the create, the result is AlreadyExists without comparing
// bytes.
StoreResult<void> write_receipt(const fs::path& path, std::string_view bytes) {
  if (bytes.size() > kReceiptCap) return malformed("operation receipt exceeds its bounded size");
  auto st = look(path);
  if (!st) return std::unexpected(st.error());
  if (*st) {
    if (!private_file(**st)) return err(Kind::StorageInvalid);
    auto existing = read_receipt_bytes(path);
    if (!existing) return std::unexpected(existing.error());
    return err(*existing == bytes ? Kind::AlreadyExists : Kind::AlreadyExistsWithDifferentBytes);
  }
  if (auto written = storage::durable_create_new(path, bytes); !written) {
    if (written.error().already_exists()) return err(Kind::AlreadyExists);
    return io_err(written.error());
  }
  return {};
}

StoreResult<void> OperationStore::write_request(const StoredOperationRequest& request) const {
  if (auto ok = validate_request_contract(request); !ok) return ok;
  auto bytes = canonical_bytes(request);
  if (!bytes) return std::unexpected(bytes.error());
  const fs::path dir = operations_dir_ / ops::uuid_text(identity(request).operation_id);

  auto st = look(dir);
  if (!st) return std::unexpected(st.error());
  if (!*st) {
    // The size cap is checked here because this path writes the request directly, not through
    // write_receipt.
    if (bytes->size() > kReceiptCap) return malformed("operation receipt exceeds its bounded size");
    // Built aside and renamed in whole: operations/ never holds a directory
    // without its request.
    auto stage = staging::create_stage(staging_dir_);
    if (!stage) return io_err(stage.error());
    // On failure the partly built stage is removed so the next attempt starts clean.
    if (auto written = storage::durable_create_new(*stage / kRequestFile, *bytes); !written) {
      (void)staging::remove_tree(*stage);
      return io_err(written.error());
    }
    step("request-staged");
    // Publishing renames the whole stage into place, so the directory and its request appear
    // together.
    auto published = staging::publish(*stage, dir);
    if (published) {
      staging::discard_staging_parent(staging_dir_);
      step("request-published");
      return {};
    }
    (void)staging::remove_tree(*stage);
    staging::discard_staging_parent(staging_dir_);
    // Another writer published the same operation first: its request decides.
    if (!published.error().already_exists()) return io_err(published.error());
  }
  // Reached when the directory already existed or another writer published it first. write_receipt
  // then compares bytes, so a different request for the same id is reported as a conflict.
  if (auto ok = require_private_dir(dir); !ok) return ok;
  if (auto ok = write_receipt(dir / kRequestFile, *bytes); !ok) return ok;
  step("request-written");
  return {};
}

StoreResult<void> OperationStore::write_result(const Uuid& operation_id,
                                               const StoredOperationResult& result) const {
  // Validation comes first, so nothing is read from disk for an invalid result.
  if (auto ok = validate_result_contract(result); !ok) return ok;
  auto dir = existing_operation_dir(operation_id);
  if (!dir) return std::unexpected(dir.error());
  auto request = load_request(*dir);
  if (!request) return std::unexpected(request.error());
  // The stored request, not the caller, decides the kind and identity the result must carry.
  if (auto ok = check_result_matches(*request, result); !ok) return ok;
  auto bytes = canonical_bytes(result);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = write_receipt(*dir / kResultFile, *bytes); !ok) return ok;
  step("result-written");
  return {};
}

StoreResult<void> OperationStore::write_commit(const Uuid& operation_id,
                                               const ops::MeetingOperationCommit& commit,
                                               const meeting::MeetingRecord& meeting_record,
                                               std::string_view meeting_bytes) const {
  // Checks run in order: contract, receipts on disk, binding to their digests, then the meeting
  // record. A commit is written only after all of them pass.
  if (!commit.validate()) return malformed(kContractInvalid);
  auto dir = existing_operation_dir(operation_id);
  if (!dir) return std::unexpected(dir.error());
  auto request = load_request(*dir);
  if (!request) return std::unexpected(request.error());
  auto result = load_result(*dir);
  if (!result) return std::unexpected(result.error());
  // A commit is terminal, so it cannot be written before the result it binds.
  if (!*result) return malformed("terminal commit lacks a result");
  if (auto ok = validate_commit_matches_receipts(*request, **result, commit); !ok) return ok;
  // Also ties the commit to the meeting record and its bytes, which the receipts alone cannot
  // check.
  if (!ops::validate_commit_meeting(commit, meeting_record, meeting_bytes)) {
    return malformed(kContractInvalid);
  }
  auto bytes = canonical_of(commit);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = write_receipt(*dir / kCommitFile, *bytes); !ok) return ok;
  step("commit-written");
  return {};
}

StoreResult<StoredOperationReceipt> OperationStore::load_from_dir(const fs::path& dir,
                                                                  const Uuid& operation_id) const {
  if (auto ok = require_private_dir(dir); !ok) return std::unexpected(ok.error());
  auto request = load_request(dir);
  if (!request) return std::unexpected(request.error());
  // The directory name and the request's own id must agree, so a request moved into another
  // directory is rejected.
  if (identity(*request).operation_id != operation_id) {
    return malformed("request identifier differs from directory");
  }
  auto result = load_result(dir);
  if (!result) return std::unexpected(result.error());
  if (*result) {
    // Only a present result is checked; a request alone is a valid nonterminal operation.
    if (auto ok = check_result_matches(*request, **result); !ok) return std::unexpected(ok.error());
  }
  StoredOperationReceipt receipt{std::move(*request), std::move(*result), std::nullopt};

  const fs::path commit_path = dir / kCommitFile;
  auto st = look(commit_path);
  if (!st) return std::unexpected(st.error());
  if (*st) {
    auto bytes = read_receipt_bytes(commit_path);
    if (!bytes) return std::unexpected(bytes.error());
    // The commit is held to the same canonical and binding rules that write_commit applied before
    // writing it.
    auto commit = ops::read_meeting_operation_commit(*bytes);
    if (!commit) return malformed("commit schema is not recognized");
    if (auto ok = accept_stored(*commit, *bytes); !ok) return std::unexpected(ok.error());
    if (!receipt.result) return malformed("terminal commit lacks a result");
    if (auto ok = validate_commit_matches_receipts(receipt.request, *receipt.result, *commit); !ok) {
      return std::unexpected(ok.error());
    }
    receipt.commit = std::move(*commit);
  }
  return receipt;
}

StoreResult<std::map<Uuid, StoredOperationReceipt>> OperationStore::scan() const {
  if (auto ok = require_private_dir(operations_dir_); !ok) return std::unexpected(ok.error());
  std::map<Uuid, StoredOperationReceipt> out;
  std::error_code ec;
  fs::directory_iterator it(operations_dir_, ec);
  if (ec) return io_err(storage::IoError::from_code(ec));
  // The iterator reports errors through ec both when it is built and on each increment, so ec is
  // checked at the top of every pass and once more after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_err(storage::IoError::from_code(ec));
    const fs::path entry = it->path();
    auto st = fsx::status_path_nofollow(AT_FDCWD, entry.string());
    if (!st) return io_err(storage::IoError::from_code(st.error()));
    // Any entry that is not a 0700 directory, including a stray file or link, makes the whole scan
    // fail as StorageInvalid rather than being skipped.
    if (!private_dir(*st)) return err(Kind::StorageInvalid);
    const std::string name = entry.filename().string();
    auto id = uuid::parse(name);
    if (!id) return malformed("operation directory name is invalid");
    // A name that parses but is not the canonical text of its id is rejected, so each operation
    // has only one possible directory name.
    if (ops::uuid_text(*id) != name) return malformed("operation directory name is not canonical");
    auto receipt = load_from_dir(entry, *id);
    if (!receipt) return std::unexpected(receipt.error());
    // A second insert under one id is reported as Malformed instead of overwriting the first
    // receipt.
    if (!out.emplace(*id, std::move(*receipt)).second) {
      return malformed("duplicate operation identifier");
    }
  }
  if (ec) return io_err(storage::IoError::from_code(ec));
  return out;
}

StoreResult<std::vector<std::pair<Uuid, StoredOperationReceipt>>>
OperationStore::nonterminal_for_meeting(std::string_view meeting_id) const {
  // Built on a full scan, so one broken operation anywhere makes this query fail for every
  // meeting.
  auto all = scan();
  if (!all) return std::unexpected(all.error());
  std::vector<std::pair<Uuid, StoredOperationReceipt>> out;
  for (auto& [id, receipt] : *all) {
    if (receipt.commit) continue;
    // Uncommitted operations only. The meeting id is matched against the canonical uuid_text of
    // the request's meeting id, so the caller must pass that form.
    if (ops::uuid_text(identity(receipt.request).meeting_id) != meeting_id) continue;
    out.emplace_back(id, std::move(receipt));
  }
  return out;  // the map already orders ids by their bytes, i.e. their text
}

StoreResult<bool> OperationStore::has_nonterminal_operation(std::string_view meeting_id) const {
  auto found = nonterminal_for_meeting(meeting_id);
  if (!found) return std::unexpected(found.error());
  // True when at least one operation for the meeting still lacks a commit.
  return !found->empty();
}

StoreResult<void> OperationStore::remove_staging_leftovers(const storage::StorageRoot& root) {
  // The whole staging tree is removed: stages from interrupted write_request calls that were never
  // published.
  auto staging = root.resolve(fs::path(kOperationsStagingDirectory));
  if (!staging) return err(Kind::StorageInvalid);
  if (auto removed = staging::remove_tree(*staging); !removed) return io_err(removed.error());
  return {};
}

}  // namespace session_core::operation_store
