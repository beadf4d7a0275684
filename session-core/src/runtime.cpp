/*
 * Reads the runtime manifest from disk under strict JSON rules, then checks the files it names.
 * For each file, the path text is judged first. The file must then be a regular file, not a link,
 * lying strictly inside the canonical manifest directory, and its SHA-256 must match the written
 * digest with case ignored. Each public entry point re-reads the manifest through
 * read_manifest_file and resolves the directory with realpath before verifying, so nothing carries
 * over between calls. The schema decides which optional entries must exist, and matches_ready
 * compares a worker's ready report against the manifest by counting available (identifier, folded
 * digest) pairs.
 */
#include "runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"

namespace session_core::runtime {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Every malformed-input case collapses to this one kind with no I/O error attached, so callers
// cannot tell which field was at fault.
RuntimeError invalid_manifest() { return RuntimeError::of(RuntimeError::InvalidManifest); }

// The manifest's reading rules: any deviation is a malformed manifest and the
// reader's own message is dropped.
std::optional<RuntimeResource> read_resource(const Json& value) {
  // Both values must be strings; a failed get_string also ends in nullopt, which callers turn into
  // InvalidManifest.
  if (!json::require_keys(value, {"path", "sha256"})) return std::nullopt;
  auto path = json::get_string(value, "path");
  auto sha = json::get_string(value, "sha256");
  if (!path || !sha) return std::nullopt;
  return RuntimeResource{*path, *sha};
}

// Absent and null both mean "no entry"; anything else must be a resource.
std::optional<std::optional<RuntimeResource>> read_optional_resource(const Json& object,
                                                                     std::string_view key) {
  // The engaged outer optional holding an empty inner one means "valid, no entry". The outer
  // nullopt at 103 means the key is present but not a valid resource.
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<RuntimeResource>{};
  auto resource = read_resource(*it);
  if (!resource) return std::nullopt;
  return std::optional<RuntimeResource>{*resource};
}

// Only shape is checked here; the identifier's characters and uniqueness are judged later in
// load_and_verify through valid_model_id.
std::optional<ModelResource> read_model(const Json& value) {
  if (!json::require_keys(value, {"id", "path", "sha256"})) return std::nullopt;
  auto id = json::get_string(value, "id");
  auto path = json::get_string(value, "path");
  auto sha = json::get_string(value, "sha256");
  if (!id || !path || !sha) return std::nullopt;
  return ModelResource{*id, *path, *sha};
}

// Step 1 to 3 of loading: the manifest path must itself be a regular file
// (a link is refused, not followed), read whole, then parsed.
RuntimeResult<RuntimeManifest> read_manifest_file(const fs::path& manifest_path) {
  struct stat st {};
  // lstat inspects a link itself rather than its target, so a missing path and a symbolic link
  // both surface as InvalidManifest instead of an I/O error.
  if (::lstat(manifest_path.c_str(), &st) != 0) return std::unexpected(invalid_manifest());
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return std::unexpected(invalid_manifest());
  // O_NOFOLLOW keeps a link swapped in after the check from being read.
  auto fd = fsx::open_at(AT_FDCWD, manifest_path.string(), O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // ELOOP under O_NOFOLLOW means the path turned into a link after the lstat check, and it is
    // reported like a link that lstat saw.
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(invalid_manifest());
    return std::unexpected(RuntimeError::from_io(storage::IoError::from_code(fd.error())));
  }
  // SIZE_MAX sets no cap, so the whole file is held in memory before parsing.
  auto bytes = fsx::read_up_to(fd->get(), SIZE_MAX);
  if (!bytes) return std::unexpected(RuntimeError::from_io(storage::IoError::from_code(bytes.error())));
  return parse_manifest(*bytes);
}

// realpath(3) of a path; the error is the operating system's.
storage::IoResult<fs::path> real_path(const fs::path& path) {
  // With a null buffer realpath allocates its result with malloc, so the text is copied into a
  // path and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(storage::IoError::last_errno());
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

// Step 4 of loading: the canonical directory that holds the manifest.
RuntimeResult<fs::path> manifest_directory(const fs::path& manifest_path) {
  fs::path parent = manifest_path.parent_path();
  // A bare name such as "app-runtime.json" has an empty parent, so "." is resolved instead, giving
  // the canonical current working directory.
  if (parent.empty()) parent = ".";
  auto dir = real_path(parent);
  if (!dir) return std::unexpected(RuntimeError::from_io(dir.error()));
  return *dir;
}

RuntimeResult<void> verify_entry(const fs::path& dir, const RuntimeResource& entry) {
  return verify_path_and_digest(dir, entry.path, entry.sha256);
}

// Accepts 1 to 128 ASCII letters, digits, underscores or hyphens; "base_en-1" passes, while "a.b"
// and the empty identifier fail.
bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only ASCII A-Z change, byte by byte; every other byte, including non-ASCII ones, is kept as is,
// so the length never changes.
std::string fold_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The two enums are compared case by case rather than by casting; a ready value outside the three
// named cases falls through to false.
bool same_admission(RuntimeAdmission manifest, protocol::WorkerAdmission ready) {
  switch (ready) {
    case protocol::WorkerAdmission::BoundaryTest:
      return manifest == RuntimeAdmission::BoundaryTest;
    case protocol::WorkerAdmission::InternalAlpha:
      return manifest == RuntimeAdmission::InternalAlpha;
    case protocol::WorkerAdmission::Product:
      return manifest == RuntimeAdmission::Product;
  }
  return false;
}

}  // namespace

std::string_view schema_text(RuntimeSchema schema) {
  switch (schema) {
    case RuntimeSchema::V1:
      return "app-runtime/1";
    case RuntimeSchema::V2:
      return "app-runtime/2";
    case RuntimeSchema::V3:
      return "app-runtime/3";
  }
  // Reached only for a value outside the declared enumerators.
  return "";
}

std::string_view admission_text(RuntimeAdmission admission) {
  switch (admission) {
    case RuntimeAdmission::BoundaryTest:
      return "boundary-test";
    case RuntimeAdmission::InternalAlpha:
      return "internal-alpha";
    case RuntimeAdmission::Product:
      return "product";
  }
  return "";
}

// An exact, case-sensitive match against schema_text, so "App-Runtime/1" or trailing whitespace
// yields nullopt.
std::optional<RuntimeSchema> parse_schema(std::string_view text) {
  for (auto s : {RuntimeSchema::V1, RuntimeSchema::V2, RuntimeSchema::V3}) {
    if (schema_text(s) == text) return s;
  }
  return std::nullopt;
}

std::optional<RuntimeAdmission> parse_admission(std::string_view text) {
  for (auto a : {RuntimeAdmission::BoundaryTest, RuntimeAdmission::InternalAlpha, RuntimeAdmission::Product}) {
    if (admission_text(a) == text) return a;
  }
  return std::nullopt;
}

std::string display(const RuntimeError& error) {
  switch (error.kind) {
    case RuntimeError::InvalidManifest:
      return "runtime manifest is missing or malformed";
    case RuntimeError::UnsafeResourcePath:
      return "runtime resource path is unsafe";
    case RuntimeError::ResourceChanged:
      return "runtime resource is missing or changed";
    case RuntimeError::InvalidModelIdentifiers:
      return "runtime model identifiers are invalid or duplicated";
    case RuntimeError::Io:
      // An Io error without an attached cause still gets a generic text.
      return error.io ? storage::display(*error.io) : std::string("input/output error");
  }
  return "";
}

RuntimeResult<RuntimeManifest> parse_manifest(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(invalid_manifest());
  const Json& root = *doc;
  // root.at is used on the eight required keys below without a presence check, so this call must
  // already reject a document missing any of them; the two optional keys are read through find.
  if (!json::require_keys(root, {"schema", "admission", "runtime", "worker", "tap", "encoder", "pryline", "models"},
                          {"model_catalog", "voxlet"})) {
    return std::unexpected(invalid_manifest());
  }
  RuntimeManifest m;
  auto schema = json::get_string(root, "schema");
  auto admission = json::get_string(root, "admission");
  if (!schema || !admission) return std::unexpected(invalid_manifest());
  auto parsed_schema = parse_schema(*schema);
  auto parsed_admission = parse_admission(*admission);
  if (!parsed_schema || !parsed_admission) return std::unexpected(invalid_manifest());
  m.schema = *parsed_schema;
  m.admission = *parsed_admission;

  // Slot pairs each key with the field it fills, so the five mandatory resources share one
  // read-and-reject loop; the pointers target m, which outlives the loop.
  struct Slot {
    std::string_view key;
    RuntimeResource* target;
  };
  for (Slot slot : {Slot{"runtime", &m.runtime}, Slot{"worker", &m.worker}, Slot{"tap", &m.tap},
                    Slot{"encoder", &m.encoder}, Slot{"pryline", &m.pryline}}) {
    auto resource = read_resource(root.at(std::string(slot.key)));
    if (!resource) return std::unexpected(invalid_manifest());
    *slot.target = std::move(*resource);
  }
  auto catalog = read_optional_resource(root, "model_catalog");
  auto voxlet = read_optional_resource(root, "voxlet");
  if (!catalog || !voxlet) return std::unexpected(invalid_manifest());
  m.model_catalog = std::move(*catalog);
  m.voxlet = std::move(*voxlet);

  const Json& models = root.at("models");
  // An empty array is accepted and leaves m.models empty.
  if (!models.is_array()) return std::unexpected(invalid_manifest());
  for (const Json& entry : models) {
    auto model = read_model(entry);
    if (!model) return std::unexpected(invalid_manifest());
    m.models.push_back(std::move(*model));
  }
  return m;
}

storage::IoResult<std::string> sha256_file(const fs::path& path) {
  auto fd = fsx::open_at(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return std::unexpected(storage::IoError::from_code(fd.error()));
  auto hex = digest::sha256_fd_hex(fd->get(), digest::kResourceChunk);
  if (!hex) return std::unexpected(storage::IoError::from_code(hex.error()));
  return *hex;
}

// fold_lower keeps lengths, so the size test only short-circuits; "ABC" and "abc" match, while
// "abc" and "abcd" do not.
bool digests_match(std::string_view a, std::string_view b) {
  return a.size() == b.size() && fold_lower(a) == fold_lower(b);
}

RuntimeResult<void> verify_path_and_digest(const fs::path& manifest_directory, std::string_view relative_path,
                                           std::string_view sha256) {
  const auto unsafe = [] { return std::unexpected(RuntimeError::of(RuntimeError::UnsafeResourcePath)); };
  const auto changed = [] { return std::unexpected(RuntimeError::of(RuntimeError::ResourceChanged)); };

  // Steps 1-3 judge the text alone: nothing unsafe is ever joined or opened.
  if (!relative_path.empty() && relative_path.front() == '/') return unsafe();
  {
    std::size_t start = 0;
    bool first = true;
    // Splits on '/'; the condition start <= size also visits the final piece, which is empty after
    // a trailing slash. ".." is refused anywhere, but "." only as the first non-empty piece: "./a"
    // and "a/../b" are unsafe, while "a/./b" and "a//b" pass.
    while (start <= relative_path.size()) {
      std::size_t end = relative_path.find('/', start);
      if (end == std::string_view::npos) end = relative_path.size();
      std::string_view piece = relative_path.substr(start, end - start);
      if (piece == "..") return unsafe();
      if (first && piece == ".") return unsafe();
      if (!piece.empty()) first = false;
      start = end + 1;
    }
  }
  // The digest format is checked before any file access, so a malformed digest reports
  // UnsafeResourcePath, not ResourceChanged.
  if (!digest::is_hex64(sha256)) return unsafe();

  fs::path joined = manifest_directory / fs::path(std::string(relative_path));
  struct stat st {};
  // A missing file, a link and a directory all count as ResourceChanged.
  if (::lstat(joined.c_str(), &st) != 0) return changed();
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return changed();

  auto resolved = real_path(joined);
  if (!resolved) return std::unexpected(RuntimeError::from_io(resolved.error()));
  // Inside means strictly below the directory, component by component.
  if (*resolved == manifest_directory || !storage::starts_with_components(*resolved, manifest_directory)) {
    return unsafe();
  }

  // The file is hashed through the resolved path, and a mismatch becomes ResourceChanged.
  auto actual = sha256_file(*resolved);
  if (!actual) return std::unexpected(RuntimeError::from_io(actual.error()));
  if (!digests_match(*actual, sha256)) return changed();
  return {};
}

RuntimeResult<RuntimeManifest> RuntimeManifest::read_unverified(const fs::path& manifest_path) {
  return read_manifest_file(manifest_path);
}

RuntimeResult<RuntimeManifest> RuntimeManifest::load_and_verify(const fs::path& manifest_path) {
  // Order of checks: the five mandatory entries, then the schema-dependent optional entries, then
  // the models. The first failure is returned, and no later file is hashed.
  auto manifest = read_manifest_file(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto dir = manifest_directory(manifest_path);
  if (!dir) return std::unexpected(dir.error());

  for (const RuntimeResource* entry :
       {&manifest->runtime, &manifest->worker, &manifest->tap, &manifest->encoder, &manifest->pryline}) {
    if (auto ok = verify_entry(*dir, *entry); !ok) return std::unexpected(ok.error());
  }

  const bool has_catalog = manifest->model_catalog.has_value();
  const bool has_voxlet = manifest->voxlet.has_value();
  switch (manifest->schema) {
    case RuntimeSchema::V1:
      if (has_catalog || has_voxlet) return std::unexpected(invalid_manifest());
      break;
    case RuntimeSchema::V2:
      if (!has_catalog || has_voxlet) return std::unexpected(invalid_manifest());
      if (auto ok = verify_entry(*dir, *manifest->model_catalog); !ok) return std::unexpected(ok.error());
      break;
    case RuntimeSchema::V3:
      // V3 also demands internal-alpha, so a V3 manifest declaring "product" is InvalidManifest
      // even though its five mandatory files were already hashed successfully.
      if (!has_catalog || !has_voxlet || manifest->admission != RuntimeAdmission::InternalAlpha) {
        return std::unexpected(invalid_manifest());
      }
      if (auto ok = verify_entry(*dir, *manifest->model_catalog); !ok) return std::unexpected(ok.error());
      if (auto ok = verify_entry(*dir, *manifest->voxlet); !ok) return std::unexpected(ok.error());
      break;
  }

  // Duplicates are judged by exact, case-sensitive text, so "Base" and "base" are distinct. Each
  // identifier is checked before its file is hashed.
  std::set<std::string> seen;
  for (const ModelResource& model : manifest->models) {
    if (!valid_model_id(model.id) || seen.contains(model.id)) {
      return std::unexpected(RuntimeError::of(RuntimeError::InvalidModelIdentifiers));
    }
    seen.insert(model.id);
    if (auto ok = verify_path_and_digest(*dir, model.path, model.sha256); !ok) return std::unexpected(ok.error());
  }
  return manifest;
}

RuntimeResult<std::optional<fs::path>> RuntimeManifest::verified_voxlet_helper(const fs::path& manifest_path) {
  auto manifest = read_manifest_file(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto dir = manifest_directory(manifest_path);
  if (!dir) return std::unexpected(dir.error());
  // V3 with a voxlet gives the verified path, and V1 or V2 without one gives no path; V3 without
  // it, or V1 or V2 with it, is InvalidManifest. The catalog and admission are not checked here.
  const bool v3 = manifest->schema == RuntimeSchema::V3;
  if (v3 && manifest->voxlet) {
    if (auto ok = verify_entry(*dir, *manifest->voxlet); !ok) return std::unexpected(ok.error());
    return std::optional<fs::path>(*dir / manifest->voxlet->path);
  }
  if (!v3 && !manifest->voxlet) return std::optional<fs::path>{};
  return std::unexpected(invalid_manifest());
}

RuntimeResult<PermissionRequester> RuntimeManifest::verified_permission_requester(const fs::path& manifest_path) {
  auto manifest = read_manifest_file(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto dir = manifest_directory(manifest_path);
  if (!dir) return std::unexpected(dir.error());
  // Only internal-alpha uses tap; boundary-test and product both use pryline, and only the chosen
  // entry is hashed.
  if (manifest->admission == RuntimeAdmission::InternalAlpha) {
    if (auto ok = verify_entry(*dir, manifest->tap); !ok) return std::unexpected(ok.error());
    return PermissionRequester{PermissionRequester::Tap, *dir / manifest->tap.path};
  }
  if (auto ok = verify_entry(*dir, manifest->pryline); !ok) return std::unexpected(ok.error());
  return PermissionRequester{PermissionRequester::Pryline, *dir / manifest->pryline.path};
}

std::optional<fs::path> RuntimeManifest::model_catalog_path(const RuntimeManifest& manifest,
                                                            const fs::path& manifest_path) {
  // No canonicalisation and no file access. A bare file name has no parent path, so it yields
  // nullopt even when a catalog entry exists.
  if (!manifest.model_catalog) return std::nullopt;
  if (!manifest_path.has_parent_path()) return std::nullopt;
  return manifest_path.parent_path() / manifest.model_catalog->path;
}

bool RuntimeManifest::matches_ready(const RuntimeManifest& manifest, const protocol::WorkerReady& ready) {
  return matches_ready_with_external_models(manifest, ready, {});
}

bool RuntimeManifest::matches_ready_with_external_models(const RuntimeManifest& manifest,
                                                         const protocol::WorkerReady& ready,
                                                         const std::vector<ExpectedModel>& external_models) {
  if (!same_admission(manifest.admission, ready.admission)) return false;
  if (!digests_match(ready.runtime.digest, manifest.runtime.sha256)) return false;
  if (!digests_match(ready.build, manifest.worker.sha256)) return false;
  // The capture helper must report itself available whatever the admission.
  if (!ready.tap.available) return false;
  if (!digests_match(ready.tap.build, manifest.tap.sha256)) return false;
  // With equal counts, and each expected model taking a distinct available entry, a match also
  // means every ready entry is both available and expected.
  if (ready.models.size() != manifest.models.size() + external_models.size()) return false;

  // Every expected model needs an available ready entry of its own. A ready
  // entry serves only expected models with its identifier and digest, so the
  // pairing exists exactly when, for each (identifier, folded digest), there
  // are at least as many available ready entries as expected models. Without
  // it a repeated expected model could let an unexpected entry through.
  std::map<std::pair<std::string, std::string>, std::size_t> offered;
  // Unavailable entries are not offered, yet they still count toward the size check above, so the
  // takes then fall short. With expected ("m", d) twice and ready ("m", d) plus ("x", e), both
  // sizes are 2, but the second take of ("m", d) finds a count of 0.
  for (const auto& entry : ready.models) {
    if (entry.available) ++offered[{entry.id, fold_lower(entry.digest)}];
  }
  const auto take = [&](const std::string& id, const std::string& digest) {
    auto it = offered.find({id, fold_lower(digest)});
    if (it == offered.end() || it->second == 0) return false;
    --it->second;
    return true;
  };
  for (const ModelResource& model : manifest.models) {
    if (!take(model.id, model.sha256)) return false;
  }
  for (const auto& [id, digest] : external_models) {
    if (!take(id, digest)) return false;
  }
  return true;
}

}  // namespace session_core::runtime
