// The model download installer: the only code of the application that uses
// the network. It fetches every file of one model over HTTPS into a private
// staging directory `models/.install-<uuid>`, checks each file's size and
// SHA-256 while it streams, writes the model's install receipt, verifies the
// whole directory deeply, renames it into the model's place under `models`
// and activates the model.
//
//  - The target either does not exist or holds a complete, verified model:
//    nothing is ever written into it, and after a failure neither the staging
//    directory nor an unverifiable earlier copy remains.
//  - Nothing at the target, nor in an old tree removed from it, is reached
//    through a symbolic link.
//  - Requests go to https only (redirects included), with the peer's
//    certificate and host name always verified; the trust anchors are the
//    system's unless the caller names its own.
//
// Any model type that satisfies `session_core::model_store::DownloadableModel`
// can be installed; the type is fixed at compile time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_stop.hpp"
#include "model_store.hpp"
#include "storage.hpp"

namespace desktop::model_download {

struct ModelDownloadError {
  // Variants in order; Io and Store carry the error they wrap.
  enum Kind : std::uint8_t { Download, Mismatch, Storage, Io, Store };
  Kind kind = Download;
  std::optional<session_core::storage::IoError> io;              // set exactly when kind == Io
  std::optional<session_core::model_store::ModelStoreError> store;  // set exactly when kind == Store

  static ModelDownloadError of(Kind kind) { return ModelDownloadError{kind, std::nullopt, std::nullopt}; }
  static ModelDownloadError from_io(session_core::storage::IoError error) {
    return ModelDownloadError{Io, std::move(error), std::nullopt};
  }
  static ModelDownloadError from_store(session_core::model_store::ModelStoreError error) {
    return ModelDownloadError{Store, std::nullopt, std::move(error)};
  }
  friend bool operator==(const ModelDownloadError&, const ModelDownloadError&) = default;
};

inline constexpr std::string_view kDownloadText = "model download could not be completed";
inline constexpr std::string_view kMismatchText = "model download size or digest did not match the signed catalog";
inline constexpr std::string_view kStorageText = "model download storage is unavailable";

// The fixed text of the variant; for Io and Store the carried error's own text.
std::string display(const ModelDownloadError& error);

inline constexpr std::string_view kUserAgent = "Murlo model installer";
inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::seconds kReadBound{7200};
inline constexpr long kMaxRedirects = 10;
inline constexpr std::size_t kReadBufferBytes = 1048576;

// How the HTTPS client is built. The defaults are the product's.
struct ClientSettings {
  // A PEM file of trust anchors used instead of the system's store (a test
  // server's own certificate authority). Verification itself is never off.
  std::optional<std::filesystem::path> ca_file;
  // The longest wait for the response and for each read of its body.
  std::chrono::seconds read_bound = kReadBound;
  // Quitting's stop: once asked, a running transfer ends (as Download)
  // within about a second, and a new installation refuses at once. It must
  // outlive the installation; none means nothing stops it early.
  StopSignal* stop = nullptr;
};

// Receives the bytes fetched so far for the whole model, summed over its
// files in order; called on the installing thread after each chunk has been
// written and hashed, and once with the full size for a model already in place.
using Progress = std::function<void(std::uint64_t fetched_bytes)>;

// What the installer needs of one model, whatever its type.
struct ModelOperations {
  std::vector<session_core::model_store::DownloadFile> files;
  std::string receipt_bytes;
  std::filesystem::path relative_path;
  std::function<session_core::model_store::StoreResult<void>(const std::filesystem::path& directory, bool deep)>
      verify_directory;
  std::function<session_core::model_store::StoreResult<void>(const session_core::storage::StorageRoot& root)>
      activate;
};

// Installs the model described by `model` under `root`; blocks until it is in
// place and active, or has failed. Runs on the caller's download thread and
// takes no lock. An exception thrown by `progress` (a panic) passes through
// once the staging directory is removed.
std::expected<void, ModelDownloadError> install_operations(const session_core::storage::StorageRoot& root,
                                                           const ModelOperations& model, const Progress& progress,
                                                           const ClientSettings& settings = {});

// Installs `model` (a catalog speech model, the speaker-analysis model, ...).
// `model` must outlive the call.
template <session_core::model_store::DownloadableModel M>
std::expected<void, ModelDownloadError> install(const session_core::storage::StorageRoot& root, const M& model,
                                                const Progress& progress, const ClientSettings& settings = {}) {
  ModelOperations operations{
      model.download_files(),
      model.receipt_bytes(),
      model.relative_path(),
      [&model](const std::filesystem::path& directory, bool deep) { return model.verify_directory(directory, deep); },
      [&model](const session_core::storage::StorageRoot& r) { return model.activate(r); },
  };
  return install_operations(root, operations, progress, settings);
}

}  // namespace desktop::model_download
