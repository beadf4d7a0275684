/*
 * Reads, validates and rewrites a library's JSON metadata file, which holds folders and
 * per-meeting titles and folder assignments. Reading lstat-checks the library directory, opens it
 * and the file without following links, reads a bounded number of bytes, then re-checks that path,
 * directory and file identities did not move; the result is a MetadataState that is Absent, Loaded
 * or Unavailable, each carrying an identity digest. Each writer reads the current state, edits a
 * Draft copy and hands it to finish, which drops empty rows, skips no-op writes, bumps the
 * revision and durably replaces the file. serialize re-parses and validates its own output, so any
 * bytes it returns pass parse_wire and validate.
 */
#include "library_metadata.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "json.hpp"
#include "meeting.hpp"
#include "unicode_text.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace session_core::library_metadata {

namespace fs = std::filesystem;

namespace {

// Hashed by MetadataState::absent, so every absent state carries the same identity no matter which
// library it describes.
constexpr std::string_view kAbsentText = "library-metadata/1:absent";
constexpr std::string_view kRelativeValidationText = "library-metadata/1:relative-validation-failed:";
constexpr std::string_view kOrderError = "missing, duplicate, unknown, or out-of-order field";

// Packs the two status booleans into kernel inode-flag bits so identities can compare them as one
// number.
std::uint32_t flag_bits(const fsx::FileStatus& status) {
  return (status.immutable ? FS_IMMUTABLE_FL : 0u) | (status.append_only ? FS_APPEND_FL : 0u);
}

// Directory identities leave out link count and size; the file identity below includes them.
DirectoryIdentity directory_identity(const fsx::FileStatus& status, std::uint32_t generation) {
  return DirectoryIdentity{status.device, status.inode,   generation,    status.modified,
                           status.changed, status.mode, status.uid, flag_bits(status)};
}

// Link count and size are included so that a rewrite or a new hard link between the two checks in
// read_library_metadata makes the compared identities differ.
FdIdentity fd_identity(const fsx::FileStatus& status, std::uint32_t generation) {
  return FdIdentity{status.device,   status.inode,   generation,  status.links,     status.size,
                    status.modified, status.changed, status.mode, status.uid, flag_bits(status)};
}

// The library directory open on `fd` is still a 0700 directory of ours; its identity.
std::optional<DirectoryIdentity> check_directory(int fd) {
  auto status = fsx::status_fd(fd);
  // Masking with 07777 drops the file-type bits, and the exact comparison with 0700 also rejects
  // setuid, setgid or sticky bits.
  if (!status || !S_ISDIR(status->mode) || (status->mode & 07777) != 0700 || status->uid != ::geteuid()) {
    return std::nullopt;
  }
  return directory_identity(*status, fsx::generation(fd));
}

// The path leads (without following links) to the object open on `fd`.
bool path_is_fd(const fs::path& path, int fd) {
  auto by_path = fsx::status_path_nofollow(AT_FDCWD, path.native());
  auto by_fd = fsx::status_fd(fd);
  // Only device and inode are compared: this catches a different object swapped in at the path,
  // while changes to the same inode are left to the identity comparisons.
  return by_path && by_fd && by_path->device == by_fd->device && by_path->inode == by_fd->inode;
}

std::optional<FdIdentity> check_file(int fd) {
  // The size limit passed here is INT64_MAX, so the real size limit is applied by the caller
  // against kMaxMetadataBytes.
  auto observed = storage::require_private_file(fd, INT64_MAX);
  if (!observed) return std::nullopt;
  auto status = fsx::status_fd(fd);
  if (!status) return std::nullopt;
  return fd_identity(*status, fsx::generation(fd));
}

// Appends either ":error:" with the error code, or twelve colon-separated numbers describing the
// object; generation stays 0 when the open fails, as it does for a symlink under O_NOFOLLOW.
// O_NONBLOCK keeps the open from waiting on a FIFO.
void append_facts(std::string& text, const fs::path& path) {
  auto status = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (!status) {
    text += ":error:" + std::to_string(status.error().value());
    return;
  }
  std::uint32_t generation = 0;
  if (auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {
    generation = fsx::generation(fd->get());
  }
  const std::uint64_t fields[] = {
      status->device,
      status->inode,
      generation,
      status->uid,
      status->mode,
      status->links,
      static_cast<std::uint64_t>(status->size),
      flag_bits(*status),
      static_cast<std::uint64_t>(status->modified.seconds),
      status->modified.nanoseconds,
      static_cast<std::uint64_t>(status->changed.seconds),
      status->changed.nanoseconds,
  };
  for (std::uint64_t field : fields) text += ":" + std::to_string(field);
}

// Plain path join with no resolve check; used for the nofollow status lookups.
fs::path library_path(const storage::StorageRoot& root) { return root.path() / std::string(kLibraryDir); }

MetadataState unavailable(const storage::StorageRoot& root, UnavailableReason reason) {
  return MetadataState::unavailable(unavailable_identity(root, reason));
}

// Strict rise means sorted with no duplicates; empty and one-element lists pass. Keys "a","b","b"
// fail at i = 2 because "b" < "b" is false.
bool rises_strictly(const auto& items, auto key) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!(key(items[i - 1]) < key(items[i]))) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> null_or_string(const json::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(std::string("invalid type: expected null or string"));
}

// The members of `object` must be exactly `keys`, in that order.
std::expected<void, std::string> keys_in_order(const json::Json& object,
                                               std::initializer_list<std::string_view> keys,
                                               std::string_view expectation) {
  // Walks the object's iteration order against `keys`; a missing or misplaced key fails inside the
  // loop, and any member left after the last key fails below. For a folder with members id, name,
  // x, the loop passes and x triggers "unknown or duplicate field".
  if (!object.is_object()) return std::unexpected("invalid type: expected " + std::string(expectation));
  auto it = object.begin();
  for (std::string_view key : keys) {
    if (it == object.end() || it.key() != key) return std::unexpected(std::string(kOrderError));
    ++it;
  }
  if (it != object.end()) return std::unexpected(std::string("unknown or duplicate field"));
  return {};
}

// Entries with neither a title nor a folder say nothing and are dropped.
void drop_empty_rows(Draft& draft) {
  std::erase_if(draft.meetings, [](const MeetingMetadata& m) { return !m.title && !m.folder_id; });
}

enum class Finish : std::uint8_t { Unchanged, Written };

// The shared end of every change: compare, bump the revision, serialise, write.
std::expected<Finish, MetadataError> finish(const storage::StorageRoot& root, Draft draft,
                                            const std::vector<Folder>& current_folders,
                                            const std::vector<MeetingMetadata>& current_meetings,
                                            std::uint64_t current_revision) {
  // Dropping empty rows before comparing means a draft that differs only by an empty row counts as
  // Unchanged and is not written.
  drop_empty_rows(draft);
  // No write and no revision bump when nothing changed.
  if (draft.folders == current_folders && draft.meetings == current_meetings) return Finish::Unchanged;
  // revision + 1 would wrap at UINT64_MAX, so that case is refused as an invalid request.
  if (current_revision == UINT64_MAX) return std::unexpected(MetadataError{MetadataError::Kind::InvalidRequest});
  // serialize returns only bytes that it has re-parsed and validated.
  auto bytes = serialize(draft, current_revision + 1);
  if (!bytes) return std::unexpected(bytes.error());
  auto dir = root.resolve(std::string(kLibraryDir));
  if (!dir) return std::unexpected(MetadataError{MetadataError::Kind::WriteFailed});
  std::error_code ec;
  // symlink_status does not follow links, so the directory is created only when nothing is present
  // at the path.
  if (!fs::exists(fs::symlink_status(*dir, ec))) {
    if (!storage::create_private_dir(*dir)) return std::unexpected(MetadataError{MetadataError::Kind::WriteFailed});
  }
  if (!storage::durable_replace(*dir / std::string(kMetadataFileName), *bytes)) {
    return std::unexpected(MetadataError{MetadataError::Kind::WriteFailed});
  }
  return Finish::Written;
}

// Snapshot of a readable state: the revision writers must compare against plus copies of its
// folders and meetings.
struct Current {
  std::uint64_t revision = 0;
  std::vector<Folder> folders;
  std::vector<MeetingMetadata> meetings;
};

// Absent counts as revision 0 with nothing in it; Unavailable gives nothing.
std::optional<Current> current_of(const MetadataState& state) {
  switch (state.kind()) {
    case MetadataState::Kind::Absent: return Current{};
    case MetadataState::Kind::Loaded:
      return Current{state.document()->revision, state.document()->folders, state.document()->meetings};
    case MetadataState::Kind::Unavailable: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

MeetingMetadata* Draft::find(std::string_view meeting_id) {
  for (auto& row : meetings) {
    if (row.meeting_id == meeting_id) return &row;
  }
  return nullptr;
}

void Draft::insert_row(MeetingMetadata row) {
  // lower_bound keeps `meetings` sorted by meeting_id, which holds only if the list was already
  // sorted, as validate requires. A duplicate id would land before the existing row, so callers
  // use find first.
  auto at = std::lower_bound(meetings.begin(), meetings.end(), row.meeting_id,
                             [](const MeetingMetadata& m, const std::string& id) { return m.meeting_id < id; });
  meetings.insert(at, std::move(row));
}

MetadataState MetadataState::absent() {
  MetadataState state;
  state.kind_ = Kind::Absent;
  state.identity_ = library_metadata::identity(kAbsentText);
  return state;
}

MetadataState MetadataState::loaded(MetadataDocument document, Identity identity) {
  MetadataState state;
  state.kind_ = Kind::Loaded;
  state.identity_ = identity;
  state.document_ = std::move(document);
  return state;
}

MetadataState MetadataState::unavailable(Identity identity) {
  MetadataState state;
  state.kind_ = Kind::Unavailable;
  state.identity_ = identity;
  return state;
}

// Absent reports revision 0, matching current_of, so a first write must expect revision 0.
std::optional<std::uint64_t> MetadataState::revision() const {
  if (kind_ == Kind::Absent) return 0;
  if (kind_ == Kind::Loaded) return document_->revision;
  return std::nullopt;
}

MetadataState MetadataState::unavailable_after_relative_validation() const {
  std::string text(kRelativeValidationText);
  // The raw digest bytes are appended after the prefix, so the new identity is fixed for a given
  // old identity yet never equals it.
  text.append(reinterpret_cast<const char*>(identity_.data()), identity_.size());
  return unavailable(library_metadata::identity(text));
}

std::string_view reason_text(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::UnsafeLibrary: return "unsafe-library";
    case UnavailableReason::MissingStateChanged: return "missing-state-changed";
    case UnavailableReason::UnsafeFile: return "unsafe-file";
    case UnavailableReason::Oversize: return "oversize";
    case UnavailableReason::ReadFailed: return "read-failed";
    case UnavailableReason::BindingChanged: return "binding-changed";
  }
  // Reached only for a value outside the listed enumerators.
  return "unsafe-file";
}

Identity unavailable_identity(const storage::StorageRoot& root, UnavailableReason reason) {
  // Text is schema, reason, then facts for the directory and for the file; the digest changes
  // whenever any of those facts changes.
  std::string text = std::string(kSchema) + ":" + std::string(reason_text(reason));
  const fs::path library = library_path(root);
  append_facts(text, library);
  append_facts(text, library / std::string(kMetadataFileName));
  return identity(text);
}

Identity identity(std::string_view bytes) { return digest::sha256(bytes); }

bool valid_label(std::string_view text) {
  if (!unicode_text::is_nfc(text)) return false;
  const std::u32string scalars = unicode_text::scalars(text);
  // The length limit counts Unicode scalars, not bytes.
  if (scalars.empty() || scalars.size() > kMaxLabelScalars) return false;
  if (unicode_text::is_white_space(scalars.front()) || unicode_text::is_white_space(scalars.back())) return false;
  for (char32_t c : scalars) {
    // Rejects C0 controls, DEL and C1 controls, both slashes, and the Unicode line and paragraph
    // separators.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\' || c == 0x2028 || c == 0x2029) {
      return false;
    }
  }
  // Invalid UTF-8 would have come back as U+FFFD; the bytes must round-trip.
  return unicode_text::to_utf8(scalars) == text;
}

std::optional<std::string> normalized_label(std::string_view input) {
  // NFC first, then trim, then validate, so "  Notes " becomes "Notes"; input that still fails
  // validation gives nullopt.
  std::string label = unicode_text::trim_white_space(unicode_text::nfc(input));
  if (!valid_label(label)) return std::nullopt;
  return label;
}

bool canonical_uuid(std::string_view text) {
  auto bytes = uuid::parse(text);
  if (!bytes) return false;
  // The text must equal the library's own formatting of the parsed bytes. The checks below require
  // version nibble 4 in byte 6 and the RFC 4122 variant (0x80 to 0xBF) in byte 8.
  if (uuid::format(*bytes) != text) return false;
  return ((*bytes)[6] >> 4) == 4 && (*bytes)[8] >= 0x80 && (*bytes)[8] <= 0xBF;
}

bool meeting_is_present(const storage::StorageRoot& root, std::string_view meeting_id) {
  if (!meeting::valid_opaque_id(meeting_id)) return false;
  auto path = root.resolve(fs::path(std::string(storage::kMeetingsDir)) / std::string(meeting_id) /
                           std::string(meeting::kMeetingFileName));
  if (!path) return false;
  // Nofollow status means a symlink at the meeting file's place is not a regular file and counts
  // as absent.
  auto status = fsx::status_path_nofollow(AT_FDCWD, path->native());
  return status && S_ISREG(status->mode);
}

std::expected<MetadataWire, std::string> parse_wire(std::string_view bytes) {
  // Only structure and types are checked here; identifiers, labels, references and ordering are
  // checked in validate.
  auto value = json::parse_strict(bytes);
  if (!value) return std::unexpected(value.error().message);
  const json::Json& top = *value;
  if (auto r = keys_in_order(top, {"schema", "revision", "folders", "meetings"},
                             "library-metadata/1 in canonical key order");
      !r) {
    return std::unexpected(r.error());
  }
  if (!top["schema"].is_string() || top["schema"].get<std::string>() != kSchema) {
    return std::unexpected(std::string("wrong schema"));
  }
  MetadataWire wire;
  // The revision must come out as an unsigned 64-bit value via json::get_u64.
  auto revision = json::get_u64(top, "revision");
  if (!revision) return std::unexpected(revision.error().message);
  wire.revision = *revision;
  if (!top["folders"].is_array() || !top["meetings"].is_array()) {
    return std::unexpected(std::string("invalid type: expected a sequence"));
  }
  for (const json::Json& folder : top["folders"]) {
    if (auto r = keys_in_order(folder, {"id", "name"}, "folder in canonical key order"); !r) {
      return std::unexpected(r.error());
    }
    if (!folder["id"].is_string() || !folder["name"].is_string()) {
      return std::unexpected(std::string("invalid type: expected a string"));
    }
    wire.folders.push_back(Folder{folder["id"].get<std::string>(), folder["name"].get<std::string>()});
  }
  for (const json::Json& entry : top["meetings"]) {
    if (auto r = keys_in_order(entry, {"meeting_id", "title", "folder_id"}, "meeting metadata in canonical key order");
        !r) {
      return std::unexpected(r.error());
    }
    if (!entry["meeting_id"].is_string()) return std::unexpected(std::string("invalid type: expected a string"));
    auto title = null_or_string(entry["title"]);
    if (!title) return std::unexpected(title.error());
    auto folder_id = null_or_string(entry["folder_id"]);
    if (!folder_id) return std::unexpected(folder_id.error());
    wire.meetings.push_back(MeetingMetadata{entry["meeting_id"].get<std::string>(), *title, *folder_id});
  }
  return wire;
}

std::expected<MetadataDocument, std::string> validate(MetadataWire wire) {
  for (const Folder& folder : wire.folders) {
    if (!canonical_uuid(folder.id) || !valid_label(folder.name)) return std::unexpected(std::string("invalid folders"));
  }
  // Folder ids must rise strictly, which rules out duplicates as well as disorder.
  if (!rises_strictly(wire.folders, [](const Folder& f) -> const std::string& { return f.id; })) {
    return std::unexpected(std::string("invalid folders"));
  }
  for (const MeetingMetadata& m : wire.meetings) {
    if (!meeting::valid_opaque_id(m.meeting_id)) return std::unexpected(std::string("invalid meetings"));
    if (m.title && !valid_label(*m.title)) return std::unexpected(std::string("invalid meetings"));
    // A folder_id must name a folder in the same document; a null folder_id is allowed.
    if (m.folder_id && std::none_of(wire.folders.begin(), wire.folders.end(),
                                    [&](const Folder& f) { return f.id == *m.folder_id; })) {
      return std::unexpected(std::string("invalid meetings"));
    }
  }
  if (!rises_strictly(wire.meetings, [](const MeetingMetadata& m) -> const std::string& { return m.meeting_id; })) {
    return std::unexpected(std::string("invalid meetings"));
  }
  return MetadataDocument{wire.revision, std::move(wire.folders), std::move(wire.meetings)};
}

std::expected<std::string, MetadataError> serialize(const Draft& draft, std::uint64_t revision) {
  json::Json top = json::Json::object();
  top["schema"] = kSchema;
  // Members are inserted in the canonical order parse_wire requires; if the writer emitted another
  // order, the re-parse below would reject the bytes.
  top["revision"] = revision;
  json::Json folders = json::Json::array();
  for (const Folder& f : draft.folders) {
    json::Json folder = json::Json::object();
    folder["id"] = f.id;
    folder["name"] = f.name;
    folders.push_back(std::move(folder));
  }
  json::Json meetings = json::Json::array();
  for (const MeetingMetadata& m : draft.meetings) {
    json::Json entry = json::Json::object();
    entry["meeting_id"] = m.meeting_id;
    entry["title"] = m.title ? json::Json(*m.title) : json::Json(nullptr);
    entry["folder_id"] = m.folder_id ? json::Json(*m.folder_id) : json::Json(nullptr);
    meetings.push_back(std::move(entry));
  }
  top["folders"] = std::move(folders);
  top["meetings"] = std::move(meetings);
  auto bytes = json::write_compact(top);
  // A string that is not UTF-8 cannot be written; it cannot be valid either.
  if (!bytes) return std::unexpected(MetadataError{MetadataError::Kind::WriteFailed});
  // A document too large to store is reported as InvalidRequest, unlike encoding and validation
  // failures, which report WriteFailed.
  if (bytes->size() > kMaxMetadataBytes) return std::unexpected(MetadataError{MetadataError::Kind::InvalidRequest});
  // Round trip: the bytes about to be written must parse and validate exactly as a later read
  // would.
  auto reread = parse_wire(*bytes);
  if (!reread || !validate(std::move(*reread))) {
    return std::unexpected(MetadataError{MetadataError::Kind::WriteFailed});
  }
  return std::move(*bytes);
}

MetadataState read_library_metadata(const storage::StorageRoot& root) {
  using R = UnavailableReason;
  const fs::path library = library_path(root);
  auto library_status = fsx::status_path_nofollow(AT_FDCWD, library.native());
  if (!library_status) {
    // Only ENOENT on the library directory means Absent; any other status error is treated as an
    // unsafe library.
    if (library_status.error().value() == ENOENT) return MetadataState::absent();
    return unavailable(root, R::UnsafeLibrary);
  }
  if (!root.resolve(std::string(kLibraryDir))) return unavailable(root, R::UnsafeLibrary);
  if (!S_ISDIR(library_status->mode) || (library_status->mode & 07777) != 0700 ||
      library_status->uid != ::geteuid()) {
    return unavailable(root, R::UnsafeLibrary);
  }
  // The open uses O_NOFOLLOW and O_DIRECTORY; path_is_fd then confirms the path still names this
  // directory, and check_directory re-checks ownership and mode on the descriptor itself.
  auto dir = fsx::open_at(AT_FDCWD, library.native(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  if (!dir) return unavailable(root, R::UnsafeLibrary);
  if (!path_is_fd(library, dir->get())) return unavailable(root, R::UnsafeLibrary);
  const std::optional<DirectoryIdentity> dir_identity = check_directory(dir->get());
  if (!dir_identity) return unavailable(root, R::UnsafeLibrary);
  // Re-run before trusting a result: the path must still lead to the open directory and its
  // identity must be unchanged.
  auto directory_unchanged = [&] {
    if (!path_is_fd(library, dir->get())) return false;
    auto again = check_directory(dir->get());
    return again && *again == *dir_identity;
  };

  const std::string name(kMetadataFileName);
  // Opening relative to the directory descriptor means a later rename of the library path cannot
  // redirect this open.
  auto file = fsx::open_at(dir->get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file) {
    // Errors other than ENOENT, such as the one O_NOFOLLOW gives for a symlink, are treated as an
    // unsafe file.
    if (file.error().value() != ENOENT) return unavailable(root, R::UnsafeFile);
    auto gone = fsx::status_path_nofollow(dir->get(), name);
    // A missing file counts as Absent only if the directory is unchanged and a second lookup still
    // reports ENOENT; otherwise the state moved while it was being read.
    if (directory_unchanged() && !gone && gone.error().value() == ENOENT) return MetadataState::absent();
    return unavailable(root, R::MissingStateChanged);
  }
  const std::optional<FdIdentity> file_identity = check_file(file->get());
  if (!file_identity) return unavailable(root, R::UnsafeFile);
  // The size is checked before reading so an oversize file is reported as such and not as a read
  // failure.
  if (file_identity->size > static_cast<std::int64_t>(kMaxMetadataBytes)) return unavailable(root, R::Oversize);
  // Reading one byte past the limit detects a file that grew after its size was checked.
  auto bytes = fsx::read_up_to(file->get(), kMaxMetadataBytes + 1);
  if (!bytes || bytes->size() > kMaxMetadataBytes) return unavailable(root, R::ReadFailed);

  // After the read, the directory, the path-to-file binding and the file identity must all match
  // what was seen before, or the bytes may not belong to the file that was checked.
  if (!directory_unchanged() || !path_is_fd(library / name, file->get())) {
    return unavailable(root, R::BindingChanged);
  }
  auto file_again = check_file(file->get());
  if (!file_again || *file_again != *file_identity) return unavailable(root, R::BindingChanged);

  // Loaded and content-invalid states both take the digest of the bytes, so two different invalid
  // files give different identities.
  const Identity bytes_identity = identity(*bytes);
  auto wire = parse_wire(*bytes);
  if (!wire) return MetadataState::unavailable(bytes_identity);
  auto document = validate(std::move(*wire));
  if (!document) return MetadataState::unavailable(bytes_identity);
  return MetadataState::loaded(std::move(*document), bytes_identity);
}

std::expected<MetadataChange, MetadataError> set_meeting_title(const storage::StorageRoot& root,
                                                               std::uint64_t expected_revision,
                                                               std::string_view meeting_id,
                                                               const std::optional<std::string>& title) {
  using K = MetadataError::Kind;
  // The meeting must exist on disk before it can be given a title.
  if (!meeting_is_present(root, meeting_id)) return std::unexpected(MetadataError{K::InvalidRequest});
  std::optional<std::string> label;
  // A null title clears the title; if the row then has no folder either, finish drops it.
  if (title) {
    label = normalized_label(*title);
    if (!label) return std::unexpected(MetadataError{K::InvalidRequest});
  }
  const std::optional<Current> current = current_of(read_library_metadata(root));
  if (!current) return std::unexpected(MetadataError{K::MetadataUnavailable});
  if (expected_revision != current->revision) {
    // The conflict error carries the revision actually found, so the caller can retry against it.
    return std::unexpected(MetadataError{K::RevisionConflict, current->revision});
  }
  Draft draft{current->folders, current->meetings};
  if (MeetingMetadata* row = draft.find(meeting_id)) {
    row->title = label;
  } else {
    draft.insert_row(MeetingMetadata{std::string(meeting_id), label, std::nullopt});
  }
  auto done = finish(root, std::move(draft), current->folders, current->meetings, current->revision);
  if (!done) return std::unexpected(done.error());
  // A no-op edit reports the existing revision and false.
  if (*done == Finish::Unchanged) return MetadataChange{current->revision, false};
  return MetadataChange{current->revision + 1, true};
}

// Returns false when nothing is loaded, when the write succeeds, or when nothing changed; returns
// true when the second read is unavailable or shows a different revision, or when finish fails.
bool forget_meeting(const storage::StorageRoot& root, std::string_view meeting_id) {
  const MetadataState first = read_library_metadata(root);
  if (first.kind() != MetadataState::Kind::Loaded) return false;
  const std::optional<Current> second = current_of(read_library_metadata(root));
  // Two reads must agree on the revision before the row is removed; a change between them returns
  // true without writing.
  if (!second || second->revision != first.document()->revision) return true;
  Draft draft{second->folders, second->meetings};
  std::erase_if(draft.meetings, [&](const MeetingMetadata& m) { return m.meeting_id == meeting_id; });
  // Unchanged counts as success, so a meeting with no row also yields false.
  return !finish(root, std::move(draft), second->folders, second->meetings, second->revision).has_value();
}

bool reinstate_meeting_organization(const storage::StorageRoot& root, std::string_view meeting_id,
                                    const std::optional<std::string>& title,
                                    const std::optional<std::string>& folder_id) {
  // Returns false when there is nothing to restore, when the first read is unavailable, or on
  // success; it returns true when the meeting is gone, when the state moved between reads, or when
  // finish fails.
  if (!title && !folder_id) return false;
  if (!meeting_is_present(root, meeting_id)) return true;
  const std::optional<Current> first = current_of(read_library_metadata(root));
  if (!first) return false;
  const std::optional<Current> second = current_of(read_library_metadata(root));
  if (!second || second->revision != first->revision) return true;
  std::optional<std::string> folder;
  // The folder is kept only if it still exists; otherwise the meeting is restored with no folder.
  if (folder_id && std::any_of(second->folders.begin(), second->folders.end(),
                               [&](const Folder& f) { return f.id == *folder_id; })) {
    folder = folder_id;
  }
  Draft draft{second->folders, second->meetings};
  if (MeetingMetadata* row = draft.find(meeting_id)) {
    // Both fields of an existing row are overwritten, including clearing a title when `title` is
    // null.
    row->title = title;
    row->folder_id = folder;
  } else {
    draft.insert_row(MeetingMetadata{std::string(meeting_id), title, folder});
  }
  return !finish(root, std::move(draft), second->folders, second->meetings, second->revision).has_value();
}

}  // namespace session_core::library_metadata

namespace session_core::retention {

// The storage root comes from the writer lock's root path, so edits through this object go to that
// lock's tree.
LibraryOrganizationAuthority::LibraryOrganizationAuthority(const AppDataWriterLock& lock)
    : root_(storage::StorageRoot::from_canonical(lock.root_path())) {}

std::expected<library_metadata::MetadataChange, library_metadata::MetadataError>
LibraryOrganizationAuthority::set_meeting_title(std::uint64_t expected_revision, std::string_view meeting_id,
                                                const std::optional<std::string>& title) const {
  return library_metadata::set_meeting_title(root_, expected_revision, meeting_id, title);
}

}  // namespace session_core::retention
