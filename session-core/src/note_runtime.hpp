// The note bridge's packaged files, pinned before anything is handed to a
// child: opened without following any link, checked for owner and mode,
// hashed against a byte-canonical "note-runtime/1" manifest, and kept open so
// that every later check, and the child itself, sees the very same file.
//
// Owner rule: files of the resource directory may belong to the effective
// user or to root (an installed program's files are root's); the storage root
// must belong to the effective user. Neither may be writable by group or
// others.
//
// Every later re-read of a pinned file is a pread from offset 0: the child
// inherits duplicates of these descriptors, which share the file offset, and
// its loader reads them while the parent checks them again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsx.hpp"
#include "model_store.hpp"
#include "note_projection.hpp"

namespace session_core::note_projector_process {

using note_projection::NoteProjectorFailure;
template <typename T>
using Result = std::expected<T, NoteProjectorFailure>;

inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::string_view kProjectManifestName = "note-runtime-project.json";
inline constexpr std::string_view kGenerateManifestName = "note-runtime-generate.json";

enum class OwnerRule : std::uint8_t {
  EffectiveUser,        // the storage root
  EffectiveUserOrRoot,  // the resource directory and its files
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

  // A regular file with an allowed owner and neither group- nor other-write.
  static Result<FileIdentity> from_file(int fd, OwnerRule rule = OwnerRule::EffectiveUserOrRoot);
  // Whether the descriptor is still this regular file (device, inode, mode,
  // owner and size); false when its status cannot be taken.
  bool matches(int fd) const;
};

// A directory at an absolute path reached through no link, with an allowed
// owner and neither group- nor other-write.
Result<fsx::UniqueFd> open_absolute_directory(const std::filesystem::path& path,
                                              OwnerRule rule = OwnerRule::EffectiveUserOrRoot);
// A read-only descriptor of the file at an absolute path reached through no link.
Result<fsx::UniqueFd> open_absolute_file(const std::filesystem::path& path);
// Steps 1 and 2 of a relative open: letters, digits and "-._/" only, no
// leading "/" or ".", no ".." part (empty and inner "." parts pass).
bool valid_relative_path(std::string_view path);
Result<fsx::UniqueFd> open_relative(int dirfd, std::string_view path);

// The whole content by position (the offset is never moved): exactly the
// identity's size, and the descriptor must still match it afterwards.
Result<std::string> read_file(int fd, const FileIdentity& identity);
Result<std::string> digest_file(int fd, const FileIdentity& identity);

struct RuntimeManifestResource {
  std::string relative_path;
  std::string sha256;
  friend bool operator==(const RuntimeManifestResource&, const RuntimeManifestResource&) = default;
};

struct RuntimeManifestModel {
  std::string id;
  std::string sha256;
  friend bool operator==(const RuntimeManifestModel&, const RuntimeManifestModel&) = default;
};

struct PinnedResource {
  std::filesystem::path path;
  std::string digest;
  FileIdentity identity;
  fsx::UniqueFd descriptor;  // read-only, close-on-exec

  static Result<PinnedResource> open(int dirfd, const std::filesystem::path& directory,
                                     const RuntimeManifestResource& resource);
  // The descriptor still names the same file with the same content.
  Result<void> require_unchanged() const;
};

struct VerifiedRuntime {
  PinnedResource manifest;
  PinnedResource runtime;
  PinnedResource bridge;
  PinnedResource validator;
  std::vector<RuntimeManifestModel> models;
  std::optional<PinnedResource> generator;

  // Manifest, runtime, bridge, validator, generator: identity, then digest.
  Result<void> require_unchanged() const;
};

Result<VerifiedRuntime> verify_manifest(const std::filesystem::path& path, std::string_view role);

// The one accepted text: two-space indentation, keys in order, no final line feed.
std::string canonical_manifest(std::string_view role, const RuntimeManifestResource& runtime,
                               const RuntimeManifestResource& bridge, const RuntimeManifestResource& validator,
                               const std::optional<RuntimeManifestResource>& generator,
                               const std::vector<RuntimeManifestModel>& models);

std::optional<RuntimeManifestResource> parse_resource(const json::Json& value);
std::optional<std::vector<RuntimeManifestModel>> parse_models(const json::Json& value);

std::string note_runtime_model_id(const model_store::NoteModelFile& file);
// (id, sha256) per file, sorted by id bytes; empty when two files share an id.
std::vector<std::pair<std::string, std::string>> note_runtime_models(
    const std::vector<model_store::NoteModelFile>& files);

// Admission without building the projector: the generate manifest verifies,
// exactly one catalog note model matches its models, that model is installed
// under the storage root, and the project manifest verifies. The catalog is
// asked for only once the generate manifest has verified (loading it hashes
// the whole packaged runtime). Every descriptor is closed before it returns;
// no reason is kept.
using CatalogSource = std::function<std::optional<model_store::ModelCatalog>()>;
bool note_projector_admissible(const storage::StorageRoot& root, const CatalogSource& catalog,
                               const std::filesystem::path& project_manifest,
                               const std::filesystem::path& generate_manifest);

// An absolute directory owned by the effective user with mode exactly 0700.
Result<void> validate_storage_root(const std::filesystem::path& path);

}  // namespace session_core::note_projector_process
