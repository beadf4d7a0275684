// The model store: the pinned model catalog "murlo-model-catalog/1" that
// lists every speech and note model the system may download, and the stored
// models under `models/` of the storage root with their receipts.
//
//  - A catalog is trusted only when its bytes hash to the digest the runtime
//    manifest pins, and only after every content rule has held.
//  - A stored model `models/<id>/<revision>` holds exactly its catalog files and
//    `model-install.json`; it is checked shallowly (names, receipt, sizes) or
//    deeply (every file hashed again).
//  - `models/active-model.json` names the one active speech model; it is only
//    ever replaced whole, and an active model cannot be removed.
// Nothing here keeps state between calls; every operation reads the disk again.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage.hpp"

namespace session_core::model_store {

struct ModelStoreError {
  enum Kind : std::uint8_t {
    InvalidCatalog,
    UnsupportedCatalogEntry,
    ModelNotInCatalog,
    InvalidReceipt,
    InvalidInstalledModel,
    ActiveModelRemoval,
    Io,
  };
  Kind kind = InvalidCatalog;
  std::optional<storage::IoError> io;  // set exactly when kind == Io

  static ModelStoreError of(Kind kind) { return ModelStoreError{kind, std::nullopt}; }
  static ModelStoreError from_io(storage::IoError error) { return ModelStoreError{Io, std::move(error)}; }
  friend bool operator==(const ModelStoreError&, const ModelStoreError&) = default;
};
// "model catalog is missing, malformed, or changed", ...; for Io the carried text.
std::string display(const ModelStoreError& error);

template <typename T>
using StoreResult = std::expected<T, ModelStoreError>;

inline constexpr std::uint64_t kCatalogMaxBytes = 131072;
inline constexpr std::uint64_t kReceiptMaxBytes = 32768;
inline constexpr std::string_view kInstallReceiptName = "model-install.json";

enum class TranscriptModelFileRole : std::uint8_t { Config, Weights };
enum class NoteModelFileRole : std::uint8_t { Config, Weights, WeightsIndex, Tokenizer, TokenizerConfig };
std::string_view role_text(TranscriptModelFileRole role);
std::string_view role_text(NoteModelFileRole role);

// One file to download: a view into a catalog entry, valid while it lives.
struct DownloadFile {
  std::string_view name;
  std::string_view url;
  std::string_view sha256;
  std::uint64_t bytes = 0;
};

struct TranscriptModelFile {
  TranscriptModelFileRole role = TranscriptModelFileRole::Config;
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;  // as the catalog spells it, letter case included
  friend bool operator==(const TranscriptModelFile&, const TranscriptModelFile&) = default;
};

// One downloadable speech model of the catalog.
struct TranscriptModel {
  std::string id;
  std::string revision;
  std::string title;
  std::string detail;
  std::uint64_t download_bytes = 0;   // "downloadBytes"
  std::uint64_t installed_bytes = 0;  // "installedBytes"
  std::vector<TranscriptModelFile> files;
  friend bool operator==(const TranscriptModel&, const TranscriptModel&) = default;

  // The model as the installer downloads it (see `DownloadableModel`).
  std::vector<DownloadFile> download_files() const;
  std::string receipt_bytes() const;           // install_receipt_bytes(*this)
  std::filesystem::path relative_path() const;  // models/<id>/<revision>
  StoreResult<void> verify_directory(const std::filesystem::path& directory, bool deep) const;
  StoreResult<void> activate(const storage::StorageRoot& root) const;
};

struct NoteModelFile {
  NoteModelFileRole role = NoteModelFileRole::Config;
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const NoteModelFile&, const NoteModelFile&) = default;
};

// One downloadable note model. Nothing installs or activates one; stored note
// models are read, listed, deactivated and removed.
struct NoteModel {
  std::string id;
  std::string revision;
  std::string title;
  std::string detail;
  std::uint64_t download_bytes = 0;
  std::uint64_t installed_bytes = 0;
  std::vector<NoteModelFile> files;
  friend bool operator==(const NoteModel&, const NoteModel&) = default;

  std::vector<DownloadFile> download_files() const;
};

// What the generic installer needs of a model type. It is instantiated per
// type at compile time; nothing picks an implementation at run time.
template <typename M>
concept DownloadableModel = requires(const M& model, const std::filesystem::path& dir,
                                     const storage::StorageRoot& root) {
  { model.download_files() } -> std::same_as<std::vector<DownloadFile>>;
  { model.receipt_bytes() } -> std::same_as<std::string>;
  { model.relative_path() } -> std::same_as<std::filesystem::path>;
  { model.verify_directory(dir, true) } -> std::same_as<StoreResult<void>>;
  { model.activate(root) } -> std::same_as<StoreResult<void>>;
};
static_assert(DownloadableModel<TranscriptModel>);

// The pinned catalog. An immutable value; load it afresh for every use.
struct ModelCatalog {
  std::string schema;  // "murlo-model-catalog/1"
  std::vector<TranscriptModel> models;
  std::vector<NoteModel> note_models;

  // Reads the catalog at `path` (not a link, at most 131072 bytes) whose bytes
  // must hash exactly to the lower-case `expected_sha256`, parses it and
  // validates it: InvalidCatalog, UnsupportedCatalogEntry or Io.
  static StoreResult<ModelCatalog> load_and_verify(const std::filesystem::path& path,
                                                   std::string_view expected_sha256);
  // The content rules of the speech models, then of the note models.
  StoreResult<void> validate() const;
  static StoreResult<void> validate_note_models(const std::vector<NoteModel>& note_models);
  // The speech model whose id is `id` (byte for byte), or ModelNotInCatalog.
  StoreResult<const TranscriptModel*> model(std::string_view id) const;
};

// Parses catalog bytes under the reading rules (no digest, no content rules).
StoreResult<ModelCatalog> parse_catalog(std::string_view bytes);

// SHA-256 of the whole file (links followed), read in 1 MiB pieces.
storage::IoResult<std::string> file_sha256(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Receipts

struct InstalledModelFile {
  TranscriptModelFileRole role = TranscriptModelFileRole::Config;
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};
// `model-install.json` of a speech model directory, "murlo-model-install/1".
struct InstalledModelReceipt {
  std::string id;
  std::string revision;
  std::vector<InstalledModelFile> files;
};

struct InstalledNoteModelFile {
  NoteModelFileRole role = NoteModelFileRole::Config;
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};
// `model-install.json` of a note model directory, "murlo-note-model-install/1".
struct InstalledNoteModelReceipt {
  std::string id;
  std::string revision;
  std::vector<InstalledNoteModelFile> files;
};

// `models/active-model.json`, "murlo-active-model/1" (and the note variant,
// "murlo-active-note-model/1", in `models/active-note-model.json`).
struct ActiveModelReceipt {
  std::string id;
  std::string revision;
};

// Receipt parsers (reading rules only; InvalidReceipt on any deviation).
StoreResult<InstalledModelReceipt> parse_installed_model_receipt(std::string_view bytes);
StoreResult<InstalledNoteModelReceipt> parse_installed_note_model_receipt(std::string_view bytes);
StoreResult<ActiveModelReceipt> parse_active_model_receipt(std::string_view bytes);
StoreResult<ActiveModelReceipt> parse_active_note_model_receipt(std::string_view bytes);

// The active speech model with its verified directory.
struct InstalledTranscriptModel {
  TranscriptModel model;
  std::filesystem::path directory;  // resolved models/<id>/<revision>
  std::filesystem::path receipt;    // directory / model-install.json

  // ("whisper-transcript-config" | "whisper-transcript-weights", catalog digest)
  // per catalog file, in catalog order: what the worker must report as well.
  std::vector<std::pair<std::string, std::string>> runtime_models() const;
};

// ---------------------------------------------------------------------------
// Operations on the storage root

// The exact bytes of the model's install receipt (19 lines for two files, one
// final line feed).
std::string install_receipt_bytes(const TranscriptModel& model);

// Checks models/<id>/<revision> deeply and then replaces the active receipt.
StoreResult<void> activate_model(const storage::StorageRoot& root, const TranscriptModel& model);

// The catalog entry the active receipt names; none without a receipt.
StoreResult<std::optional<TranscriptModel>> active_model(const storage::StorageRoot& root,
                                                         const ModelCatalog& catalog);
StoreResult<std::optional<NoteModel>> active_note_model(const storage::StorageRoot& root,
                                                        const ModelCatalog& catalog);

// The active speech model once its directory has passed the deep check.
StoreResult<std::optional<InstalledTranscriptModel>> installed_model(const storage::StorageRoot& root,
                                                                     const ModelCatalog& catalog);

// Whether models/<id>/<revision> exists as a directory (content not examined).
StoreResult<bool> model_is_stored(const storage::StorageRoot& root, const TranscriptModel& model);
StoreResult<bool> note_model_is_stored(const storage::StorageRoot& root, const NoteModel& model);

// models/note.d/<id>/<revision>
std::filesystem::path note_model_relative_path(std::string_view id, std::string_view revision);

// Checks `directory` as the given model's installed copy; `deep` hashes every file.
StoreResult<void> verify_model_directory(const std::filesystem::path& directory, const TranscriptModel& model,
                                         bool deep);
StoreResult<void> verify_note_model_directory(const std::filesystem::path& directory, const NoteModel& model,
                                              bool deep);

// Removes models/active-note-model.json whatever it holds; success without one.
StoreResult<void> deactivate_note_model(const storage::StorageRoot& root);

// Where an installation stages a model's files before the rename into place:
// models/.install-<uuid>. No model path ever has this prefix.
inline constexpr std::string_view kInstallStagingPrefix = ".install-";

// Removes what interrupted installations left directly in models: every entry
// named `.install-*`, with everything in it, following no symbolic link (a
// link is removed as itself). Nothing else is touched. Only safe while no
// installation can run. The number of entries removed; an entry that cannot
// be removed does not stop the others, and the first such error is returned.
// No models directory is nothing to remove.
StoreResult<std::size_t> remove_install_leftovers(const storage::StorageRoot& root);

// Removes a stored model that is not active: true when one was removed, false
// when none was stored. `models/<id>` itself stays.
StoreResult<bool> remove_inactive_model(const storage::StorageRoot& root, const ModelCatalog& catalog,
                                        std::string_view id);
StoreResult<bool> remove_inactive_note_model(const storage::StorageRoot& root, const ModelCatalog& catalog,
                                             std::string_view id);

}  // namespace session_core::model_store
