/*
 * Verifies a runtime manifest and pins every file it names, so later stages can prove none of them
 * changed. Files and directories are opened through fsx::open_no_symlinks, checked for type, owner
 * and group/other write bits, read at exactly their recorded size, and hashed with SHA-256.
 * verify_manifest accepts only strict JSON that equals its own canonical re-serialization byte for
 * byte. It then opens the runtime, bridge, validator and optional generator through the manifest
 * directory's descriptor and keeps each descriptor for require_unchanged.
 * note_projector_admissible matches the generate manifest's models to exactly one catalog model
 * before verifying the project manifest.
 */
#include "note_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "digest.hpp"
#include "utf8_text.hpp"

namespace session_core::note_projector_process {

namespace fs = std::filesystem;

namespace {

std::unexpected<NoteProjectorFailure> unavailable() { return std::unexpected(NoteProjectorFailure::Unavailable); }

// A uid equal to the effective uid always passes; root (uid 0) passes only under
// EffectiveUserOrRoot. For example, a root-owned file read by euid 1000 under EffectiveUser is
// refused.
bool owner_allowed(std::uint32_t uid, OwnerRule rule) {
  const uid_t euid = ::geteuid();
  if (uid == euid) return true;
  return rule == OwnerRule::EffectiveUserOrRoot && uid == 0;
}

// Rejects group- or other-writable modes: 0644 & 022 is 0 and passes, while 0664 & 022 is 020 and
// fails.
bool safe_mode(std::uint32_t mode) { return (mode & 022) == 0; }

// An empty text passes here; valid_relative_path rejects the empty case before calling this.
bool resource_chars(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
}

// Model ids are 1 to 128 characters and, unlike resource paths, may contain neither '.' nor '/'.
bool model_id_chars(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The pointer must not be null. A non-string value gives nullptr, so callers treat a wrong JSON
// type the same as a missing value.
const std::string* text_of(const json::Json* value) {
  return value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

json::Json resource_json(const RuntimeManifestResource& resource) {
  json::Json out = json::Json::object();
  out["relative_path"] = resource.relative_path;
  out["sha256"] = resource.sha256;
  return out;
}

}  // namespace

// Records the identity only for a regular file whose owner passes the rule and whose mode has no
// group/other write bit; any failure, including fstat, is reported as Unavailable.
Result<FileIdentity> FileIdentity::from_file(int fd, OwnerRule rule) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return unavailable();
  if (!S_ISREG(st.st_mode) || !owner_allowed(st.st_uid, rule) || !safe_mode(st.st_mode)) return unavailable();
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), static_cast<std::uint32_t>(st.st_mode),
                      static_cast<std::uint32_t>(st.st_uid)};
}

// Compares every recorded field with a fresh fstat of the same descriptor. The owner rule is not
// applied again, only equality with what was recorded.
bool FileIdentity::matches(int fd) const {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode &&
         static_cast<std::uint32_t>(st.st_mode) == mode && static_cast<std::uint32_t>(st.st_uid) == owner &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

// Relative paths are refused before anything is opened. The directory must pass the same owner and
// write-bit rules that apply to files.
Result<fsx::UniqueFd> open_absolute_directory(const fs::path& path, OwnerRule rule) {
  if (!path.is_absolute()) return unavailable();
  auto fd = fsx::open_no_symlinks(AT_FDCWD, path.string(), O_RDONLY | O_DIRECTORY);
  if (!fd) return unavailable();
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || !owner_allowed(st.st_uid, rule) ||
      !safe_mode(st.st_mode)) {
    return unavailable();
  }
  return std::move(*fd);
}

// Unlike open_absolute_directory, this applies no type, owner or mode check to what it opens.
Result<fsx::UniqueFd> open_absolute_file(const fs::path& path) {
  if (!path.is_absolute()) return unavailable();
  auto fd = fsx::open_no_symlinks(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return unavailable();
  return std::move(*fd);
}

// Walks the slash-separated parts. Only the first part may not be empty or ".", and no part may be
// "..". For example, "runtime/python3" and "a//b" pass, while "/x" (first part empty), "./x" and
// "a/../b" fail.
bool valid_relative_path(std::string_view path) {
  if (path.empty() || !resource_chars(path)) return false;
  bool first = true;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    const std::string_view part = path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (first && (part.empty() || part == ".")) return false;
    if (part == "..") return false;
    first = false;
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return true;
}

// The path is checked before opening, so the result always stays under dirfd with no leading slash
// or "..".
Result<fsx::UniqueFd> open_relative(int dirfd, std::string_view path) {
  if (!valid_relative_path(path)) return unavailable();
  auto fd = fsx::open_no_symlinks(dirfd, std::string(path), O_RDONLY);
  if (!fd) return unavailable();
  return std::move(*fd);
}

// Reads from offset 0 with pread, so the descriptor's current position neither matters nor
// changes. With size 10 the buffer holds 11 bytes: reading 11 means the file grew, and stopping at
// 9 means it shrank, and both fail. The closing matches() catches other changes made during the
// read.
Result<std::string> read_file(int fd, const FileIdentity& identity) {
  // One byte past the expected size shows a file that grew.
  std::string bytes(static_cast<std::size_t>(identity.size) + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unavailable();
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have != identity.size || !identity.matches(fd)) return unavailable();
  bytes.resize(have);
  return bytes;
}

// Yields the hex digest of exactly identity.size bytes, or Unavailable if the read fails.
Result<std::string> digest_file(int fd, const FileIdentity& identity) {
  auto bytes = read_file(fd, identity);
  if (!bytes) return std::unexpected(bytes.error());
  return digest::sha256_hex(*bytes);
}

// The descriptor is opened under dirfd while the stored path is only directory/relative_path. The
// digest must equal the manifest's lowercase hex text exactly, and the open descriptor is kept for
// later re-checks.
Result<PinnedResource> PinnedResource::open(int dirfd, const fs::path& directory,
                                            const RuntimeManifestResource& resource) {
  auto fd = open_relative(dirfd, resource.relative_path);
  if (!fd) return std::unexpected(fd.error());
  auto identity = FileIdentity::from_file(fd->get());
  if (!identity) return std::unexpected(identity.error());
  auto digest = digest_file(fd->get(), *identity);
  if (!digest || *digest != resource.sha256) return unavailable();
  return PinnedResource{directory / resource.relative_path, std::move(*digest), *identity, std::move(*fd)};
}

// Checks identity first and then re-reads and re-hashes the whole file. A same-size rewrite passes
// the identity check but fails the digest comparison.
Result<void> PinnedResource::require_unchanged() const {
  if (!identity.matches(descriptor.get())) return unavailable();
  auto now = digest_file(descriptor.get(), identity);
  if (!now || *now != digest) return unavailable();
  return {};
}

// Checks manifest, runtime, bridge and validator in that order and stops at the first failure; the
// generator is checked only when present.
Result<void> VerifiedRuntime::require_unchanged() const {
  for (const PinnedResource* pinned : {&manifest, &runtime, &bridge, &validator}) {
    if (auto ok = pinned->require_unchanged(); !ok) return ok;
  }
  if (generator) return generator->require_unchanged();
  return {};
}

// exact_object's results are indexed in the order of the key list given, so [0] is relative_path
// and [1] is sha256.
std::optional<RuntimeManifestResource> parse_resource(const json::Json& value) {
  auto m = note_projection::exact_object(value, {"relative_path", "sha256"});
  if (!m) return std::nullopt;
  const std::string* path = text_of((*m)[0]);
  const std::string* sha = text_of((*m)[1]);
  if (path == nullptr || !valid_relative_path(*path) || sha == nullptr || !digest::is_lower_hex64(*sha)) {
    return std::nullopt;
  }
  return RuntimeManifestResource{*path, *sha};
}

// A repeated id or a repeated digest rejects the whole list. An empty array yields an empty
// vector, which verify_manifest accepts only for non-generate roles.
std::optional<std::vector<RuntimeManifestModel>> parse_models(const json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<RuntimeManifestModel> models;
  std::set<std::string> ids;
  std::set<std::string> digests;
  for (const json::Json& element : value) {
    auto m = note_projection::exact_object(element, {"id", "sha256"});
    if (!m) return std::nullopt;
    const std::string* id = text_of((*m)[0]);
    const std::string* sha = text_of((*m)[1]);
    if (id == nullptr || !model_id_chars(*id) || sha == nullptr || !digest::is_lower_hex64(*sha)) return std::nullopt;
    if (!ids.insert(*id).second || !digests.insert(*sha).second) return std::nullopt;
    models.push_back(RuntimeManifestModel{*id, *sha});
  }
  return models;
}

// Builds the only byte form verify_manifest accepts; key order and spacing come from
// json::write_pretty.
std::string canonical_manifest(std::string_view role, const RuntimeManifestResource& runtime,
                               const RuntimeManifestResource& bridge, const RuntimeManifestResource& validator,
                               const std::optional<RuntimeManifestResource>& generator,
                               const std::vector<RuntimeManifestModel>& models) {
  json::Json out = json::Json::object();
  out["schema"] = "note-runtime/1";
  out["role"] = std::string(role);
  out["runtime"] = resource_json(runtime);
  out["bridge"] = resource_json(bridge);
  out["validator"] = resource_json(validator);
  out["generator"] = generator ? resource_json(*generator) : json::Json(nullptr);
  json::Json list = json::Json::array();
  for (const RuntimeManifestModel& model : models) {
    json::Json entry = json::Json::object();
    entry["id"] = model.id;
    entry["sha256"] = model.sha256;
    list.push_back(std::move(entry));
  }
  out["models"] = std::move(list);
  // Every value passed the character rules above, so the writer cannot fail.
  return json::write_pretty(out).value_or(std::string());
}

// A path that is its own parent, such as "/", is refused because it names no file inside a
// directory.
Result<VerifiedRuntime> verify_manifest(const fs::path& path, std::string_view role) {
  if (!path.is_absolute() || !path.has_parent_path() || path.parent_path() == path) return unavailable();
  const fs::path directory = path.parent_path();
  const std::string name = path.filename().string();
  if (!utf8_text::is_valid(name)) return unavailable();
  auto dirfd = open_absolute_directory(directory);
  if (!dirfd) return std::unexpected(dirfd.error());
  auto fd = open_relative(dirfd->get(), name);
  if (!fd) return std::unexpected(fd.error());
  auto identity = FileIdentity::from_file(fd->get());
  // The size limit is checked against fstat before any bytes are read.
  if (!identity || identity->size > kManifestLimit) return unavailable();
  auto bytes = read_file(fd->get(), *identity);
  if (!bytes) return std::unexpected(bytes.error());
  // The manifest's digest is taken from the very bytes that are parsed, so what is pinned is what
  // was checked.
  PinnedResource manifest{path, digest::sha256_hex(*bytes), *identity, std::move(*fd)};
  // Refusing any backslash means no JSON escape sequence can appear in accepted text.
  if (bytes->find('\\') != std::string::npos) return unavailable();

  auto value = note_projection::strict_json(*bytes);
  if (!value) return unavailable();
  auto m = note_projection::exact_object(*value,
                                         {"schema", "role", "runtime", "bridge", "validator", "generator", "models"});
  if (!m) return unavailable();
  const std::string* schema = text_of((*m)[0]);
  const std::string* manifest_role = text_of((*m)[1]);
  if (schema == nullptr || *schema != "note-runtime/1" || manifest_role == nullptr || *manifest_role != role) {
    return unavailable();
  }
  auto runtime = parse_resource(*(*m)[2]);
  auto bridge = parse_resource(*(*m)[3]);
  auto validator = parse_resource(*(*m)[4]);
  if (!runtime || !bridge || !validator) return unavailable();
  std::optional<RuntimeManifestResource> generator;
  if (!(*m)[5]->is_null()) {
    generator = parse_resource(*(*m)[5]);
    if (!generator) return unavailable();
  }
  auto models = parse_models(*(*m)[6]);
  if (!models) return unavailable();
  // Role "generate" requires a generator and at least one model; every other role must have
  // neither.
  if (role == "generate") {
    if (!generator || models->empty()) return unavailable();
  } else if (generator || !models->empty()) {
    return unavailable();
  }
  // Byte equality with the canonical form rejects any other key order, spacing or trailing text,
  // even when the JSON value is the same.
  if (canonical_manifest(role, *runtime, *bridge, *validator, generator, *models) != *bytes) return unavailable();

  // Each resource is opened through the manifest's directory descriptor, not by a path string, so
  // every resource is resolved in the directory the manifest was read from.
  auto pinned_runtime = PinnedResource::open(dirfd->get(), directory, *runtime);
  if (!pinned_runtime) return std::unexpected(pinned_runtime.error());
  auto pinned_bridge = PinnedResource::open(dirfd->get(), directory, *bridge);
  if (!pinned_bridge) return std::unexpected(pinned_bridge.error());
  auto pinned_validator = PinnedResource::open(dirfd->get(), directory, *validator);
  if (!pinned_validator) return std::unexpected(pinned_validator.error());
  std::optional<PinnedResource> pinned_generator;
  if (generator) {
    auto opened = PinnedResource::open(dirfd->get(), directory, *generator);
    if (!opened) return std::unexpected(opened.error());
    pinned_generator = std::move(*opened);
  }
  return VerifiedRuntime{std::move(manifest),          std::move(*pinned_runtime), std::move(*pinned_bridge),
                         std::move(*pinned_validator), std::move(*models),         std::move(pinned_generator)};
}

// Maps a model file to its manifest id. For weights, "model-00001-of-00002.safetensors" becomes
// "note-generator-weights-00001-of-00002" and "model-a.b.safetensors" becomes
// "note-generator-weights-a-b". A name with nothing between prefix and suffix falls back to the
// plain id.
std::string note_runtime_model_id(const model_store::NoteModelFile& file) {
  using R = model_store::NoteModelFileRole;
  switch (file.role) {
    case R::Config:
      return "note-generator-config";
    case R::Weights: {
      constexpr std::string_view prefix = "model-";
      constexpr std::string_view suffix = ".safetensors";
      const std::string_view name = file.name;
      if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
        std::string part(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        std::ranges::replace(part, '.', '-');
        return "note-generator-weights-" + part;
      }
      return "note-generator-weights";
    }
    case R::WeightsIndex:
      return "note-generator-weights-index";
    case R::Tokenizer:
      return "note-generator-tokenizer";
    case R::TokenizerConfig:
      return "note-generator-tokenizer-config";
  }
  // Reached only for a role value outside the listed enumerators.
  return "note-generator-config";
}

// Sorts the pairs by id. Any repeated id gives an empty vector, which can never equal the
// non-empty list that note_projector_admissible requires.
std::vector<std::pair<std::string, std::string>> note_runtime_models(
    const std::vector<model_store::NoteModelFile>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& file : files) out.emplace_back(note_runtime_model_id(file), file.sha256);
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1].first == out[i].first) return {};
  }
  return out;
}

// The generate manifest's (id, digest) pairs are sorted by id and compared with each catalog
// model's mapped file list. Zero matches, or two or more matches, give false.
bool note_projector_admissible(const storage::StorageRoot& root, const CatalogSource& catalog_source,
                               const fs::path& project_manifest, const fs::path& generate_manifest) {
  std::vector<std::pair<std::string, std::string>> wanted;
  {
    auto generate = verify_manifest(generate_manifest, "generate");
    if (!generate || !generate->generator || generate->models.empty()) return false;
    for (const auto& model : generate->models) wanted.emplace_back(model.id, model.sha256);
  }
  std::ranges::sort(wanted, [](const auto& a, const auto& b) { return a.first < b.first; });
  // An empty catalog_source, or one that returns nothing, refuses admission.
  const std::optional<model_store::ModelCatalog> catalog = catalog_source ? catalog_source() : std::nullopt;
  if (!catalog) return false;
  const model_store::NoteModel* match = nullptr;
  for (const auto& model : catalog->note_models) {
    if (note_runtime_models(model.files) != wanted) continue;
    if (match != nullptr) return false;
    match = &model;
  }
  if (match == nullptr) return false;
  auto directory = root.resolve(model_store::note_model_relative_path(match->id, match->revision));
  if (!directory) return false;
  if (!model_store::verify_note_model_directory(*directory, *match, false)) return false;
  // The project manifest is checked last, and only its success is used.
  return verify_manifest(project_manifest, "project").has_value();
}

// Only the effective user counts as owner here, with root excluded, and the permission bits must
// be exactly 0700: 0750 fails even though it has no group write bit.
Result<void> validate_storage_root(const fs::path& path) {
  if (!path.is_absolute()) return unavailable();
  auto fd = open_absolute_directory(path, OwnerRule::EffectiveUser);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || (st.st_mode & 0777) != 0700) return unavailable();
  return {};
}

}  // namespace session_core::note_projector_process
