// The application's start-up storage steps as the crash loops run them: on
// the real library/metadata.json, with the real writer lock, and the searches
// every loop ends with (write temporaries left anywhere under the root, and
// files still holding a deleted meeting's private text).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_organization_file.hpp"
#include "startup_storage.hpp"
#include "temp_dir.hpp"
#include "write_temporaries.hpp"
#include "writer_lock.hpp"

namespace startup_test {

namespace fs = std::filesystem;
namespace ss = session_core::startup_storage;

struct StartupOutcome {
  std::expected<session_core::storage::StorageRoot, std::string> result = std::unexpected(std::string("not run"));
  std::vector<std::string> diagnostics;  // "code: detail"
};

// Runs start-up's storage steps on `data_dir` as the application does, with
// the session core's reconciliations on library/metadata.json. The writer
// lock is held for the run and let go at its end, as a process's exit would.
inline StartupOutcome run_startup(const fs::path& data_dir, std::uint64_t now) {
  StartupOutcome outcome;
  std::shared_ptr<session_core::retention::AppDataWriterLock> lock;
  ss::StartupStorageSteps steps;
  ss::use_core_reconciliations(steps, std::make_shared<session_core::library_organization::MetadataFileOrganization>());
  steps.diagnostic = [&](std::string_view code, std::string_view detail) {
    outcome.diagnostics.push_back(std::string(code) + ": " + std::string(detail));
  };
  steps.root_ready = [&](const session_core::storage::StorageRoot& root) -> ss::StepResult {
    auto held = session_core::retention::AppDataWriterLock::acquire(root);
    if (!held) return std::unexpected(std::string(session_core::retention::display(held.error())));
    lock = std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*held));
    return {};
  };
  steps.coordination = [&] { return lock ? lock->coordination() : nullptr; };
  steps.now = [now] { return now; };
  steps.worker_grace = std::chrono::milliseconds(100);
  outcome.result = ss::run_startup_storage_steps(data_dir, data_dir / "no-resources", steps);
  return outcome;
}

// Every entry under `dir` (links not followed), relative to it, for which
// `keep` holds.
template <typename Keep>
std::vector<std::string> entries_where(const fs::path& dir, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (keep(it->path(), it->symlink_status(ec))) out.push_back(fs::relative(it->path(), dir).generic_string());
  }
  return out;
}

// The durable-write temporaries anywhere under the root.
inline std::vector<std::string> write_temporaries_under(const fs::path& root) {
  return entries_where(root, [](const fs::path& p, const fs::file_status&) {
    return session_core::write_temporaries::is_write_temporary_name(p.filename().string());
  });
}

// The regular files under the root whose bytes contain `text`.
inline std::vector<std::string> files_containing(const fs::path& root, const std::string& text) {
  return entries_where(root, [&](const fs::path& p, const fs::file_status& status) {
    return fs::is_regular_file(status) && test_support::read_file(p).find(text) != std::string::npos;
  });
}

}  // namespace startup_test
