// The user's organisation of the library: custom meeting titles and folder
// membership, kept in one small file, library/metadata.json
// ("library-metadata/1"), written compactly with its keys in a fixed order.
//
// Reading never fails: an unusable file becomes an Unavailable state, and the
// library goes on without titles and folders. Every state carries a 32-byte
// identity; two reads give the same identity exactly when they saw the same
// situation on disk, so a view built from one read can tell it is stale.
//
// Changes are optimistic: the title change names the revision it last showed,
// the trash and restore changes compare two reads of their own. Nothing here
// takes a lock or starts a thread; callers serialise changes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"
#include "storage.hpp"

namespace session_core::retention {
class AppDataWriterLock;
}

namespace session_core::library_metadata {

inline constexpr std::string_view kSchema = "library-metadata/1";
inline constexpr std::string_view kLibraryDir = "library";
inline constexpr std::string_view kMetadataFileName = "metadata.json";
inline constexpr std::uint64_t kMaxMetadataBytes = 1048576;
inline constexpr std::size_t kMaxLabelScalars = 120;

using Identity = digest::Sha256Bytes;

struct Folder {
  std::string id;    // canonical version-4 UUID
  std::string name;  // a valid label
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct MeetingMetadata {
  std::string meeting_id;
  std::optional<std::string> title;
  std::optional<std::string> folder_id;
  friend bool operator==(const MeetingMetadata&, const MeetingMetadata&) = default;
};

// A document as parsed, before validation.
struct MetadataWire {
  std::uint64_t revision = 0;
  std::vector<Folder> folders;
  std::vector<MeetingMetadata> meetings;
};

// A validated document: folders strictly ascending by id, meetings strictly
// ascending by meeting id, every folder id of an entry naming a folder.
struct MetadataDocument {
  std::uint64_t revision = 0;
  std::vector<Folder> folders;
  std::vector<MeetingMetadata> meetings;
  friend bool operator==(const MetadataDocument&, const MetadataDocument&) = default;
};

// The working copy a change edits before it is serialised.
struct Draft {
  std::vector<Folder> folders;
  std::vector<MeetingMetadata> meetings;

  MeetingMetadata* find(std::string_view meeting_id);
  // Inserts at the sorted position by meeting id (byte order).
  void insert_row(MeetingMetadata row);
};

class MetadataState {
 public:
  enum class Kind : std::uint8_t { Absent, Loaded, Unavailable };

  static MetadataState absent();
  static MetadataState loaded(MetadataDocument document, Identity identity);
  static MetadataState unavailable(Identity identity);

  Kind kind() const { return kind_; }
  const Identity& identity() const { return identity_; }
  // Set only for Loaded.
  const std::optional<MetadataDocument>& document() const { return document_; }
  // The revision in force: 0 for Absent, the document's for Loaded, none for Unavailable.
  std::optional<std::uint64_t> revision() const;

  // An Unavailable state whose identity is SHA-256 of
  // "library-metadata/1:relative-validation-failed:" and this state's identity.
  MetadataState unavailable_after_relative_validation() const;

  friend bool operator==(const MetadataState&, const MetadataState&) = default;

 private:
  Kind kind_ = Kind::Absent;
  Identity identity_{};
  std::optional<MetadataDocument> document_;
};

// The facts of an open regular file that must not change while it is trusted.
struct FdIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t generation = 0;
  std::uint32_t link_count = 0;
  std::int64_t size = 0;
  fsx::Timestamp modified;
  fsx::Timestamp changed;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const FdIdentity&, const FdIdentity&) = default;
};

// The same for the open library directory.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t generation = 0;
  fsx::Timestamp modified;
  fsx::Timestamp changed;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// Why a file that exists (or may exist) cannot be used.
enum class UnavailableReason : std::uint8_t {
  UnsafeLibrary,
  MissingStateChanged,
  UnsafeFile,
  Oversize,
  ReadFailed,
  BindingChanged,
};
// "unsafe-library", "missing-state-changed", ...
std::string_view reason_text(UnavailableReason reason);

// SHA-256 of "library-metadata/1:<reason>" followed by the no-follow facts of
// `library` and `library/metadata.json` (twelve numbers each, or ":error:<errno>").
Identity unavailable_identity(const storage::StorageRoot& root, UnavailableReason reason);

struct MetadataChange {
  std::uint64_t revision = 0;  // the revision now in force
  bool changed = false;        // whether the file was written
  friend bool operator==(const MetadataChange&, const MetadataChange&) = default;
};

struct MetadataError {
  enum class Kind : std::uint8_t { InvalidRequest, MetadataUnavailable, RevisionConflict, WriteFailed };
  Kind kind = Kind::InvalidRequest;
  std::uint64_t current_revision = 0;  // RevisionConflict only
  friend bool operator==(const MetadataError&, const MetadataError&) = default;
};

// ---------------------------------------------------------------------------
// Small rules

// NFC, no White_Space at either end, 1 to 120 scalars, none of U+0000-U+001F,
// U+007F-U+009F, "/", "\", U+2028, U+2029.
bool valid_label(std::string_view text);
// NFC, then trimmed, then `valid_label`; nothing when the rule fails.
std::optional<std::string> normalized_label(std::string_view input);
// A version-4 RFC-variant UUID whose canonical lower-case text is `text`.
bool canonical_uuid(std::string_view text);
// SHA-256 of the bytes.
Identity identity(std::string_view bytes);
// A valid meeting id whose meetings/<id>/meeting.json is an existing regular file.
bool meeting_is_present(const storage::StorageRoot& root, std::string_view meeting_id);

// The strict reader (keys in canonical order only) followed by validation.
// The error text never reaches the user.
std::expected<MetadataWire, std::string> parse_wire(std::string_view bytes);
std::expected<MetadataDocument, std::string> validate(MetadataWire wire);
// The compact form of a draft at `revision`, re-read before it is handed out.
std::expected<std::string, MetadataError> serialize(const Draft& draft, std::uint64_t revision);

// ---------------------------------------------------------------------------
// Operations

MetadataState read_library_metadata(const storage::StorageRoot& root);

std::expected<MetadataChange, MetadataError> set_meeting_title(const storage::StorageRoot& root,
                                                               std::uint64_t expected_revision,
                                                               std::string_view meeting_id,
                                                               const std::optional<std::string>& title);

// True when the operation failed. A file that is absent or unreadable is left
// alone and counts as success, so it never blocks trashing or deletion.
bool forget_meeting(const storage::StorageRoot& root, std::string_view meeting_id);

// True when the operation failed. A folder that no longer exists is dropped;
// the title is reinstated as given.
bool reinstate_meeting_organization(const storage::StorageRoot& root, std::string_view meeting_id,
                                    const std::optional<std::string>& title,
                                    const std::optional<std::string>& folder_id);

}  // namespace session_core::library_metadata

namespace session_core::retention {

// The writer of the library's organisation: it exists only where this process
// holds the app-data writer lock, and works on that lock's storage root.
class LibraryOrganizationAuthority {
 public:
  explicit LibraryOrganizationAuthority(const AppDataWriterLock& lock);

  std::expected<library_metadata::MetadataChange, library_metadata::MetadataError> set_meeting_title(
      std::uint64_t expected_revision, std::string_view meeting_id,
      const std::optional<std::string>& title) const;

  const storage::StorageRoot& root() const { return root_; }

 private:
  storage::StorageRoot root_;
};

}  // namespace session_core::retention
