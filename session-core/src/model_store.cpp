// Stored models under `models/`: receipts, directory checks, activation and removal.
#include "model_store.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fsx.hpp"
#include "json.hpp"

namespace session_core::model_store {
namespace {

using json::Json;
namespace fs = std::filesystem;

// parse_install_receipt and parse_active refuse a receipt whose schema differs from the one they
// are given, so a note receipt never parses as a transcript receipt.
constexpr std::string_view kInstallSchema = "murlo-model-install/1";
constexpr std::string_view kNoteInstallSchema = "murlo-note-model-install/1";
constexpr std::string_view kActiveSchema = "murlo-active-model/1";
constexpr std::string_view kActiveNoteSchema = "murlo-active-note-model/1";
// Both active receipts sit directly in the models directory. Transcript models are stored at
// models/<id>/<revision> and note models under the note.d directory.
constexpr std::string_view kActiveReceipt = "active-model.json";
constexpr std::string_view kActiveNoteReceipt = "active-note-model.json";
constexpr std::string_view kNoteDir = "note.d";

// Shorthands for building a ModelStoreError from a kind, an IoError or an error code.
ModelStoreError kind(ModelStoreError::Kind k) { return ModelStoreError::of(k); }
ModelStoreError io(storage::IoError error) { return ModelStoreError::from_io(std::move(error)); }
ModelStoreError io_code(std::error_code code) { return io(storage::IoError::from_code(code)); }

// A refusal of StorageRoot::resolve is handed on as an I/O error with its text.
StoreResult<fs::path> resolve(const storage::StorageRoot& root, const fs::path& relative) {
  auto path = root.resolve(relative);
  // The refusal keeps its meaning only as IoError text, and callers see ModelStoreError::Io.
  if (!path) return std::unexpected(io(storage::to_io_error(path.error())));
  return *path;
}

// Returns false both when the entry is missing and when lstat fails, so callers pair it with a
// link-following check.
bool is_symlink_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links. Callers treat nullopt, which means a missing path or any other stat failure, as
// "absent".
std::optional<struct stat> stat_follow(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_dir(const fs::path& path) {
  auto st = stat_follow(path);
  return st && S_ISDIR(st->st_mode);
}

bool is_reg(const fs::path& path) {
  auto st = stat_follow(path);
  return st && S_ISREG(st->st_mode);
}

// Reads a receipt file whole: not a link, a regular file of at most 32768
// bytes. Anything else than an I/O failure is InvalidReceipt.
StoreResult<std::string> read_receipt_file(const fs::path& path) {
  // Links are refused first because is_reg follows them. The O_NOFOLLOW open and fstat below
  // recheck the object actually opened, since the path may change in between.
  if (is_symlink_entry(path) || !is_reg(path)) return std::unexpected(kind(ModelStoreError::InvalidReceipt));
  auto fd = fsx::open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // ELOOP here means a link appeared at the path after the check above.
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(kind(ModelStoreError::InvalidReceipt));
    return std::unexpected(io_code(fd.error()));
  }
  auto status = fsx::status_fd(fd->get());
  if (!status) return std::unexpected(io_code(status.error()));
  // A 40000-byte receipt, for example, is refused before any read, and reading cap + 1 bytes
  // catches a file that grew after fstat.
  if (!S_ISREG(status->mode) || status->size < 0 || static_cast<std::uint64_t>(status->size) > kReceiptMaxBytes) {
    return std::unexpected(kind(ModelStoreError::InvalidReceipt));
  }
  auto bytes = fsx::read_up_to(fd->get(), kReceiptMaxBytes + 1);
  if (!bytes) return std::unexpected(io_code(bytes.error()));
  if (bytes->size() > kReceiptMaxBytes) return std::unexpected(kind(ModelStoreError::InvalidReceipt));
  return std::move(*bytes);
}

template <typename Role>
std::optional<Role> parse_role(std::string_view text, std::initializer_list<Role> roles) {
  for (Role role : roles) {
    if (role_text(role) == text) return role;
  }
  return std::nullopt;
}

template <typename Receipt, typename File, typename Role>
StoreResult<Receipt> parse_install_receipt(std::string_view bytes, std::string_view schema,
                                           std::initializer_list<Role> roles) {
  // Every refusal, including a wrong schema or an unknown role text, is InvalidReceipt.
  const auto invalid = [] { return std::unexpected(kind(ModelStoreError::InvalidReceipt)); };
  auto doc = json::parse_strict(bytes);
  if (!doc || !json::require_keys(*doc, {"schema", "id", "revision", "files"})) return invalid();
  auto s = json::get_string(*doc, "schema");
  auto id = json::get_string(*doc, "id");
  auto revision = json::get_string(*doc, "revision");
  auto files = json::get_array(*doc, "files");
  if (!s || *s != schema || !id || !revision || !files) return invalid();
  // Files keep receipt order. The verify functions match them by role or by name, never by
  // position.
  Receipt receipt{*id, *revision, {}};
  for (const Json& entry : **files) {
    // Receipt file records have no "url", unlike catalog file records.
    if (!json::require_keys(entry, {"role", "name", "bytes", "sha256"})) return invalid();
    auto role = json::get_string(entry, "role");
    auto name = json::get_string(entry, "name");
    auto size = json::get_u64(entry, "bytes");
    auto sha = json::get_string(entry, "sha256");
    if (!role || !name || !size || !sha) return invalid();
    auto parsed_role = parse_role(*role, roles);
    if (!parsed_role) return invalid();
    receipt.files.push_back(File{*parsed_role, *name, *size, *sha});
  }
  return receipt;
}

// id and revision are accepted as any strings; active_entry compares them against the catalog.
StoreResult<ActiveModelReceipt> parse_active(std::string_view bytes, std::string_view schema) {
  const auto invalid = [] { return std::unexpected(kind(ModelStoreError::InvalidReceipt)); };
  auto doc = json::parse_strict(bytes);
  if (!doc || !json::require_keys(*doc, {"schema", "id", "revision"})) return invalid();
  auto s = json::get_string(*doc, "schema");
  auto id = json::get_string(*doc, "id");
  auto revision = json::get_string(*doc, "revision");
  if (!s || *s != schema || !id || !revision) return invalid();
  return ActiveModelReceipt{*id, *revision};
}

// The written form: two-space pretty JSON in declared key order and exactly
// one final line feed. Catalog values are plain ASCII, so writing cannot fail.
std::string written_form(const Json& value) {
  // install_receipt_bytes and activate_model both write through this function, so the same model
  // always yields the same receipt bytes.
  auto text = json::write(value, json::WriteOptions{.pretty = true, .final_newline = true});
  return text ? std::move(*text) : std::string();
}

// The entry names of a directory; a name that is not UTF-8 can match no
// catalog name, so bytes are compared as they are.
StoreResult<std::set<std::string>> list_names(const fs::path& directory) {
  // O_DIRECTORY makes the open fail when the path is not a directory.
  auto fd = fsx::open_at(AT_FDCWD, directory.string(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(io_code(fd.error()));
  // On success fdopendir takes over the descriptor, so release stops the wrapper from closing it a
  // second time. On failure the wrapper still owns the descriptor and closes it.
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::unexpected(io(storage::IoError::last_errno()));
  fd->release();
  std::set<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and clearing errno first tells the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(io(storage::IoError::from_errno(err)));
      return names;
    }
    std::string_view name(entry->d_name);
    // The dot entries are skipped so the set can be compared exactly with the expected names.
    if (name == "." || name == "..") continue;
    names.emplace(name);
  }
}

// Steps 6.3 to 6.5 of a directory check for one catalog file.
StoreResult<void> check_model_file(const fs::path& directory, std::string_view name, std::uint64_t bytes,
                                   std::string_view sha256, bool deep) {
  fs::path file = directory / std::string(name);
  // A link is refused even when it points to a regular file of the right size.
  if (is_symlink_entry(file) || !is_reg(file)) return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  struct stat st {};
  // This stat follows the path, but with links already refused it reads the file's own size.
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(io(storage::IoError::last_errno()));
  // A size check comes before any hashing; with deep false the check ends here.
  if (static_cast<std::uint64_t>(st.st_size) != bytes) {
    return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  }
  if (deep) {
    // A full hash only when deep. A read failure is an I/O error, and a different digest is
    // InvalidInstalledModel.
    auto actual = file_sha256(file);
    if (!actual) return std::unexpected(io(actual.error()));
    if (*actual != sha256) return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  }
  return {};
}

// Steps 1 to 5 of a directory check, shared by both model kinds.
template <typename Model, typename Receipt>
StoreResult<Receipt> check_directory_head(const fs::path& directory, const Model& model,
                                          StoreResult<Receipt> (*parse)(std::string_view)) {
  // Order of steps: directory type, receipt read and parse, id and revision match, exact directory
  // listing, then entry count.
  if (is_symlink_entry(directory) || !is_dir(directory)) {
    return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  }
  auto bytes = read_receipt_file(directory / std::string(kInstallReceiptName));
  if (!bytes) return std::unexpected(bytes.error());
  auto receipt = parse(*bytes);
  // A parse failure is returned unchanged as InvalidReceipt.
  if (!receipt) return receipt;
  // A well-formed receipt that names another id or revision is refused, even if the files would
  // match.
  if (receipt->id != model.id || receipt->revision != model.revision) {
    return std::unexpected(kind(ModelStoreError::InvalidReceipt));
  }
  auto names = list_names(directory);
  if (!names) return std::unexpected(names.error());
  // A model with config.json and weights.npz expects exactly the receipt name, config.json and
  // weights.npz. Any extra entry, such as a partial download, or any missing one fails.
  std::set<std::string> expected{std::string(kInstallReceiptName)};
  for (const auto& file : model.files) expected.insert(file.name);
  // Only the counts are compared here; each entry's content is matched by the caller.
  if (*names != expected || receipt->files.size() != model.files.size()) {
    return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  }
  return receipt;
}

template <typename Model>
StoreResult<std::optional<Model>> active_entry(const storage::StorageRoot& root, const std::vector<Model>& entries,
                                               std::string_view receipt_name, std::string_view schema) {
  auto path = resolve(root, fs::path(storage::kModelsDir) / std::string(receipt_name));
  if (!path) return std::unexpected(path.error());
  // No receipt at the path means nothing is active, which is not an error.
  if (!stat_follow(*path)) return std::optional<Model>{};
  auto bytes = read_receipt_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto receipt = parse_active(*bytes, schema);
  if (!receipt) return std::unexpected(receipt.error());
  // Matched by id. The same id with another revision is InvalidReceipt, and no entry with that id
  // is ModelNotInCatalog. The entry is returned by value.
  for (const Model& entry : entries) {
    if (entry.id != receipt->id) continue;
    if (entry.revision != receipt->revision) return std::unexpected(kind(ModelStoreError::InvalidReceipt));
    return std::optional<Model>{entry};
  }
  return std::unexpected(kind(ModelStoreError::ModelNotInCatalog));
}

template <typename Model>
StoreResult<bool> is_stored(const storage::StorageRoot& root, const fs::path& relative) {
  auto path = resolve(root, relative);
  if (!path) return std::unexpected(path.error());
  // A missing path gives false, and an existing link or non-directory is an error. Only existence
  // and type are checked; verify_* checks contents.
  if (!stat_follow(*path)) return false;
  if (is_symlink_entry(*path) || !is_dir(*path)) return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  return true;
}

// Steps 4 to 9 of a removal once the model is known to be inactive.
StoreResult<bool> remove_model_directory(const storage::StorageRoot& root, const fs::path& parent_relative,
                                         std::string_view id, std::string_view revision) {
  // All three paths are resolved before anything is deleted. The parent and id directories are
  // used only for syncing.
  auto parent = resolve(root, parent_relative);
  if (!parent) return std::unexpected(parent.error());
  auto id_dir = resolve(root, parent_relative / std::string(id));
  if (!id_dir) return std::unexpected(id_dir.error());
  auto model_dir = resolve(root, parent_relative / std::string(id) / std::string(revision));
  if (!model_dir) return std::unexpected(model_dir.error());
  // An already absent directory gives false, so repeating a removal succeeds without error.
  if (!stat_follow(*model_dir)) return false;
  if (is_symlink_entry(*model_dir) || !is_dir(*model_dir)) {
    return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));
  }
  // remove_all removes a link inside the tree as itself and never follows it.
  std::error_code removed;
  fs::remove_all(*model_dir, removed);
  if (removed) return std::unexpected(io_code(removed));
  // The id directory is synced, then its parent, so the removal persists. The id directory is kept
  // even when it is left empty.
  if (auto synced = storage::sync_directory(*id_dir); !synced) return std::unexpected(io(synced.error()));
  if (auto synced = storage::sync_directory(*parent); !synced) return std::unexpected(io(synced.error()));
  return true;
}

}  // namespace

StoreResult<InstalledModelReceipt> parse_installed_model_receipt(std::string_view bytes) {
  // Transcript receipts accept only config and weights role text.
  return parse_install_receipt<InstalledModelReceipt, InstalledModelFile>(
      bytes, kInstallSchema, {TranscriptModelFileRole::Config, TranscriptModelFileRole::Weights});
}

StoreResult<InstalledNoteModelReceipt> parse_installed_note_model_receipt(std::string_view bytes) {
  return parse_install_receipt<InstalledNoteModelReceipt, InstalledNoteModelFile>(
      bytes, kNoteInstallSchema,
      {NoteModelFileRole::Config, NoteModelFileRole::Weights, NoteModelFileRole::WeightsIndex,
       NoteModelFileRole::Tokenizer, NoteModelFileRole::TokenizerConfig});
}

StoreResult<ActiveModelReceipt> parse_active_model_receipt(std::string_view bytes) {
  return parse_active(bytes, kActiveSchema);
}

StoreResult<ActiveModelReceipt> parse_active_note_model_receipt(std::string_view bytes) {
  return parse_active(bytes, kActiveNoteSchema);
}

std::string install_receipt_bytes(const TranscriptModel& model) {
  // Lists catalog files in catalog order, without URLs; verify_model_directory later compares each
  // entry with the catalog.
  Json files = Json::array();
  for (const TranscriptModelFile& file : model.files) {
    Json entry = Json::object();
    entry["role"] = std::string(role_text(file.role));
    entry["name"] = file.name;
    entry["bytes"] = file.bytes;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  Json receipt = Json::object();
  receipt["schema"] = std::string(kInstallSchema);
  receipt["id"] = model.id;
  receipt["revision"] = model.revision;
  receipt["files"] = std::move(files);
  return written_form(receipt);
}

std::vector<DownloadFile> TranscriptModel::download_files() const {
  std::vector<DownloadFile> out;
  // One DownloadFile per catalog file, in catalog order, carrying name, URL, digest and size.
  for (const auto& file : files) out.push_back(DownloadFile{file.name, file.url, file.sha256, file.bytes});
  return out;
}

std::vector<DownloadFile> NoteModel::download_files() const {
  std::vector<DownloadFile> out;
  for (const auto& file : files) out.push_back(DownloadFile{file.name, file.url, file.sha256, file.bytes});
  return out;
}

std::string TranscriptModel::receipt_bytes() const { return install_receipt_bytes(*this); }

// Because validate allows only id bytes in id and hex in revision, both are single components
// under the models directory.
fs::path TranscriptModel::relative_path() const { return fs::path(storage::kModelsDir) / id / revision; }

StoreResult<void> TranscriptModel::verify_directory(const fs::path& directory, bool deep) const {
  return verify_model_directory(directory, *this, deep);
}

StoreResult<void> TranscriptModel::activate(const storage::StorageRoot& root) const {
  return activate_model(root, *this);
}

std::vector<std::pair<std::string, std::string>> InstalledTranscriptModel::runtime_models() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& file : model.files) {
    // One pair per file, keyed by role alone with one of two fixed ids. A validated model gives
    // exactly two pairs.
    std::string id = file.role == TranscriptModelFileRole::Config ? "whisper-transcript-config"
                                                                  : "whisper-transcript-weights";
    out.emplace_back(std::move(id), file.sha256);
  }
  return out;
}

fs::path note_model_relative_path(std::string_view id, std::string_view revision) {
  // valid_id forbids '.', so no transcript id can be "note.d" and collide with this directory.
  return fs::path(storage::kModelsDir) / std::string(kNoteDir) / std::string(id) / std::string(revision);
}

StoreResult<void> verify_model_directory(const fs::path& directory, const TranscriptModel& model, bool deep) {
  auto receipt = check_directory_head<TranscriptModel, InstalledModelReceipt>(directory, model,
                                                                              &parse_installed_model_receipt);
  if (!receipt) return std::unexpected(receipt.error());
  // Transcript receipt entries are matched by role because each role appears once; note entries
  // are matched by name because weights may repeat.
  for (const TranscriptModelFile& file : model.files) {
    const InstalledModelFile* entry = nullptr;
    for (const auto& candidate : receipt->files) {
      if (candidate.role == file.role) {
        entry = &candidate;
        break;
      }
    }
    // The receipt must agree with the catalog on name, size and digest before the file on disk is
    // checked.
    if (entry == nullptr || entry->name != file.name || entry->bytes != file.bytes || entry->sha256 != file.sha256) {
      return std::unexpected(kind(ModelStoreError::InvalidReceipt));
    }
    if (auto ok = check_model_file(directory, file.name, file.bytes, file.sha256, deep); !ok) return ok;
  }
  return {};
}

StoreResult<void> verify_note_model_directory(const fs::path& directory, const NoteModel& model, bool deep) {
  auto receipt = check_directory_head<NoteModel, InstalledNoteModelReceipt>(directory, model,
                                                                            &parse_installed_note_model_receipt);
  if (!receipt) return std::unexpected(receipt.error());
  for (const NoteModelFile& file : model.files) {
    const InstalledNoteModelFile* entry = nullptr;
    for (const auto& candidate : receipt->files) {
      if (candidate.name == file.name) {
        entry = &candidate;
        break;
      }
    }
    // The same name under a different role in the receipt is refused.
    if (entry == nullptr || entry->role != file.role || entry->bytes != file.bytes || entry->sha256 != file.sha256) {
      return std::unexpected(kind(ModelStoreError::InvalidReceipt));
    }
    if (auto ok = check_model_file(directory, file.name, file.bytes, file.sha256, deep); !ok) return ok;
  }
  return {};
}

StoreResult<void> activate_model(const storage::StorageRoot& root, const TranscriptModel& model) {
  auto directory = resolve(root, model.relative_path());
  if (!directory) return std::unexpected(directory.error());
  // A deep verify runs before writing, so the active receipt only ever names a directory whose
  // files hashed correctly at that moment.
  if (auto ok = verify_model_directory(*directory, model, true); !ok) return ok;
  Json receipt = Json::object();
  receipt["schema"] = std::string(kActiveSchema);
  receipt["id"] = model.id;
  receipt["revision"] = model.revision;
  auto target = resolve(root, fs::path(storage::kModelsDir) / std::string(kActiveReceipt));
  if (!target) return std::unexpected(target.error());
  // durable_replace swaps in the whole file, so any earlier active choice is replaced, never
  // merged.
  if (auto written = storage::durable_replace(*target, written_form(receipt)); !written) {
    return std::unexpected(io(written.error()));
  }
  return {};
}

StoreResult<std::optional<TranscriptModel>> active_model(const storage::StorageRoot& root,
                                                         const ModelCatalog& catalog) {
  // A receipt naming an id that is no longer in the catalog gives ModelNotInCatalog rather than
  // "no model".
  return active_entry(root, catalog.models, kActiveReceipt, kActiveSchema);
}

StoreResult<std::optional<NoteModel>> active_note_model(const storage::StorageRoot& root,
                                                        const ModelCatalog& catalog) {
  return active_entry(root, catalog.note_models, kActiveNoteReceipt, kActiveNoteSchema);
}

StoreResult<std::optional<InstalledTranscriptModel>> installed_model(const storage::StorageRoot& root,
                                                                     const ModelCatalog& catalog) {
  auto active = active_model(root, catalog);
  if (!active) return std::unexpected(active.error());
  if (!*active) return std::optional<InstalledTranscriptModel>{};
  auto directory = resolve(root, (*active)->relative_path());
  if (!directory) return std::unexpected(directory.error());
  // Each call rehashes every file of the active model before returning it.
  if (auto ok = verify_model_directory(*directory, **active, true); !ok) return std::unexpected(ok.error());
  fs::path receipt = *directory / std::string(kInstallReceiptName);
  // The receipt path points at the install receipt inside the verified directory.
  return std::optional<InstalledTranscriptModel>{
      InstalledTranscriptModel{std::move(**active), std::move(*directory), std::move(receipt)}};
}

StoreResult<bool> model_is_stored(const storage::StorageRoot& root, const TranscriptModel& model) {
  return is_stored<TranscriptModel>(root, model.relative_path());
}

StoreResult<bool> note_model_is_stored(const storage::StorageRoot& root, const NoteModel& model) {
  return is_stored<NoteModel>(root, note_model_relative_path(model.id, model.revision));
}

StoreResult<void> deactivate_note_model(const storage::StorageRoot& root) {
  auto path = resolve(root, fs::path(storage::kModelsDir) / std::string(kActiveNoteReceipt));
  if (!path) return std::unexpected(path.error());
  // A link at the path is refused. After that, a missing receipt is success, a non-regular entry
  // is refused, and a regular file is unlinked and its directory synced.
  if (is_symlink_entry(*path)) return std::unexpected(kind(ModelStoreError::InvalidReceipt));
  auto st = stat_follow(*path);
  if (st && !S_ISREG(st->st_mode)) return std::unexpected(kind(ModelStoreError::InvalidReceipt));
  if (!st) return {};
  if (::unlink(path->c_str()) != 0) return std::unexpected(io(storage::IoError::last_errno()));
  if (auto synced = storage::sync_directory(path->parent_path()); !synced) return std::unexpected(io(synced.error()));
  return {};
}

StoreResult<bool> remove_inactive_model(const storage::StorageRoot& root, const ModelCatalog& catalog,
                                        std::string_view id) {
  // The id must be in the catalog, and removal uses the catalog's revision, so other revisions
  // stored under the same id stay untouched.
  const TranscriptModel* entry = nullptr;
  for (const auto& candidate : catalog.models) {
    if (candidate.id == id) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(kind(ModelStoreError::ModelNotInCatalog));
  auto active = active_model(root, catalog);
  if (!active) return std::unexpected(active.error());
  // An active receipt that cannot be read, or that names another revision of this id, fails the
  // whole removal before anything is deleted.
  if (*active && (*active)->id == id) return std::unexpected(kind(ModelStoreError::ActiveModelRemoval));
  return remove_model_directory(root, fs::path(storage::kModelsDir), entry->id, entry->revision);
}

StoreResult<std::size_t> remove_install_leftovers(const storage::StorageRoot& root) {
  auto models = resolve(root, fs::path(storage::kModelsDir));
  if (!models) return std::unexpected(models.error());
  struct stat st {};
  if (::lstat(models->c_str(), &st) != 0) {
    // No models directory means there are no leftovers, and the count is 0.
    if (errno == ENOENT) return std::size_t{0};
    return std::unexpected(io(storage::IoError::last_errno()));
  }
  // lstat is used so that a link in place of the models directory is refused.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(kind(ModelStoreError::InvalidInstalledModel));

  std::vector<fs::path> leftovers;
  std::error_code listed;
  // Entries are collected first and deleted afterwards, so deletion does not disturb the
  // iteration. A listing error stops everything before any deletion.
  for (fs::directory_iterator it(*models, listed), end; !listed && it != end; it.increment(listed)) {
    if (it->path().filename().string().starts_with(kInstallStagingPrefix)) leftovers.push_back(it->path());
  }
  if (listed) return std::unexpected(io_code(listed));

  std::size_t removed = 0;
  std::optional<ModelStoreError> first_error;
  // A failed entry does not stop the rest. Only the first error is kept, and the count covers
  // successful removals.
  for (const auto& leftover : leftovers) {
    // remove_all removes a link (at the top or inside) as itself and never follows it.
    std::error_code failed;
    fs::remove_all(leftover, failed);
    if (failed) {
      if (!first_error) first_error = io_code(failed);
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    // The directory is synced only when something was removed. A sync failure is reported only if
    // no earlier error exists, and any error replaces the count in the result.
    if (auto synced = storage::sync_directory(*models); !synced && !first_error) first_error = io(synced.error());
  }
  if (first_error) return std::unexpected(*first_error);
  return removed;
}

StoreResult<bool> remove_inactive_note_model(const storage::StorageRoot& root, const ModelCatalog& catalog,
                                             std::string_view id) {
  const NoteModel* entry = nullptr;
  for (const auto& candidate : catalog.note_models) {
    if (candidate.id == id) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(kind(ModelStoreError::ModelNotInCatalog));
  auto active = active_note_model(root, catalog);
  if (!active) return std::unexpected(active.error());
  if (*active && (*active)->id == id) return std::unexpected(kind(ModelStoreError::ActiveModelRemoval));
  // Same removal as for transcript models, but under the note.d directory and checked against the
  // active note receipt.
  return remove_model_directory(root, fs::path(storage::kModelsDir) / std::string(kNoteDir), entry->id,
                                entry->revision);
}

}  // namespace session_core::model_store
