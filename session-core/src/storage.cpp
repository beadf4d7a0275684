/*
 * Implements the private storage rules. Path splitting and lexical normalisation feed StorageRoot,
 * which fixes one canonical root and resolves relative paths under it without traversal or links.
 * Durable writes go through prepare_target and write_temporary, which build a flushed 0600
 * temporary in the target's directory; a rename or hard link then publishes it, and the directory
 * is flushed. Descriptor checks compare an fd's status, xattrs and ACL against the private-object
 * rules and produce an observation. BoundPrivateDirectory and BoundPrivateFile store that
 * observation's identity and compare it again in revalidate before each use, so a swapped or
 * altered object gives the unsafe-object error.
 */
#include "storage.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utf8_text.hpp"
#include "uuid.hpp"

namespace session_core::storage {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// IoError

IoError IoError::from_code(std::error_code code) { return IoError{Os, code, {}}; }
// Both route through fsx, so the error category is whatever fsx assigns; is_errno below matches
// only system_category codes.
IoError IoError::from_errno(int err) { return from_code(fsx::errno_code(err)); }
IoError IoError::last_errno() { return from_code(fsx::last_error()); }
IoError IoError::other(std::string text) { return IoError{Other, {}, std::move(text)}; }
IoError IoError::invalid_input(std::string text) { return IoError{InvalidInput, {}, std::move(text)}; }
IoError IoError::custom(Kind kind, std::string text) { return IoError{kind, {}, std::move(text)}; }

bool IoError::is_errno(int err) const {
  // Only an Os error in the system category with the same value matches, so a generic_category
  // code with an equal number, or any text-kind error, gives false.
  return kind == Os && code.category() == std::system_category() && code.value() == err;
}
bool IoError::not_found() const { return is_errno(ENOENT); }
bool IoError::already_exists() const { return is_errno(EEXIST); }

std::string display(const IoError& error) {
  if (error.kind == IoError::Os) return error.code.message();
  return error.text;
}

// Codes from categories other than generic and system keep their own message and get no number,
// since their values are not errno numbers.
std::string display_with_os_error_number(const IoError& error) {
  if (error.kind != IoError::Os) return error.text;
  const std::error_category& category = error.code.category();
  if (category != std::generic_category() && category != std::system_category()) return error.code.message();
  char buffer[256];
  // This is the GNU strerror_r form: it returns the message pointer, which may point into buffer
  // or to a static string, so the return value is read, not buffer. For code 2 the result ends in
  // " (os error 2)".
  const char* message = strerror_r(error.code.value(), buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error.code.value()) + ")";
}

IoError invalid_private_storage() { return IoError::other(std::string(kUnsafeObjectText)); }

namespace {

IoError os(std::error_code code) { return IoError::from_code(code); }

// Converts an fsx-style expected carrying an error_code into an IoResult, moving the value on
// success; the overload below does the same for the void fsx::Result.
template <typename T>
IoResult<T> lift(std::expected<T, std::error_code> r) {
  if (!r) return std::unexpected(os(r.error()));
  return std::move(*r);
}

IoResult<void> lift(fsx::Result r) {
  if (!r) return std::unexpected(os(r.error()));
  return {};
}

// Every descriptor-check refusal goes through here, so all of them carry the one kUnsafeObjectText
// message.
std::unexpected<IoError> unsafe() { return std::unexpected(invalid_private_storage()); }

}  // namespace

// ---------------------------------------------------------------------------
// StorageError

std::string display(const StorageError& error) {
  switch (error.kind) {
    case StorageError::RelativeRoot:
      return "application data root must be absolute";
    case StorageError::RootInsideRepository:
      return "application data root may not be inside the source repository";
    case StorageError::Traversal:
      return "application data path contains traversal";
    case StorageError::EscapedRoot:
      return "application data path escaped its root";
    case StorageError::Symlink:
      return "application data path is a symlink";
    case StorageError::Io:
      return error.io ? display(*error.io) : std::string();
  }
  // Reached only for a kind value outside the enumerators, which then gives an empty text.
  return {};
}

std::string debug(const StorageError& error) {
  switch (error.kind) {
    case StorageError::RelativeRoot:
      return "RelativeRoot";
    case StorageError::RootInsideRepository:
      return "RootInsideRepository";
    case StorageError::Traversal:
      return "Traversal";
    case StorageError::EscapedRoot:
      return "EscapedRoot";
    case StorageError::Symlink:
      return "Symlink";
    case StorageError::Io: {
      std::string inner;
      if (error.io) {
        // Os errors render as Os { code: N, message: "..." } and every other kind as Custom with
        // its text; an Io error with no carried IoError gives "Io()".
        inner = error.io->kind == IoError::Os
                    ? "Os { code: " + std::to_string(error.io->code.value()) + ", message: \"" +
                          error.io->code.message() + "\" }"
                    : "Custom { message: \"" + error.io->text + "\" }";
      }
      return "Io(" + inner + ")";
    }
  }
  return {};
}

// The StorageError kind is lost; only its Display text survives, under IoError::Other.
IoError to_io_error(const StorageError& error) { return IoError::other(display(error)); }

// ---------------------------------------------------------------------------
// Paths

std::vector<PathComponent> path_components(const fs::path& path) {
  // Splits the native string by hand so that empty pieces vanish and "." is kept only in first
  // place. For example, "/a//./b/" gives RootDir, a, b; "./a" gives CurDir, a; an empty path gives
  // no components.
  const std::string& s = path.native();
  std::vector<PathComponent> out;
  std::size_t pos = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({PathComponent::RootDir, {}});
    pos = 1;
  }
  bool first = true;
  // The <= bound lets the piece after the last slash be read; when the string ends in '/', that
  // piece is empty and adds nothing.
  while (pos <= s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    std::string_view piece(s.data() + pos, end - pos);
    if (piece.empty()) {
      // runs of "/" and a trailing "/" add nothing
    } else if (piece == ".") {
      // "." survives only as the very first component of a relative path
      if (first && out.empty()) out.push_back({PathComponent::CurDir, {}});
    } else if (piece == "..") {
      out.push_back({PathComponent::ParentDir, {}});
    } else {
      out.push_back({PathComponent::Normal, std::string(piece)});
    }
    // first turns false at the first non-empty piece. After a leading "/", out already holds
    // RootDir, so "/./a" keeps no CurDir.
    if (!piece.empty()) first = false;
    pos = end + 1;
  }
  return out;
}

namespace {

// The inverse of path_components: RootDir resets the text to "/", and every other component is
// appended after one '/'. So [RootDir, a, b] gives "/a/b" and [a, ..] gives "a/..".
fs::path join_components(const std::vector<PathComponent>& comps) {
  std::string out;
  for (const auto& c : comps) {
    switch (c.kind) {
      case PathComponent::RootDir:
        out = "/";
        continue;
      case PathComponent::CurDir:
        if (!out.empty() && out.back() != '/') out += '/';
        out += ".";
        continue;
      case PathComponent::ParentDir:
        if (!out.empty() && out.back() != '/') out += '/';
        out += "..";
        continue;
      case PathComponent::Normal:
        if (!out.empty() && out.back() != '/') out += '/';
        out += c.name;
        continue;
    }
  }
  return fs::path(out);
}

// Uses lstat semantics; a missing path or any status failure reads as not a link.
bool is_link_nofollow(const fs::path& path) {
  auto st = fsx::status_path_nofollow(AT_FDCWD, path.native());
  return st && S_ISLNK(st->mode);
}

}  // namespace

// Compares split components, so redundant slashes do not matter, but ".." is compared as written,
// not resolved.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto a = path_components(path);
  auto b = path_components(prefix);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

StorageResult<fs::path> lexical_absolute(const fs::path& path) {
  auto comps = path_components(path);
  // The first component must be RootDir; an empty path and a relative one both give RelativeRoot.
  if (comps.empty() || comps.front().kind != PathComponent::RootDir) {
    return std::unexpected(StorageError::of(StorageError::RelativeRoot));
  }
  std::vector<PathComponent> out;
  for (auto& c : comps) {
    switch (c.kind) {
      case PathComponent::RootDir:
        out.clear();
        out.push_back(c);
        break;
      case PathComponent::CurDir:
        break;
      case PathComponent::ParentDir:
        // Size 1 means only RootDir is left, so ".." at the top is dropped: "/a/../../b" becomes
        // "/b".
        if (out.size() > 1) out.pop_back();
        break;
      case PathComponent::Normal:
        out.push_back(std::move(c));
        break;
    }
  }
  return join_components(out);
}

IoResult<void> create_private_dir(const fs::path& path) {
  static constexpr std::string_view kSymlinkText = "private directory may not be a symlink";
  // Checked first, so a link at the final name is refused before any directory above it is
  // created.
  if (is_link_nofollow(path)) return std::unexpected(IoError::other(std::string(kSymlinkText)));
  // Each missing component is born 0700: a directory created open and closed
  // down afterwards stays open for good when the process dies in between.
  auto comps = path_components(path);
  const std::size_t total = comps.size();
  std::vector<PathComponent> walked;
  for (auto& c : comps) {
    walked.push_back(std::move(c));
    // RootDir, "." and ".." only extend the prefix; mkdir runs once per Normal component, e.g. on
    // "/a" and then on "/a/b" for "/a/b".
    if (walked.back().kind != PathComponent::Normal) continue;
    const fs::path prefix = join_components(walked);
    // mkdir leaves an existing directory's mode as it is. Only the final directory is forced to
    // 0700, by the fchmod at the end, so parents that already existed keep their bits.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      auto st = fsx::status_path_nofollow(AT_FDCWD, prefix.native());
      if (st && S_ISDIR(st->mode)) continue;
      if (st && S_ISLNK(st->mode)) {
        // A link in the walk is followed like create_directories did, but the
        // final component may never be one.
        if (walked.size() == total) {
          return std::unexpected(IoError::other(std::string(kSymlinkText)));
        }
        continue;
      }
      // Anything existing that is neither a directory nor a link, or whose status failed, blocks
      // the walk and is reported as ENOTDIR.
      return std::unexpected(IoError::from_errno(ENOTDIR));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  // Set the bits through a no-follow descriptor, so a link swapped in after the
  // check above cannot redirect the chmod to its target.
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    // A link swapped in after the walk makes the O_NOFOLLOW open fail; that case gets the same
    // fixed text as the early check.
    if (is_link_nofollow(path)) return std::unexpected(IoError::other(std::string(kSymlinkText)));
    return std::unexpected(os(fd.error()));
  }
  if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(IoError::last_errno());
  return {};
}

IoResult<std::string> private_child_name(std::string_view name) {
  static constexpr std::string_view kInvalid = "private child name is invalid";
  // A leading '/' is refused before splitting, because path_components would turn it into RootDir
  // plus a name.
  if (name.empty() || name.front() == '/') return std::unexpected(IoError::invalid_input(std::string(kInvalid)));
  auto comps = path_components(fs::path(std::string(name)));
  // Exactly one Normal component is allowed: "a/b", ".", ".." and "./a" are refused, while "a/"
  // splits to the single name "a" and is accepted without its slash.
  if (comps.size() != 1 || comps[0].kind != PathComponent::Normal) {
    return std::unexpected(IoError::invalid_input(std::string(kInvalid)));
  }
  // An embedded NUL survives into the std::string and would cut the name short at the system call.
  if (comps[0].name.find('\0') != std::string::npos) {
    return std::unexpected(IoError::invalid_input("private child name contains a nul byte"));
  }
  return std::move(comps[0].name);
}

// ---------------------------------------------------------------------------
// StorageRoot

StorageResult<StorageRoot> StorageRoot::create(const fs::path& app_data_dir, const fs::path& resource_dir) {
  // Refused before any file-system access.
  if (!app_data_dir.is_absolute()) return std::unexpected(StorageError::of(StorageError::RelativeRoot));

  // The data directory itself may not be a link. A trailing "/" would make
  // lstat follow it, so look at the name without one.
  std::string raw = app_data_dir.native();
  while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  // Only the final name is checked with lstat here; links in earlier components are allowed and
  // get resolved by fs::canonical below.
  if (is_link_nofollow(raw)) return std::unexpected(StorageError::of(StorageError::Symlink));

  // The resource directory is normalised first, so a relative resource directory also fails with
  // RelativeRoot.
  auto resource = lexical_absolute(resource_dir);
  if (!resource) return std::unexpected(resource.error());
  auto root = lexical_absolute(app_data_dir);
  if (!root) return std::unexpected(root.error());
  // A first, purely lexical comparison refuses a root under the resource directory before anything
  // is created.
  if (starts_with_components(*root, *resource)) {
    return std::unexpected(StorageError::of(StorageError::RootInsideRepository));
  }

  // The root is created before the standard directories in kStandardDirs order. The first failure
  // stops the loop, and directories already made stay.
  if (auto r = create_private_dir(*root); !r) return std::unexpected(StorageError::from_io(r.error()));
  for (std::string_view dir : kStandardDirs) {
    if (auto r = create_private_dir(*root / dir); !r) {
      return std::unexpected(StorageError::from_io(r.error()));
    }
  }

  std::error_code ec;
  // Canonicalisation needs the root to exist, which is why it follows creation; it resolves links
  // in parent components.
  fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return std::unexpected(StorageError::from_io(os(ec)));

  struct stat st {};
  // When the resource directory cannot be stat-ed (for example, when it is missing), the second
  // comparison is skipped and the canonical root is returned.
  if (::stat(resource->c_str(), &st) != 0) return StorageRoot(canonical_root);
  fs::path canonical_resource = fs::canonical(*resource, ec);
  if (ec) return std::unexpected(StorageError::from_io(os(ec)));
  // Comparing canonical paths catches a root that reaches the resource directory only through
  // symbolic links.
  if (starts_with_components(canonical_root, canonical_resource)) {
    return std::unexpected(StorageError::of(StorageError::RootInsideRepository));
  }
  return StorageRoot(canonical_root);
}

StorageResult<fs::path> StorageRoot::resolve(const fs::path& relative) const {
  // An absolute path would replace root_ under operator/=, so it is refused as Traversal.
  if (relative.is_absolute()) return std::unexpected(StorageError::of(StorageError::Traversal));
  auto comps = path_components(relative);
  for (const auto& c : comps) {
    // Only Normal and "." pass; any ".." refuses the whole path, even one that would stay inside,
    // such as "a/../b".
    if (c.kind != PathComponent::Normal && c.kind != PathComponent::CurDir) {
      return std::unexpected(StorageError::of(StorageError::Traversal));
    }
  }
  fs::path candidate = root_;
  for (const auto& c : comps) {
    if (c.kind != PathComponent::Normal) continue;  // "." leaves the path where it is
    candidate /= c.name;
    // Each prefix is checked with lstat as it is built, so a link at any depth is refused. A
    // prefix that does not exist is not a link and the walk goes on, so resolve can name files not
    // yet created.
    if (is_link_nofollow(candidate)) return std::unexpected(StorageError::of(StorageError::Symlink));
  }
  // With only plain names appended this holds by construction; it is the last guard before the
  // path is returned.
  if (!starts_with_components(candidate, root_)) {
    return std::unexpected(StorageError::of(StorageError::EscapedRoot));
  }
  return candidate;
}

// ---------------------------------------------------------------------------
// Durable writes

std::string durable_temp_name(const fs::path& target) {
  // Only a final Normal component supplies the name, so "/" gives "..<uuid>.tmp". For
  // "/r/profile/a.json" the result is ".a.json.<uuid>.tmp": a hidden name, unique per call.
  auto comps = path_components(target);
  std::string name;
  if (!comps.empty() && comps.back().kind == PathComponent::Normal) name = comps.back().name;
  return "." + utf8_text::lossy(name) + "." + uuid::new_v4() + ".tmp";
}

namespace {

// The target's directory and the temporary's full path inside it, kept together so that the
// publish step and the directory flush use the same directory.
struct WriteTarget {
  fs::path parent;
  fs::path temp;
};

IoResult<WriteTarget> prepare_target(const fs::path& target, bool create_parent = true) {
  auto comps = path_components(target);
  // "/" and a path ending in ".." have no final file name and are refused.
  if (comps.empty() || comps.back().kind != PathComponent::Normal) {
    return std::unexpected(IoError::other("path has no parent"));
  }
  comps.pop_back();
  // A bare relative name has no directory to create, flush or keep private;
  // refusing it keeps a durable write from chmod-ing the working directory.
  if (comps.empty()) return std::unexpected(IoError::other("path has no parent"));
  // The parent is rebuilt from components and so is normalised ("/a//b/c" gives "/a/b"). The
  // temporary lives in that same directory as the target, which rename and link need in order to
  // stay on one file system.
  fs::path parent = join_components(comps);
  if (create_parent) {
    if (auto r = create_private_dir(parent); !r) return std::unexpected(r.error());
  }
  fs::path temp = parent / durable_temp_name(target);
  return WriteTarget{parent, temp};
}

// Creates the temporary exclusively, forces 0600 whatever the umask (a 0400
// record would be refused by the strict checks for ever), writes and flushes it.
// On failure the temporary is gone.
IoResult<fsx::UniqueFd> write_temporary(const fs::path& temp, std::string_view bytes) {
  // O_EXCL makes the open fail if the random name already exists, so an existing file is never
  // reused as a temporary.
  auto fd = fsx::open_at(AT_FDCWD, temp.native(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(os(fd.error()));
  // The steps run in a lambda so that every failure reaches the single cleanup below.
  IoResult<void> written = [&]() -> IoResult<void> {
    if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(IoError::last_errno());
    if (auto r = fsx::write_all(fd->get(), bytes); !r) return std::unexpected(os(r.error()));
    if (auto r = fsx::full_sync(fd->get()); !r) return std::unexpected(os(r.error()));
    return {};
  }();
  if (!written) {
    // The descriptor is closed before the name is removed.
    fd->reset();
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  // The caller keeps the descriptor open until the temporary has been published.
  return std::move(*fd);
}

}  // namespace

IoResult<void> durable_replace(const fs::path& target, std::string_view bytes) {
  // Default options create the parent directory if it is missing.
  return durable_replace(target, bytes, DurableReplaceOptions{});
}

IoResult<void> durable_replace(const fs::path& target, std::string_view bytes, DurableReplaceOptions options) {
  // With create_parent false nothing is created, so a missing directory surfaces as ENOENT from
  // the open of the temporary.
  auto where = prepare_target(target, options.create_parent);
  if (!where) return std::unexpected(where.error());
  auto fd = write_temporary(where->temp, bytes);
  if (!fd) return std::unexpected(fd.error());
  IoResult<void> result = [&]() -> IoResult<void> {
    // rename swaps the target in one step, so readers see either the old or the new bytes. The
    // target is used as given, while temp uses the normalised parent.
    if (::rename(where->temp.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last_errno());
    return lift(fsx::sync_directory_path(where->parent.native()));
  }();
  // Closed on every path, after the publish step and before any unlink.
  fd->reset();
  if (!result) ::unlink(where->temp.c_str());  // after a successful rename this finds nothing
  return result;
}

IoResult<void> durable_create_new(const fs::path& target, std::string_view bytes) {
  auto where = prepare_target(target);
  if (!where) return std::unexpected(where.error());
  auto fd = write_temporary(where->temp, bytes);
  if (!fd) return std::unexpected(fd.error());
  IoResult<void> result = [&]() -> IoResult<void> {
    // link(2) refuses an existing target with EEXIST: the name is claimed once.
    if (::link(where->temp.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last_errno());
    // The directory is flushed after link, so the new name is durable before the temporary name is
    // removed.
    if (auto r = fsx::sync_directory_path(where->parent.native()); !r) return std::unexpected(os(r.error()));
    // Target and temporary now share one inode; removing the temporary leaves the target with one
    // link, which the one-link file checks require.
    if (::unlink(where->temp.c_str()) != 0) return std::unexpected(IoError::last_errno());
    // A second flush makes the removal of the temporary durable as well.
    return sync_directory(where->parent);
  }();
  fd->reset();
  // On any failure the temporary is removed; if link had already succeeded, the target keeps the
  // written content.
  if (!result) ::unlink(where->temp.c_str());
  return result;
}

IoResult<void> sync_directory(const fs::path& directory) {
  return lift(fsx::sync_directory_path(directory.native()));
}

// ---------------------------------------------------------------------------
// Descriptor checks

IoResult<PrivateObjectObservation> private_object_observation(const fsx::FileStatus& status,
                                                              std::uint32_t generation) {
  // Without a birth time the identity cannot be built, so this is EOPNOTSUPP rather than the
  // unsafe-object error.
  if (!status.birth) return std::unexpected(IoError::from_errno(EOPNOTSUPP));
  if (status.birth->seconds < 0) return unsafe();
  PrivateObjectObservation o;
  o.device = status.device;
  o.inode = status.inode;
  o.generation = generation;
  // The cast is exact because negative seconds were refused above.
  o.birth_seconds = static_cast<std::uint64_t>(status.birth->seconds);
  o.birth_nanoseconds = status.birth->nanoseconds;
  o.link_count = status.links;
  o.owner = status.uid;
  o.mode = status.mode;
  // The two statx attribute booleans are stored back as FS_* flag bits.
  o.flags = (status.immutable ? FS_IMMUTABLE_FL : 0u) | (status.append_only ? FS_APPEND_FL : 0u);
  o.size = status.size;
  o.modified = status.modified;
  o.changed = status.changed;
  return o;
}

IoResult<bool> xattrs_empty(int fd) {
  auto names = fsx::list_xattrs(fd);
  if (!names) return std::unexpected(os(names.error()));
  for (const auto& name : *names) {
    // The provenance mark of the original platform, and an SELinux label that
    // the user cannot remove, are the only names a private object may carry.
    if (name != "com.apple.provenance" && name != "security.selinux") return false;
  }
  return true;
}

namespace {

enum class ObjectType { File, Directory };

// Runs the fstat rules first, then xattrs, then the ACL. The first rule that fails gives the
// unsafe-object error, while a failed fstat or xattr listing is passed on as an Os error.
IoResult<PrivateObjectObservation> require_private(int fd, ObjectType type, std::int64_t max_size) {
  auto st = fsx::status_fd(fd);
  if (!st) return std::unexpected(os(st.error()));
  if (type == ObjectType::File) {
    if (!S_ISREG(st->mode)) return unsafe();
    if (st->links != 1) return unsafe();
    // 07777 includes the setuid, setgid and sticky bits, so 04600 is refused just as 0640 is.
    if ((st->mode & 07777) != 0600) return unsafe();
  } else {
    if (!S_ISDIR(st->mode)) return unsafe();
    if ((st->mode & 07777) != 0700) return unsafe();
  }
  if (st->uid != ::geteuid()) return unsafe();
  if (st->immutable || st->append_only) return unsafe();
  // max_size applies only to files; directories pass 0 and their size is never compared.
  if (type == ObjectType::File && st->size > max_size) return unsafe();
  auto xattrs = xattrs_empty(fd);
  if (!xattrs) return std::unexpected(xattrs.error());
  if (!*xattrs) return unsafe();
  auto acl = fsx::has_posix_acl(fd);
  // A failure to query the ACL is refused just like an ACL that is present.
  if (!acl || *acl) return unsafe();
  // The generation is read from the descriptor and completes the identity that the bound objects
  // compare later.
  return private_object_observation(*st, fsx::generation(fd));
}

// Same device and inode under the name as on the descriptor. The generation of
// a name cannot be read without opening it on Linux; while the descriptor is
// held open its inode cannot be freed and reused, so device and inode suffice.
IoResult<void> name_matches_fd(int dirfd, const std::string& name, int fd) {
  // Looked up relative to dirfd without following links, so a symlink at the name has its own
  // inode and fails the match.
  auto by_name = fsx::status_path_nofollow(dirfd, name);
  if (!by_name) return std::unexpected(os(by_name.error()));
  auto by_fd = fsx::status_fd(fd);
  if (!by_fd) return std::unexpected(os(by_fd.error()));
  if (by_name->device != by_fd->device || by_name->inode != by_fd->inode) return unsafe();
  return {};
}

IoResult<fsx::UniqueFd> open_directory_no_symlinks(const fs::path& directory) {
  return lift(fsx::open_no_symlinks(AT_FDCWD, directory.native(), O_RDONLY | O_DIRECTORY));
}

// Ends each revalidation: the descriptor must still pass as a private directory with the stored
// identity, and a fresh open of the path must reach that same directory.
IoResult<void> directory_still_bound(const fs::path& path, int fd, const PrivateObjectIdentity& identity) {
  auto now = require_private_directory(fd);
  if (!now) return std::unexpected(now.error());
  if (now->identity() != identity) return unsafe();
  auto binds = path_binds_directory(path, fd);
  if (!binds) return std::unexpected(binds.error());
  if (!*binds) return unsafe();
  return {};
}

}  // namespace

IoResult<PrivateObjectObservation> require_private_file(int fd, std::int64_t max_size) {
  return require_private(fd, ObjectType::File, max_size);
}

IoResult<PrivateObjectObservation> require_private_directory(int fd) {
  return require_private(fd, ObjectType::Directory, 0);
}

IoResult<bool> path_binds_directory(const fs::path& directory, int fd) {
  // The fresh descriptor closes on return. Either directory failing the private checks is an
  // error, not false; only differing identities give false.
  auto fresh = open_directory_no_symlinks(directory);
  if (!fresh) return std::unexpected(fresh.error());
  auto a = require_private_directory(fresh->get());
  if (!a) return std::unexpected(a.error());
  auto b = require_private_directory(fd);
  if (!b) return std::unexpected(b.error());
  return a->identity() == b->identity();
}

// ---------------------------------------------------------------------------
// Bound objects

IoResult<BoundPrivateDirectory> BoundPrivateDirectory::open(const fs::path& directory) {
  // lstat first: a link or non-directory at the final name is refused before anything is opened.
  auto st = fsx::status_path_nofollow(AT_FDCWD, directory.native());
  if (!st) return std::unexpected(os(st.error()));
  if (!S_ISDIR(st->mode)) return unsafe();
  auto fd = open_directory_no_symlinks(directory);
  if (!fd) return std::unexpected(fd.error());
  auto observed = require_private_directory(fd->get());
  if (!observed) return std::unexpected(observed.error());
  // After the private check, the path is opened again and compared, so a swap between the first
  // status and the open is noticed.
  auto binds = path_binds_directory(directory, fd->get());
  if (!binds) return std::unexpected(binds.error());
  if (!*binds) return unsafe();
  return BoundPrivateDirectory(directory, observed->identity(), std::move(*fd));
}

IoResult<void> BoundPrivateDirectory::revalidate() const {
  return directory_still_bound(path_, fd_.get(), identity_);
}

IoResult<BoundPrivateFile> BoundPrivateDirectory::bind_opened(std::string name, fsx::UniqueFd fd,
                                                              std::int64_t max_size) const {
  // The file is checked on its descriptor first; then its name in this directory must still lead
  // to that inode.
  auto observed = require_private_file(fd.get(), max_size);
  if (!observed) return std::unexpected(observed.error());
  if (auto r = name_matches_fd(fd_.get(), name, fd.get()); !r) return std::unexpected(r.error());
  return BoundPrivateFile(std::move(name), observed->identity(), std::move(fd));
}

IoResult<BoundPrivateFile> BoundPrivateDirectory::open_file(std::string_view name, bool writable,
                                                            std::int64_t max_size) const {
  // Revalidating on both sides of the open ensures the open at fd_ happened in the directory whose
  // path and identity are still the bound ones.
  if (auto r = revalidate(); !r) return std::unexpected(r.error());
  auto child = private_child_name(name);
  if (!child) return std::unexpected(child.error());
  // Non-blocking, so a FIFO in place of the file cannot stall the open.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW;
  // Opened relative to the bound descriptor, so the path is not walked again; O_NOFOLLOW makes a
  // symlink at the name fail.
  auto fd = fsx::open_at(fd_.get(), *child, flags);
  if (!fd) return std::unexpected(os(fd.error()));
  // A file with a second hard link is refused at the open, before it is used.
  auto st = fsx::status_fd(fd->get());
  if (!st) return std::unexpected(os(st.error()));
  if (st->links != 1) return unsafe();
  auto file = bind_opened(std::move(*child), std::move(*fd), max_size);
  if (!file) return std::unexpected(file.error());
  if (auto r = revalidate(); !r) return std::unexpected(r.error());
  return file;
}

IoResult<BoundPrivateFile> BoundPrivateDirectory::create_zero_file(std::string_view name) const {
  if (auto r = revalidate(); !r) return std::unexpected(r.error());
  auto child = private_child_name(name);
  if (!child) return std::unexpected(child.error());
  // O_EXCL gives EEXIST when the name exists; the file is created relative to the bound descriptor
  // with 0600 before the umask applies.
  auto fd = fsx::open_at(fd_.get(), *child, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(os(fd.error()));
  // The umask may have taken bits away; a lock file left 0400 would be refused
  // by every later start-up.
  if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(IoError::last_errno());
  // The empty file is flushed before binding, and bind_opened with max_size 0 refuses it if it has
  // already gained bytes.
  if (auto r = fsx::full_sync(fd->get()); !r) return std::unexpected(os(r.error()));
  auto file = bind_opened(std::move(*child), std::move(*fd), 0);
  if (!file) return std::unexpected(file.error());
  // Flushing the directory descriptor makes the new entry durable.
  if (auto r = fsx::full_sync(fd_.get()); !r) return std::unexpected(os(r.error()));
  if (auto r = revalidate(); !r) return std::unexpected(r.error());
  return file;
}

IoResult<void> BoundPrivateFile::revalidate(const BoundPrivateDirectory& directory,
                                            std::int64_t max_size) const {
  // The directory is checked against its stored identity and path, then the file on its
  // descriptor, then the name. The directory is checked once more at the end, so the file checks
  // sit between two directory checks.
  auto dir_before = require_private_directory(directory.fd());
  if (!dir_before) return std::unexpected(dir_before.error());
  if (dir_before->identity() != directory.identity()) return unsafe();
  auto binds = path_binds_directory(directory.path(), directory.fd());
  if (!binds) return std::unexpected(binds.error());
  if (!*binds) return unsafe();

  auto file = require_private_file(fd_.get(), max_size);
  if (!file) return std::unexpected(file.error());
  // Compared with the identity stored at binding; mode, owner, size, link count, flags, xattrs and
  // ACL were just checked again too.
  if (file->identity() != identity_) return unsafe();
  if (auto r = name_matches_fd(directory.fd(), name_, fd_.get()); !r) return std::unexpected(r.error());

  // Passing dir_before's identity is the same as passing the stored one, since the two were found
  // equal above.
  return directory_still_bound(directory.path(), directory.fd(), dir_before->identity());
}

}  // namespace session_core::storage
