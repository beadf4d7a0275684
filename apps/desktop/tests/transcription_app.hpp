// A whole desktop application for the engine and end-to-end transcription
// tests: the shell core wired as the product wires it, start-up pointed at a
// data directory and a (variant) resource directory, and calls through the
// dispatcher as a page of window `main` makes them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "model_store.hpp"
#include "startup.hpp"
#include "storage.hpp"

namespace transcription_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_core::json::Json;

inline const fs::path kGenerated = MURLO_TEST_RESOURCE_DIR;
inline const fs::path kModelFixture = MURLO_TEST_MODEL_FIXTURE_DIR;

using desktop_test_support::read_file;
using desktop_test_support::replace_file;

// A private directory next to the generated resources (same file system, so
// a resource variant can be hard links), removed at the end.
class Scratch : public desktop_test_support::ScratchDir {
 public:
  Scratch() : ScratchDir(kGenerated.parent_path() / "transcription-test-scratch") {}
};

// The generated resource directory as hard links, whose manifest pins the
// test catalog: one speech model whose files are copies of Debian's en-us model.
inline fs::path resources_with_fixture_catalog(const fs::path& dir) {
  desktop_test_support::link_tree(kGenerated, dir);
  const std::string catalog = read_file(kModelFixture / "model-catalog.json");
  replace_file(dir / "model-catalog.json", catalog);
  desktop_test_support::edit_manifest(
      dir, [&](Json& manifest) { manifest["model_catalog"]["sha256"] = session_core::digest::sha256_hex(catalog); });
  return dir;
}

// Installs and activates the fixture catalog's model in the data directory
// through the model store, as a finished download leaves it.
inline void install_fixture_model(const fs::path& data_dir, const fs::path& resources) {
  namespace ms = session_core::model_store;
  auto root = session_core::storage::StorageRoot::create(data_dir, resources);
  ASSERT_TRUE(root);
  auto catalog = ms::parse_catalog(read_file(kModelFixture / "model-catalog.json"));
  ASSERT_TRUE(catalog);
  const ms::TranscriptModel& model = catalog->models.at(0);
  const fs::path dir = root->path() / model.relative_path();
  fs::create_directories(dir);
  for (const fs::path& d : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
    fs::permissions(d, fs::perms::owner_all);
  }
  for (const auto& file : model.files) {
    const fs::path target = dir / file.name;
    fs::copy_file(kModelFixture / "files" / model.id / model.revision / file.name, target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path receipt = dir / std::string(ms::kInstallReceiptName);
  std::ofstream(receipt, std::ios::binary) << model.receipt_bytes();
  fs::permissions(receipt, fs::perms::owner_read | fs::perms::owner_write);
  auto activated = ms::activate_model(*root, model);
  ASSERT_TRUE(activated) << ms::display(activated.error());
}

// A resource variant pinning the fixture catalog in `scratch`/resources, and
// the data directory `scratch`/data with the catalog's model installed.
struct FixtureModelWorkspace {
  fs::path resources;
  fs::path data;
};
inline FixtureModelWorkspace workspace_with_fixture_model(const fs::path& scratch) {
  FixtureModelWorkspace out{resources_with_fixture_catalog(scratch / "resources"), scratch / "data"};
  install_fixture_model(out.data, out.resources);
  return out;
}

// voxlet's assets, prepared as the application would ("os-managed").
inline void install_speech_assets(const fs::path& scratch) {
  desktop_test_support::install_speech_assets(kGenerated, scratch);
}

class App : public desktop_test_support::DesktopApp {
 public:
  App(const fs::path& data_dir, const fs::path& resource_dir) : DesktopApp(data_dir, resource_dir, 120s) {}

  // The command lines of the two workers.
  std::vector<std::string> worker_cmdline(bool dedicated) {
    pid_t pid = 0;
    {
      auto slot = (dedicated ? state.transcription_worker : state.worker)->lock();
      if (!slot || !(*slot)->has_value()) return {};
      pid = (**slot)->pid();
    }
    return desktop_test_support::process_cmdline(pid);
  }
};

// The value after `option` in a command line, or none.
inline std::optional<std::string> option_value(const std::vector<std::string>& argv, std::string_view option) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return std::nullopt;
}

}  // namespace transcription_app
