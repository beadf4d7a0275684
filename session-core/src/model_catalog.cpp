// The pinned model catalog: reading rules, digest pin and content rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cctype>
#include <set>

#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "model_store.hpp"

namespace session_core::model_store {
namespace {

using json::Json;
namespace fs = std::filesystem;

// The only schema value parse_catalog accepts; any other string, including a later version number,
// fails the whole catalog as InvalidCatalog.
constexpr std::string_view kCatalogSchema = "murlo-model-catalog/1";
// Upper bound on each list, checked separately in validate and validate_note_models. Transcript
// models also need at least one entry, while note models may number zero.
constexpr std::size_t kMaxModels = 8;

// Failures while reading the JSON map to InvalidCatalog, and failures of the content rules in
// validate map to UnsupportedCatalogEntry. A caller can therefore tell a malformed or mismatched
// file from a well-formed one with a refused entry.
ModelStoreError invalid_catalog() { return ModelStoreError::of(ModelStoreError::InvalidCatalog); }
ModelStoreError unsupported() { return ModelStoreError::of(ModelStoreError::UnsupportedCatalogEntry); }

// Turns text back into a role by trying each candidate through role_text, so the accepted
// spellings are exactly what role_text returns. Text matching no role in `roles` gives nullopt;
// "weights-index", for example, matches in kNoteRoles but not in kTranscriptRoles.
template <typename Role>
std::optional<Role> parse_role(std::string_view text, std::initializer_list<Role> roles) {
  for (Role role : roles) {
    if (role_text(role) == text) return role;
  }
  return std::nullopt;
}

// Per-kind role lists: transcript files may only be config or weights, and note files may take any
// of the five roles.
constexpr std::initializer_list<TranscriptModelFileRole> kTranscriptRoles = {TranscriptModelFileRole::Config,
                                                                             TranscriptModelFileRole::Weights};
constexpr std::initializer_list<NoteModelFileRole> kNoteRoles = {
    NoteModelFileRole::Config, NoteModelFileRole::Weights, NoteModelFileRole::WeightsIndex,
    NoteModelFileRole::Tokenizer, NoteModelFileRole::TokenizerConfig};

// One catalog file record of either kind: the same five keys.
template <typename File, typename Role>
std::optional<File> read_file(const Json& value, std::initializer_list<Role> roles) {
  // A field of the wrong JSON type is caught below when its getter returns empty, so both cases
  // reject the record.
  if (!json::require_keys(value, {"role", "name", "url", "bytes", "sha256"})) return std::nullopt;
  auto role = json::get_string(value, "role");
  auto name = json::get_string(value, "name");
  auto url = json::get_string(value, "url");
  auto bytes = json::get_u64(value, "bytes");
  auto sha = json::get_string(value, "sha256");
  if (!role || !name || !url || !bytes || !sha) return std::nullopt;
  // Only the role is checked against the kind here. Name, URL, size and digest are taken as given
  // and checked later in validate.
  auto parsed_role = parse_role(*role, roles);
  if (!parsed_role) return std::nullopt;
  return File{*parsed_role, *name, *url, *bytes, *sha};
}

template <typename Model, typename File, typename Role>
std::optional<Model> read_model(const Json& value, std::initializer_list<Role> roles) {
  // Reads the header fields and then every file record; one unreadable file record fails the
  // model. No content rule such as id format, sizes or role counts is applied yet.
  if (!json::require_keys(value, {"id", "revision", "title", "detail", "downloadBytes", "installedBytes", "files"})) {
    return std::nullopt;
  }
  auto id = json::get_string(value, "id");
  auto revision = json::get_string(value, "revision");
  auto title = json::get_string(value, "title");
  auto detail = json::get_string(value, "detail");
  auto download = json::get_u64(value, "downloadBytes");
  auto installed = json::get_u64(value, "installedBytes");
  auto files = json::get_array(value, "files");
  if (!id || !revision || !title || !detail || !download || !installed || !files) return std::nullopt;
  // Files are appended in catalog order. The later checks work through flags, counters and sets,
  // so their position never matters.
  Model model{*id, *revision, *title, *detail, *download, *installed, {}};
  for (const Json& entry : **files) {
    auto file = read_file<File>(entry, roles);
    if (!file) return std::nullopt;
    model.files.push_back(std::move(*file));
  }
  return model;
}

// ASCII letters, digits, underscore and hyphen only; every byte of 0x80 or above fails.
bool is_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "base-en_v2" passes. "", a 129-byte id, "a/b" and "a.b" fail, because '/' and '.' are not id
// bytes, so an id is always a single path component and never "..".
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

// Exactly 40 hex digits of either case; a branch name such as "main" fails on length. The unsigned
// char loop variable keeps std::isxdigit defined for high bytes.
bool valid_revision(std::string_view revision) {
  if (revision.size() != 40) return false;
  for (unsigned char c : revision) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// The Unicode White_Space property (a fixed list of 25 code points).
bool is_white_space(utf8proc_int32_t cp) {
  // The two ranges hold 5 and 11 code points and there are 9 single values, which makes the 25.
  // Any other code point, a zero-width one included, counts as visible content.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Something other than white space, within `max_bytes` (untrimmed UTF-8 bytes).
bool valid_display_text(std::string_view text, std::size_t max_bytes) {
  // The cap counts raw UTF-8 bytes, leading and trailing spaces included, so an 80-byte title may
  // hold fewer than 80 characters.
  if (text.size() > max_bytes) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A zero or negative length means the bytes at p do not decode as UTF-8, and the text is
    // refused.
    if (n <= 0) return false;
    // Stops at the first visible code point. "  Tiny" returns true on 'T' after two one-byte
    // steps. U+00A0 followed by U+3000 consumes 2 and then 3 bytes and falls through to false.
    if (!is_white_space(cp)) return true;
    p += n;
    left -= n;
  }
  // Reached for empty text and for text made only of white space.
  return false;
}

bool valid_url(std::string_view url, std::string_view revision, std::string_view name) {
  return url.size() >= 8 && url.size() <= 2048 && url.starts_with("https://") &&
         url.find(revision) != std::string_view::npos && url.ends_with(name);
}

// Checks 2.1 to 2.6 shared by both model kinds: id, revision, title, detail,
// sizes and uniqueness of the id within its own list.
template <typename Model>
bool valid_model_header(const Model& model, std::set<std::string>& seen_ids) {
  if (!valid_id(model.id)) return false;
  if (!valid_revision(model.revision)) return false;
  if (!valid_display_text(model.title, 80)) return false;
  if (!valid_display_text(model.detail, 240)) return false;
  // Zero sizes are refused here. validate later requires both sizes to equal the sum of the file
  // sizes, so a valid model's download and installed sizes are always equal.
  if (model.download_bytes == 0 || model.installed_bytes == 0) return false;
  // insert reports false on a repeat. The set covers one list only, so a transcript model and a
  // note model may share an id.
  if (!seen_ids.insert(model.id).second) return false;
  return true;
}

bool add_checked(std::uint64_t& sum, std::uint64_t bytes) {
  // Adds only when the sum cannot wrap. With sum = UINT64_MAX - 5, bytes = 6 is refused and sum is
  // left unchanged, while bytes = 5 reaches UINT64_MAX exactly.
  if (sum > UINT64_MAX - bytes) return false;
  sum += bytes;
  return true;
}

bool valid_note_weights_name(std::string_view name) {
  // 12 is the length of ".safetensors", so that suffix alone is the shortest accepted name. Only
  // id bytes and dots are allowed, which keeps '/' out of a name that becomes a file in the model
  // directory.
  if (name.size() < 12 || name.size() > 128 || !name.ends_with(".safetensors")) return false;
  for (unsigned char c : name) {
    if (!is_id_byte(c) && c != '.') return false;
  }
  return true;
}

}  // namespace

// The text is also the spelling used in catalogs and receipts, and parse_install_receipt depends
// on each role in an enum having its own string. "" only comes back for a value outside the
// enumerators.
std::string_view role_text(TranscriptModelFileRole role) {
  switch (role) {
    case TranscriptModelFileRole::Config:
      return "config";
    case TranscriptModelFileRole::Weights:
      return "weights";
  }
  return "";
}

// parse_role never yields "weights-index" or the two tokenizer spellings for transcript files,
// because kTranscriptRoles leaves them out.
std::string_view role_text(NoteModelFileRole role) {
  switch (role) {
    case NoteModelFileRole::Config:
      return "config";
    case NoteModelFileRole::Weights:
      return "weights";
    case NoteModelFileRole::WeightsIndex:
      return "weights-index";
    case NoteModelFileRole::Tokenizer:
      return "tokenizer";
    case NoteModelFileRole::TokenizerConfig:
      return "tokenizer-config";
  }
  return "";
}

std::string display(const ModelStoreError& error) {
  // Io uses the storage layer's text when an IoError is attached and a fixed message otherwise.
  switch (error.kind) {
    case ModelStoreError::InvalidCatalog:
      return "model catalog is missing, malformed, or changed";
    case ModelStoreError::UnsupportedCatalogEntry:
      return "model catalog contains an unsafe or unsupported entry";
    case ModelStoreError::ModelNotInCatalog:
      return "selected model is not in the signed catalog";
    case ModelStoreError::InvalidReceipt:
      return "installed model receipt is missing, malformed, or changed";
    case ModelStoreError::InvalidInstalledModel:
      return "installed model is missing, unsafe, or changed";
    case ModelStoreError::ActiveModelRemoval:
      return "the active model cannot be removed";
    case ModelStoreError::Io:
      return error.io ? storage::display(*error.io) : std::string("input/output error");
  }
  return "";
}

storage::IoResult<std::string> file_sha256(const fs::path& path) {
  // Opens read-only relative to the working directory and hashes the whole file in
  // digest::kResourceChunk pieces. An open or read failure is returned as an IoError built from
  // its code.
  auto fd = fsx::open_at(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return std::unexpected(storage::IoError::from_code(fd.error()));
  auto hex = digest::sha256_fd_hex(fd->get(), digest::kResourceChunk);
  if (!hex) return std::unexpected(storage::IoError::from_code(hex.error()));
  return *hex;
}

StoreResult<ModelCatalog> parse_catalog(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  // Any text that parse_strict refuses makes the whole catalog invalid; no partial catalog is
  // returned.
  if (!doc) return std::unexpected(invalid_catalog());
  const Json& root = *doc;
  // "schema" and "models" must be present, and "note_models" is given in the optional list, so a
  // catalog without note models is accepted.
  if (!json::require_keys(root, {"schema", "models"}, {"note_models"})) return std::unexpected(invalid_catalog());
  auto schema = json::get_string(root, "schema");
  if (!schema || *schema != kCatalogSchema) return std::unexpected(invalid_catalog());
  ModelCatalog catalog;
  catalog.schema = *schema;
  // Transcript entries are read before note entries, and one unreadable entry fails the catalog
  // with InvalidCatalog.
  auto models = json::get_array(root, "models");
  if (!models) return std::unexpected(invalid_catalog());
  for (const Json& entry : **models) {
    auto model = read_model<TranscriptModel, TranscriptModelFile>(entry, kTranscriptRoles);
    if (!model) return std::unexpected(invalid_catalog());
    catalog.models.push_back(std::move(*model));
  }
  // An absent note_models leaves the list empty, which validate_note_models accepts. A note_models
  // value that is not an array is refused.
  if (root.contains("note_models")) {
    auto notes = json::get_array(root, "note_models");
    if (!notes) return std::unexpected(invalid_catalog());
    for (const Json& entry : **notes) {
      auto model = read_model<NoteModel, NoteModelFile>(entry, kNoteRoles);
      if (!model) return std::unexpected(invalid_catalog());
      catalog.note_models.push_back(std::move(*model));
    }
  }
  // No content rule has run yet; load_and_verify applies validate next.
  return catalog;
}

StoreResult<ModelCatalog> ModelCatalog::load_and_verify(const fs::path& path, std::string_view expected_sha256) {
  struct stat st {};
  // lstat does not follow a link, so a symlink at the path is refused here. The O_NOFOLLOW open
  // and the descriptor's own status below repeat the check on the object actually opened.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    return std::unexpected(invalid_catalog());
  }
  // The pin must be 64 hex characters. It is later compared as a plain string with the output of
  // digest::sha256_hex.
  if (expected_sha256.size() != 64 || !digest::is_hex64(expected_sha256)) return std::unexpected(invalid_catalog());

  // The bytes are read once, under the cap, and the very bytes that were
  // hashed are parsed: a file changed between a hash and a second read could
  // otherwise be parsed unpinned.
  auto fd = fsx::open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link, and that case
    // is reported as a bad catalog. Other open failures stay I/O errors.
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(invalid_catalog());
    return std::unexpected(ModelStoreError::from_io(storage::IoError::from_code(fd.error())));
  }
  // O_NONBLOCK on the open keeps a FIFO swapped in after the lstat from blocking, and this fstat
  // type check then refuses it.
  auto status = fsx::status_fd(fd->get());
  if (!status) return std::unexpected(ModelStoreError::from_io(storage::IoError::from_code(status.error())));
  if (!S_ISREG(status->mode)) return std::unexpected(invalid_catalog());
  // The fstat size gives an early refusal. Reading cap + 1 bytes below catches a file that grew
  // after fstat: if the cap is N and the file now has N + 10 bytes, N + 1 bytes come back and the
  // catalog is refused.
  if (status->size < 0 || static_cast<std::uint64_t>(status->size) > kCatalogMaxBytes) {
    return std::unexpected(invalid_catalog());
  }
  auto bytes = fsx::read_up_to(fd->get(), kCatalogMaxBytes + 1);
  if (!bytes) return std::unexpected(ModelStoreError::from_io(storage::IoError::from_code(bytes.error())));
  if (bytes->size() > kCatalogMaxBytes) return std::unexpected(invalid_catalog());
  // A digest mismatch gets the same InvalidCatalog as a malformed file, which display describes as
  // "changed".
  if (digest::sha256_hex(*bytes) != expected_sha256) return std::unexpected(invalid_catalog());

  auto catalog = parse_catalog(*bytes);
  if (!catalog) return catalog;
  // Content rule failures come back as UnsupportedCatalogEntry and are returned unchanged.
  if (auto ok = catalog->validate(); !ok) return std::unexpected(ok.error());
  return catalog;
}

StoreResult<void> ModelCatalog::validate() const {
  // The transcript list must hold between 1 and kMaxModels entries.
  if (models.empty() || models.size() > kMaxModels) return std::unexpected(unsupported());
  std::set<std::string> seen_ids;
  for (const TranscriptModel& model : models) {
    if (!valid_model_header(model, seen_ids)) return std::unexpected(unsupported());
    bool seen_config = false;
    bool seen_weights = false;
    std::uint64_t sum = 0;
    for (const TranscriptModelFile& file : model.files) {
      // The reference selects the flag for this file's role, so a second config or a second
      // weights file fails on arrival.
      bool& seen = file.role == TranscriptModelFileRole::Config ? seen_config : seen_weights;
      if (seen) return std::unexpected(unsupported());
      seen = true;
      // The config must be named config.json, and weights may be either weights.npz or
      // weights.safetensors.
      const bool name_ok = file.role == TranscriptModelFileRole::Config
                               ? file.name == "config.json"
                               : (file.name == "weights.npz" || file.name == "weights.safetensors");
      if (!name_ok) return std::unexpected(unsupported());
      if (!valid_url(file.url, model.revision, file.name)) return std::unexpected(unsupported());
      if (file.bytes == 0) return std::unexpected(unsupported());
      if (!digest::is_hex64(file.sha256)) return std::unexpected(unsupported());
      if (!add_checked(sum, file.bytes)) return std::unexpected(unsupported());
    }
    // Because repeats fail above, this requires exactly one config and one weights file. An empty
    // file list fails because neither flag is set.
    if (!seen_config || !seen_weights || model.files.size() != 2) return std::unexpected(unsupported());
    // For example, config 2000 plus weights 150000000 gives 150002000, which must equal both
    // downloadBytes and installedBytes.
    if (sum != model.installed_bytes || sum != model.download_bytes) return std::unexpected(unsupported());
  }
  return validate_note_models(note_models);
}

StoreResult<void> ModelCatalog::validate_note_models(const std::vector<NoteModel>& note_models) {
  // An empty list passes. Each model gets the same header checks as transcript models, with its
  // own seen_ids set.
  if (note_models.size() > kMaxModels) return std::unexpected(unsupported());
  std::set<std::string> seen_ids;
  for (const NoteModel& model : note_models) {
    if (!valid_model_header(model, seen_ids)) return std::unexpected(unsupported());
    std::set<std::string> names;
    std::size_t config = 0, weights = 0, index = 0, tokenizer = 0, tokenizer_config = 0;
    std::uint64_t sum = 0;
    for (const NoteModelFile& file : model.files) {
      // Names must be unique within one model because each becomes a file in the same directory.
      // The transcript check needs no set because its two fixed names always differ.
      if (!names.insert(file.name).second) return std::unexpected(unsupported());
      if (!valid_url(file.url, model.revision, file.name)) return std::unexpected(unsupported());
      if (file.bytes == 0) return std::unexpected(unsupported());
      if (!digest::is_hex64(file.sha256)) return std::unexpected(unsupported());
      bool name_ok = false;
      // Each role is counted whatever its name turns out to be, and name_ok is checked right after
      // the switch.
      switch (file.role) {
        case NoteModelFileRole::Config:
          name_ok = file.name == "config.json";
          ++config;
          break;
        case NoteModelFileRole::Weights:
          name_ok = valid_note_weights_name(file.name);
          ++weights;
          break;
        case NoteModelFileRole::WeightsIndex:
          name_ok = file.name == "model.safetensors.index.json";
          ++index;
          break;
        case NoteModelFileRole::Tokenizer:
          name_ok = file.name == "tokenizer.json";
          ++tokenizer;
          break;
        case NoteModelFileRole::TokenizerConfig:
          name_ok = file.name == "tokenizer_config.json";
          ++tokenizer_config;
          break;
      }
      if (!name_ok) return std::unexpected(unsupported());
      if (!add_checked(sum, file.bytes)) return std::unexpected(unsupported());
    }
    // A model needs exactly one config and at least one weights file.
    if (config != 1 || weights < 1) return std::unexpected(unsupported());
    // One weights file needs no index, and two or more shards need exactly one. Weights 3 with
    // index 1 passes; weights 1 with index 1 fails, and so does weights 2 with index 0.
    if (index != (weights >= 2 ? 1u : 0u)) return std::unexpected(unsupported());
    // Tokenizer files are optional, at most one of each.
    if (tokenizer > 1 || tokenizer_config > 1) return std::unexpected(unsupported());
    if (sum != model.installed_bytes || sum != model.download_bytes) return std::unexpected(unsupported());
  }
  return {};
}

StoreResult<const TranscriptModel*> ModelCatalog::model(std::string_view id) const {
  // Linear search by id. The pointer is into `models`, so it stays valid only while this catalog
  // lives and the vector is not changed.
  for (const TranscriptModel& entry : models) {
    if (entry.id == id) return &entry;
  }
  return std::unexpected(ModelStoreError::of(ModelStoreError::ModelNotInCatalog));
}

}  // namespace session_core::model_store
