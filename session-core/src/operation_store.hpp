// The operation store: the crash-safe record of product operations under
// operations/<operation_id>/ of the storage root.
//
// Each operation directory holds request.json, then result.json, then the
// terminal commit.json, each written once with a create-new write in its
// canonical bytes and never changed. Which files exist is the operation's
// state; an operation without commit.json is nonterminal and blocks
// destructive operations on its meeting. Every query reads the disk afresh.
//
// An operation directory is published whole: it is built with its request.json
// under ".operations-staging/<uuid>/" in the storage root and renamed into
// operations/ without replacing anything, so a crash can never leave an
// operation directory without its request (which would make every scan, and so
// every deletion and Trash move, fail). `remove_staging_leftovers` clears what a
// crash left in the staging directory; call it at start-up only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "meeting.hpp"
#include "operations.hpp"
#include "storage.hpp"
#include "transcript_restoration.hpp"

namespace session_core::operation_store {

using operations::Uuid;

inline constexpr std::size_t kReceiptCap = 262144;
inline constexpr std::string_view kOperationsDirectory = "operations";
inline constexpr std::string_view kOperationsStagingDirectory = ".operations-staging";

enum class OperationStoreErrorKind {
  StorageInvalid,
  Malformed,
  AlreadyExists,
  AlreadyExistsWithDifferentBytes,
  Io,
};

struct OperationStoreError {
  OperationStoreErrorKind kind;
  std::string reason;                  // Malformed: the fixed reason
  std::optional<storage::IoError> io;  // Io: the I/O error

  static OperationStoreError of(OperationStoreErrorKind kind) { return {kind, {}, {}}; }
  static OperationStoreError malformed(std::string_view reason) {
    return {OperationStoreErrorKind::Malformed, std::string(reason), {}};
  }
  static OperationStoreError from_io(storage::IoError error) {
    return {OperationStoreErrorKind::Io, {}, std::move(error)};
  }
};

// "operation receipt storage is invalid", "operation receipt is malformed:
// {reason}", "operation receipt already exists", "operation receipt already
// exists with different bytes", or the I/O error's own text.
std::string display(const OperationStoreError& error);

template <typename T>
using StoreResult = std::expected<T, OperationStoreError>;

using StoredOperationRequest =
    std::variant<operations::NoteGenerationRequest, operations::TranscriptRestorationRequest>;
using StoredOperationResult =
    std::variant<operations::NoteGenerationResult, operations::TranscriptRestorationResult>;

struct StoredOperationReceipt {
  StoredOperationRequest request;
  std::optional<StoredOperationResult> result;
  std::optional<operations::MeetingOperationCommit> commit;
};

// Called with a step name right after each durable step: "request-staged",
// "request-published", "request-written" (into an existing directory),
// "result-written", "commit-written". Crash tests stop the process there.
using StepHook = std::function<void(std::string_view step)>;

class OperationStore {
 public:
  // Creates operations/ (0700, parent flushed) when it is missing.
  static StoreResult<OperationStore> open(const storage::StorageRoot& root, StepHook hook = {});

  // Every operation by id; the first error ends the scan.
  StoreResult<std::map<Uuid, StoredOperationReceipt>> scan() const;

  StoreResult<void> write_request(const StoredOperationRequest& request) const;
  StoreResult<void> write_result(const Uuid& operation_id,
                                 const StoredOperationResult& result) const;
  // Binds the commit to the stored request and result and to the exact bytes
  // of the committed meeting.json before writing it.
  StoreResult<void> write_commit(const Uuid& operation_id,
                                 const operations::MeetingOperationCommit& commit,
                                 const meeting::MeetingRecord& meeting_record,
                                 std::string_view meeting_bytes) const;

  // Operations without commit whose request names the meeting (lower-case
  // UUID text), sorted by operation id.
  StoreResult<std::vector<std::pair<Uuid, StoredOperationReceipt>>> nonterminal_for_meeting(
      std::string_view meeting_id) const;
  // Whether any such operation exists (what destructive operations ask).
  StoreResult<bool> has_nonterminal_operation(std::string_view meeting_id) const;

  // Removes the staging directory a crashed write_request left behind.
  static StoreResult<void> remove_staging_leftovers(const storage::StorageRoot& root);

  const std::filesystem::path& path() const { return operations_dir_; }

  // Inner steps, public for their own tests.
  StoreResult<std::filesystem::path> existing_operation_dir(const Uuid& operation_id) const;
  StoreResult<StoredOperationReceipt> load_from_dir(const std::filesystem::path& dir,
                                                    const Uuid& operation_id) const;

 private:
  OperationStore(std::filesystem::path operations_dir, std::filesystem::path staging_dir,
                 StepHook hook)
      : operations_dir_(std::move(operations_dir)),
        staging_dir_(std::move(staging_dir)),
        hook_(std::move(hook)) {}
  void step(std::string_view name) const {
    if (hook_) hook_(name);
  }

  std::filesystem::path operations_dir_;
  std::filesystem::path staging_dir_;
  StepHook hook_;
};

// Writes one receipt create-new in the given bytes: over 262144 bytes is
// Malformed; an existing file is never touched (AlreadyExists when its bytes
// are the same, AlreadyExistsWithDifferentBytes otherwise).
StoreResult<void> write_receipt(const std::filesystem::path& path, std::string_view bytes);

// The identity every stored request and result carries.
struct OperationIdentity {
  Uuid operation_id{};
  Uuid meeting_id{};
  std::string source_transcript_sha256;
  friend bool operator==(const OperationIdentity&, const OperationIdentity&) = default;
};
OperationIdentity identity(const StoredOperationRequest& request);
OperationIdentity identity(const StoredOperationResult& result);

// Canonical bytes of a stored record ("receipt cannot be serialized").
StoreResult<std::string> canonical_bytes(const StoredOperationRequest& request);
StoreResult<std::string> canonical_bytes(const StoredOperationResult& result);

// The commit names the request's operation and meeting, the right kind and
// outcome, the digests of both receipts and the transcript (and note) they
// leave current.
StoreResult<void> validate_commit_matches_receipts(const StoredOperationRequest& request,
                                                   const StoredOperationResult& result,
                                                   const operations::MeetingOperationCommit& commit);

}  // namespace session_core::operation_store
