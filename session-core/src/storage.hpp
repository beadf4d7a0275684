// The private storage root and the file rules every stored record relies on.
//
//  - StorageRoot: the one canonical application-data root. Stored relative
//    paths are resolved through it and may not leave it, climb upwards or pass
//    a symbolic link.
//  - Durable writes: a file is never overwritten in place. A private temporary
//    sibling is written and flushed, then renamed (replace) or hard-linked
//    (create-new) into place, and the directory is flushed.
//  - Descriptor checks and bound objects: whether an open descriptor is a
//    private object of this user (all twelve permission bits, owner, one link,
//    no flags, no foreign extended attribute, no ACL, a known birth time), and
//    directories/files kept open with their identity so a swap is noticed.
//
// Every descriptor is close-on-exec; every flush is fsync, retried on EINTR.
// Nothing here throws; errors are values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsx.hpp"

namespace session_core::storage {

// ---------------------------------------------------------------------------
// I/O errors

// An I/O failure: either an operating-system error number, or one of the
// system's own fixed texts with its kind (generic, invalid input, or the
// broken-pipe, zero-write and timed-out failures of a worker's control).
struct IoError {
  enum Kind : std::uint8_t { Os, Other, InvalidInput, BrokenPipe, WriteZero, TimedOut };
  Kind kind = Os;
  std::error_code code;  // Os: the errno; otherwise empty
  std::string text;      // every kind but Os: the fixed text

  static IoError from_code(std::error_code code);
  static IoError from_errno(int err);
  static IoError last_errno();                   // from errno
  static IoError other(std::string text);        // generic kind
  static IoError invalid_input(std::string text);
  static IoError custom(Kind kind, std::string text);  // a fixed text of any kind but Os

  // True when this is the operating-system error `err` (e.g. EEXIST, ENOENT).
  bool is_errno(int err) const;
  bool not_found() const;       // ENOENT
  bool already_exists() const;  // EEXIST

  friend bool operator==(const IoError&, const IoError&) = default;
};
// The Display text: the fixed text, or the OS error's own message.
std::string display(const IoError& error);
// The fixed text, or the OS error's own message followed by its number:
// "<system text> (os error N)". Worker supervision reports its errors, and the
// diagnostics built from them, in this form.
std::string display_with_os_error_number(const IoError& error);

template <typename T>
using IoResult = std::expected<T, IoError>;

// The text of every refused descriptor check or identity comparison.
inline constexpr std::string_view kUnsafeObjectText = "private storage object is unsafe or changed";

// ---------------------------------------------------------------------------
// Storage root

struct StorageError {
  // Variants in order; only Io carries data.
  enum Kind : std::uint8_t { RelativeRoot, RootInsideRepository, Traversal, EscapedRoot, Symlink, Io };
  Kind kind = Io;
  std::optional<IoError> io;  // set exactly when kind == Io

  static StorageError of(Kind kind) { return StorageError{kind, std::nullopt}; }
  static StorageError from_io(IoError error) { return StorageError{Io, std::move(error)}; }
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
// Fixed text per variant ("application data path contains traversal", ...);
// for Io the carried error's own text.
std::string display(const StorageError& error);
// The variant's name; Io adds the carried error in parentheses.
std::string debug(const StorageError& error);
// Hands a StorageError on as an I/O error of the generic kind with its Display text.
IoError to_io_error(const StorageError& error);

template <typename T>
using StorageResult = std::expected<T, StorageError>;

// Standard directories, created by StorageRoot::create in this order after the root.
inline constexpr std::string_view kDiagnosticsDir = "diagnostics";
inline constexpr std::string_view kProfileDir = "profile";
inline constexpr std::string_view kMeetingsDir = "meetings";
inline constexpr std::string_view kEnrollmentDir = "enrollment";
inline constexpr std::string_view kModelsDir = "models";
inline constexpr std::string_view kStandardDirs[] = {kDiagnosticsDir, kProfileDir, kMeetingsDir,
                                                     kEnrollmentDir, kModelsDir};

// The canonical absolute application-data root. Immutable; copy and share freely.
class StorageRoot {
 public:
  // Fixes the root: refuses a relative or symlinked data directory and one inside
  // the resource directory, creates the root and the standard directories 0700,
  // and returns the canonical root.
  static StorageResult<StorageRoot> create(const std::filesystem::path& app_data_dir,
                                           const std::filesystem::path& resource_dir);

  // Absolute path of `relative` under the root (need not exist). Traversal for
  // an absolute path or a ".." component; Symlink at the first linked prefix;
  // EscapedRoot if the result left the root. Never creates anything.
  StorageResult<std::filesystem::path> resolve(const std::filesystem::path& relative) const;

  const std::filesystem::path& path() const { return root_; }

  // For tests and callers that already hold a canonical root (no checks, no creation).
  static StorageRoot from_canonical(std::filesystem::path canonical_root) {
    return StorageRoot(std::move(canonical_root));
  }

 private:
  explicit StorageRoot(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// One component of a path, split the way the storage rules read paths: runs of
// "/" collapse, "." is kept only as the first component, a trailing "/" is ignored.
struct PathComponent {
  enum Kind : std::uint8_t { RootDir, CurDir, ParentDir, Normal };
  Kind kind = Normal;
  std::string name;  // Normal only
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};
std::vector<PathComponent> path_components(const std::filesystem::path& path);

// True when `path` starts with `prefix` component by component (/a/bc does not
// start with /a/b; a path starts with itself).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Drops "." and applies ".." lexically (".." at "/" stays at "/"); RelativeRoot
// when `path` is not absolute. Touches no file system.
StorageResult<std::filesystem::path> lexical_absolute(const std::filesystem::path& path);

// Creates `path` and missing parents, then sets the named directory to exactly
// 0700. A symlink at `path` gives "private directory may not be a symlink".
IoResult<void> create_private_dir(const std::filesystem::path& path);

// Checks that `name` is one plain file name and returns its bytes (a
// std::string has its own terminating NUL for the system calls). Errors of the
// invalid-input kind: "private child name is invalid" /
// "private child name contains a nul byte".
IoResult<std::string> private_child_name(std::string_view name);

// ---------------------------------------------------------------------------
// Durable writes

// Writes `bytes` to a 0600 temporary sibling, flushes it, renames it over
// `target` and flushes the directory (created 0700 if missing). A crash leaves
// the old or the new content; no temporary survives a failure. A target with
// no directory part ("/", a bare name) gives "path has no parent".
IoResult<void> durable_replace(const std::filesystem::path& target, std::string_view bytes);

// How a durable replace treats the target's directory.
struct DurableReplaceOptions {
  // False: the directory must already exist and nothing is created (ENOENT
  // otherwise), so a late write into a directory that was moved away cannot
  // bring it back as an empty shell.
  bool create_parent = true;
};
IoResult<void> durable_replace(const std::filesystem::path& target, std::string_view bytes,
                               DurableReplaceOptions options);

// As durable_replace, but hard-links the temporary into place: an existing
// target fails with EEXIST and is left untouched.
IoResult<void> durable_create_new(const std::filesystem::path& target, std::string_view bytes);

// Opens the directory read-only, flushes it and closes it.
IoResult<void> sync_directory(const std::filesystem::path& directory);

// The temporary sibling name: "." + file name (lossy UTF-8) + "." + uuid-v4 + ".tmp".
std::string durable_temp_name(const std::filesystem::path& target);

// ---------------------------------------------------------------------------
// Descriptor checks

// What identifies an object: device, inode, generation, birth time.
struct PrivateObjectIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t generation = 0;
  std::uint64_t birth_seconds = 0;
  std::uint32_t birth_nanoseconds = 0;
  friend bool operator==(const PrivateObjectIdentity&, const PrivateObjectIdentity&) = default;
};

// What a successful descriptor check saw. (Linux device numbers are 64-bit and
// link counts 32-bit, so those fields are wider than a 32/16-bit layout.)
struct PrivateObjectObservation {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t generation = 0;
  std::uint64_t birth_seconds = 0;
  std::uint32_t birth_nanoseconds = 0;
  std::uint32_t link_count = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;   // type and permission bits
  std::uint32_t flags = 0;  // FS_IMMUTABLE_FL / FS_APPEND_FL as statx reports them
  std::int64_t size = 0;
  fsx::Timestamp modified;
  fsx::Timestamp changed;

  PrivateObjectIdentity identity() const {
    return {device, inode, generation, birth_seconds, birth_nanoseconds};
  }
};

// The unsafe-object error ("private storage object is unsafe or changed").
IoError invalid_private_storage();

// Builds the observation from a status record (and the generation). A birth
// time before the epoch is the unsafe-object error; a missing birth time is
// EOPNOTSUPP (the root then cannot live on that file system).
IoResult<PrivateObjectObservation> private_object_observation(const fsx::FileStatus& status,
                                                              std::uint32_t generation);

// True when the object has no extended attribute except "com.apple.provenance"
// or "security.selinux"; false when it has another; or an I/O error.
IoResult<bool> xattrs_empty(int fd);

// A private regular file: one link, mode exactly 0600 (all twelve bits), ours,
// no flags, size <= max_size, no foreign xattr, no ACL, a known birth time.
IoResult<PrivateObjectObservation> require_private_file(int fd, std::int64_t max_size);

// A private directory: mode exactly 0700, ours, no flags, no foreign xattr,
// no ACL, a known birth time.
IoResult<PrivateObjectObservation> require_private_directory(int fd);

// Opens `directory` afresh (no symlink in any component) and tells whether it
// is the same private directory as the one open on `fd`.
IoResult<bool> path_binds_directory(const std::filesystem::path& directory, int fd);

// ---------------------------------------------------------------------------
// Bound objects

class BoundPrivateFile;

// A private directory kept open, re-verified before it is trusted again.
class BoundPrivateDirectory {
 public:
  // Opens a private directory (not a symlink, none along the path) and binds it.
  static IoResult<BoundPrivateDirectory> open(const std::filesystem::path& directory);

  // Still the same private directory, and the path still leads to it.
  IoResult<void> revalidate() const;

  // Opens a private file `name` of this directory (no-follow, non-blocking,
  // one link), read-only or read-write, of at most `max_size` bytes.
  IoResult<BoundPrivateFile> open_file(std::string_view name, bool writable,
                                       std::int64_t max_size) const;

  // Creates `name` exclusively as an empty 0600 file (mode forced whatever the
  // umask), flushes file and directory. EEXIST when the name exists.
  IoResult<BoundPrivateFile> create_zero_file(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }
  const PrivateObjectIdentity& identity() const { return identity_; }
  int fd() const { return fd_.get(); }

 private:
  BoundPrivateDirectory(std::filesystem::path path, PrivateObjectIdentity identity, fsx::UniqueFd fd)
      : path_(std::move(path)), identity_(identity), fd_(std::move(fd)) {}
  IoResult<BoundPrivateFile> bind_opened(std::string name, fsx::UniqueFd fd,
                                         std::int64_t max_size) const;

  std::filesystem::path path_;
  PrivateObjectIdentity identity_;
  fsx::UniqueFd fd_;
};

// A private file kept open inside one BoundPrivateDirectory (which it does not own).
class BoundPrivateFile {
 public:
  // Directory and file are still the same private objects, and the name still
  // leads to the file.
  IoResult<void> revalidate(const BoundPrivateDirectory& directory, std::int64_t max_size) const;

  const std::string& name() const { return name_; }
  const PrivateObjectIdentity& identity() const { return identity_; }
  int fd() const { return fd_.get(); }

 private:
  friend class BoundPrivateDirectory;
  BoundPrivateFile(std::string name, PrivateObjectIdentity identity, fsx::UniqueFd fd)
      : name_(std::move(name)), identity_(identity), fd_(std::move(fd)) {}

  std::string name_;
  PrivateObjectIdentity identity_;
  fsx::UniqueFd fd_;
};

}  // namespace session_core::storage
