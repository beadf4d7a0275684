/*
 * Verifies and installs per-locale copies of the speech model under the store root. installed()
 * checks that the root, the locale directory and the acoustic-model directory are private, and
 * that the receipt is a private file within the size limit. It then parses the receipt, rehashes
 * every file it lists, and requires the language model, the dictionary and acoustic-model/mdef.
 * install() builds a full copy in a uniquely named staging directory: fill_staging copies the
 * acoustic files, then the language model and dictionary, and writes the receipt last. It moves
 * any existing entry for the locale aside, renames the staging directory into place, syncs the
 * root, and only then deletes the old copy.
 */
#include "asset_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "storage.hpp"
#include "uuid.hpp"

namespace voxlet {

namespace {

namespace fs = std::filesystem;
using session_core::json::Json;

constexpr std::string_view kSchema = "voxlet-assets/1";
constexpr std::string_view kReceipt = "assets.json";
constexpr std::string_view kAcousticDir = "acoustic-model";
constexpr std::string_view kLanguageModel = "language-model.lm.bin";
constexpr std::string_view kDictionary = "dictionary.dict";
constexpr std::string_view kNoDataDirectory = "no per-user data directory (neither XDG_DATA_HOME nor HOME is set)";
// 512 MiB is the cap for any single asset file; 347 caps the receipt at 1 MiB.
constexpr std::size_t kMaxAssetFile = std::size_t{512} * 1024 * 1024;
constexpr std::size_t kMaxReceipt = std::size_t{1} * 1024 * 1024;

// This refuses empty names, ".", "..", and any name with '/' or NUL, so the name can only mean one
// entry directly inside its parent.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A receipt path is one of the fixed names, or one plain name inside the
// acoustic model directory; nothing else may be opened on its say-so.
bool valid_asset_path(std::string_view path) {
  // "acoustic-model/mdef" passes; "acoustic-model/", "acoustic-model/a/b" and "acoustic-model/.."
  // fail.
  if (path == kLanguageModel || path == kDictionary) return true;
  const std::string prefix = std::string(kAcousticDir) + "/";
  return path.starts_with(prefix) && plain_name(path.substr(prefix.size()));
}

std::unexpected<HelperError> install_failure(std::string detail) {
  return std::unexpected(HelperError{HelperError::Kind::Platform, "speech asset installation failed: " + detail});
}

std::string io_text(const session_core::storage::IoError& error) {
  return session_core::storage::display(error);
}

std::expected<void, std::string> require_private_dir(const fs::path& path) {
  // The privacy check runs on the descriptor that open_no_symlinks returned, so it applies to the
  // object that was actually opened.
  auto fd = session_core::fsx::open_no_symlinks(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(path.native() + ": " + fd.error().message());
  if (auto ok = session_core::storage::require_private_directory(fd->get()); !ok) {
    return std::unexpected(path.native() + ": " + io_text(ok.error()));
  }
  return {};
}

// Size and digest of a private file of the store.
std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_private(const fs::path& path,
                                                                              std::size_t max) {
  // O_NONBLOCK keeps a FIFO at this path from stalling the open.
  auto fd = session_core::fsx::open_no_symlinks(AT_FDCWD, path.native(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(path.native() + ": " + fd.error().message());
  auto seen = session_core::storage::require_private_file(fd->get(), static_cast<std::int64_t>(max));
  if (!seen) return std::unexpected(path.native() + ": " + io_text(seen.error()));
  std::uint64_t size = 0;
  // The size comes from the bytes actually hashed, so the receipt's size is compared with what was
  // read, not with a separate stat.
  auto digest = session_core::digest::sha256_fd_hex(fd->get(), session_core::digest::kResourceChunk, &size);
  if (!digest) return std::unexpected(path.native() + ": " + digest.error().message());
  return std::pair{size, std::move(*digest)};
}

struct Copied {
  std::string path;  // relative to the locale directory
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies one regular file of the system package into the staging directory.
std::expected<Copied, HelperError> copy_in(const fs::path& from, const fs::path& staging,
                                           const std::string& relative) {
  auto fd = session_core::fsx::open_no_symlinks(AT_FDCWD, from.native(), O_RDONLY | O_NONBLOCK);
  if (!fd) return install_failure(from.native() + ": " + fd.error().message());
  auto status = session_core::fsx::status_fd(fd->get());
  if (!status) return install_failure(from.native() + ": " + status.error().message());
  if (!S_ISREG(status->mode)) return install_failure(from.native() + " is not a regular file");
  // Reading one byte past the limit tells an oversized file apart from one of exactly
  // kMaxAssetFile bytes.
  auto bytes = session_core::fsx::read_up_to(fd->get(), kMaxAssetFile + 1);
  if (!bytes) return install_failure(from.native() + ": " + bytes.error().message());
  if (bytes->size() > kMaxAssetFile) return install_failure(from.native() + " is too large");
  if (auto written = session_core::storage::durable_create_new(staging / relative, *bytes); !written) {
    return install_failure(relative + ": " + io_text(written.error()));
  }
  // The digest is taken from the same bytes that were written, so the receipt describes the staged
  // copy exactly.
  return Copied{relative, bytes->size(), session_core::digest::sha256_hex(*bytes)};
}

std::expected<void, HelperError> fill_staging(const fs::path& staging, const ModelSource& source) {
  std::vector<Copied> copied;
  std::error_code ec;
  std::vector<std::string> acoustic;
  // symlink_status is used, so symlinks, subdirectories and other non-regular entries are skipped.
  // An error from the iterator or the status ends the loop and is reported below.
  for (fs::directory_iterator it(source.acoustic_model, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::regular) acoustic.push_back(it->path().filename());
  }
  if (ec) return install_failure(source.acoustic_model.native() + ": " + ec.message());
  if (acoustic.empty()) return install_failure(source.acoustic_model.native() + " holds no model files");
  // Sorting fixes the copy order, and so the order of entries in the receipt.
  std::sort(acoustic.begin(), acoustic.end());

  if (auto made = session_core::storage::create_private_dir(staging / kAcousticDir); !made) {
    return install_failure(io_text(made.error()));
  }
  for (const std::string& name : acoustic) {
    auto one = copy_in(source.acoustic_model / name, staging, std::string(kAcousticDir) + "/" + name);
    if (!one) return std::unexpected(one.error());
    copied.push_back(std::move(*one));
  }
  // The language model and dictionary go in after the acoustic files, under their fixed names.
  for (const auto& [from, name] : {std::pair{source.language_model, kLanguageModel},
                                   std::pair{source.dictionary, kDictionary}}) {
    auto one = copy_in(from, staging, std::string(name));
    if (!one) return std::unexpected(one.error());
    copied.push_back(std::move(*one));
  }

  Json files = Json::array();
  for (const Copied& c : copied) {
    Json item = Json::object();
    item["path"] = c.path;
    item["sha256"] = c.sha256;
    item["size"] = c.size;
    files.push_back(std::move(item));
  }
  Json receipt = Json::object();
  receipt["schema"] = std::string(kSchema);
  receipt["files"] = std::move(files);
  auto text = session_core::json::write_pretty(receipt);
  if (!text) return install_failure(text.error().message);
  // The receipt is written last: a staging directory without one never verifies.
  if (auto written = session_core::storage::durable_create_new(staging / kReceipt, *text); !written) {
    return install_failure(std::string(kReceipt) + ": " + io_text(written.error()));
  }
  return {};
}

}  // namespace

// XDG_DATA_HOME is used only if it starts with '/', and otherwise HOME must. For example, with
// XDG_DATA_HOME unset and HOME=/h, the root is /h/.local/share/app.murlo.voxlet/speech-assets.
std::optional<fs::path> default_store_root() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    data = fs::path(home) / ".local" / "share";
  }
  return data / "app.murlo.voxlet" / "speech-assets";
}

std::expected<InstalledModel, std::string> AssetStore::installed(const std::string& locale) const {
  if (root_.empty()) return std::unexpected(std::string(kNoDataDirectory));
  // plain_name keeps a locale such as "../x" or "a/b" from naming anything outside the root.
  if (!plain_name(locale)) return std::unexpected("not a locale directory name: " + locale);
  const fs::path dir = root_ / locale;
  for (const fs::path& d : {root_, dir, dir / kAcousticDir}) {
    if (auto ok = require_private_dir(d); !ok) return std::unexpected(ok.error());
  }

  auto receipt_fd = session_core::fsx::open_no_symlinks(AT_FDCWD, (dir / kReceipt).native(), O_RDONLY | O_NONBLOCK);
  if (!receipt_fd) return std::unexpected("asset receipt: " + receipt_fd.error().message());
  // The size limit is checked before reading, and read_up_to reads no more than that limit.
  if (auto ok = session_core::storage::require_private_file(receipt_fd->get(), kMaxReceipt); !ok) {
    return std::unexpected("asset receipt: " + io_text(ok.error()));
  }
  auto bytes = session_core::fsx::read_up_to(receipt_fd->get(), kMaxReceipt);
  if (!bytes) return std::unexpected("asset receipt: " + bytes.error().message());
  auto receipt = session_core::json::parse_strict(*bytes);
  if (!receipt || !receipt->is_object()) return std::unexpected("asset receipt is not a JSON object");
  if (auto keys = session_core::json::require_keys(*receipt, {"schema", "files"}); !keys) {
    return std::unexpected("asset receipt: " + keys.error().message);
  }
  auto schema = session_core::json::get_string(*receipt, "schema");
  if (!schema || *schema != kSchema) return std::unexpected("asset receipt has an unknown schema");
  auto files = session_core::json::get_array(*receipt, "files");
  if (!files) return std::unexpected("asset receipt: " + files.error().message);

  // A duplicate path fails the entry. The set also supports the required-file check below; files
  // on disk that the receipt does not list are never examined.
  std::set<std::string> seen;
  for (const Json& file : **files) {
    if (!file.is_object() || !session_core::json::require_keys(file, {"path", "sha256", "size"})) {
      return std::unexpected("asset receipt has a malformed entry");
    }
    auto path = session_core::json::get_string(file, "path");
    auto sha = session_core::json::get_string(file, "sha256");
    auto size = session_core::json::get_u64(file, "size");
    if (!path || !sha || !size || !valid_asset_path(*path) || !session_core::digest::is_lower_hex64(*sha) ||
        !seen.insert(*path).second) {
      return std::unexpected("asset receipt has a malformed entry");
    }
    // Every listed file is hashed again on each call, so a file changed after installation is
    // reported by its path.
    auto actual = hash_private(dir / *path, kMaxAssetFile);
    if (!actual) return std::unexpected(actual.error());
    if (actual->first != *size || actual->second != *sha) {
      return std::unexpected("speech asset changed: " + *path);
    }
  }
  // Beyond mdef, the acoustic files needed are whatever the receipt lists.
  const std::string mdef = std::string(kAcousticDir) + "/mdef";
  for (const std::string& required : {std::string(kLanguageModel), std::string(kDictionary), mdef}) {
    if (!seen.contains(required)) return std::unexpected("speech asset missing: " + required);
  }
  // The receipt digest comes from the exact bytes parsed above, naming this set of files.
  return InstalledModel{dir / kAcousticDir, dir / kLanguageModel, dir / kDictionary,
                        session_core::digest::sha256_hex(*bytes)};
}

std::expected<void, HelperError> AssetStore::install(const std::string& locale, const ModelSource& source) const {
  if (root_.empty()) return install_failure(std::string(kNoDataDirectory));
  if (!plain_name(locale)) return install_failure("not a locale directory name: " + locale);
  for (const fs::path& d : {root_.parent_path(), root_}) {
    if (auto made = session_core::storage::create_private_dir(d); !made) {
      return install_failure(d.native() + ": " + io_text(made.error()));
    }
  }
  // The staging directory sits inside the root beside the locale directories, so the final rename
  // stays within one directory.
  const fs::path staging = root_ / (".install-" + session_core::uuid::new_v4());
  if (auto made = session_core::storage::create_private_dir(staging); !made) {
    return install_failure(io_text(made.error()));
  }
  std::error_code ignored;
  // If staging fails partway, the partial copy is removed; errors from that removal are ignored.
  if (auto filled = fill_staging(staging, source); !filled) {
    fs::remove_all(staging, ignored);
    return filled;
  }

  // Whatever stood under the locale's name (an older or damaged copy) is moved
  // aside first, so the name only ever holds a complete copy.
  const fs::path target = root_ / locale;
  fs::path stale;
  // symlink_status makes a symlink at the target get moved itself rather than followed.
  if (fs::symlink_status(target, ignored).type() != fs::file_type::not_found) {
    stale = root_ / (".stale-" + session_core::uuid::new_v4());
    fs::rename(target, stale, ignored);
    if (ignored) {
      // The message is copied first, because remove_all reuses `ignored` and would overwrite it.
      const std::string why = ignored.message();
      fs::remove_all(staging, ignored);
      return install_failure(target.native() + ": " + why);
    }
  }
  std::error_code moved;
  fs::rename(staging, target, moved);
  // If this rename fails after the old entry was moved aside, the locale name is left empty and
  // the old copy stays under its .stale- name.
  if (moved) {
    fs::remove_all(staging, ignored);
    return install_failure(target.native() + ": " + moved.message());
  }
  // The root is synced before the old copy is deleted. If the sync fails, the new copy is already
  // in place and the stale copy is kept.
  if (auto synced = session_core::storage::sync_directory(root_); !synced) {
    return install_failure(io_text(synced.error()));
  }
  if (!stale.empty()) fs::remove_all(stale, ignored);
  return {};
}

}  // namespace voxlet
