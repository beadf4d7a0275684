// The per-user private store of speech assets: our own stand-in for an
// operating-system-managed asset store.
//
// Layout under the store root (every directory 0700, every file 0600, one
// link, owned by this user):
//   <root>/<locale>/acoustic-model/...      the acoustic model's files
//   <root>/<locale>/language-model.lm.bin
//   <root>/<locale>/dictionary.dict
//   <root>/<locale>/assets.json             "voxlet-assets/1": size and SHA-256 of each file
// A locale counts as installed only while all of that verifies. Installation
// copies the model shipped by the system package into a staging directory
// and renames it into place, so a reader sees a whole locale or none.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"

namespace voxlet {

// Where one locale's model comes from, as the system package installs it.
struct ModelSource {
  std::filesystem::path acoustic_model;  // a directory
  std::filesystem::path language_model;
  std::filesystem::path dictionary;
};

// A verified installed locale.
struct InstalledModel {
  std::filesystem::path acoustic_model;
  std::filesystem::path language_model;
  std::filesystem::path dictionary;
  std::string receipt_sha256;  // digest of assets.json, naming the exact files
};

// "$XDG_DATA_HOME/app.murlo.voxlet/speech-assets", with the XDG default
// ($HOME/.local/share) when XDG_DATA_HOME is unset, empty or relative.
std::optional<std::filesystem::path> default_store_root();

class AssetStore {
 public:
  // `root` and its parent directory belong to voxlet alone; both are kept 0700.
  // An empty root (no data directory known) holds nothing and takes nothing.
  explicit AssetStore(std::filesystem::path root) : root_(std::move(root)) {}

  // The verified model of `locale`, or the reason it does not verify.
  std::expected<InstalledModel, std::string> installed(const std::string& locale) const;
  // Copies `source` in as `locale`, replacing whatever is there.
  std::expected<void, HelperError> install(const std::string& locale, const ModelSource& source) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace voxlet
